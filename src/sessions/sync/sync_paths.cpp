/*
 * Turns the sync settings into the folders and names one pass works with. resolve_sync_root trims
 * the configured root, has validate_sync_root judge it and expands it once accepted; blank or
 * refused text gives the default folder, so a caller gets a context rather than an error. The
 * check resolves both the root and Codex's sessions folder on disk before comparing them, so a
 * root that reaches the sessions folder through a symbolic link is refused too.
 */
#include "sessions/sync/sync_paths.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/config/paths.hpp"
#include "base/support/path_text.hpp"
#include "base/support/text.hpp"
#include "platform/device_name.hpp"
#include "settings/accessors.hpp"

namespace larkspan::sessions::sync {
namespace fs = std::filesystem;
namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '/' || c == '\\'; }

/// The components of a text split at "/" and "\".
std::vector<std::string_view> components_of(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running one step past the last character flushes the final component. Empty pieces are
  // dropped, so "a//b\c" gives a, b, c. The parts are views into the given text and must not
  // outlive it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

/// "C:\", "C:/" or "C:" exactly.
bool is_drive_root_text(std::string_view text) {
  if (text.size() == 2) return is_drive_letter(text[0]) && text[1] == ':';
  return text.size() == 3 && is_drive_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
}

}  // namespace

fs::path codex_sessions_dir() {
  if (auto custom = settings::get_codex_config_dir_override()) return *custom / "sessions";
  // A CODEX_HOME that is set but blank counts as unset. Unlike the sync root, its value is not
  // expanded, so a leading "~" stays literal.
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr) {
    const auto trimmed = text::trim(env);
    if (!trimmed.empty()) return fs::path(std::string(trimmed)) / "sessions";
  }
  return config::get_home_dir() / ".codex" / "sessions";
}

fs::path default_sync_root() { return config::get_home_dir() / "CodexSync"; }

fs::path expand_home(std::string_view text) {
  if (text == "~") return config::get_home_dir();
  // The separator is cut along with the "~": joining a path that begins with "/" would replace the
  // home folder instead of extending it.
  if (text.starts_with("~/") || text.starts_with("~\\"))
    return config::get_home_dir() / std::string(text.substr(2));
  return fs::path(std::string(text));
}

fs::path canonicalize_lenient(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (!ec) return resolved;
  // Climbs from the path towards the root until a parent resolves. For /a/b/x/y where only /a/b
  // exists, it collects y, then x, and appends them in reverse to the resolved /a/b.
  std::vector<fs::path> removed;
  fs::path current = path;
  for (;;) {
    const auto name = current.filename();
    // An empty name means the root or a trailing separator: nothing can be peeled off, so the path
    // goes back unchanged.
    if (name.empty()) return path;
    removed.push_back(name);
    current = current.parent_path();
    if (current.empty()) return path;
    resolved = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) resolved /= *it;
      return resolved;
    }
  }
}

// Comparing components rather than text keeps /a/bc from counting as below /a/b. Equal paths give
// true.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::string device_name() { return platform::device_name(); }

AppResult<void> validate_device_name(std::string_view name) {
  if (!platform::is_usable_device_name(name)) return fail(AppError::msg(std::string(kDeviceNameInvalid)));
  return {};
}

AppResult<void> validate_sync_root(std::string_view raw) {
  auto invalid = [] { return fail(AppError::msg(std::string(kSyncRootInvalid))); };
  if (!path_text::is_whole(raw)) return invalid();
  const auto trimmed = text::trim(raw);
  // Blank text is valid: it selects the default folder.
  if (trimmed.empty()) return {};
  std::string_view rest = trimmed;
  if (rest.starts_with("~/") || rest.starts_with("~\\")) rest.remove_prefix(2);
  // Looks at whole components, so a folder named "a..b" passes while "a/../b" is refused.
  for (const auto part : components_of(rest)) {
    if (part == "..") return invalid();
  }
  const auto expanded = expand_home(trimmed);
  const bool drive_form =
      trimmed.size() >= 3 && is_drive_letter(trimmed[0]) && trimmed[1] == ':' && is_separator(trimmed[2]);
  const bool share_form = trimmed.size() >= 2 && trimmed.starts_with("\\\\");
  if (!expanded.is_absolute() && !drive_form && !share_form) return invalid();
  // "C:\" passes the form check above and is stopped here.
  if (is_drive_root_text(trimmed)) return invalid();
  if (expanded.relative_path().empty()) return invalid();  // only the root
  // "\\host\share" has two components and is refused; "\\host\share\dir" has three and passes.
  if (share_form && components_of(trimmed).size() <= 2)
    return invalid();  // a share without a folder below it
  const auto root = canonicalize_lenient(expanded);
  const auto sessions = canonicalize_lenient(codex_sessions_dir());
  if (starts_with_components(root, sessions)) return invalid();
  return {};
}

SyncContext resolve_sync_root(const CodexSessionSyncSettings& settings) {
  SyncContext context;
  context.sessions_dir = codex_sessions_dir();
  const auto root_text = text::trim(settings.sync_root_dir);
  if (root_text.empty()) {
    context.sync_root = default_sync_root();
  } else if (validate_sync_root(root_text)) {
    context.sync_root = expand_home(root_text);
  } else {
    spdlog::warn(
        "[session-sync] ignoring a sync root that is not usable (a filesystem root, a relative path, "
        "contains .., or "
        "lies inside the Codex sessions folder); using the default folder");
    context.sync_root = default_sync_root();
  }
  // The name is not validated here; wanted_folders in the sync task checks it before any folder is
  // watched.
  const auto name = text::trim(settings.device_name);
  context.device_name = name.empty() ? device_name() : std::string(name);
  context.device_id = std::string(text::trim(settings.device_id));
  context.receive = settings.install_remote;
  return context;
}

}  // namespace larkspan::sessions::sync
