/*
 * Builds a list of Codex threads from the state database and judges each one's status from the end
 * of its session file. codex_threads_view first reads the table's columns, because the filter and
 * title expressions are assembled from those that exist. It then counts the matching threads and
 * selects the recent ones together with those that have a goal. For each row, session_tail reads
 * the last lines and judge_session_lines derives status, evidence, time and last message. A
 * database error ends the call, while an unreadable session file just leaves its thread with the
 * default judgement.
 */
#include "usage/codex_threads_view.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <system_error>

#include "base/config/files.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/collect/codex_collect.hpp"
#include "database/sqlite.hpp"
#include "proxy/core/time_text.hpp"

namespace larkspan::codex_threads_view {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr int kBusyTimeoutMs = 500;
// Limits the recent part of the list; threads with a goal are added on top of it.
constexpr int kRecentThreads = 200;
constexpr std::size_t kTitleChars = 240;
constexpr std::size_t kMessageChars = 600;
// 128 KiB, which bounds the work for each thread however long its session file has grown.
constexpr std::uintmax_t kTailBytes = 131072;
constexpr std::int64_t kFutureSlackSeconds = 60;
// Compared strictly, so an event 180 seconds old still counts as recent and one 181 seconds old
// does not.
constexpr std::int64_t kActiveWindowSeconds = 181;

/// The engine's own text of a database failure.
std::string engine_text(const AppError& error) {
  // Database errors give their bare message, because callers may put their own words in front of
  // it.
  return error.kind == AppErrorKind::DatabaseError ? error.message : error.display();
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0.
  return seconds < 0 ? 0 : seconds;
}

std::string cut(std::string_view value, std::size_t limit) {
  return std::string(text::first_chars(value, limit));
}

const json::object* object_at(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr ? value->if_object() : nullptr;
}

// The view points into the given object and must not outlive it. A missing or non-text member
// gives an empty view, which compares unequal to the expected names.
std::string_view string_at(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  const auto* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::string text_at(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr ? message_text(*value) : std::string();
}

/// The Unix second of a usable line time: set, not 0 and at most a minute ahead of now.
std::optional<std::int64_t> line_time(const json::object& line, std::int64_t now) {
  const auto* stamp = line.if_contains("timestamp");
  if (stamp == nullptr || !stamp->is_string()) return std::nullopt;
  const auto at = proxy::core::parse_rfc3339(stamp->get_string());
  if (!at) return std::nullopt;
  const auto t = std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
  // A line dated far ahead would otherwise win as the latest event and keep the thread active.
  // With now at 1000, 1060 is accepted and 1061 is not.
  if (t == 0 || t > now + kFutureSlackSeconds) return std::nullopt;
  return t;
}

// The latest turn start or end met in the file, with its own time.
struct Mark {
  std::string status;
  std::string evidence;
  std::int64_t at = 0;
};

/// The columns of the table `threads`.
AppResult<std::vector<std::string>> thread_columns(database::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA table_info(threads)");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> columns;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto name = stmt->column_text(1);
    if (!name) return std::unexpected(name.error());
    columns.push_back(std::move(*name));
  }
  return columns;
}

bool has(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

/// Keeps top-level threads that are neither archived nor started as sub-agents.
std::string thread_filter(const std::vector<std::string>& columns) {
  // Keeps the WHERE clause valid when none of the optional columns exists.
  std::vector<std::string> parts{"1 = 1"};
  if (has(columns, "archived")) parts.emplace_back("COALESCE(archived, 0) = 0");
  if (has(columns, "agent_path"))
    parts.emplace_back("(agent_path IS NULL OR agent_path = '' OR agent_path = '/root')");
  // NULL NOT LIKE gives NULL, which would drop the row; COALESCE keeps threads without a source.
  if (has(columns, "source")) parts.emplace_back("COALESCE(source, '') NOT LIKE '%subagent%'");
  return join(parts, " AND ");
}

/// The thread's name, else its title, else "".
std::string title_expression(const std::vector<std::string>& columns) {
  // With both columns the result is COALESCE(NULLIF(name, ''), NULLIF(title, ''), ''). NULLIF lets
  // an empty name fall through to the title, and the last '' keeps the result from being NULL.
  std::vector<std::string> parts;
  for (const std::string_view column : {"name", "title"}) {
    if (has(columns, column)) parts.push_back("NULLIF(" + std::string(column) + ", '')");
  }
  if (parts.empty()) return "''";
  parts.emplace_back("''");
  return "COALESCE(" + join(parts, ", ") + ")";
}

/// True when `path` lies inside `folder` (both resolved).
bool is_inside(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, so "sessions-old" is not inside "sessions". The folder itself
  // does not count as inside.
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

/// The last bytes of a session file inside `sessions`; none when it may not or cannot be read.
std::optional<std::string> session_tail(const std::string& rollout_path, const fs::path& sessions) {
  std::error_code ec;
  // Links and ".." must be resolved before the folder test; otherwise a path could look inside the
  // folder and lead elsewhere. A path that does not exist fails here.
  const fs::path real = fs::canonical(fs::path(rollout_path), ec);
  if (ec || !is_inside(real, sessions) || real.extension() != ".jsonl") return std::nullopt;
  const auto status = fs::symlink_status(real, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  // One byte more than the tail shows whether the first line may have been cut.
  auto read = files::read_tail(real, kTailBytes + 1, files::Links::RefuseLast);
  if (!read) return std::nullopt;
  const bool cut = read->size() > kTailBytes;
  // Removes the extra byte. The line that follows is given up as well, even if the cut happened to
  // fall on a line break.
  std::string tail = cut ? read->substr(1) : std::move(*read);
  if (cut) {
    // The first line may have been cut: start after it.
    const auto newline = tail.find('\n');
    // A tail without any line feed is part of one long line, so nothing of it is kept.
    tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
  }
  return tail;
}

}  // namespace

// Accepts plain text or a list of parts. Parts without text are skipped and the rest joined by
// line feeds; the length limit applies to the joined text, so it covers the parts together.
std::string message_text(const json::value& content) {
  if (const auto* text = content.if_string()) return cut(*text, kMessageChars);
  const auto* items = content.if_array();
  if (items == nullptr) return {};
  std::string joined;
  bool first = true;
  for (const auto& item : *items) {
    const auto* object = item.if_object();
    const auto* text = object != nullptr ? object->if_contains("text") : nullptr;
    if (text == nullptr || !text->is_string()) continue;
    if (!first) joined += '\n';
    joined += std::string_view(text->get_string());
    first = false;
  }
  return cut(joined, kMessageChars);
}

// Goes through the lines from old to new and keeps two results: the last turn mark in file order
// and the highest time seen. A finished turn decides the status; otherwise the age of the latest
// event does.
SessionJudgement judge_session_lines(std::string_view tail, std::int64_t now) {
  SessionJudgement judgement;
  std::optional<Mark> mark;
  std::optional<std::int64_t> latest;
  const json::object no_payload;
  std::size_t from = 0;
  while (from < tail.size()) {
    auto to = tail.find('\n', from);
    if (to == std::string_view::npos) to = tail.size();
    const auto line_text = tail.substr(from, to - from);
    from = to + 1;
    std::error_code ec;
    const json::value parsed = json_read::parse(line_text, ec);
    const auto* line = ec ? nullptr : parsed.if_object();
    // Lines that do not parse, such as a half-written last one, are passed over.
    if (line == nullptr) continue;
    // A line without a usable time is ignored altogether, its message included.
    const auto t = line_time(*line, now);
    if (!t) continue;
    const auto kind = string_at(*line, "type");
    const auto* payload_object = object_at(*line, "payload");
    const json::object& payload = payload_object != nullptr ? *payload_object : no_payload;
    const auto payload_type = string_at(payload, "type");
    bool moves_time = false;
    if (kind == "response_item") {
      if (payload_type == "message" && string_at(payload, "role") == "assistant") {
        judgement.last_message = text_at(payload, "content");
        moves_time = true;
      }
    } else if (kind == "event_msg") {
      // Any event counts as activity, whatever its payload type, whereas response items count just
      // for assistant messages.
      moves_time = true;
      if (payload_type == "task_started" || payload_type == "turn_started") {
        // A new turn drops the previous answer, so it is not shown as the reply to the new one.
        judgement.last_message.clear();
        mark = Mark{"active", "recent_event", *t};
      } else if (payload_type == "turn_aborted") {
        mark = Mark{"interrupted", "turn_aborted", *t};
      } else if (payload_type == "task_complete" || payload_type == "turn_complete") {
        // An empty final message does not erase one already collected during the turn.
        if (auto message = text_at(payload, "last_agent_message"); !message.empty()) {
          judgement.last_message = std::move(message);
        }
        mark = Mark{"responded", "turn_complete", *t};
      } else if (payload_type == "agent_message") {
        judgement.last_message = text_at(payload, "message");
      } else if (payload_type == "item_completed") {
        const auto* item = object_at(payload, "item");
        if (item != nullptr && string_at(*item, "type") == "AgentMessage") {
          judgement.last_message = text_at(*item, "content");
        }
      }
    }
    // Takes the maximum, so a line out of order cannot move the time back.
    if (moves_time) latest = std::max(latest.value_or(*t), *t);
  }
  // Later activity does not undo a finished turn; just a new start does, by replacing the mark. A
  // completion at 1000 followed by another event at 1005 stays "responded" at 1000.
  if (mark && (mark->status == "responded" || mark->status == "interrupted")) {
    judgement.status = mark->status;
    judgement.evidence = mark->evidence;
    judgement.observed_at = mark->at;
  } else if (latest) {
    judgement.observed_at = *latest;
    // An active mark is not enough by itself: a turn that started but went quiet becomes "unknown"
    // with evidence "stale".
    const bool recent = *latest > now - kActiveWindowSeconds;
    judgement.status = recent ? "active" : "unknown";
    judgement.evidence = recent ? "recent_event" : "stale";
  }
  return judgement;
}

std::expected<CodexThreadsView, std::string> codex_threads_view(const fs::path& codex_home) {
  CodexThreadsView view;
  const std::int64_t now = unix_now();
  view.generated_at = now;
  const auto database_path = codex_app_server::find_versioned_db(codex_home, "state_");
  // No database is not an error: the view stays empty apart from its time.
  if (!database_path) return view;
  auto conn = database::Connection::open_read_only(*database_path);
  if (!conn) return std::unexpected("Cannot read Codex task index: " + engine_text(conn.error()));
  // Set before the first query, so that each one waits up to half a second for a lock held by
  // another process.
  if (auto set = conn->set_busy_timeout(kBusyTimeoutMs); !set)
    return std::unexpected(engine_text(set.error()));
  auto columns = thread_columns(*conn);
  if (!columns) return std::unexpected(engine_text(columns.error()));
  // The queries below name these columns directly, so an unknown layout is reported here in clear
  // words instead of as an SQL error.
  for (const std::string_view required : {"id", "cwd", "updated_at", "rollout_path"}) {
    if (!has(*columns, required))
      return std::unexpected(std::string("Unsupported Codex task index. Update Codex and refresh."));
  }
  const std::string filter = thread_filter(*columns);

  auto count = conn->prepare("SELECT COUNT(*) FROM threads WHERE " + filter);
  if (!count) return std::unexpected(engine_text(count.error()));
  auto counted = count->step();
  if (!counted) return std::unexpected(engine_text(counted.error()));
  if (*counted) {
    auto total = count->column_int(0);
    if (!total) return std::unexpected(engine_text(total.error()));
    // Counts the matching threads without the limit, so the total can exceed the number listed.
    view.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
  }

  const auto goals = codex_app_server::read_thread_goals(codex_home);
  std::vector<std::string> goal_ids;
  goal_ids.reserve(goals.size());
  for (const auto& [thread_id, goal] : goals) goal_ids.push_back(thread_id);  // the map keeps them sorted
  // With no goals the list is empty, and SQLite accepts "IN ()" as matching nothing.
  const std::string id_list = join(codex_collect::quote_sql_ids(goal_ids), ",");

  // UNION removes duplicates, so a recent thread with a goal appears once. The limit sits in an
  // inner SELECT to apply to the recent part alone, and the outer ORDER BY restores the order
  // after the merge. Both parts repeat the filter, so a goal does not bring back an archived
  // thread.
  auto query =
      conn->prepare("SELECT id, " + title_expression(*columns) +
                    ", COALESCE(cwd, ''), updated_at, rollout_path FROM ( SELECT * FROM (SELECT * FROM "
                    "threads WHERE " +
                    filter + " ORDER BY updated_at DESC LIMIT " + std::to_string(kRecentThreads) +
                    ") UNION SELECT * FROM threads WHERE " + filter + " AND id IN (" + id_list +
                    ")) ORDER BY updated_at DESC");
  if (!query) return std::unexpected(engine_text(query.error()));

  std::error_code ec;
  // Resolved once for the whole list. If the folder is missing, the threads are still listed,
  // without a judgement from their files.
  const fs::path sessions = fs::canonical(codex_home / "sessions", ec);
  const bool have_sessions = !ec;

  while (true) {
    auto row = query->step();
    if (!row) return std::unexpected(engine_text(row.error()));
    if (!*row) break;
    // The indexes follow the SELECT list above and must change with it.
    auto id = query->column_text(0);
    auto title = query->column_text(1);
    auto cwd = query->column_text(2);
    auto updated_at = query->column_int(3);
    auto rollout_path = query->column_text(4);
    if (!id) return std::unexpected(engine_text(id.error()));
    if (!title) return std::unexpected(engine_text(title.error()));
    if (!cwd) return std::unexpected(engine_text(cwd.error()));
    if (!updated_at) return std::unexpected(engine_text(updated_at.error()));
    if (!rollout_path) return std::unexpected(engine_text(rollout_path.error()));
    CodexThread thread;
    thread.id = std::move(*id);
    thread.title = cut(*title, kTitleChars);
    thread.cwd = std::move(*cwd);
    thread.updated_at = *updated_at;
    if (const auto goal = goals.find(thread.id); goal != goals.end()) thread.goal = goal->second;
    SessionJudgement judgement;
    if (have_sessions) {
      if (const auto tail = session_tail(*rollout_path, sessions))
        judgement = judge_session_lines(*tail, now);
    }
    thread.status = std::move(judgement.status);
    thread.evidence = std::move(judgement.evidence);
    // Without a time from the session file, the database's update time stands in.
    thread.observed_at = judgement.observed_at.value_or(thread.updated_at);
    thread.last_message = std::move(judgement.last_message);
    view.threads.push_back(std::move(thread));
  }
  return view;
}

}  // namespace larkspan::codex_threads_view
