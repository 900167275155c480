#include "platform/local_cli_binaries.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/config/paths.hpp"

namespace larkspan::platform::local_cli {

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string_view id;
  std::string_view binary;
  std::string_view extra_dir;  // below the home folder; empty when none
};
constexpr Row kRows[] = {
    {"kimi", "kimi", ".kimi-code/bin"},
    {"claude", "claude", ".claude/local"},
};

std::vector<fs::path> path_dirs() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return dirs;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    if (!part.empty()) dirs.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<fs::path> candidate_dirs(const fs::path& home, const Row& row) {
  auto dirs = path_dirs();
  if (!row.extra_dir.empty()) dirs.push_back(home / row.extra_dir);
  for (const char* d : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin", "Library/pnpm",
                        ".local/share/pnpm"}) {
    dirs.push_back(home / d);
  }
  if (const char* appdata = std::getenv("APPDATA")) dirs.push_back(fs::path(appdata) / "npm");
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  std::vector<fs::path> node_bins;
  std::error_code ec;
  for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
    node_bins.push_back(it->path() / "bin");
  }
  std::sort(node_bins.begin(), node_bins.end());
  dirs.insert(dirs.end(), node_bins.rbegin(), node_bins.rend());
  return dirs;
}

}  // namespace

std::vector<fs::path> find_cli_binary(std::string_view id) {
  const auto row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.id == id; });
  if (row == std::end(kRows)) return {};
  const auto home = config::get_home_dir();
  std::vector<fs::path> dirs;
  if (!row->extra_dir.empty()) dirs.push_back(home / row->extra_dir);
  const auto more = candidate_dirs(home, *row);
  dirs.insert(dirs.end(), more.begin(), more.end());
  std::vector<fs::path> found;
  for (const auto& dir : dirs) {
    for (const char* ext : {".exe", ".cmd", ""}) {
      const auto candidate = dir / (std::string(row->binary) + ext);
      std::error_code ec;
      if (!fs::exists(candidate, ec) || fs::is_directory(candidate, ec)) continue;
      if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(candidate);
    }
  }
  return found;
}

}  // namespace larkspan::platform::local_cli
