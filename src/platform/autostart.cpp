#include "platform/autostart.hpp"

#include <fmt/format.h>

#include "base/config/atomic_write.hpp"
#include "base/config/files.hpp"
#include "base/support/text.hpp"
#include "base/support/text_lines.hpp"
#include "platform/user_config_dir.hpp"

namespace larkspan::platform {
namespace {

/// An Exec value: the path quoted as the desktop entry format asks.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::filesystem::path autostart_dir() { return user_config_dir() / "autostart"; }

std::filesystem::path autostart_entry_path(std::string_view name) {
  return autostart_dir() / fmt::format("{}.desktop", name);
}

AppResult<bool> autostart_is_enabled(std::string_view name) {
  const auto path = autostart_entry_path(name);
  // A desktop entry is a few lines.
  constexpr std::uint64_t kMaxEntryBytes = 1024 * 1024;
  auto entry = files::read_file_if_exists(path, kMaxEntryBytes);
  if (!entry) return fail(entry.error().app_error());
  if (!*entry) return false;
  for (const auto line : text::lines_of(**entry)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed == "Hidden=true" || trimmed == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

AppResult<void> autostart_enable(std::string_view name, const std::filesystem::path& executable) {
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      name, exec_quoted(executable.string()));
  return config::write_file_atomic(autostart_entry_path(name), entry);
}

AppResult<void> autostart_disable(std::string_view name) {
  const auto path = autostart_entry_path(name);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(error::io_at(path, ec));
  return {};
}

}  // namespace larkspan::platform
