// Mission control's records: the settings with their project checks, the per-thread
// guards with the goal's check and last check result, and the whole state file
// `mission-checks.json` (its reading rules, its compact writing, the hook block reply).
// Used by the state store, the goal guard, the endpoint and the commands; the reader
// never fails (a damaged file keeps what can be salvaged) and never writes the state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::record {

/// An ordered set of texts, written as a JSON array in byte order.
template <>
struct Codec<std::set<std::string>> {
  static bool read(const Node& in, std::set<std::string>& out, Reader& r) {
    std::vector<std::string> items;
    if (!Codec<std::vector<std::string>>::read(in, items, r)) return false;
    out = std::set<std::string>(items.begin(), items.end());
    return true;
  }
  static boost::json::value write(const std::set<std::string>& v) {
    boost::json::array a;
    for (const auto& s : v) a.emplace_back(boost::json::string(s));
    return a;
  }
};

}  // namespace larkspan::record

namespace larkspan::mission {

/// A check command bound to a project folder.
struct ProjectCheck {
  std::string dir;
  std::string command;
  bool enabled = true;
  std::uint32_t timeout_sec = 300;
  std::uint8_t max_attempts = 3;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("ProjectCheck", field("dir", &ProjectCheck::dir), field("command", &ProjectCheck::command),
                  field("enabled", &ProjectCheck::enabled).defaulted(),
                  field("timeoutSec", &ProjectCheck::timeout_sec).defaulted(),
                  field("maxAttempts", &ProjectCheck::max_attempts).defaulted());
  }
  bool operator==(const ProjectCheck&) const = default;
};

/// The mission switch and the project checks.
struct Settings {
  bool enabled = false;
  std::vector<ProjectCheck> projects;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("Settings", field("enabled", &Settings::enabled).defaulted(),
                  field("projects", &Settings::projects).defaulted());
  }
  bool operator==(const Settings&) const = default;
};

/// A check command bound to one goal. `source` is "user" or "codex".
struct GoalCheck {
  std::string command;
  std::string criteria;
  std::int64_t at = 0;
  std::string source;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("GoalCheck", field("command", &GoalCheck::command), field("criteria", &GoalCheck::criteria),
                  field("at", &GoalCheck::at), field("source", &GoalCheck::source));
  }
  bool operator==(const GoalCheck&) const = default;
};

/// One recorded run of a check.
struct CheckResult {
  std::string command;
  std::string dir;
  std::int64_t at = 0;
  bool passed = false;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::optional<std::string> start_error;
  std::uint64_t duration_ms = 0;
  std::string output;
  std::vector<std::string> changed;
  std::uint8_t attempt = 0;
  std::uint8_t max_attempts = 0;
  bool weak = false;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("CheckResult", field("command", &CheckResult::command), field("dir", &CheckResult::dir),
                  field("at", &CheckResult::at), field("passed", &CheckResult::passed),
                  field("exitCode", &CheckResult::exit_code).defaulted().write_null(),
                  field("timedOut", &CheckResult::timed_out),
                  field("startError", &CheckResult::start_error).defaulted().write_null(),
                  field("durationMs", &CheckResult::duration_ms), field("output", &CheckResult::output),
                  field("changed", &CheckResult::changed).defaulted(),
                  field("attempt", &CheckResult::attempt), field("maxAttempts", &CheckResult::max_attempts),
                  field("weak", &CheckResult::weak));
  }
  bool operator==(const CheckResult&) const = default;
};

/// One guard per Codex thread that has a goal.
struct Guard {
  std::string thread_id;
  std::string cwd;
  std::string goal_id;
  std::optional<GoalCheck> check;
  bool nudged = false;
  std::optional<CheckResult> last;
  std::uint8_t failures = 0;
  std::int64_t at = 0;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("Guard", field("threadId", &Guard::thread_id), field("cwd", &Guard::cwd),
                  field("goalId", &Guard::goal_id), field("check", &Guard::check).defaulted().write_null(),
                  field("nudged", &Guard::nudged).defaulted(),
                  field("last", &Guard::last).defaulted().write_null(),
                  field("failures", &Guard::failures).defaulted(), field("at", &Guard::at));
  }
  bool operator==(const Guard&) const = default;
};

/// The whole state file.
struct Store {
  Settings settings;
  std::map<std::string, Guard> guards;
  std::optional<std::int64_t> last_event_at;
  std::map<std::string, std::string> passed;
  std::set<std::string> alerts;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("Store", field("settings", &Store::settings).defaulted(),
                  field("guards", &Store::guards).defaulted(),
                  field("lastEventAt", &Store::last_event_at).defaulted().write_null(),
                  field("passed", &Store::passed).defaulted(), field("alerts", &Store::alerts).defaulted());
  }
  bool operator==(const Store&) const = default;
};

/// The outcome of the last hook trust check (kept in memory only).
struct TrustReport {
  std::uint64_t hooks = 0;
  std::uint64_t trusted = 0;
  std::optional<std::string> codex_version;
  std::optional<std::string> error;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("TrustReport", field("hooks", &TrustReport::hooks), field("trusted", &TrustReport::trusted),
                  field("codexVersion", &TrustReport::codex_version).defaulted().write_null(),
                  field("error", &TrustReport::error).defaulted().write_null());
  }
  bool operator==(const TrustReport&) const = default;
};

/// Files of this size or larger are not parsed.
inline constexpr std::size_t kMaxStateFileBytes = 8'388'608;

/// How a state file's bytes read.
struct StateRead {
  Store store;
  /// False when the bytes were present but could not be read whole (only the
  /// settings, or nothing, were salvaged).
  bool intact = true;
  /// Why the file could not be read, when it is there but is no readable file (a link to
  /// nothing or to a folder, no access): what is there must not be saved over.
  std::string unreadable;
};

/// Reads the state from a file's bytes (none: the file could not be read).
StateRead read_state_bytes(const std::optional<std::string>& bytes);

/// Reads the state file, through its links (`config::read_state_file`). A damaged file that is
/// not empty is copied beside itself as "<name>.corrupt-<UTC time>" (the original stays until
/// the next save) with a warning; a file that cannot be read is logged and named in `unreadable`.
StateRead load_state(const std::filesystem::path& path);

/// The compact JSON text of the state file.
std::string write_state(const Store& store);

/// {"decision":"block","reason":reason}
std::string block_reply(std::string_view reason);

/// {"systemMessage":text}
std::string system_message_reply(std::string_view text);

}  // namespace larkspan::mission
