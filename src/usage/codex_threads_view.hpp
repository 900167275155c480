// The threads view of a Codex home: the most recent top-level threads of Codex's state
// database with their title, folder, goal and a state judged from the tail of each
// thread's session file. Called by mission control's task snapshot on the blocking pool;
// it only reads Codex's files and never writes them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/app_server/thread_goals.hpp"

namespace larkspan::codex_threads_view {

using codex_app_server::ThreadGoal;

/// One thread of the view.
struct CodexThread {
  std::string id;
  std::string title;  // name, else title, else ""; at most 240 characters
  std::string cwd;
  std::int64_t updated_at = 0;
  std::int64_t observed_at = 0;  // Unix seconds of the event that decided the state
  std::string status;            // "active", "responded", "interrupted" or "unknown"
  std::string evidence;          // "recent_event", "turn_complete", "turn_aborted", "stale" or "unavailable"
  std::string last_message;      // at most 600 characters
  std::optional<ThreadGoal> goal;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using T = CodexThread;
    return define("CodexThread", field("id", &T::id), field("title", &T::title), field("cwd", &T::cwd),
                  field("updatedAt", &T::updated_at), field("observedAt", &T::observed_at),
                  field("status", &T::status), field("evidence", &T::evidence),
                  field("lastMessage", &T::last_message), field("goal", &T::goal).write_null());
  }
};

/// The view: when it was built, how many threads match, and the threads listed.
struct CodexThreadsView {
  std::int64_t generated_at = 0;  // Unix seconds; 0 for a clock before 1970
  std::uint64_t total = 0;        // matching threads, without the limit
  std::vector<CodexThread> threads;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using T = CodexThreadsView;
    return define("CodexThreadsView", field("generatedAt", &T::generated_at), field("total", &T::total),
                  field("threads", &T::threads));
  }
};

/// What a session file's tail says about a thread.
struct SessionJudgement {
  std::string status = "unknown";
  std::string evidence = "unavailable";
  std::optional<std::int64_t> observed_at;  // none: keep the thread's updatedAt
  std::string last_message;
};

/// The text of a message content value: a string as it is, an array's "text" strings
/// joined with a line feed, anything else ""; cut to 600 characters.
std::string message_text(const boost::json::value& content);

/// Judges the JSON lines of a session tail at `now` (Unix seconds).
SessionJudgement judge_session_lines(std::string_view tail, std::int64_t now);

/// The view of `codex_home` at this moment, or the error text to show. Blocking.
std::expected<CodexThreadsView, std::string> codex_threads_view(const std::filesystem::path& codex_home);

}  // namespace larkspan::codex_threads_view
