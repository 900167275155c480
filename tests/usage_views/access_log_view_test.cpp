#include "usage/access_log_view.hpp"

#include <gtest/gtest.h>

#include "base/support/json_text.hpp"
#include "usage_db.hpp"

namespace larkspan::access_log_view {
namespace {

struct AccessRow {
  std::string request_id;
  std::int64_t created_at_ms = 0;
  std::string path = "/v1/responses";
  std::int64_t status = 200;
  std::optional<std::string> error{};
  std::optional<std::int64_t> completed{};
  std::optional<std::string> provider_id{};
  std::optional<std::int64_t> route_matched = 1;
  std::optional<std::string> rejected_reason{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> client_headers{};
  std::optional<std::string> request_body{};
};

class AccessLogViewTest : public larkspan::testing::UsageDb {
 protected:
  void add(const AccessRow& r) {
    auto lock = db->lock();
    auto stmt = lock->prepare(
        "INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, auth_source, status_code, "
        "headers_ms, error_message, completed, provider_id, route_matched, rejected_reason, thread_id, "
        "client_headers, request_body) VALUES (?, ?, 'POST', ?, 'route', ?, 1, ?, ?, ?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(stmt) << stmt.error().display();
    ASSERT_TRUE(stmt->bind_all(r.request_id, r.created_at_ms, r.path, r.status, r.error, r.completed,
                               r.provider_id, r.route_matched, r.rejected_reason, r.thread_id,
                               r.client_headers, r.request_body));
    ASSERT_TRUE(stmt->run());
  }
  std::vector<std::string> ids(const AccessLogListQuery& q, bool* more = nullptr) {
    auto page = list_access_logs(*db, q);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& e : page->items) out.push_back(e.request_id);
    if (more) *more = page->has_more;
    return out;
  }
};

TEST_F(AccessLogViewTest, FiltersAndLiteralTextSearch) {
  const std::int64_t now_ms = larkspan::testing::unix_now() * 1000;
  add({.request_id = "ok", .created_at_ms = now_ms - 1000, .path = "/v1/50%_done", .provider_id = "p1"});
  add({.request_id = "failed", .created_at_ms = now_ms - 2000, .status = 502, .provider_id = "p1"});
  add({.request_id = "cut", .created_at_ms = now_ms - 3000, .completed = 0});
  add({.request_id = "rejected",
       .created_at_ms = now_ms - 90'000,
       .path = "/v1/5000done",
       .status = 403,
       .route_matched = 0,
       .rejected_reason = "origin"});
  struct Case {
    AccessLogListQuery query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{.status = "ok"}, {"ok"}},
      {{.status = "error"}, {"failed", "cut", "rejected"}},
      {{.status = "Error"}, {"ok", "failed", "cut", "rejected"}},
      {{.scope = "forwarded"}, {"ok", "failed"}},
      {{.scope = "unrouted"}, {"rejected"}},
      {{.text_query = "0%_"}, {"ok"}},
      {{.text_query = "\u3000 50 \u00a0"}, {"ok", "rejected"}},
      {{.text_query = "   "}, {"ok", "failed", "cut", "rejected"}},
      {{.text_query = "' OR 1=1 --"}, {}},
      {{.within_seconds = 60}, {"ok", "failed", "cut"}},
      {{.within_seconds = std::numeric_limits<std::int64_t>::max()}, {"ok", "failed", "cut", "rejected"}},
      {{.within_seconds = 0}, {"ok", "failed", "cut", "rejected"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << record::to_compact(c.query);
}

TEST_F(AccessLogViewTest, KeysetPagingAndPageSize) {
  for (int i = 1; i <= 5; ++i) add({.request_id = "r" + std::to_string(i), .created_at_ms = 1000});
  std::vector<std::string> seen;
  AccessLogListQuery q{.limit = 2};
  for (int n = 0; n < 5; ++n) {
    auto page = list_access_logs(*db, q);
    ASSERT_TRUE(page);
    for (const auto& e : page->items) seen.push_back(e.request_id);
    if (!page->has_more) break;
    q.before_created_at_ms = page->items.back().created_at_ms;
    q.before_id = page->items.back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1"}));
  bool more = true;
  EXPECT_EQ(ids({.limit = 5}, &more).size(), 5u);
  EXPECT_FALSE(more);
  EXPECT_EQ(ids({.limit = 0}, &more).size(), 1u);
  EXPECT_TRUE(more);
  EXPECT_EQ(ids({.limit = 1, .before_created_at_ms = 1000}).front(),
            "r5");  // one cursor value alone: ignored
}

TEST_F(AccessLogViewTest, ThreadIdFromStoredHeadersAndTheEntryForm) {
  add({.request_id = "h",
       .created_at_ms = 5,
       .client_headers = R"({"x-codex-turn-metadata":"{\"thread_id\":\" th-9 \"}"})",
       .request_body = "{}"});
  auto page = list_access_logs(*db, {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  const auto json = entry_json(page->items[0]);
  EXPECT_EQ(json.at("threadId"), "th-9");
  EXPECT_TRUE(json.at("threadName").is_null());
  EXPECT_EQ(json.at("hasRequestBody"), true);
  EXPECT_EQ(json.at("hasResponseBody"), false);
  EXPECT_EQ(json.as_object().size(), 38u);

  auto bodies = read_access_log_bodies(*db, "h");
  ASSERT_TRUE(bodies);
  EXPECT_EQ(record::to_compact(*bodies), R"({"requestBody":"{}"})");
  auto none = read_access_log_bodies(*db, "nope");
  ASSERT_TRUE(none);
  EXPECT_EQ(record::to_compact(*none), "{}");
}

TEST(AccessLogSessionIds, HeaderOrderAndTurnMetadata) {
  struct Case {
    std::optional<std::string> headers;
    std::optional<std::string> thread, window;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}},
      {"not json", {}, {}},
      {R"({"session_id":"s","thread-id":"t"})", "t", {}},
      {R"({"thread-id":"  ","x-codex-thread-id":"x"})", "x", {}},
      {R"({"x-codex-window-id":"w","x-codex-turn-metadata":"{\"session_id\":\"m\",\"window_id\":\"mw\"}"})",
       "m", "w"},
      {R"({"x-codex-turn-metadata":"{\"context_window_id\":\"cw\"}"})", {}, "cw"},
  };
  for (const auto& c : cases) {
    auto [thread, window] = access_log_view::extract_session_ids(c.headers);
    EXPECT_EQ(thread, c.thread) << c.headers.value_or("-");
    EXPECT_EQ(window, c.window) << c.headers.value_or("-");
  }
}

TEST_F(AccessLogViewTest, StorageStatsCountMissingSideFilesAsZero) {
  add({.request_id = "a", .created_at_ms = 1, .request_body = "12345"});
  const auto main_size = std::filesystem::file_size(db->path());
  auto stats = storage_stats(*db, home.path() / "missing.db");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->database_bytes, 0u);
  EXPECT_EQ(stats->body_bytes, 5u);
  EXPECT_EQ(stats->rows, 1u);
  EXPECT_EQ(stats->body_budget_bytes, 268'435'456u);
  EXPECT_GE(database_file_bytes(db->path()), main_size);
}

}  // namespace
}  // namespace larkspan::access_log_view
