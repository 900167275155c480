// Finding the Codex command-line tool on this machine: the ordered candidate files,
// the "--version" probe of each (one at a time), the choice of the newest, and the
// user-facing text when none can be used. Blocking; never fails (every problem is a
// reason in the tried list).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codex/cli/version.hpp"

namespace larkspan::codex_cli {

/// Most candidate files a discovery looks at.
inline constexpr std::size_t kMaxCandidates = 16;

/// One candidate that could not be used, with the reason.
struct TriedLocation {
  std::filesystem::path path;
  std::string reason;
  bool operator==(const TriedLocation&) const = default;
};

/// The outcome of one discovery: the chosen installation, or every place tried.
struct CodexCliDiscovery {
  std::optional<CodexCliLocation> found;
  std::vector<TriedLocation> tried;  // only when nothing was found
};

/// Results of probing candidates, both lists in candidate order.
struct ProbeResults {
  std::vector<std::pair<std::filesystem::path, std::string>> found;
  std::vector<TriedLocation> tried;
};

/// The ordered candidate executables: the desktop application's folders (when
/// LOCALAPPDATA is set), PATH, the user's tool folders, the npm global package's
/// native binaries and nvm installs; only existing regular files, no two with the same
/// canonical path, at most 16.
std::vector<std::filesystem::path> codex_cli_candidates();

/// Runs "--version" on each candidate in order (3 s each) and sorts them.
ProbeResults probe_codex_candidates(const std::vector<std::filesystem::path>& candidates,
                                    const std::filesystem::path& codex_home);

/// Candidates, probe, choice.
CodexCliDiscovery discover_codex_cli(const std::filesystem::path& codex_home);

/// The chosen installation, or nothing.
std::optional<CodexCliLocation> locate_codex_cli(const std::filesystem::path& codex_home);

/// The text shown when no usable tool was found, in the interface language
/// ("zh", "ja", "zh-TW"; anything else is English).
std::string codex_cli_missing_message(const std::vector<TriedLocation>& tried, std::string_view ui_language);

/// "- <path>: <first line of the reason>" per entry, joined with line feeds.
std::string format_tried_locations(const std::vector<TriedLocation>& tried);

/// The canonical form of the path, or the path unchanged when that fails.
std::filesystem::path canonicalize_or_keep(const std::filesystem::path& path);

}  // namespace larkspan::codex_cli
