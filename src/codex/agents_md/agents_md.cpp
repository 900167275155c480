#include "codex/agents_md/agents_md.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/config/files.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"

namespace larkspan::codex_agents_md {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::filesystem::path codex_agents_md_path() { return codex_config::get_codex_config_dir() / "AGENTS.md"; }

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

AppResult<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path) {
  // AGENTS.md is instructions for a model's context: a file past this is not one.
  constexpr std::uint64_t kMaxAgentsFileBytes = 8 * 1024 * 1024;
  auto read = files::read_file_if_exists(path, kMaxAgentsFileBytes);
  if (!read) return std::unexpected(read.error().app_error());
  if (!*read) return std::optional<std::string>{};
  std::string bytes = std::move(**read);
  if (!text::is_valid_utf8(bytes))
    return std::unexpected(error::io_at(path, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(bytes));
}

std::expected<std::string, std::string> find_managed_block(std::string_view text, std::string_view begin,
                                                           std::string_view end) {
  const std::size_t begins = count_occurrences(text, begin);
  const std::size_t ends = count_occurrences(text, end);
  if (begins == 0 && ends == 0) return std::string(text);
  const std::size_t begin_at = text.find(begin);
  const std::size_t end_at = text.find(end);
  if (begins != 1 || ends != 1 || end_at < begin_at) return std::unexpected(std::string(kMarkerMismatch));
  const std::string_view before = trim_end(text.substr(0, begin_at));
  std::string_view after = text.substr(end_at + end.size());
  while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
  if (before.empty()) return std::string(after);
  if (!trim_end(after).empty()) return std::string(before) + "\n\n" + std::string(after);
  return std::string(before) + "\n";
}

}  // namespace larkspan::codex_agents_md
