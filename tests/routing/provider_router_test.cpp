// Provider router on a real database: candidate order, breaker filtering,
// the two empty-list texts, failover off, and the provider_health rows.
#include "proxy/forward/provider_router.hpp"

#include <gtest/gtest.h>

#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::proxy::forward {
namespace {
namespace pv = database::dao::providers;
namespace px = database::dao::proxy;

// Runs the provider router against a real database in a temporary home, so that each selection and
// each recorded outcome passes through the stored rows. The tests save providers and the failover
// switch first, then build a router on the same handle, feed it outcomes and compare the ids it
// offers with breaker states, error texts, log lines and health rows. The helpers work on the
// "codex" app only. A router carries its breakers from call to call, so the order of outcomes
// within a test matters, while each test gets its own database.
class RouterTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can use db without
  // checking it.
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  // An empty sort leaves the provider without a sort index, and queued decides whether it is in
  // the failover queue. The assertion leaves only this helper when the save fails; the test that
  // called it runs on.
  void add(std::string id, std::optional<std::uint64_t> sort, bool queued = true) {
    app_config::Provider p;
    p.id = id;
    p.name = "Name " + id;
    p.settings_config = boost::json::object{{"config", "model = \"m\"\n"}};
    p.sort_index = sort;
    p.in_failover_queue = queued;
    ASSERT_TRUE(pv::save_provider(*db, "codex", p));
  }
  // Reads the stored row, changes the one flag and writes the row back, so the other proxy
  // settings of "codex" keep their values.
  void failover(bool on) {
    auto row = px::get_app_proxy_config(*db, "codex").value();
    row.auto_failover_enabled = on;
    ASSERT_TRUE(px::update_app_proxy_config(*db, row));
  }
  std::vector<std::string> ids(const std::vector<upstream::ProviderRef>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p->id);
    return out;
  }
  // The -1 defaults stand for "no row": a count read from the table replaces them, so a test can
  // tell a missing row from one with zero failures.
  struct Health {
    std::int64_t healthy = -1, failures = -1;
    std::optional<std::string> last_success, last_failure, last_error;
  };
  // Reads the row straight from the table rather than through the router, so it shows what was
  // really written. The database lock is held until the return, and the statement, declared after
  // it, is finished first.
  Health health(std::string_view id) {
    auto lock = db->lock();
    auto stmt = lock->prepare(
        "SELECT is_healthy, consecutive_failures, last_success_at, last_failure_at, last_error FROM "
        "provider_health "
        "WHERE provider_id = ?1 AND app_type = 'codex'");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(std::string(id)));
    Health h;
    if (stmt->step().value_or(false)) {
      // The column numbers follow the order of the SELECT list; a change to one needs the same
      // change in the other.
      h = {*stmt->column_int(0), *stmt->column_int(1), *stmt->column_opt_text(2), *stmt->column_opt_text(3),
           *stmt->column_opt_text(4)};
    }
    return h;
  }
  // Four failures in a row reach the failure threshold of "codex": the third still leaves the
  // breaker closed, the fourth opens it.
  void open_breaker(ProviderRouter& r, std::string_view id) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.record_outcome(id, "codex", false, false, "上游 HTTP 503"));
  }

  // Declared before db so that it is destroyed after it: the fixture lets go of its database
  // handle before the folder goes.
  testing::TempHome home;
  std::shared_ptr<database::Database> db;
};

TEST_F(RouterTest, FailoverOnFollowsTheQueueAndDropsOpenBreakers) {
  failover(true);
  // Saved out of order on purpose: b goes in before a, yet a comes first by its index 1, and c,
  // with no index, comes last.
  add("b", 2);
  add("a", 1);
  add("c", std::nullopt);
  // Index 0 would put this one in front of a, so its absence from the result shows that only
  // queued providers are offered.
  add("off", 0, false);
  ProviderRouter router(db);
  EXPECT_EQ(ids(router.select_providers("codex").value()), (std::vector<std::string>{"a", "b", "c"}));
  open_breaker(router, "a");
  EXPECT_EQ(router.breaker_for("codex", "a")->state(), CircuitState::Open);
  EXPECT_EQ(ids(router.select_providers("codex").value()), (std::vector<std::string>{"b", "c"}));
  open_breaker(router, "b");
  open_breaker(router, "c");
  // With every queued breaker open the result is an error with its own text, not an empty list.
  auto none = router.select_providers("codex");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "所有模型服务已暂时停用，暂无可用服务。");
}

TEST_F(RouterTest, ProvidersArePreparedOncePerChangeOfTheirRecord) {
  failover(true);
  add("a", 1);
  add("b", 2);
  ProviderRouter router(db);
  const auto first = request_snapshot::RequestSnapshot::load(*db, {"codex"});
  const auto one = router.select_providers(*first, "codex").value();
  ASSERT_EQ(ids(one), (std::vector<std::string>{"a", "b"}));
  // Equality here compares the shared pointers, not the contents: the second call must hand out
  // the very same prepared objects.
  EXPECT_EQ(router.select_providers(*first, "codex").value(), one);

  // Only b changes: a newer snapshot keeps a's prepared value and prepares b anew.
  auto b = pv::get_provider_by_id(*db, "b", "codex").value().value();
  b.settings_config = boost::json::object{
      {"config", "model_provider = \"b\"\n[model_providers.b]\nbase_url = \"https://b.example/v1\"\n"}};
  ASSERT_TRUE(pv::save_provider(*db, "codex", b));
  const auto second = request_snapshot::RequestSnapshot::load(*db, {"codex"});
  const auto changed = router.select_providers(*second, "codex").value();
  ASSERT_EQ(ids(changed), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(changed[0], one[0]);
  EXPECT_NE(changed[1], one[1]);
  // A new pointer alone would not prove much; the address read from it shows that b was prepared
  // from the changed configuration.
  const auto changed_url = upstream::provider_base_url(*changed[1]);
  ASSERT_TRUE(changed_url) << changed_url.error().display();
  EXPECT_EQ(*changed_url, "https://b.example/v1");

  // A snapshot no shared pointer owns gets its providers prepared for the call alone.
  const request_snapshot::RequestSnapshot loose = *second;
  const auto from_loose = router.select_providers(loose, "codex").value();
  EXPECT_EQ(ids(from_loose), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(from_loose[0], changed[0]);
  // The call with the loose copy left the kept values alone, so the earlier snapshot still gets
  // the same objects.
  EXPECT_EQ(router.select_providers(*second, "codex").value(), changed);
}

TEST_F(RouterTest, EmptyQueueAsksForAProvider) {
  failover(true);
  // The provider exists but is not queued: with failover on, the router does not fall back to it.
  add("a", 1, false);
  ProviderRouter router(db);
  testing::LogCapture log;
  auto none = router.select_providers("codex");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "请先设置模型服务。");
  EXPECT_TRUE(log.contains("[codex] [FO-005] 未配置供应商")) << log.text();
  EXPECT_FALSE(log.contains("FO-004")) << log.text();
}

// FO-005 also when failover is off and the current provider is gone.
TEST_F(RouterTest, NoCurrentProviderAsksForAProvider) {
  // The settings store outlives the fixture, unlike the database, so it is reset before the test
  // and again at its end to keep "gone" from reaching other tests.
  settings::testing::reset_settings_store();
  failover(false);
  add("a", 1);
  // This computer's current provider names one that is gone; the database names none.
  ASSERT_TRUE(settings::set_current_provider_codex(std::string("gone")));
  ProviderRouter router(db);
  testing::LogCapture log;
  auto none = router.select_providers("codex");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "请先设置模型服务。");
  EXPECT_TRUE(log.contains("[codex] [FO-005] 未配置供应商")) << log.text();
  settings::testing::reset_settings_store();
}

TEST_F(RouterTest, FailoverOffOffersTheCurrentProviderEvenWhenOpen) {
  failover(false);
  add("a", 1);
  add("b", 2);
  // Makes b current although a sorts first, so the single result shows that the current provider
  // decides and not the order.
  ASSERT_TRUE(pv::set_current_provider(*db, "codex", "b"));
  ProviderRouter router(db);
  open_breaker(router, "b");
  EXPECT_EQ(ids(router.select_providers("codex").value()), (std::vector<std::string>{"b"}));
  // The breaker itself would refuse a request, which shows that the selection above did not filter
  // by it.
  EXPECT_FALSE(router.breaker_for("codex", "b")->allow_request().allowed);
}

TEST_F(RouterTest, HealthRowsFollowOutcomes) {
  add("a", 1);
  ProviderRouter router(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(router.record_outcome("a", "codex", false, false, "上游 HTTP 503"));
  // Three failures are one short of the threshold of four, so the row counts 3 and still says
  // healthy; the next failure turns it to 0.
  auto h = health("a");
  EXPECT_EQ(h.failures, 3);
  EXPECT_EQ(h.healthy, 1);
  EXPECT_FALSE(h.last_success);
  ASSERT_TRUE(h.last_failure);
  EXPECT_TRUE(h.last_failure->ends_with("+00:00"));
  ASSERT_TRUE(router.record_outcome("a", "codex", false, false, "上游 HTTP 503"));
  EXPECT_EQ(health("a").failures, 4);
  EXPECT_EQ(health("a").healthy, 0);
  // Kept to compare after the success, which resets the count and clears the error text but must
  // leave the time of the last failure.
  const auto failed_at = health("a").last_failure;
  ASSERT_TRUE(router.record_outcome("a", "codex", false, true, std::nullopt));
  h = health("a");
  EXPECT_EQ(h.failures, 0);
  EXPECT_EQ(h.healthy, 1);
  EXPECT_TRUE(h.last_success);
  EXPECT_EQ(h.last_failure, failed_at);
  EXPECT_FALSE(h.last_error);
}

TEST_F(RouterTest, EveryOutcomeWritesTheHealthRow) {
  add("a", 1);
  ProviderRouter router(db);
  // Puts an old time in the row so that a rewrite shows at once, without waiting for the clock to
  // move on. The lock ends with the lambda, before the next outcome is recorded.
  const auto age_row = [&] {
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("UPDATE provider_health SET last_success_at = '2000-01-01T00:00:00+00:00'"));
  };
  ASSERT_TRUE(router.record_outcome("a", "codex", false, true, std::nullopt));
  ASSERT_TRUE(health("a").last_success);
  // Success after success, at once: the row is written again each time.
  for (int i = 0; i < 3; ++i) {
    age_row();
    ASSERT_TRUE(router.record_outcome("a", "codex", false, true, std::nullopt));
    EXPECT_NE(health("a").last_success, std::optional<std::string>("2000-01-01T00:00:00+00:00")) << i;
  }
  ASSERT_TRUE(router.record_outcome("a", "codex", false, false, "上游 HTTP 503"));
  EXPECT_EQ(health("a").failures, 1);
  // A success may carry a text: the failure count returns to 0 while the text is still stored as
  // the last error.
  ASSERT_TRUE(router.record_outcome("a", "codex", false, true, "note"));
  EXPECT_EQ(health("a").failures, 0);
  EXPECT_EQ(health("a").last_error, std::optional<std::string>("note"));
}

// The official account lives in memory only: the database holds no provider for it, so its
// outcomes count in its breaker and in a health record the router keeps, the same figures a row
// would get, with no row written and no failed write warned about. A stored provider of the
// same id keeps its row.
TEST_F(RouterTest, TheOfficialAccountsOutcomesAreKeptInMemoryWithoutAFailingRowWrite) {
  add("a", 1);
  ProviderRouter router(db);
  testing::LogCapture log;
  const std::string official = "codex-official";
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(router.record_outcome(official, "codex", false, false, "上游 HTTP 503"));
  auto kept = router.memory_health("codex", official);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->consecutive_failures, 3u);
  EXPECT_TRUE(kept->is_healthy);
  EXPECT_FALSE(kept->last_success_at);
  ASSERT_TRUE(kept->last_failure_at);
  EXPECT_TRUE(kept->last_failure_at->ends_with("+00:00"));
  EXPECT_EQ(kept->last_error, std::optional<std::string>("上游 HTTP 503"));
  // The request path's form (the one every failed official attempt takes) keeps counting there.
  router.report_outcome(official, "codex", false, false, "上游 HTTP 503");
  kept = router.memory_health("codex", official);
  EXPECT_EQ(kept->consecutive_failures, 4u);
  EXPECT_FALSE(kept->is_healthy);  // the threshold of "codex" is 4
  EXPECT_EQ(router.breaker_for("codex", official)->state(), CircuitState::Open);
  const auto failed_at = kept->last_failure_at;
  // Moves the open breaker on by hand, so the success can be reported without waiting.
  router.breaker_for("codex", official)->transition_to_half_open();
  router.report_outcome(official, "codex", false, true, std::nullopt);
  kept = router.memory_health("codex", official);
  EXPECT_EQ(kept->consecutive_failures, 0u);
  EXPECT_TRUE(kept->is_healthy);
  EXPECT_TRUE(kept->last_success_at);
  EXPECT_EQ(kept->last_failure_at, failed_at);
  // Reported outcomes may still be queued for writing, so the checks for a missing row and a quiet
  // log mean something only once the queue is empty.
  testing::wait_for_queued_writes(db);
  EXPECT_EQ(health(official).failures, -1);  // no row
  EXPECT_FALSE(log.contains("记录 Provider")) << log.text();
  EXPECT_EQ(log.errors(), "");

  // A provider the database holds under that id has its row, and nothing in memory.
  add(official, 2);
  // A second router starts with no health record in memory; the first one already holds figures
  // for this id.
  ProviderRouter stored(db);
  stored.report_outcome(official, "codex", false, false, "上游 HTTP 503");
  testing::wait_for_queued_writes(db);
  EXPECT_EQ(health(official).failures, 1);
  EXPECT_FALSE(stored.memory_health("codex", official));
  EXPECT_FALSE(router.memory_health("codex", "a"));
}

TEST_F(RouterTest, ReleasePermitCountsNothing) {
  add("a", 1);
  ProviderRouter router(db);
  router.release_permit("a", "codex", false);
  // Opened directly rather than through failures, so no outcome is counted and permits are
  // released in both the closed and the open state.
  router.breaker_for("codex", "a")->transition_to_open();
  router.release_permit("a", "codex", true);
  EXPECT_EQ(router.breaker_for("codex", "a")->total_requests(), 0u);
  EXPECT_EQ(health("a").failures, -1);  // no row written
}

}  // namespace
}  // namespace larkspan::proxy::forward
