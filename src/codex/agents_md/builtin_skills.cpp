#include "codex/agents_md/builtin_skills.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "codex/config/codex_config.hpp"

namespace larkspan::builtin_skills {

namespace fs = std::filesystem;

namespace {

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

fs::path codex_agents_md_path() { return codex_config::get_codex_config_dir() / "AGENTS.md"; }

AppResult<std::optional<std::string>> read_text_if_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(path.string(), ec.message()));
  if (!fs::exists(status)) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::io(path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(AppError::io(path.string(), "read failed"));
  return std::optional<std::string>(std::move(text).str());
}

std::expected<std::string, std::string> find_managed_block(std::string_view text, std::string_view begin,
                                                           std::string_view end) {
  const auto begins = count_of(text, begin);
  const auto ends = count_of(text, end);
  if (begins == 0 && ends == 0) return std::string(text);
  const auto b = text.find(begin);
  const auto e = text.find(end);
  if (begins != 1 || ends != 1 || e < b) return std::unexpected(std::string(kManagedMarkersMismatch));
  std::string_view before = text.substr(0, b);
  before = before.substr(0, before.find_last_not_of(" \t\r\n\f\v") + 1);
  if (is_blank(before)) before = {};
  std::string_view after = text.substr(e + end.size());
  after.remove_prefix(std::min(after.find_first_not_of("\r\n"), after.size()));
  if (before.empty()) return std::string(after);
  if (is_blank(after)) return std::string(before) + "\n";
  return std::string(before) + "\n\n" + std::string(after);
}

}  // namespace larkspan::builtin_skills
