/*
 * Finds installed agent programs by testing file names built from a fixed table against a list of
 * folders. Both searches take their folders from candidate_dirs, which reads PATH, APPDATA and the
 * nvm folder anew on each call. locate_cli_binary stops at the first hit, while find_cli_binary
 * looks up the row and the home folder itself and gathers all hits. File system errors are not
 * reported: what cannot be examined counts as absent.
 */
#include "platform/local_cli_binaries.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/config/paths.hpp"

namespace larkspan::platform::local_cli {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string_view>;

const std::vector<LocalCliCatalogEntry>& rows() {
  // Built on first use and unchanged afterwards, so the spans and row pointers handed out stay
  // valid while the program runs. An agent without a one-prompt mode has nullopt, which differs
  // from an empty argument list.
  static const std::vector<LocalCliCatalogEntry> table = {
      {"agy",
       "Antigravity CLI",
       {"agy"},
       {},
       Args{"--output-format", "json", "--print-timeout", "100s", "--print"}},
      {"kimi", "Kimi Code", {"kimi"}, {".kimi-code/bin"}, Args{"--output-format", "text", "-p"}},
      {"claude",
       "Claude Code",
       {"claude"},
       {".claude/local"},
       Args{"--max-turns", "1", "--output-format", "json", "-p"}},
      {"gemini", "Gemini CLI", {"gemini"}, {}, Args{"-p"}},
      {"opencode", "OpenCode", {"opencode"}, {".opencode/bin"}, std::nullopt},
      {"qwen", "Qwen Code", {"qwen"}, {}, Args{"-p"}},
      {"copilot", "GitHub Copilot CLI", {"copilot"}, {}, std::nullopt},
      {"cursor", "Cursor CLI", {"cursor-agent"}, {}, std::nullopt},
      {"droid", "Factory Droid", {"droid"}, {".factory/bin"}, std::nullopt},
      {"goose", "Goose", {"goose"}, {}, std::nullopt},
      {"auggie", "Auggie", {"auggie"}, {}, std::nullopt},
      {"qoder", "Qoder CLI", {"qodercli"}, {}, std::nullopt},
      {"codebuddy", "CodeBuddy Code", {"codebuddy"}, {}, std::nullopt},
      {"kiro-cli", "Kiro CLI", {"kiro-cli"}, {}, std::nullopt},
      {"kilo", "Kilo CLI", {"kilo"}, {}, std::nullopt},
      {"vibe", "Mistral Vibe", {"vibe"}, {}, std::nullopt},
      {"grok", "Grok Build", {"grok"}, {}, std::nullopt},
      {"cline", "Cline", {"cline"}, {}, std::nullopt},
  };
  return table;
}

/// PATH's folders. Empty and relative entries are left out: they name the current
/// folder, whose programs must never be taken for an installed agent.
std::vector<fs::path> path_dirs() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return dirs;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    // With PATH "/usr/bin::bin:/opt/x" only "/usr/bin" and "/opt/x" are kept. The last part has no
    // colon after it, so substr takes the whole rest before the loop ends.
    if (!part.empty() && fs::path(std::string(part)).is_absolute()) dirs.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

bool is_file(const fs::path& candidate) {
  std::error_code ec;
  // Both checks follow links, so a link to a program counts, and a dangling link or a link to a
  // folder does not.
  return fs::exists(candidate, ec) && !fs::is_directory(candidate, ec);
}

constexpr std::string_view kExtensions[] = {".exe", ".cmd", ""};

}  // namespace

std::span<const LocalCliCatalogEntry> catalog() { return rows(); }

const LocalCliCatalogEntry* catalog_entry(std::string_view id) {
  const auto& table = rows();
  // The match is exact and on the id, not the binary name: Cursor is found as "cursor", though its
  // program is "cursor-agent".
  const auto row =
      std::find_if(table.begin(), table.end(), [&](const LocalCliCatalogEntry& r) { return r.id == id; });
  return row == table.end() ? nullptr : &*row;
}

std::vector<fs::path> candidate_dirs(const fs::path& home, const LocalCliCatalogEntry& entry) {
  auto dirs = path_dirs();
  for (const auto extra : entry.extra_dirs) dirs.push_back(home / extra);
  for (const char* d : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin",
                        "Library/pnpm", ".local/share/pnpm"}) {
    dirs.push_back(home / d);
  }
  if (const char* appdata = std::getenv("APPDATA")) dirs.push_back(fs::path(appdata) / "npm");
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  std::vector<fs::path> node_bins;
  std::error_code ec;
  // Without an nvm folder the constructor sets ec and the loop does not run, so nothing is added.
  for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
    node_bins.push_back(it->path() / "bin");
  }
  // Directory iteration has no fixed order, so the paths are sorted as text and then inserted
  // backwards: "v20.1.0" comes before "v18.2.0".
  std::sort(node_bins.begin(), node_bins.end());
  dirs.insert(dirs.end(), node_bins.rbegin(), node_bins.rend());
  return dirs;
}

std::optional<fs::path> locate_cli_binary(const fs::path& home, const LocalCliCatalogEntry& entry) {
  const auto dirs = candidate_dirs(home, entry);
  // The name is the outer loop, so an earlier binary name in the last folder wins over a later
  // name in the first folder.
  for (const auto binary : entry.binaries) {
    for (const auto& dir : dirs) {
      for (const auto ext : kExtensions) {
        auto candidate = dir / (std::string(binary) + std::string(ext));
        if (is_file(candidate)) return candidate;
      }
    }
  }
  return std::nullopt;
}

std::vector<fs::path> find_cli_binary(std::string_view id) {
  const auto* row = catalog_entry(id);
  if (row == nullptr) return {};
  const auto home = config::get_home_dir();
  std::vector<fs::path> dirs;
  // Putting these folders first changes the order from locate_cli_binary: with "claude" in both a
  // PATH folder and ".claude/local", this list starts with the latter, while the other search
  // returns the former.
  for (const auto extra : row->extra_dirs) dirs.push_back(home / extra);
  const auto more = candidate_dirs(home, *row);
  dirs.insert(dirs.end(), more.begin(), more.end());
  std::vector<fs::path> found;
  for (const auto& dir : dirs) {
    for (const auto binary : row->binaries) {
      for (const auto ext : kExtensions) {
        auto candidate = dir / (std::string(binary) + std::string(ext));
        if (!is_file(candidate)) continue;
        // The row's own folders come up again in candidate_dirs, and PATH may repeat folders too.
        // Only equal paths are dropped; two different links to one program both stay.
        if (std::find(found.begin(), found.end(), candidate) == found.end())
          found.push_back(std::move(candidate));
      }
    }
  }
  return found;
}

}  // namespace larkspan::platform::local_cli
