/*
 * Reads thread rows, spawn edges and free-page counts out of SQLite files. `read_thread_info`
 * picks the state database with the highest number, asks which columns its table has, builds a
 * query to fit and then loads rows and edges. Each read is all or nothing: an error midway
 * discards what that read had gathered, except for the column list. Failures turn into empty
 * results or 0, so callers cannot tell them from a database without data.
 */
#include "sessions/cleanup/thread_rows.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "database/sqlite.hpp"
#include "sessions/cleanup/disk_walk.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 500;

// A connection whose busy timeout cannot be set is given up as if it had not opened.
std::optional<database::Connection> open_read_only(const fs::path& path) {
  auto connection = database::Connection::open_read_only(path);
  if (!connection) return std::nullopt;
  if (!connection->set_busy_timeout(kBusyTimeoutMs)) return std::nullopt;
  return std::move(*connection);
}

/// The number of "state_<n>.sqlite", when n reads as an unsigned 32-bit number.
std::optional<std::uint32_t> state_number(std::string_view name) {
  constexpr std::string_view prefix = "state_";
  constexpr std::string_view suffix = ".sqlite";
  // The two fixed parts take 13 characters, so "state_.sqlite" is refused for having no number.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // `from_chars` accepts no plus sign, so one is removed here: "state_+5.sqlite" reads as 5.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end check refuses trailing text such as "5a"; the error check refuses values above
  // 4,294,967,295.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::vector<std::string> thread_columns(database::Connection& connection) {
  std::vector<std::string> columns;
  // Column 1 of `table_info` is the column's name. A missing table gives no rows, hence an empty
  // list, and `read_thread_info` then stops for want of "id".
  auto statement = connection.prepare("PRAGMA table_info(threads)");
  if (!statement) return columns;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (auto name = statement->column_text(1)) columns.push_back(std::move(*name));
  }
  return columns;
}

/// The rows of the threads query; nothing when any value has the wrong type.
std::optional<std::unordered_map<std::string, ThreadRow>> read_threads(
    database::Connection& connection, const std::vector<std::string>& columns) {
  auto statement = connection.prepare(thread_query(columns));
  if (!statement) return std::nullopt;
  std::unordered_map<std::string, ThreadRow> threads;
  while (true) {
    auto more = statement->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    // These positions rely on the fixed column order of `thread_query`; change both together.
    auto id = statement->column_text(0);
    auto title = statement->column_opt_text(1);
    auto first_message = statement->column_opt_text(2);
    auto updated_at = statement->column_opt_int(3);
    auto recency = statement->column_opt_int(4);
    if (!id || !title || !first_message || !updated_at || !recency) return std::nullopt;
    ThreadRow row;
    row.id = std::move(*id);
    row.title = std::move(*title);
    row.first_user_message = std::move(*first_message);
    row.last_activity = thread_last_activity(*updated_at, *recency);
    // On a repeated id the later row replaces the earlier one.
    threads.insert_or_assign(row.id, std::move(row));
  }
  return threads;
}

std::unordered_map<std::string, std::vector<std::string>> read_spawn_edges(database::Connection& connection) {
  std::unordered_map<std::string, std::vector<std::string>> children;
  auto statement = connection.prepare("SELECT parent_thread_id, child_thread_id FROM thread_spawn_edges");
  if (!statement) return children;
  // Edges are gathered first and grouped only after the last row was read, so an error never
  // leaves a thread with part of its children.
  std::vector<std::pair<std::string, std::string>> edges;
  while (true) {
    auto more = statement->step();
    if (!more) return {};
    if (!*more) break;
    auto parent = statement->column_text(0);
    auto child = statement->column_text(1);
    if (!parent || !child) return {};
    edges.emplace_back(std::move(*parent), std::move(*child));
  }
  for (auto& [parent, child] : edges) children[parent].push_back(std::move(child));
  return children;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> thread_last_activity(
    std::optional<std::int64_t> updated_at, std::optional<std::int64_t> recency_at_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::optional<std::int64_t> latest;
  if (updated_at) {
    std::int64_t millis = 0;
    // Seconds too large for milliseconds are clamped to the 64-bit limit instead of wrapping. In
    // the normal case 1,700,000,000 s becomes 1,700,000,000,000 ms, and a `recency_at_ms` of
    // 1,700,000,000,500 would win over it.
    if (__builtin_mul_overflow(*updated_at, std::int64_t{1000}, &millis))
      millis = *updated_at > 0 ? kMax : kMin;
    latest = millis;
  }
  if (recency_at_ms) latest = latest ? std::max(*latest, *recency_at_ms) : *recency_at_ms;
  if (!latest) return std::nullopt;
  const std::int64_t millis = std::max<std::int64_t>(*latest, 0);
  // The clock counts nanoseconds in 64 bits: later instants cannot be represented.
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t kLastMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  // Must precede the conversion below, whose multiplication to clock ticks would overflow. The
  // clamped maximum from above ends here too and so gives no time.
  if (millis > kLastMillis) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(millis)));
}

// Columns the table lacks are selected as NULL, which keeps the result positions fixed. With only
// "id" and "title" present the text is "SELECT id, title, NULL AS first_user_message, NULL AS
// updated_at, NULL AS recency_at_ms FROM threads". "id" is taken for granted, so the caller has to
// check it first.
std::string thread_query(const std::vector<std::string>& columns) {
  std::string sql = "SELECT id";
  for (const char* column : {"title", "first_user_message", "updated_at", "recency_at_ms"}) {
    sql += ", ";
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) sql += "NULL AS ";
    sql += column;
  }
  sql += " FROM threads";
  return sql;
}

// Compares numbers, not names: 10 beats 9 although "state_10.sqlite" sorts before
// "state_9.sqlite".
std::optional<fs::path> newest_state_database(const fs::path& codex_home) {
  std::optional<std::pair<std::uint32_t, fs::path>> best;
  for (const auto& entry : list_dir_sorted(codex_home)) {
    const auto number = state_number(entry.name);
    if (!number) continue;
    // Names come sorted: on an equal number the later one wins.
    if (!best || *number >= best->first) best = {*number, entry.path};
  }
  if (!best) return std::nullopt;
  return best->second;
}

ThreadInfo read_thread_info(const fs::path& codex_home) {
  ThreadInfo info;
  const auto path = newest_state_database(codex_home);
  if (!path) return info;
  auto connection = open_read_only(*path);
  if (!connection) return info;
  const auto columns = thread_columns(*connection);
  if (std::find(columns.begin(), columns.end(), "id") == columns.end()) return info;
  // Rows and edges fail independently: if the rows cannot be read, the edges are still returned,
  // and the other way round.
  if (auto threads = read_threads(*connection, columns)) info.threads = std::move(*threads);
  info.children = read_spawn_edges(*connection);
  return info;
}

std::uint64_t free_page_bytes(const fs::path& database) {
  auto connection = open_read_only(database);
  if (!connection) return 0;
  const auto page_size = connection->query_int("PRAGMA page_size");
  const auto free_pages = connection->query_int("PRAGMA freelist_count");
  // Both values must be positive before the casts, since a negative one would turn into a huge
  // unsigned number. Example: 25 free pages of 4,096 bytes give 102,400.
  if (!page_size || !free_pages || *page_size <= 0 || *free_pages <= 0) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(*page_size), static_cast<std::uint64_t>(*free_pages),
                             &product))
    return std::numeric_limits<std::uint64_t>::max();
  return product;
}

}  // namespace larkspan::sessions::cleanup
