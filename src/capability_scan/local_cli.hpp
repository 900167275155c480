// The local agent checks: which catalogued command-line agents are installed (with
// their versions) and whether each still answers a one-word prompt on its account.
// Runs agents as children in their own process group, each under a time limit, in a
// folder of its own; never keeps anything between scans.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"
#include "platform/local_cli_binaries.hpp"

namespace larkspan::capability_scan::local_cli {

using platform::local_cli::LocalCliCatalogEntry;

inline constexpr std::string_view kQuotaPrompt = "Reply with the single word OK. Do not use any tools.";
inline constexpr std::chrono::seconds kVersionLimit{5};
inline constexpr std::chrono::seconds kQuotaRunLimit{120};
/// Most bytes kept of each output stream of one run.
inline constexpr std::size_t kMaxStreamBytes = 65'536;

/// What a finished run printed, and whether it exited with code 0.
struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

/// Runs `program` in `working_dir` with standard input on the null device, NO_COLOR=1
/// and its own folder first on PATH. Errors: "timeout" (the child's group is killed
/// and reaped), `codex_cli::kExitingText` when the program's exit ended it (the same way),
/// or the start failure's text. Blocking.
std::expected<RunOutput, std::string> run_cli(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& working_dir,
                                              std::chrono::milliseconds limit);

/// The first word that reads as a dotted version number, cut to 40 characters.
std::optional<std::string> version_from_output(std::string_view text);
/// The first line whose lower-cased form holds one of the phrases, trimmed, cut to 240 characters.
std::optional<std::string> first_matching_line(std::string_view text,
                                               std::span<const std::string_view> phrases);
/// The value of the last line that holds exactly one JSON value.
std::optional<boost::json::value> last_json_line(std::string_view text);
/// Available, exhausted, signed out or error, with the line it rests on.
std::pair<QuotaOutcome, std::optional<std::string>> classify_quota_output(const RunOutput& output);

/// The `Found` record of an installed agent (its "--version" run, 5 s). Blocking.
Found check_cli_version(const std::filesystem::path& path, const LocalCliCatalogEntry& entry,
                        const std::filesystem::path& working_dir);

/// "local_clis": every installed catalogued agent with its version; always ok.
boost::asio::awaitable<std::pair<CheckStatus, Facts>> scan_found_clis();

/// "cli_quota": each installed agent with a quota mode run once with the prompt, one
/// after another, in a fresh ".tmp" folder removed afterwards. No run outlasts
/// `deadline` (the check's own limit): a run cut there is killed.
boost::asio::awaitable<std::pair<CheckStatus, QuotaFacts>> scan_local_clis(
    std::chrono::steady_clock::time_point deadline);

/// The status of quota results: skipped without any, warn when one is not usable.
CheckStatus quota_status(const QuotaFacts& facts);

}  // namespace larkspan::capability_scan::local_cli
