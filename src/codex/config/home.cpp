// Codex's home folder and the readers of its files.
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/path_compare.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_config {

namespace fs = std::filesystem;

fs::path get_codex_config_dir() {
  if (const char* env = std::getenv("CODEX_HOME")) {
    std::string_view v = text::trim(env);
    if (!v.empty()) return fs::path(std::string(v));
  }
  if (auto dir = settings::get_codex_config_dir_override()) return *dir;
  return config::get_home_dir() / ".codex";
}

fs::path get_codex_config_path() { return get_codex_config_dir() / "config.toml"; }
fs::path get_codex_auth_path() { return get_codex_config_dir() / "auth.json"; }

AppResult<fs::path> require_default_codex_dir() {
  fs::path dir = get_codex_config_dir();
  fs::path def = config::get_home_dir() / ".codex";
  if (config::path_is_same_or_inside(def, dir) && config::path_is_same_or_inside(dir, def)) return dir;
  return fail(AppError::msg(
      "ChatGPT desktop only uses the default ~/.codex directory; remove the custom Codex configuration "
      "directory before continuing."));
}

AppResult<std::string> read_codex_config_text() {
  const fs::path path = get_codex_config_path();
  auto text = files::read_file_if_exists(path, kMaxConfigTomlBytes);
  if (!text) return fail(text.error().app_error());
  if (!*text) return std::string();
  if (!text::is_valid_utf8(**text)) return fail(error::io_at(path, "stream did not contain valid UTF-8"));
  return std::move(**text);
}

AppResult<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit) {
  auto bytes = files::read_file(path, limit, files::Links::RefuseLast);
  if (bytes) return std::move(*bytes);
  const auto& refused = bytes.error();
  switch (refused.fault) {
    case files::ReadFault::Linked:
    case files::ReadFault::NotRegular:
      return fail(AppError::config(fmt::format("文件 {} 不是普通文件", error::path_text(path))));
    case files::ReadFault::TooLarge:
      return fail(AppError::config(fmt::format("文件 {} 超过大小上限 {} 字节{}", error::path_text(path),
                                               limit, refused.grew_while_read ? "（读取期间增长）" : "")));
    default:
      return fail(refused.app_error());
  }
}

}  // namespace larkspan::codex_config
