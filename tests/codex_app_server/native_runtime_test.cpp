/*
 * Drives a runtime that talks to a fake child process, one JSON message a line, and checks how
 * requests, notifications and shutdown end. A request blocks its thread until a reply with its id,
 * its time limit or the loss of the child, while notifications go to subscribed receivers. Several
 * tests wait for a notice from the fake before the next step, so that their order does not rest on
 * sleeps. Time bounds tell apart the ways a wait can end. The last tests check the channel and the
 * request line without a child.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "codex/app_server/codex_app_server.hpp"
#include "support/process_state.hpp"

namespace larkspan::codex_app_server {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::process_dead;

/// The proxy step of a start with no outbound proxy set.
const codex_cli::ChildEnvPreparer kNoProxy = [](codex_cli::EnvList&) -> AppResult<void> { return {}; };

// Gives null after recording a failure when the start fails, because ASSERT macros cannot be used
// in a function that returns a value. Each caller therefore checks the pointer before using it.
std::unique_ptr<NativeRuntime> start_fake(std::vector<EnvEntry> env = {}) {
  auto runtime = start_runtime(LK_FAKE_APP_SERVER, isolation_overrides(), env, kNoProxy);
  EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().message);
  return runtime ? std::move(*runtime) : nullptr;
}

/// Waits for the fake's next notice named `name` ("held": it holds one more request,
/// "answered-late": it sent a reply after its caller's limit).
bool await_notice(NotificationReceiver& receiver, std::string_view name) {
  // The 10 s apply to each receive, not to the whole wait. Notices with other names are consumed
  // and lost to the caller; a lag or close event ends the wait with false.
  while (auto event = receiver.recv_for(10s)) {
    const auto* message = std::get_if<json::object>(&*event);
    if (message == nullptr) return false;
    if (const auto* method = message->if_contains("method");
        method && method->is_string() && method->get_string() == name)
      return true;
  }
  return false;
}

TEST(NativeRuntime, StartsWithOverridesAndEnvironment) {
  auto runtime = start_fake({{"FAKE_ENV", "yes"}});
  ASSERT_TRUE(runtime);
  auto echoed = runtime->request("echo", json::value{{"a", 1}}, 5s);
  ASSERT_TRUE(echoed);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*echoed, (json::value{{"a", 1}}));
  shutdown_runtime(std::move(runtime));
}

TEST(NativeRuntime, RepliesAreMatchedByIdWhateverTheirOrder) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  std::vector<NativeResult<json::value>> results(3);
  std::vector<std::thread> threads;
  // Subscribed before the first request, so no "held" notice can come ahead of the receiver.
  auto receiver = runtime->subscribe();
  for (int i = 0; i < 3; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
    // results are read only after the joins.
    threads.emplace_back([&, i] { results[i] = runtime->request("batch", json::object(), 5s); });
    EXPECT_TRUE(await_notice(receiver, "held"));  // ids in thread order
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]);
    // The replies carry the request's id, so the three requests must see 2, 3 and 4. Waiting for
    // "held" before starting the next thread is what fixes that order.
    EXPECT_EQ(results[i]->to_number<int>(), i + 2);  // initialize took id 1
  }
}

TEST(NativeRuntime, ManyRequestsInFlight) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  constexpr int kCount = 64;
  std::vector<NativeResult<json::value>> results(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] { results[i] = runtime->request("echo", json::value{{"n", i}}, 10s); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]);
    // Each request sends its own number, so a reply handed to the wrong waiter shows up as a
    // different n.
    EXPECT_EQ(results[i]->at("n").to_number<int>(), i);
  }
}

TEST(NativeRuntime, ReplyShapes) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->request("null_error", nullptr, 5s).value(), json::value("ok"));
  // A JSON null is a successful value here, distinct from a failed request.
  EXPECT_EQ(runtime->request("neither", nullptr, 5s).value(), json::value(nullptr));
  EXPECT_EQ(runtime->request("null_method", nullptr, 5s).value(), json::value("as-reply"));
  EXPECT_EQ(runtime->request("garbage", nullptr, 5s).value(), json::value("after garbage"));
  auto failed = runtime->request("fail", nullptr, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Native fail failed (-32000)");
}

TEST(NativeRuntime, OddIdsAreIgnoredAndTheRequestTimesOut) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  auto result = runtime->request("weird_ids", nullptr, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Native weird_ids timed out");
  // A reply after the time limit is dropped; the runtime keeps working.
  auto receiver = runtime->subscribe();
  auto late = runtime->request("late", nullptr, 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Native late timed out");
  // By now the request has given up and its reply has been sent. Without this wait the echo below
  // could finish before the late reply arrived and would prove nothing about it.
  ASSERT_TRUE(await_notice(receiver, "answered-late"));
  EXPECT_TRUE(runtime->request("echo", json::value(1), 5s));
}

TEST(NativeRuntime, ServerRequestsAreRefused) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  auto answer = runtime->request("ask", nullptr, 5s);
  ASSERT_TRUE(answer);
  // The result is the runtime's own answer to the child's request, handed back by the fake. The
  // string id "srv-1" must return unchanged, and -32601 is JSON-RPC's code for an unknown method.
  EXPECT_EQ(*answer, json::parse(R"({"id":"srv-1","error":{"code":-32601,)"
                                 R"("message":"Guest sharing does not provide tools or approvals"}})"));
}

TEST(NativeRuntime, NotificationsReachSubscribersAndCloseAtTheEnd) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  auto receiver = runtime->subscribe();
  ASSERT_TRUE(runtime->request("notify", json::value{{"count", 2}}, 5s));
  for (int k = 0; k < 2; ++k) {
    auto event = receiver.recv_for(2s);
    ASSERT_TRUE(event);
    auto* message = std::get_if<json::object>(&*event);
    ASSERT_TRUE(message);
    EXPECT_EQ(json::value(*message), (json::value{{"method", "note"}, {"params", {{"n", k}}}}));
  }
  // A message whose id is null is delivered as a notification, after the two counted notes and in
  // the order sent.
  auto null_id = receiver.recv_for(2s);
  ASSERT_TRUE(null_id);
  EXPECT_EQ(std::get<json::object>(*null_id).at("method"), "null-id-note");
  (void)runtime->request("die", nullptr, 200ms);
  auto end = receiver.recv_for(2s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<NotificationClosed>(*end));
}

TEST(NativeRuntime, ChildExitFailsEveryWaitingRequestAtOnce) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  std::vector<NativeResult<json::value>> results(3);
  std::vector<std::thread> threads;
  auto receiver = runtime->subscribe();
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = runtime->request("hang", nullptr, 20s); });
  // All three requests must be held before the child is told to die; otherwise one might start
  // afterwards and fail as a new request instead of a waiting one.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(await_notice(receiver, "held"));
  const auto start = std::chrono::steady_clock::now();
  (void)runtime->request("die", nullptr, 5s);
  for (auto& t : threads) t.join();
  // Far below the 20 s limit of the hanging requests, so it is the exit that released them and not
  // their timeouts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Native runtime disconnected");
  }
  EXPECT_TRUE(runtime->disconnected());
  auto later = runtime->request("echo", nullptr, 5s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "Native runtime disconnected");
  shutdown_runtime(std::move(runtime));
}

// The program's exit ends the child: requests and notification receivers that wait on it (a
// sharing turn, a skills scan's turn follower) are let go at once, however long their limits.
TEST(NativeRuntime, TheProgramsExitFailsEveryWaitAtOnce) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  // The signal belongs to this runtime; its stop lets the next one start afresh.
  struct EndsTheRuntime {
    // A destructor does this because a failed ASSERT returns early, and the stop has to happen on
    // that path too.
    ~EndsTheRuntime() { runtime::shutdown(); }
  } ends_the_runtime;
  auto receiver = runtime->subscribe();
  NativeResult<json::value> result;
  std::thread waiting([&] { result = runtime->request("hang", nullptr, 90s); });
  ASSERT_TRUE(await_notice(receiver, "held"));
  const auto start = std::chrono::steady_clock::now();
  // Before "::" only namespaces and types are looked up, so this names the namespace and not the
  // local variable runtime.
  runtime::begin_exit();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "well inside the request's own 90 s";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Native runtime disconnected");
  const auto closed = receiver.recv_for(60s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<NotificationClosed>(*closed));
  EXPECT_TRUE(runtime->disconnected());
  shutdown_runtime(std::move(runtime));
}

TEST(NativeRuntime, InvalidUtf8EndsTheReaderAndShutdownStaysBounded) {
  auto runtime = start_fake({{"FAKE_IGNORE_EOF", "1"}});
  ASSERT_TRUE(runtime);
  auto result = runtime->request("badutf8", nullptr, 3s);
  ASSERT_FALSE(result);
  // The message tells the two endings apart: had the reader merely skipped the bad bytes, the
  // request would have run its 3 s and said "timed out".
  EXPECT_EQ(result.error().message, "Native runtime disconnected");
  EXPECT_TRUE(runtime->disconnected());
  // Taken before the shutdown, which moves the runtime away and leaves the pointer null.
  const pid_t pid = runtime->child_pid();
  const auto start = std::chrono::steady_clock::now();
  shutdown_runtime(std::move(runtime));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_TRUE(process_dead(pid));
}

TEST(NativeRuntime, AChildThatStopsReadingCannotHoldUpTheTimeLimit) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->request("stop_reading", nullptr, 5s));
  const auto start = std::chrono::steady_clock::now();
  // The line is over 1 MiB, more than a pipe usually buffers (64 KiB by default on Linux), so it
  // cannot be written whole to a child that does not read. The 300 ms must therefore cover the
  // sending as well as the wait for a reply.
  auto big = runtime->request("echo", json::value(std::string(1 << 20, 'x')), 300ms);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Native echo timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  shutdown_runtime(std::move(runtime));
  // The clock still runs from before the big request, so the 5 s cover that request and the
  // shutdown together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A child that writes a line without end, or floods requests and never reads their answers, is
// ended with its group once a bound is passed, and counts as disconnected.
TEST(NativeRuntime, AChildPastALineOrQueueBoundIsEndedAsDisconnected) {
  for (const char* method : {"flood_line", "flood_requests"}) {
    auto runtime = start_fake();
    ASSERT_TRUE(runtime);
    const pid_t pid = runtime->child_pid();
    const auto start = std::chrono::steady_clock::now();
    auto flooded = runtime->request(method, nullptr, 20s);
    ASSERT_FALSE(flooded) << method;
    EXPECT_EQ(flooded.error().message, "Native runtime disconnected") << method;
    // Below the request's 20 s, so passing a bound ended the wait and not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << method;
    EXPECT_TRUE(runtime->disconnected()) << method;
    // Ended with its group, not at the shutdown below.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!process_dead(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_dead(pid)) << method;
    auto after = runtime->request("echo", json::value(1), 1s);
    ASSERT_FALSE(after) << method;
    EXPECT_EQ(after.error().message, "Native runtime disconnected") << method;
    shutdown_runtime(std::move(runtime));
  }
}

TEST(NativeRuntime, ShutdownOfAChildThatLeavesOnClosedInputIsQuick) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  const pid_t pid = runtime->child_pid();
  const auto start = std::chrono::steady_clock::now();
  shutdown_runtime(std::move(runtime));
  // Under the 1,100 ms that a child ignoring closed input takes at the least in the next test, so
  // this shutdown did not sit out the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(process_dead(pid));
}

TEST(NativeRuntime, ShutdownKillsAChildThatIgnoresClosedInput) {
  auto runtime = start_fake({{"FAKE_IGNORE_EOF", "1"}});
  ASSERT_TRUE(runtime);
  const pid_t pid = runtime->child_pid();
  const auto start = std::chrono::steady_clock::now();
  shutdown_runtime(std::move(runtime));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the child is given time to leave by itself before it is killed; the
  // upper one, that this grace is limited.
  EXPECT_GE(took, 1100ms);
  EXPECT_LT(took, 2900ms);
  EXPECT_TRUE(process_dead(pid));
}

TEST(NativeRuntime, DroppingWithoutShutdownKillsTheChild) {
  pid_t pid = -1;
  {
    auto runtime = start_fake({{"FAKE_IGNORE_EOF", "1"}});
    ASSERT_TRUE(runtime);
    pid = runtime->child_pid();
  }
  // Checked once and without waiting, so the runtime's destructor must have ended the child by the
  // time it returns.
  EXPECT_TRUE(process_dead(pid));
}

TEST(NativeRuntime, StartFailures) {
  auto missing = start_runtime("/nonexistent/codex", {}, {}, kNoProxy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Native runtime failed to start (/nonexistent/codex): No such file or directory");
  // Here the program does start but leaves at once, so the start fails with the disconnect message
  // instead of a spawn error.
  auto gone = start_runtime(LK_FAKE_APP_SERVER, {}, {{"FAKE_EXIT_AT_ONCE", "1"}}, kNoProxy);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Native runtime disconnected");
  codex_cli::ChildEnvPreparer refuse = [](codex_cli::EnvList&) -> AppResult<void> {
    return fail(AppError::msg("代理地址格式不正确。"));
  };
  auto refused = start_runtime(LK_FAKE_APP_SERVER, {}, {}, refuse);
  ASSERT_FALSE(refused);
  // The text of the proxy step's error comes through unchanged, with no prefix about the runtime.
  EXPECT_EQ(refused.error().message, "代理地址格式不正确。");
}

TEST(NativeRuntime, BoxedRequestStartsWhenAwaited) {
  auto runtime = start_fake();
  ASSERT_TRUE(runtime);
  auto boxed = runtime->boxed_request("echo", json::value("x"));
  // This request completes while the boxed one has not been collected yet, so holding an unawaited
  // request does not block others.
  auto direct = runtime->request("echo", json::value("y"), 5s);
  ASSERT_TRUE(direct);
  auto result = boxed.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, json::value("x"));
}

TEST(NotificationChannel, SlowReceiverLosesTheOldestAndIsTold) {
  NotificationChannel channel(4);
  auto receiver = channel.subscribe();
  // Six messages go into a channel for four: 0 and 1 are dropped, the receiver first hears that it
  // missed 2, then gets 2 to 5. Closing does not discard what is still queued; the close event
  // comes last.
  for (int i = 0; i < 6; ++i) channel.send(json::object{{"n", i}});
  channel.close();
  auto lagged = receiver.recv();
  ASSERT_TRUE(std::holds_alternative<NotificationLagged>(lagged));
  EXPECT_EQ(std::get<NotificationLagged>(lagged).missed, 2u);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(std::get<json::object>(receiver.recv()).at("n").to_number<int>(), i);
  EXPECT_TRUE(std::holds_alternative<NotificationClosed>(receiver.recv()));
  // A receiver made after the close gets the close event at once; otherwise recv, which is given
  // no time limit here, would wait on a channel that is over.
  EXPECT_TRUE(std::holds_alternative<NotificationClosed>(channel.subscribe().recv()));
}

TEST(RequestLine, MembersInOrderWithoutJsonrpc) {
  // Compared as exact text: the newline at the end marks where one message stops, so it belongs to
  // the line, and empty params are still written as {}.
  EXPECT_EQ(request_line(7, "thread/list", json::object()),
            "{\"id\":7,\"method\":\"thread/list\",\"params\":{}}\n");
}

}  // namespace
}  // namespace larkspan::codex_app_server
