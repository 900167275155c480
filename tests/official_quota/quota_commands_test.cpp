/*
 * Calls the quota commands through a command table, as a caller would, and checks the JSON they
 * answer. The fixture replaces the outside world: a login probe that reads two members, a mock
 * host for the policy download, a temporary home and database, and in the refresh tests a reader
 * function in place of the real quota read. Commands and tests share one quota state behind
 * lock_state, and its last attempt time has to be cleared before a second refresh within a minute
 * will read again. Several tests steer the reader with a mutex and a condition variable to check
 * time-outs, scheduling and the use of threads.
 */
#include "official_quota/quota_commands.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "codex/login_cache/login_checks.hpp"
#include "database/dao/settings.hpp"
#include "database/database.hpp"
#include "official_quota/chronicle_guard.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/quota_policy.hpp"
#include "official_quota/quota_status.hpp"
#include "official_quota/refresh.hpp"
#include "proxy/core/ui_language.hpp"
#include "settings/accessors.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::official_quota {
namespace {

class QuotaCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chronicle_guard::reset_for_tests();
    official_quota::quota_policy::reset_for_tests();
    auto source = settings::get_model_catalog_source();
    // Policy downloads go to the mock host, so a test decides the reply and can count the
    // requests.
    source.mirror_url = policy_host.base_url();
    ASSERT_TRUE(settings::set_model_catalog_source(source));
    // The lambdas read the members when they are called, so a test logs in just by setting
    // logged_in, even after the commands are registered.
    set_login_probe(LoginProbe{[this] { return logged_in; },
                               [this]() -> AppResult<std::optional<std::string>> { return account; },
                               [] { return std::optional<std::string>("plus"); }});
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    ASSERT_TRUE(register_commands(table, [this] { return db; }));
  }
  void TearDown() override {
    // The test readers capture locals of the test body by reference. Those are gone by now, so the
    // reader must not stay set.
    set_quota_reader({});
    chronicle_guard::reset_for_tests();
  }
  // Waits for the command and returns its value either way: on failure this is the error, so a
  // test that cares passes `ok` to tell the two apart.
  boost::json::value call(std::string_view name, std::string_view payload = "{}", bool* ok = nullptr) {
    auto outcome = commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
    if (ok) *ok = outcome.ok;
    return outcome.value;
  }

  TrackerScope quota_scope;  // a fresh quota for each test
  larkspan::testing::TempHome home;
  larkspan::testing::MockUpstream policy_host;
  std::shared_ptr<database::Database> db;
  commands::CommandTable table;
  bool logged_in = false;
  std::optional<std::string> account = "acct-1";
};

TEST_F(QuotaCommandsTest, StatusBeforeAnyReading) {
  const auto status = call("official_quota_status");
  EXPECT_EQ(json_text::compact(status.at("blocked")),
            R"({"reason":"noReading","window":null,"remaining":null,"reserve":null})");
  // The estimate has a value before anything was measured, whereas the fields of a reading are
  // null.
  EXPECT_EQ(status.at("requestCostEstimate"), 1.0);
  for (const char* key :
       {"short", "weekly", "monthly", "observedAt", "source", "planType", "officialCostUsd"})
    EXPECT_TRUE(status.at(key).is_null()) << key;
  EXPECT_EQ(status.at("available"), false);
  EXPECT_EQ(
      json_text::compact(status.at("policy")),
      R"({"source":"bundled","revision":2026100501,"verifiedAt":"2026-10-05","fetchedAt":null,"stale":false})");
  EXPECT_EQ(json_text::compact(status.at("computerHistory")),
            R"({"available":false,"onDiskEnabled":null,"pausedByQuota":false,"pausedAt":null,"reason":null,)"
            R"("recorderStoppedAt":null,"recorderStopSupported":false})");
  // The plan now comes from the login probe, since there is still no reading to supply one.
  logged_in = true;
  const auto with_login = call("official_quota_status");
  EXPECT_EQ(with_login.at("planType"), "plus");
  EXPECT_EQ(json_text::compact(with_login.at("applicableWindows")), R"(["short","weekly"])");
}

TEST_F(QuotaCommandsTest, AvailableFollowsTheLoginCache) {
  // With the variable unset, the login cache is looked for under the temporary home, where the
  // cases are written.
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  // Replaces the fixture's probe with the one that reads auth.json, so logged_in plays no part in
  // this test.
  set_login_probe(login_cache_probe());
  const auto auth = home.path() / ".codex" / "auth.json";
  const std::int64_t now = now_unix_secs();
  // Builds a three-part token whose payload holds nothing but the expiry; the third part is a
  // fixed text.
  auto token = [](std::int64_t exp) {
    return codex_login_cache::base64url_encode(R"({"alg":"none"})") + "." +
           codex_login_cache::base64url_encode(R"({"exp":)" + std::to_string(exp) + "}") + ".c2ln";
  };
  // Uses one token for both id and access and leaves the refresh token empty, so that the expiry
  // decides the result.
  auto managed = [&](std::int64_t exp) {
    const auto t = token(exp);
    return R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":")" + t +
           R"(","access_token":")" + t +
           R"(","refresh_token":"","account_id":"acct-1"},"last_refresh":"2026-01-01T00:00:00Z"})";
  };
  // An id token that expired long ago is no obstacle when a refresh token is present. Without one,
  // a token 3 days past its expiry still counts and one 8 days past does not. An API key alone
  // gives no available login, and neither does a file with a repeated key.
  const std::pair<std::string, bool> cases[] = {
      {R"({"auth_mode":"chatgpt","tokens":{"id_token":")" + token(1) +
           R"(","access_token":"a","refresh_token":"r"}})",
       true},
      {managed(now - 3 * 86'400), true},
      {managed(now - 8 * 86'400), false},
      {R"({"OPENAI_API_KEY":"sk-test"})", false},
      {std::string(49'153, ' '), false},
      {R"({"OPENAI_API_KEY":"a","OPENAI_API_KEY":"b"})", false},
  };
  for (const auto& [content, available] : cases) {
    larkspan::testing::write_file(auth, content);
    EXPECT_EQ(call("official_quota_status").at("available"), available) << content.substr(0, 80);
  }
  // create_symlink fails if the path exists, so the file goes first. The link's target holds the
  // first case, which was available as a plain file, so only the link can make the difference.
  std::filesystem::remove(auth);
  larkspan::testing::write_file(home.path() / "real-auth.json", cases[0].first);
  std::filesystem::create_symlink(home.path() / "real-auth.json", auth);
  EXPECT_EQ(call("official_quota_status").at("available"), false) << "a link is not read";
}

TEST_F(QuotaCommandsTest, StatusWithAWeeklyWindowCountsThisWeeksOfficialCost) {
  const auto now = now_unix_secs();
  // The week began 604,800 s before this reset, so with 3 days left it started 4 days ago.
  const std::int64_t reset = now + 3 * 86'400;
  {
    auto state = lock_state();
    apply_reading(*state, {.weekly = QuotaWindowReading{10'080, reset, 50}, .plan_type = "pro"}, now);
  }
  {
    // Both this lock and the one above end with their blocks, before the command reads the same
    // state and database.
    auto lock = db->lock();
    // The row at the very start of the window counts, the one a second earlier does not, and
    // neither does the one of another provider. Were the earlier row included, the sum would be
    // 9.25 instead of 0.25.
    for (auto [id, provider, at, cost] :
         std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>>{
             {"in", "codex-official", reset - 604'800, "0.25"},
             {"before", "codex-official", reset - 604'801, "9"},
             {"other", "relay", now, "5"}}) {
      auto stmt = lock->prepare(
          "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
          "status_code, "
          "created_at, total_cost_usd) VALUES (?, ?, 'codex', 'm', 1, 200, ?, ?)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind_all(id, provider, at, cost));
      ASSERT_TRUE(stmt->run());
    }
  }
  const auto status = call("official_quota_status");
  EXPECT_EQ(status.at("officialCostUsd"), 0.25);
  // Nobody is logged in here, so the plan can only come from the reading.
  EXPECT_EQ(status.at("planType"), "pro");
  EXPECT_EQ(status.at("weekly").at("remainingPercent"), 50.0);
  EXPECT_EQ(status.at("weekly").at("stale"), false);
  EXPECT_EQ(status.at("source"), "appServer");
}

TEST_F(QuotaCommandsTest, SettingsSaveValidatesStoresAndApplies) {
  bool ok = true;
  // 101 is the first value above the range, and 100 further down is the last one inside it.
  auto refused = call("official_quota_settings_save", R"({"settings":{"shortReservePercent":101}})", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(refused, "保留比例必须是 0 到 100 之间的整数");
  // The inner optional is empty: a refused save leaves no row behind.
  EXPECT_FALSE(*database::dao::settings::get_setting(*db, "official_quota_settings"));
  auto saved = call("official_quota_settings_save",
                    R"({"settings":{"shortReservePercent":100,"stopLine":"most"}})", &ok);
  ASSERT_TRUE(ok) << saved;
  EXPECT_EQ(saved.at("shortReservePercent"), 100);
  EXPECT_EQ(settings_snapshot().stop_line, StopLine::Most);
  // The whole settings are stored, defaults included, and not just the two fields that were sent.
  EXPECT_EQ(**database::dao::settings::get_setting(*db, "official_quota_settings"),
            record::to_compact(settings_snapshot()));
}

TEST_F(QuotaCommandsTest, RefreshReadsOnceWithinAMinuteAndKeepsErrors) {
  logged_in = true;
  int reads = 0;
  // Counts its calls, so the test can tell a refresh that read from one that answered with the
  // reading it had.
  set_quota_reader([&](std::uint8_t, ReadStop&) -> AppResult<QuotaReading> {
    ++reads;
    return QuotaReading{.short_window = QuotaWindowReading{300, now_unix_secs() + 3600, 20},
                        .plan_type = "plus",
                        .ordinary_usage_allowed = true};
  });
  auto policy = official_quota::quota_policy::builtin_policy();
  // The higher revision makes the served policy newer than the built-in one, and the status then
  // names the download as its source.
  policy.revision += 1;
  policy_host.set_reply(larkspan::testing::MockReply::json(200, record::to_compact(policy)));
  auto first = call("official_quota_refresh");
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(policy_host.request_count(), 1u);  // the policy download runs with the forced read
  EXPECT_EQ(policy_host.requests()[0].target, "/v1/quotas/codex/latest.json");
  EXPECT_EQ(first.at("policy").at("source"), "codexData");
  EXPECT_EQ(first.at("short").at("remainingPercent"), 80.0);
  // 80 left is far above the line and ordinary usage is allowed, so nothing blocks.
  EXPECT_TRUE(first.at("blocked").is_null());
  call("official_quota_refresh");
  EXPECT_EQ(reads, 1);

  {
    auto state = lock_state();
    // Stands in for the minute going by; without it the next refresh would not reach the failing
    // reader.
    state->last_attempt_at.reset();
  }
  set_quota_reader([&](std::uint8_t language, ReadStop&) -> AppResult<QuotaReading> {
    ++reads;
    return fail(AppError::msg(refresh_error_text(language, RefreshErrorKind::RateLimitsMissing)));
  });
  auto failed = call("official_quota_refresh");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(failed.at("lastError").is_string());
  EXPECT_EQ(failed.at("short").at("usedPercent"), 20.0);  // the reading stays

  logged_in = false;
  {
    auto state = lock_state();
    // The attempt time is cleared here too, so that the missing login is the only thing left to
    // stop a read.
    state->last_attempt_at.reset();
  }
  call("official_quota_refresh");
  EXPECT_EQ(reads, 2);  // no usable login: nothing is read
}

// A read the service never answers within the limit is given up: the refresh answers that no
// refresh runs, with the time-out as its error, and the status after it says the same, although
// the read given up has not ended yet. Until it has, no second read starts beside it.
TEST_F(QuotaCommandsTest, ARefreshGivenUpAtTheLimitAnswersNotRefreshingAndItsReadRunsAlone) {
  logged_in = true;
  // The mutex guards the counters and flags below, which the reader changes on another thread.
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  int running = 0;
  int most_running = 0;
  bool told_to_end = false;
  bool released = false;
  // A read slow to end: told to end, it returns only once the test lets it.
  set_quota_reader([&](std::uint8_t, ReadStop& stop) -> AppResult<QuotaReading> {
    {
      std::lock_guard lock(mutex);
      ++reads;
      // Keeps the highest number of reads seen at the same time; a value of 2 would mean that two
      // ran side by side.
      most_running = std::max(most_running, ++running);
    }
    // Being told to end is only recorded. The reader goes on waiting for `released`, which makes
    // it the slow read this test is about.
    stop.on_abandon([&] {
      std::lock_guard lock(mutex);
      told_to_end = true;
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    --running;
    // The mutex is released before the callback is cleared, because the callback takes the same
    // mutex.
    lock.unlock();
    stop.on_abandon({});
    return QuotaReading{.short_window = QuotaWindowReading{300, now_unix_secs() + 3600, 20}};
  });
  // The refresh command with a limit this test can wait for.
  commands::CommandTable quick;
  ASSERT_TRUE(register_commands(
      quick, [this] { return db; }, std::chrono::milliseconds(200)));
  auto refresh_quickly = [&] {
    return commands::invoke_and_wait(quick, "official_quota_refresh",
                                     commands::Payload(boost::json::object{}))
        .value;
  };
  auto forget_the_attempt = [] { lock_state()->last_attempt_at.reset(); };
  // The text depends on the language in use, so it is looked up the same way instead of being
  // written out.
  const auto timeout = refresh_error_text(proxy::core::ui_language_index(), RefreshErrorKind::Timeout);

  const auto answer = refresh_quickly();
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer.at("refreshing"), false) << "the refresh was given up";
  EXPECT_EQ(answer.at("lastError"), boost::json::value(timeout));
  EXPECT_EQ(call("official_quota_status").at("refreshing"), false);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(told_to_end);
    EXPECT_EQ(running, 1) << "the read given up is still ending";
  }

  // Without this the one-minute rule alone would hold back the second read, and a count of 1 would
  // prove nothing about the read that is still ending.
  forget_the_attempt();
  EXPECT_EQ(refresh_quickly().at("refreshing"), false);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reads, 1) << "no second read beside the first";
    released = true;
  }
  changed.notify_all();

  // Once the read given up has ended, the next refresh reads again.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (reads == 2) break;
    }
    // The mutex is free again at this point, as it must be: the reader takes it during the refresh
    // that follows.
    forget_the_attempt();
    larkspan::testing::run_on_runtime(refresh_now_within(std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(most_running, 1);
  EXPECT_FALSE(refreshing_flag().load());
  EXPECT_EQ(call("official_quota_status").at("short").at("usedPercent"), 20.0);
}

/// Every thread of the process on one processor for the scope: a thread that wakes another
/// then waits for its turn, as on a busy machine.
class OneProcessor {
 public:
  OneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor this thread runs on now is one it may use, so the pinning cannot ask for a
    // forbidden one.
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    // Linux lists each thread of the process here in a directory named after its id, and affinity
    // is set per thread, not per process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::stoi(task.path().filename().string());
      cpu_set_t before;
      // A thread may end between the listing and this call. It is then skipped, and only threads
      // that were really pinned are kept for the destructor to restore.
      if (::sched_getaffinity(tid, sizeof before, &before) != 0) continue;
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) pinned_.emplace_back(tid, before);
    }
  }
  ~OneProcessor() {
    for (auto& [tid, before] : pinned_) ::sched_setaffinity(tid, sizeof before, &before);
  }
  // A copy would put the old masks back a second time, possibly while another scope is still
  // pinned.
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
};

// The refresh answers once its own read has ended and its reading is stored: the status it
// answers says no refresh runs, however the read's thread is scheduled after it hands over.
TEST_F(QuotaCommandsTest, TheRefreshAnswersNoLongerRefreshing) {
  logged_in = true;
  set_quota_reader([](std::uint8_t, ReadStop&) -> AppResult<QuotaReading> {
    return QuotaReading{.short_window = QuotaWindowReading{300, now_unix_secs() + 3600, 20}};
  });
  call("official_quota_status");  // the runtime's threads exist before they are pinned
  OneProcessor pinned;
  // The outcome depends on which thread gets its turn first, so one good round says little; 40
  // rounds give a wrong order more chances to show.
  for (int round = 0; round < 40; ++round) {
    // Lets each round read anew instead of answering from the round before.
    lock_state()->last_attempt_at.reset();
    const auto answer = call("official_quota_refresh");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer.at("refreshing"), false) << "round " << round;
    EXPECT_EQ(answer.at("short").at("usedPercent"), 20.0);
  }
}

// A refresh waits for its read without holding a thread of the blocking pool: while the read
// takes its time, every thread of the pool can work at once.
TEST_F(QuotaCommandsTest, AReadInProgressHoldsNoThreadOfTheBlockingPool) {
  logged_in = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool released = false;
  set_quota_reader([&](std::uint8_t, ReadStop&) -> AppResult<QuotaReading> {
    std::unique_lock lock(mutex);
    reading = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return QuotaReading{.short_window = QuotaWindowReading{300, now_unix_secs() + 3600, 20}};
  });
  // call waits for the answer, and the reader gives none until it is released, so the refresh
  // needs a thread of its own.
  std::thread refresh([&] { call("official_quota_refresh"); });
  {
    std::unique_lock lock(mutex);
    // The pool is tested only once the read is known to be in progress.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reading; }));
  }
  const unsigned threads = runtime::blocking_pool_threads();
  unsigned running = 0;
  unsigned all_at_once = 0;
  // One task per thread, each waiting until all of them run. If the read held one of 4 threads,
  // only 3 tasks could start, and the fourth would get a thread only after one of them had timed
  // out uncounted, so the total would stay below 4.
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(runtime::blocking_pool(), [&] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == threads; })) ++all_at_once;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Waits 20 s, longer than the 10 s of a task, so tasks that time out do so before the result
    // is judged.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return all_at_once == threads; });
    EXPECT_EQ(all_at_once, threads) << "a thread of the pool waited for the read";
    released = true;
  }
  changed.notify_all();
  // The join makes sure the refresh has answered before the status is asked for its reading.
  refresh.join();
  EXPECT_EQ(call("official_quota_status").at("short").at("usedPercent"), 20.0);
}

TEST(QuotaTray, LineFromFreshWindows) {
  // There is no fixture here, so the test sets up its own fresh quota.
  TrackerScope fresh;
  const auto now = now_unix_secs();
  EXPECT_FALSE(tray_line(now));
  {
    auto state = lock_state();
    apply_reading(*state,
                  {.short_window = QuotaWindowReading{300, now + 100, 60},
                   .weekly = QuotaWindowReading{10'080, now + 1000, 25.4}},
                  now);
  }
  // The figures are the percent left, rounded to whole numbers: 60 used gives 40, and 25.4 used
  // leaves 74.6, shown as 75. A window without a reading has no figure.
  auto figures = tray_figures(now);
  ASSERT_TRUE(figures);
  EXPECT_EQ((*figures)[0], 40);
  EXPECT_EQ((*figures)[1], 75);
  EXPECT_FALSE((*figures)[2]);
  EXPECT_FALSE(tray_figures(now + 50'000));  // stale
}

}  // namespace
}  // namespace larkspan::official_quota
