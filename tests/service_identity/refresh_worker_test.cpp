// The credential refresh worker against a loopback fake of the service: its passes and
// wake-ups, the credential request with and without the re-check mark, the ChatGPT-login
// notice, the early workspace round, failed requests, and the re-check wait.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/support/notices.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/workspace_state.hpp"
#include "settings/store.hpp"
#include "support/managed_connection.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::service_identity::auth_sync {
namespace {

namespace json = boost::json;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;
using namespace std::chrono_literals;

/// The worker runs once per process: the first test starts it and waits for its first pass.
void ensure_worker() {
  // Starting the worker is refused once one runs in this process, so the flag lets a later SetUp
  // pass through without a second start.
  static std::once_flag once;
  std::call_once(once, [] {
    auto control = std::make_shared<RefreshControl>();
    // With both intervals at an hour, neither the idle timer nor the retry after a failed pass
    // begins a pass while the tests run. A pass then comes only from a wake-up, and the tests can
    // compare exact request and pass counts.
    control->idle_interval = std::chrono::hours(1);
    control->retry_interval = std::chrono::hours(1);
    start_refresh_worker(control);
  });
  while (passes_finished().get() < 1) passes_finished().wait_change(0, 100ms);
}

/// Waits until every pass begun so far has ended.
void settle() {
  // A started count above the finished count means that a pass is under way. The wait is cut into
  // 100 ms slices so that the deadline is looked at even when the counter does not move. When the
  // 20 s run out the function returns without a failure.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (passes_finished().get() < passes_started().load() && std::chrono::steady_clock::now() < deadline)
    passes_finished().wait_change(passes_finished().get(), 100ms);
}

/// One plain pass (no re-check mark), woken and waited for.
void run_pass() {
  // The target is only right when no pass is under way. With 4 passes started and 4 finished, the
  // target is 5 and the loop ends as soon as the finished count reaches 5.
  settle();
  const auto target = passes_started().load() + 1;
  worker_wake()->notify();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (passes_finished().get() < target && std::chrono::steady_clock::now() < deadline)
    passes_finished().wait_change(passes_finished().get(), 100ms);
  // A fatal assertion in a helper returns from the helper only. The calling test goes on with the
  // failure recorded.
  ASSERT_GE(passes_finished().get(), target);
}

/// The notices of one kind the ring holds now.
std::vector<notices::ProxyNotice> notices_of(std::string_view kind) {
  // Matches keep the order of the snapshot, so back() in a test is the last entry of that kind.
  std::vector<notices::ProxyNotice> found;
  for (auto& notice : notices::snapshot())
    if (notice.kind == kind) found.push_back(std::move(notice));
  return found;
}

// The future lets the test thread look at counters or start more calls while the coroutine waits
// on the runtime, and gives each test its own limit on the wait.
std::future<void> recheck_async(std::chrono::milliseconds limit) {
  return boost::asio::co_spawn(runtime::executor(), recheck_and_wait(limit), boost::asio::use_future);
}

// Each test has its own home and fake service, but the worker, its pass counters, the login
// notice, the re-check mark and the notice ring belong to the process. SetUp resets what can be
// reset. The pass counters keep growing, so tests compare them with a value read just before.
class RefreshWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    device_key::testing::reset();
    ensure_worker();
    // This comes before the resets below, since a pass still running could set the notice or the
    // mark again after they were cleared.
    settle();
    set_login_notice(std::nullopt);
    recheck_requested().store(false);
    notices::clear();
    // The first hook counts early rounds, the second decides whether an answer holds workspace
    // data. {"features":{"voice":true}} does; {"ok":true}, a list or text that is not JSON does
    // not. The error code overload of parse turns bad text into false where the other one would
    // throw.
    workspace_state::set_sync_hooks({[this] { ++early_rounds; },
                                     [](std::string_view body) {
                                       boost::system::error_code ec;
                                       auto value = json::parse(body, ec);
                                       return !ec && value.is_object() &&
                                              value.as_object().contains("features");
                                     }});
    // The empty object holds neither a login notice nor workspace data, so a test that sets no
    // reply of its own gets a successful pass and nothing more.
    service.set_reply(MockReply::json(200, "{}"));
    larkspan::testing::connect_managed(service.base_url(), std::string("sync-key"));
  }
  void TearDown() override {
    // The worker outlives the fixture, and the first hook holds a pointer to it. The pass under
    // way has to end, and the hooks have to be emptied, before the members are destroyed.
    settle();
    larkspan::testing::disconnect_managed();
    workspace_state::set_sync_hooks({});
    set_login_notice(std::nullopt);
    recheck_requested().store(false);
    settings::testing::reset_settings_store();
  }

  // Before the first request this gives an empty object. Indexing the result with a missing key
  // yields null, so an absent field fails the comparison and does not throw.
  json::object last_body() const {
    const auto seen = service.requests();
    return seen.empty() ? json::object() : json::parse(seen.back().body).as_object();
  }

  larkspan::testing::TempHome home;
  MockUpstream service;
  // Atomic because the hook can run on a thread of the worker while the test thread reads the
  // count.
  std::atomic<int> early_rounds{0};
};

TEST_F(RefreshWorker, StartsOncePassesOnWakeUpAndIdlesOtherwise) {
  EXPECT_FALSE(start_refresh_worker(std::make_shared<RefreshControl>())) << "once per process";
  ASSERT_TRUE(worker_wake());
  const auto before = passes_finished().get();
  EXPECT_EQ(passes_started().load(), before);
  // wait_change hands back the old value when its time runs out, so an equal value here means that
  // no pass ended within 200 ms.
  EXPECT_EQ(passes_finished().wait_change(before, 200ms), before) << "idle for an hour unless woken";
  run_pass();
  EXPECT_EQ(passes_finished().get(), before + 1);
  EXPECT_EQ(passes_started().load(), before + 1);
  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(RefreshWorker, RequestCarriesTheRecheckMarkAndTheAnswerSetsTheNotice) {
  // The link has to lie on the fake service itself: a link to another host would be replaced by
  // the base URL.
  const std::string console = service.base_url() + "/workspace/chatgpt-login";
  service.set_reply(
      MockReply::json(200, R"({"chatgptLoginRequired":{"signInBy":"administrator","consoleUrl":")" + console +
                               R"("},"features":{"voice":true}})"));
  // Nothing else wakes the worker here, so the re-check call has to bring about the pass by
  // itself.
  auto rechecked = recheck_async(20s);
  ASSERT_EQ(rechecked.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(service.request_count(), 1u);
  const SeenRequest request = service.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/desktop/v1/credentials/refresh");
  EXPECT_EQ(request.header("authorization").value_or(""), "Bearer sync-key");
  EXPECT_EQ(last_body()["credentialRejected"], json::value(true));
  EXPECT_EQ(last_body()["snapshotRevision"], json::value(larkspan::testing::kManagedRevision));
  EXPECT_FALSE(recheck_requested().load()) << "taken by the request";
  auto notice = status_snapshot();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->sign_in_by, "administrator");
  EXPECT_EQ(notice->console_url, console);
  EXPECT_EQ(early_rounds.load(), 1) << "workspace data asks for an early round";
  // The user is told that only an administrator can sign in again, once while it stays pending.
  auto told = notices_of("chatgpt_login_required_administrator");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].severity, notices::NoticeSeverity::Warning);
  EXPECT_EQ(told[0].detail, console);
  service.set_reply(MockReply::json(
      200, R"({"chatgptLoginRequired":{"signInBy":"administrator","consoleUrl":")" + console + R"("}})"));
  run_pass();
  told = notices_of("chatgpt_login_required_administrator");
  ASSERT_EQ(told.size(), 1u);
  // The size would also be 1 if a repeat were folded into the existing entry, so the entry's own
  // count is checked too.
  EXPECT_EQ(told[0].count, 1u) << "the same pending sign-in is not told again";

  // A plain pass carries no mark; an answer without the notice clears it.
  service.set_reply(MockReply::json(200, R"({"ok":true})"));
  run_pass();
  // The field is sent as false on a plain pass, not left out: a missing field would read as null
  // and fail.
  EXPECT_EQ(last_body()["credentialRejected"], json::value(false));
  EXPECT_FALSE(status_snapshot());
  EXPECT_EQ(early_rounds.load(), 1);
}

TEST_F(RefreshWorker, NoticeKeepsOnlyKnownSignersAndServiceLinks) {
  struct Case {
    std::string answer;
    std::string sign_in_by;
    std::string console_url;  // "" = the console origin in force
  };
  const std::string own = service.base_url() + "/login";
  // The first case uses the snake_case spelling and is kept as it is. An unknown signer becomes
  // empty, and a foreign or script link falls back to the base URL. An empty object still sets a
  // notice. The third literal needs the x delimiter because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases{
      {R"({"chatgpt_login_required":{"sign_in_by":"member","console_url":")" + own + R"("}})", "member", own},
      {R"({"chatgptLoginRequired":{"signInBy":"someone","consoleUrl":"https://evil.example/login"}})", "",
       ""},
      {R"x({"chatgptLoginRequired":{"consoleUrl":"javascript:alert(1)"}})x", "", ""},
      {R"({"chatgptLoginRequired":{}})", "", ""},
  };
  for (const auto& c : cases) {
    service.set_reply(MockReply::json(200, c.answer));
    run_pass();
    auto notice = status_snapshot();
    ASSERT_TRUE(notice) << c.answer;
    EXPECT_EQ(notice->sign_in_by, c.sign_in_by) << c.answer;
    EXPECT_EQ(notice->console_url, c.console_url.empty() ? service.base_url() : c.console_url) << c.answer;
  }
  EXPECT_TRUE(notices_of("chatgpt_login_required_administrator").empty()) << "no administrator asked for";
}

TEST_F(RefreshWorker, FailedRequestKeepsTheNoticeAndTheRecheckForTheNextPass) {
  // A notice is in place beforehand, so that a failed pass would have something to lose.
  set_login_notice(LoginNotice{service.base_url() + "/login", "member"});
  MockReply reset;
  reset.reset_before_head = true;
  // Two of these answers have status 200: a body that is not a JSON object counts as a failure
  // just like an error status or a dropped connection.
  const std::vector<std::pair<std::string, MockReply>> failures{
      {"server error", MockReply::json(500, R"({"error":{"code":"busy"}})")},
      {"not JSON", MockReply::html(200, "<html>")},
      {"a JSON list", MockReply::json(200, "[]")},
      {"refused", MockReply::json(401, R"({"error":{"code":"unauthorized"}})")},
      {"connection reset", reset},
  };
  for (const auto& [name, reply] : failures) {
    service.set_reply(reply);
    const auto seen = service.request_count();
    auto rechecked = recheck_async(20s);
    // The wait ends with the pass, whether or not its request succeeded.
    ASSERT_EQ(rechecked.wait_for(20s), std::future_status::ready) << name;
    EXPECT_GT(service.request_count(), seen) << name;
    EXPECT_TRUE(recheck_requested().load()) << name << ": set again for the next pass";
    ASSERT_TRUE(status_snapshot()) << name;
    EXPECT_EQ(status_snapshot()->sign_in_by, "member") << name;
    // The failure is told to the user, with what failed.
    const auto failing = notices_of("credential_refresh_failing");
    ASSERT_FALSE(failing.empty()) << name;
    EXPECT_EQ(failing.back().severity, notices::NoticeSeverity::Warning) << name;
    EXPECT_TRUE(failing.back().detail &&
                failing.back().detail->find("credential refresh") != std::string::npos)
        << name << ": " << failing.back().detail.value_or("");
  }
  // The re-check carries over to the next pass that gets through.
  service.set_reply(MockReply::json(200, "{}"));
  // run_pass does not set the mark, so a true value in this request can only come from the failed
  // passes before it.
  run_pass();
  EXPECT_EQ(last_body()["credentialRejected"], json::value(true));
  EXPECT_FALSE(recheck_requested().load());
  EXPECT_FALSE(status_snapshot());
}

TEST_F(RefreshWorker, NoRequestWithoutAConnectionOrAfterTheServiceEndedIt) {
  set_login_notice(LoginNotice{service.base_url() + "/login", "member"});
  device_key::mark_reconnect_required("credential_revoked");
  // Storing the mark directly leaves the wake-up to run_pass, which waits for the pass to end. The
  // pass is counted although it sends nothing.
  recheck_requested().store(true);
  run_pass();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(recheck_requested().load()) << "kept for a request that is actually sent";
  EXPECT_FALSE(status_snapshot()) << "no login notice for an ended connection";

  // Removing the marker takes back the ended state, so the second half depends on the missing
  // connection alone.
  std::filesystem::remove(device_key::reconnect_marker_path());
  larkspan::testing::disconnect_managed();
  run_pass();
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(RefreshWorker, RecheckDuringAPassWaitsForTheFollowingPass) {
  MockReply slow = MockReply::json(200, "{}");
  // The head is held back long enough for the re-check to arrive while the first pass still waits
  // for its answer.
  slow.delay_before_head = 600ms;
  service.set_reply(slow);
  worker_wake()->notify();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The request count is polled because the first request must already have left, without the
  // mark, before the re-check sets it.
  while (service.request_count() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service.request_count(), 1u) << "a pass is under way";
  auto rechecked = recheck_async(20s);
  ASSERT_EQ(rechecked.wait_for(20s), std::future_status::ready);
  const auto seen = service.requests();
  // The first request was sent before the mark was set, so its answer says nothing about the
  // re-check. The call sits out that pass and ends with the second one.
  ASSERT_EQ(seen.size(), 2u) << "the call ended with the pass after the one under way";
  EXPECT_EQ(json::parse(seen[0].body).at("credentialRejected"), json::value(false));
  EXPECT_EQ(json::parse(seen[1].body).at("credentialRejected"), json::value(true));
}

TEST_F(RefreshWorker, RecheckEndsAtItsBoundAndHoldsNoBlockingThread) {
  MockReply stalled = MockReply::json(200, "{}");
  // Longer than both the 3 s bound of the calls and the 6 s upper check, so a call that waited for
  // the pass itself would be noticed.
  stalled.delay_before_head = 7s;
  service.set_reply(stalled);
  // More waiting calls than the blocking pool has threads. A call that held a pool thread
  // would hold it until its bound (3 s): the probe would wait that long.
  const unsigned callers = runtime::blocking_pool_threads() + 8;
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::future<void>> waiting;
  for (unsigned i = 0; i < callers; ++i) waiting.push_back(recheck_async(3s));
  // Gives the calls time to begin waiting before the probe asks for a pool thread.
  std::this_thread::sleep_for(100ms);
  auto probe = runtime::spawn_blocking([] { return 1; });
  ASSERT_EQ(probe.wait_for(2s), std::future_status::ready) << "a waiting call holds a pool thread";
  for (auto& call : waiting) ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - begun;
  // The lower check leaves 100 ms of slack under the 3 s bound. It shows that the calls really
  // waited and did not return at once.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s) << "the calls ended at their bound, not with the stalled pass";
}

}  // namespace
}  // namespace larkspan::service_identity::auth_sync
