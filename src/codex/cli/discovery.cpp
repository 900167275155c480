/*
 * Finds a usable codex executable in three steps: collect possible paths from several sources,
 * keep the existing distinct files, then run each with "--version" and let choose_newest_codex
 * pick among those that answered. The order of the sources matters, because the list is capped and
 * the first of two equal files wins. Failures become entries with a reason instead of errors.
 * Those entries reach the caller only when nothing was chosen, and codex_cli_missing_message
 * builds its text from them.
 */
#include "codex/cli/discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"

namespace larkspan::codex_cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExecutable = "codex";

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty value counts as unset, so no path is built from an empty base.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

/// Source 1: the desktop application's versioned folders, newest first, at most 4.
void add_app_bin_entries(std::vector<fs::path>& out) {
  const auto local = env_path("LOCALAPPDATA");
  if (!local) return;
  std::error_code ec;
  fs::directory_iterator it(*local / "OpenAI/Codex/bin", ec);
  if (ec) return;
  struct Entry {
    fs::path file;
    fs::file_time_type time;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path file = it->path() / kExecutable;
    std::error_code time_ec;
    // The time is that of the executable, not of its folder. A folder without the executable fails
    // here and drops out, so it takes none of the four places.
    const auto time = fs::last_write_time(file, time_ec);
    if (time_ec) continue;
    entries.push_back({std::move(file), time});
  }
  // The stable sort keeps files with equal times in the order the directory listed them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time > b.time; });
  for (std::size_t i = 0; i < entries.size() && i < 4; ++i) out.push_back(entries[i].file);
}

/// The folders of PATH that are absolute (empty and relative entries are skipped).
std::vector<fs::path> path_folders() {
  std::vector<fs::path> folders;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return folders;
  std::string_view rest(value);
  while (true) {
    const auto colon = rest.find(':');
    // Without a further colon the length is npos and the entry is all that remains.
    // "/usr/bin::tools:/opt/bin" gives /usr/bin and /opt/bin; a relative entry would depend on the
    // current directory.
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

// Fixed places, listed whether or not they exist; codex_cli_candidates drops the missing ones.
std::vector<fs::path> user_tool_folders(const fs::path& home) {
  return {home / ".local/bin",       home / ".cargo/bin",      home / ".bun/bin",
          home / ".volta/bin",       home / ".npm-global/bin", home / ".local/share/mise/shims",
          home / ".asdf/shims",      home / "n/bin",           fs::path("/opt/homebrew/bin"),
          fs::path("/usr/local/bin")};
}

/// Source 5: the native binaries inside the global npm package.
void add_npm_vendor_binaries(std::vector<fs::path>& out) {
  std::vector<fs::path> prefixes;
  // A configured prefix replaces the two default ones instead of adding to them.
  if (auto p = env_path("NPM_CONFIG_PREFIX"))
    prefixes.push_back(*p);
  else if (auto q = env_path("npm_config_prefix"))
    prefixes.push_back(*q);
  else
    prefixes = {fs::path("/usr/local"), fs::path("/usr")};
  const std::pair<std::string_view, std::string_view> packages[] = {
      {"@openai/codex-linux-x64", "x86_64-unknown-linux-musl"},
      {"@openai/codex-linux-arm64", "aarch64-unknown-linux-musl"},
  };
  for (const auto& prefix : prefixes) {
    const fs::path base = prefix / "lib/node_modules/@openai/codex/node_modules";
    // Both architectures and both folder layouts are listed, four paths for each prefix, without
    // asking which machine this is.
    for (const auto& [package, triple] : packages) {
      const fs::path vendor = base / package / "vendor" / triple;
      out.push_back(vendor / "bin" / kExecutable);
      out.push_back(vendor / "codex" / kExecutable);
    }
  }
}

/// Source 6: nvm's node versions, greatest name first, at most 8.
void add_nvm_entries(std::vector<fs::path>& out, const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm/versions/node", ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // The names are compared as text, so v9.1.0 is taken before v22.0.0. This order only decides
  // which eight are listed and in what order; the choice of the newest tool rests on the probed
  // versions.
  std::sort(names.begin(), names.end());
  std::size_t taken = 0;
  for (auto name = names.rbegin(); name != names.rend() && taken < 8; ++name, ++taken) {
    out.push_back(home / ".nvm/versions/node" / *name / "bin" / kExecutable);
  }
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  // Symbolic links are followed, so a link to a regular file passes. The error code overload makes
  // a missing or unreadable path false instead of an exception.
  return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path canonicalize_or_keep(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

std::vector<fs::path> codex_cli_candidates() {
  const fs::path home = config::get_home_dir();
  std::vector<fs::path> all;
  add_app_bin_entries(all);
  for (const auto& folder : path_folders()) all.push_back(folder / kExecutable);
  for (const auto& folder : user_tool_folders(home)) all.push_back(folder / kExecutable);
  if (auto local = env_path("LOCALAPPDATA"))
    all.push_back(*local / "Programs/OpenAI/Codex/bin" / kExecutable);
  add_npm_vendor_binaries(all);
  add_nvm_entries(all, home);

  std::vector<fs::path> kept;
  std::set<fs::path> seen;
  for (auto& path : all) {
    // The cap counts kept files only, so paths that do not exist or repeat an earlier file use up
    // no place.
    if (kept.size() >= kMaxCandidates) break;
    if (!names_regular_file(path)) continue;
    // A link and its target share one canonical path, so a tool reachable through both is probed
    // once. The path kept is the one found first, in its original form and not the canonical one.
    if (!seen.insert(canonicalize_or_keep(path)).second) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

ProbeResults probe_codex_candidates(const std::vector<fs::path>& candidates, const fs::path& codex_home) {
  ProbeResults results;
  const fs::path home = config::get_home_dir();
  for (const auto& candidate : candidates) {
    CodexCommand request;
    // The probes run one after another, so for a full list of 16 candidates the limits alone add
    // up to 48 seconds.
    request.time_limit = std::chrono::seconds(3);
    request.program = candidate;
    request.args = {"--version"};
    request.working_dir = home;
    request.codex_home = codex_home;
    auto run = run_codex_command(request);
    // This branch is for a run that gave no result at all; a run that finished without a readable
    // version is handled further down.
    if (!run) {
      results.tried.push_back({candidate, run.error().message});
      continue;
    }
    if (auto version = parse_codex_version(*run)) {
      results.found.emplace_back(candidate, std::move(*version));
      continue;
    }
    // The tool's error output can end up in the text shown to the user, so it is passed through
    // the redaction first. The fallback keeps the entry from having a blank reason.
    std::string reason = redact_version_output(run->stderr_bytes);
    if (reason.empty()) reason = "no valid version in the output";
    results.tried.push_back({candidate, std::move(reason)});
  }
  return results;
}

CodexCliDiscovery discover_codex_cli(const fs::path& codex_home) {
  auto probed = probe_codex_candidates(codex_cli_candidates(), codex_home);
  CodexCliDiscovery outcome;
  outcome.found = choose_newest_codex(probed.found);
  // The reasons are dropped when a tool was found, so an empty list there does not mean that every
  // probe succeeded.
  if (!outcome.found) outcome.tried = std::move(probed.tried);
  return outcome;
}

std::optional<CodexCliLocation> locate_codex_cli(const fs::path& codex_home) {
  return discover_codex_cli(codex_home).found;
}

std::string format_tried_locations(const std::vector<TriedLocation>& tried) {
  std::string out;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) out += '\n';
    // Trimming first keeps a reason that starts with a line feed from showing as an empty line.
    // "bad\r\nmore" ends up as "bad".
    const std::string_view reason = text::trim(tried[i].reason);
    out += "- ";
    // A Linux path may hold bytes that are not valid UTF-8, while this text is meant for display.
    out += text::lossy_utf8(tried[i].path.string());
    out += ": ";
    std::string_view first_line = reason.substr(0, reason.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    out += first_line;
  }
  return out;
}

std::string codex_cli_missing_message(const std::vector<TriedLocation>& tried, std::string_view ui_language) {
  struct Texts {
    std::string_view not_found;
    std::string_view heading;
  };
  Texts texts{
      "The Codex command line tool was not found.\nPlease install the Codex app or the `codex` command, then "
      "try again.",
      "The Codex command line tool was found, but its version could not be read.\nLocations tried and the "
      "reason for each:"};
  // The tags must match exactly; "zh-CN", for example, gets the English text.
  if (ui_language == "zh") {
    texts = {"找不到 Codex 命令行程序。\n请先安装 Codex 应用或 codex 命令行，然后重试。",
             "已找到 Codex 命令行程序，但无法读取其版本。\n已尝试的位置与原因："};
  } else if (ui_language == "ja") {
    texts = {
        "Codex のコマンドラインツールが見つかりません。\nCodex アプリまたは codex "
        "コマンドをインストールしてから、もう一度お試しください。",
        "Codex "
        "のコマンドラインツールは見つかりましたが、バージョンを取得できませんでした。\n試した場所と原因："};
  } else if (ui_language == "zh-TW") {
    texts = {"找不到 Codex 命令列程式。\n請先安裝 Codex 應用程式或 codex 命令列，然後重試。",
             "已找到 Codex 命令列程式，但無法讀取其版本。\n已嘗試的位置與原因："};
  }
  // An empty list means there was no candidate to probe, so the advice is to install the tool.
  // Otherwise files were there but gave no version, and the reasons are listed.
  if (tried.empty()) return std::string(texts.not_found);
  std::string out(texts.heading);
  out += '\n';
  out += format_tried_locations(tried);
  return out;
}

}  // namespace larkspan::codex_cli
