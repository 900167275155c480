/*
 * Judges the installer of a path from directory names found anywhere in it; the first match wins.
 */
#include "codex/records/compat_records.hpp"

namespace larkspan::codex_records {

BinaryInstaller installer_of(std::string_view canonical_path) {
  std::string path(canonical_path);
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  const auto has = [&](std::string_view part) { return path.find(part) != std::string::npos; };
  // Npm goes first: "/opt/homebrew/lib/node_modules/codex" also contains "/homebrew/" but is npm.
  if (has("/node_modules/") || has("/.nvm/") || has("/npm/")) return BinaryInstaller::Npm;
  if (has("/Cellar/") || has("/homebrew/")) return BinaryInstaller::Homebrew;
  if (has("/.bun/")) return BinaryInstaller::Bun;
  return BinaryInstaller::Other;
}

}  // namespace larkspan::codex_records
