#include "platform/autostart.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/config/atomic_write.hpp"
#include "base/support/text.hpp"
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
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return fail(error::io_at(path, ec));
    return false;
  }
  std::ifstream in(path);
  if (!in) return fail(error::io_at(path, std::string("cannot read the autostart entry")));
  std::string line;
  while (std::getline(in, line)) {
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
