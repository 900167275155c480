// The access-log store: insert, completion, pruning by age, count and body
// budget, reading rows back.
#include "database/dao/access_log.hpp"

#include <chrono>

#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

namespace al = dao::access_log;

// Runs the access-log functions against a database opened by the fixture. Rows are written singly
// or in batches, completed later by request id, then pruned by age, count or body size, and read
// back through list or get_access_log_bodies. Raw SQL looks at stored values directly and plants
// ones the normal writes would not produce. Ages are relative to the current time, and the pruning
// tests depend on the order in which rows were inserted.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// total_ms, attempts and the completion fields are left at their defaults, as for a request still
// running. Tests set the ones they need.
al::AccessLogEntry entry(std::string id, std::int64_t created,
                         std::optional<std::string> body = std::nullopt) {
  al::AccessLogEntry e;
  e.request_id = std::move(id);
  e.created_at_ms = created;
  e.method = "POST";
  e.path = "/v1/responses";
  e.auth_source = "route_token";
  e.status_code = 200;
  e.headers_ms = 12;
  e.request_body = std::move(body);
  return e;
}

// Holds the database lock until it returns. The query uses the list columns, which tell whether a
// body exists without loading it; the id breaks ties between rows of the same millisecond.
std::vector<al::AccessLogEntry> list(Database& db) {
  auto lock = db.lock();
  auto stmt = lock->prepare(std::string("SELECT ") + std::string(al::kAccessLogListColumns) +
                            " FROM proxy_access_logs ORDER BY created_at_ms DESC, id DESC");
  EXPECT_TRUE(stmt);
  std::vector<al::AccessLogEntry> out;
  while (stmt->step().value_or(false)) {
    auto row = al::read_access_log_row(*stmt);
    EXPECT_TRUE(row) << (row ? "" : row.error().message);
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

TEST_F(DbTest, InsertCompleteAndReadBack) {
  auto db = open();
  auto e = entry("r1", now_ms(), "req");
  // The largest unsigned 64-bit value does not fit a signed 64-bit column. It is stored as the
  // signed maximum, 9223372036854775807, and does not wrap to -1.
  e.total_ms = 18'446'744'073'709'551'615ULL;
  e.attempts = 2;
  e.route_matched = true;
  ASSERT_TRUE(al::write_access_log_event(*db, e));
  auto dup = al::insert_access_log(*db, e);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("写入访问记录失败。\n"));
  EXPECT_EQ(query_int(*db, "SELECT total_ms FROM proxy_access_logs"), 9'223'372'036'854'775'807LL);

  // The two completions show what a missing value means. The second moves total_ms from 40 to 41
  // and its empty completed flag resets the row to not completed, while its empty body and error
  // leave "resp" and "boom" in place.
  ASSERT_TRUE(al::write_access_log_event(*db, al::AccessLogCompletion{"r1", "resp", "boom", 40, 100, true}));
  ASSERT_TRUE(al::complete_access_log(*db, "r1", 41, 101, std::nullopt, std::nullopt, std::nullopt));
  // Completing an unknown id succeeds and creates no row, so the list still has one.
  ASSERT_TRUE(al::complete_access_log(*db, "missing", 1, 1, true, std::string("x"), std::nullopt));
  auto rows = list(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].total_ms, std::optional<std::uint64_t>(41));
  EXPECT_FALSE(rows[0].completed);
  EXPECT_EQ(rows[0].error_message, std::optional<std::string>("boom"));
  EXPECT_TRUE(rows[0].has_request_body);
  EXPECT_TRUE(rows[0].has_response_body);
  EXPECT_FALSE(rows[0].request_body);
  EXPECT_EQ(rows[0].attempts, std::optional<std::uint32_t>(2));
  EXPECT_EQ(rows[0].route_matched, std::optional<bool>(true));
  auto bodies = al::get_access_log_bodies(*db, "r1").value();
  ASSERT_TRUE(bodies);
  EXPECT_EQ(bodies->first, std::optional<std::string>("req"));
  EXPECT_EQ(bodies->second, std::optional<std::string>("resp"));
  // An unknown id is not an error: the call succeeds with an empty optional.
  EXPECT_FALSE(al::get_access_log_bodies(*db, "nope").value());
}

TEST_F(DbTest, BatchWritesInOrderAndReportsEachEvent) {
  auto db = open();
  const auto now = now_ms();
  ASSERT_TRUE(al::insert_access_log(*db, entry("old", now - 1)));
  // Inserts, a completion of a row of the same batch, and a duplicate that fails alone.
  std::vector<al::AccessLogWrite> batch{entry("a", now),
                                        al::AccessLogCompletion{"a", std::nullopt, "late", 30, 7, true},
                                        entry("old", now), entry("b", now)};
  const auto results = al::write_access_log_events(*db, batch);
  // One result per event, in input order, so index 2 is the duplicate of "old". Its failure does
  // not undo the others: old, a and b make 3 rows.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0] && results[1] && results[3]);
  ASSERT_FALSE(results[2]);
  EXPECT_TRUE(results[2].error().message.starts_with("写入访问记录失败。\n"));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_access_logs"), 3);
  // The completion reaches row "a" although it was inserted in the same batch, which works only if
  // events are applied in order.
  EXPECT_EQ(query_int(*db, "SELECT total_ms FROM proxy_access_logs WHERE request_id = 'a'"), 30);
  EXPECT_EQ(query_int(*db, "SELECT completed FROM proxy_access_logs WHERE request_id = 'a'"), 1);
  // A single event and an empty batch.
  EXPECT_TRUE(al::write_access_log_events(*db, {entry("c", now)}).at(0));
  EXPECT_TRUE(al::write_access_log_events(*db, {}).empty());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_access_logs"), 4);
}

TEST_F(DbTest, OutOfRangeStoredValuesReadAsZero) {
  auto db = open();
  ASSERT_TRUE(al::insert_access_log(*db, entry("r", now_ms())));
  // Plain SQL plants values outside the fields' ranges. They must read as 0 and not be cut to
  // size: 70000 reduced to 16 bits would look like 4464. A bad optional value reads as a present
  // 0, not as absent.
  exec(*db,
       "UPDATE proxy_access_logs SET status_code = 70000, headers_ms = -5, total_ms = -1, attempts = -1");
  auto rows = list(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 0);
  EXPECT_EQ(rows[0].headers_ms, 0u);
  EXPECT_EQ(rows[0].total_ms, std::optional<std::uint64_t>(0));
  EXPECT_EQ(rows[0].attempts, std::optional<std::uint32_t>(0));
  exec(*db, "UPDATE proxy_access_logs SET status_code = -1");
  EXPECT_EQ(list(*db)[0].status_code, 0);
}

TEST_F(DbTest, PruneByAgeAndCount) {
  auto db = open();
  const auto now = now_ms();
  // Eight days of 86,400,000 ms each, one day past the limit of 7 used below.
  ASSERT_TRUE(al::insert_access_log(*db, entry("old", now - 8LL * 86'400'000)));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(al::insert_access_log(*db, entry("n" + std::to_string(i), now - i)));
  EXPECT_EQ(al::prune_access_logs(*db, 7, 20'000).value(), 1u);
  // Of n0 to n4, n0 is the newest by time but was inserted first. Keeping 3 removes n0 and n1, so
  // the count limit goes by row id and not by created_at_ms.
  EXPECT_EQ(al::prune_access_logs(*db, 7, 3).value(), 2u);
  EXPECT_EQ(
      query_text(
          *db, "SELECT group_concat(request_id) FROM (SELECT request_id FROM proxy_access_logs ORDER BY id)"),
      "n2,n3,n4");
  // A negative limit counts as zero and removes the three remaining rows.
  EXPECT_EQ(al::prune_access_logs(*db, 7, -4).value(), 3u);
  EXPECT_EQ(al::count_access_logs(*db).value(), 0);
}

TEST_F(DbTest, BodyPruningClearsOldestFirstWithinOneBatch) {
  auto db = open();
  const auto now = now_ms();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(al::insert_access_log(*db, entry("b" + std::to_string(i), now, std::string(100, 'x'))));
  EXPECT_EQ(al::get_access_log_body_bytes(*db).value(), 400);

  // A total equal to the budget is not over it, so nothing is cleared.
  auto none = al::prune_access_log_bodies(*db, 400, 32).value();
  EXPECT_EQ(none.rows_cleared, 0u);
  EXPECT_FALSE(none.still_over_budget);
  EXPECT_EQ(al::prune_access_log_bodies(*db, 0, 0).value().rows_cleared, 0u);

  // The oldest row alone covers the excess.
  auto one = al::prune_access_log_bodies(*db, 350, 32).value();
  EXPECT_EQ(one.rows_cleared, 1u);
  EXPECT_EQ(one.bytes_freed, 100);
  EXPECT_FALSE(one.still_over_budget);

  // A batch too small to reach the budget says so.
  auto part = al::prune_access_log_bodies(*db, 0, 2).value();
  EXPECT_EQ(part.rows_cleared, 2u);
  EXPECT_TRUE(part.still_over_budget);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_access_logs WHERE bodies_pruned = 1"), 3);

  // A completion after pruning keeps the response body away.
  ASSERT_TRUE(al::complete_access_log(*db, "b0", 5, 5, true, std::string("late body"), std::string("err")));
  auto bodies = al::get_access_log_bodies(*db, "b0").value();
  // The row still exists, so the outer optional has a value while both bodies in it are empty.
  ASSERT_TRUE(bodies);
  EXPECT_FALSE(bodies->first);
  EXPECT_FALSE(bodies->second);
}

}  // namespace
}  // namespace larkspan::database::testing
