// The provider loop end to end against mock upstreams on loopback, with a real
// database under a temporary home: failover and its switch, passthrough of
// terminal errors, breakers, the send budget and the waiting-time deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/forward/payload_shrink.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/upstream/upstream_body.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

// Boost.Asio allocates a coroutine's frame with aligned_alloc and frees it through the frame's
// own operator delete; once both are inlined into a coroutine here, g++ 12 takes them for a
// mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspan::proxy::forward {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace pv = database::dao::providers;
namespace px = database::dao::proxy;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;

// Sends requests through forward_request on the real runtime executor and checks both the reply
// and the traces left in the proxy state, breakers, database, settings and events. A test
// registers mock upstreams as providers with add, builds a ForwardContext and calls forward, which
// blocks on a future while run awaits the request and flattens its outcome into this plain struct.
// Recording and switching go on in background tasks after the reply, so checks on them poll with
// eventually or drain the blocking pool. The ForwarderRules tests at the end call the
// classification and text helpers directly, without a fixture.
struct Result {
  bool ok = false;
  std::uint16_t status = 0;
  std::string body;
  std::string provider;
  std::optional<ProxyError> error;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    ASSERT_TRUE(net::outbound_proxy::init_or_update(std::nullopt));
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    // The stored row is read, changed and written back, so the columns not named here keep their
    // values.
    auto row = px::get_app_proxy_config(*db, "codex").value();
    // The switch task refuses to act for an app whose row is disabled, so the tests that wait for
    // a switch depend on this flag.
    row.enabled = true;
    row.auto_failover_enabled = true;
    row.max_retries = 3;
    ASSERT_TRUE(px::update_app_proxy_config(*db, row));
    state = std::make_shared<server::ProxyState>();
    // context() copies this member into each ForwardContext, so a test that wants other services
    // has to replace it before it forwards.
    forwarding = install(*state, db);
  }
  void TearDown() override {
    // Detached recording and switch tasks finish before the settings and the home go away.
    drain_blocking_pool();
    settings::testing::reset_settings_store();
  }

  /// Returns once every task posted to the blocking pool before the call has ended:
  /// all of the pool's threads are made to meet in one barrier.
  static void drain_blocking_pool() {
    // The count must equal the number of pool threads. With fewer tasks, a thread could still be
    // busy with earlier work when the wait ends; with more, the surplus tasks would never start,
    // because every thread would already be blocked on release, and all_in would never reach zero.
    const std::ptrdiff_t threads = runtime::blocking_pool_threads();
    // Both latches are shared with the tasks because a task may still be returning from wait()
    // when this function has already ended.
    auto all_in = std::make_shared<std::latch>(threads);
    auto release = std::make_shared<std::latch>(1);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      asio::post(runtime::blocking_pool(), [all_in, release] {
        all_in->count_down();
        // Blocking here keeps the thread occupied, so it cannot take a second barrier task and be
        // counted twice.
        release->wait();
      });
    }
    all_in->wait();
    // Frees the pool threads; until this call no other work can run on them.
    release->count_down();
  }

  // Saves a codex provider and reads it back, so the test works with the value as the database
  // returns it. The upstream's address goes into the TOML config text with /v1 appended. Changes a
  // test makes to the returned copy are not stored.
  app_config::Provider add(std::string id, const MockUpstream& upstream, std::uint64_t sort) {
    app_config::Provider p;
    p.id = id;
    p.name = "Provider " + id;
    p.settings_config = json::object{{"config", fmt::format("base_url = \"{}/v1\"\n", upstream.base_url())}};
    p.sort_index = sort;
    p.in_failover_queue = true;
    EXPECT_TRUE(pv::save_provider(*db, "codex", p));
    return pv::get_provider_by_id(*db, id, "codex").value().value();
  }
  // Sets the current provider in both places that hold it, the database and the settings. The
  // switch task compares against the database: if that already named the target, it would align
  // the settings and publish no event.
  void make_current(std::string_view id) {
    ASSERT_TRUE(pv::set_current_provider(*db, "codex", id));
    ASSERT_TRUE(settings::set_current_provider_codex(std::string(id)));
  }

  ForwardContext context(std::string current = "p1") {
    ForwardContext c;
    c.state = state;
    c.forwarding = forwarding;
    c.current_provider_id = std::move(current);
    // Far longer than the mocks need, so the deadline tests have to lower it or supply a
    // shared_budget of their own.
    c.non_streaming_budget = 600s;
    // High enough for the test with four providers, where the send budget and not this limit must
    // end the walk.
    c.max_attempts = 4;
    return c;
  }

  // Blocks the test's thread until the coroutine has finished, which keeps the context and the
  // extensions alive for the whole request. It must be called from outside the runtime's threads,
  // since get() would hold up the thread it runs on.
  Result forward(const ForwardContext& c, std::vector<app_config::Provider> providers,
                 core::Extensions* ext = nullptr, std::string body = R"({"model":"gpt-5","input":"hi"})") {
    return asio::co_spawn(runtime::executor(), run(c, std::move(providers), ext, std::move(body)),
                          asio::use_future)
        .get();
  }
  // The context is taken by reference and used across suspension points, so a caller that spawns
  // this coroutine itself must keep the context alive until the future is ready.
  asio::awaitable<Result> run(const ForwardContext& c, std::vector<app_config::Provider> providers,
                              core::Extensions* ext, std::string body) {
    ForwardRequest r;
    r.headers.append("content-type", "application/json");
    for (auto& p : providers) r.providers.push_back(upstream::prepare_provider(std::move(p)));
    // The body goes in either as the client's raw bytes or as a parsed JSON value. Only the first
    // way can show whether spacing and repeated keys reach the upstream, since a parsed value no
    // longer has them.
    if (keep_client_bytes) {
      auto read = ClientBody::read(body);
      if (!read) {
        // A body that cannot be read ends here as an error without a provider; forward_request is
        // not called.
        Result refused;
        refused.error = read.error();
        co_return refused;
      }
      // The test keeps a pointer to the same body object that the request uses, so it can ask
      // afterwards whether the shared tree was built.
      r.client_body = last_client_body = *read;
    } else {
      r.body = json::parse(body);
    }
    r.context = &c;
    r.path = "/v1/responses";
    r.extensions = ext;
    auto outcome = co_await forward_request(std::move(r));
    Result out;
    if (!outcome) {
      out.error = outcome.error().error;
      // The provider stays an empty string when the error is not tied to one.
      if (outcome.error().provider) out.provider = outcome.error().provider->id;
      co_return out;
    }
    out.ok = true;
    out.provider = outcome->provider->id;
    // Read before the next statement moves the response away.
    out.status = outcome->reply.response.status();
    auto bytes = co_await upstream::collect_body(std::move(outcome->reply.response), 1 << 20);
    // ok means that a reply came, not that its body was read: if collecting fails, body stays
    // empty and ok stays true. The limit for collecting is 1 << 20, that is 1048576 bytes.
    if (bytes) out.body = std::move(*bytes);
    co_return out;
  }

  // Polls the predicate about every 10 ms until it holds or the limit has passed. The predicate
  // runs many times, so it must have no side effects that matter and must not keep a lock between
  // calls.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
  }

  /// The forwards hand the attempts the client's body as read from its bytes, as the endpoints do.
  bool keep_client_bytes = false;
  /// The client body of the last forward with `keep_client_bytes`.
  ClientBodyPtr last_client_body;
  // The first of these members to be declared and so the last to be destroyed: the database, the
  // state and the forwarding let go of their files before the home is removed.
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<server::ProxyState> state;
  std::shared_ptr<Forwarding> forwarding;
};

TEST_F(ForwarderTest, FailsOverToTheSecondProviderAndSwitchesOnce) {
  MockUpstream u1, u2;
  u1.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  u2.set_reply(MockReply::responses_json("from p2"));
  auto p1 = add("p1", u1, 1);
  auto p2 = add("p2", u2, 2);
  make_current("p1");
  EventRecorder events;

  const auto c = context();
  core::Extensions ext;
  // The slot hangs on the request's extensions and is filled while the request runs; the test
  // reads it through its own handle.
  auto slot = access_log::install_slot(ext);
  auto result = forward(c, {p1, p2}, &ext);
  ASSERT_TRUE(result.ok) << result.error->display();
  EXPECT_EQ(result.provider, "p2");
  EXPECT_EQ(result.status, 200);
  EXPECT_NE(result.body.find("from p2"), std::string::npos);
  const auto outcome = access_log::snapshot_outcome(*slot);
  EXPECT_FALSE(outcome.error_message);  // cleared when p2's attempts began
  // One attempt at p1, which got the 503, and one at p2.
  EXPECT_EQ(outcome.attempts, 2u);

  auto status = state->status();
  // The counters are per client request, not per send: two sends make one request and one success,
  // hence a rate of 1 of 1, or 100 percent.
  EXPECT_EQ(status.failover_count, 1u);
  EXPECT_EQ(status.total_requests, 1u);
  EXPECT_EQ(status.success_requests, 1u);
  EXPECT_EQ(status.active_connections, 0u);
  EXPECT_FLOAT_EQ(status.success_rate, 100.0F);
  EXPECT_EQ(status.current_provider_id, std::optional<std::string>("p2"));
  EXPECT_EQ(state->current_providers().at("codex").first, "p2");

  // The switch runs apart from the reply, so its event is awaited. The database and the settings
  // are read without polling afterwards, which relies on both being written before the event is
  // published.
  ASSERT_TRUE(eventually([&] { return events.named("provider-switched").size() == 1; }));
  EXPECT_EQ(json_text::compact(events.named("provider-switched")[0].payload),
            R"({"appType":"codex","providerId":"p2","source":"failover"})");
  EXPECT_EQ(pv::get_current_provider_id(*db, "codex").value(), std::optional<std::string>("p2"));
  EXPECT_EQ(settings::get_current_provider_codex(), std::optional<std::string>("p2"));
  // A 503 moves on to the next provider at once; p1 is not tried a second time.
  EXPECT_EQ(u1.request_count(), 1u);
}

TEST_F(ForwarderTest, TwoConcurrentFailoversRunOneSwitch) {
  MockUpstream u1, u2;
  u1.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  u2.set_reply(MockReply::responses_json("ok"));
  auto p1 = add("p1", u1, 1);
  auto p2 = add("p2", u2, 2);
  make_current("p1");
  EventRecorder events;
  const auto c = context();
  // Both requests are spawned before either future is waited for, so they can overlap. Each has p1
  // fail and goes on to p2.
  auto a = asio::co_spawn(runtime::executor(), run(c, {p1, p2}, nullptr, R"({"model":"m","input":"a"})"),
                          asio::use_future);
  auto b = asio::co_spawn(runtime::executor(), run(c, {p1, p2}, nullptr, R"({"model":"m","input":"b"})"),
                          asio::use_future);
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  // Each request counts its own failover, while the switch to p2 must happen once for the two of
  // them.
  EXPECT_EQ(state->status().failover_count, 2u);
  ASSERT_TRUE(eventually([&] { return pv::get_current_provider_id(*db, "codex").value() == "p2"; }));
  // A second switch task might still be running when the database already names p2. Draining the
  // pool lets it end first, so an extra event could not slip in after the count.
  drain_blocking_pool();
  EXPECT_EQ(events.named("provider-switched").size(), 1u);
}

TEST_F(ForwarderTest, TerminalStatusGoesBackUnchanged) {
  MockUpstream u1, u2;
  const std::string body = R"({"error":{"message":"bad request","type":"invalid_request_error"}})";
  // A 400 is terminal, so p2 must not be contacted; u2 is therefore left without a reply of its
  // own.
  u1.set_reply(MockReply::json(400, body));
  auto p1 = add("p1", u1, 1);
  auto p2 = add("p2", u2, 2);
  core::Extensions ext;
  auto slot = access_log::install_slot(ext);
  auto result = forward(context(), {p1, p2}, &ext);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error->kind, ProxyErrorKind::UpstreamError);
  EXPECT_EQ(result.error->status, 400);
  // The upstream's body is handed back byte for byte, while the recorded error texts below hold
  // just the status.
  EXPECT_EQ(result.error->body, std::optional<std::string>(body));
  EXPECT_EQ(result.provider, "p1");
  EXPECT_EQ(u2.request_count(), 0u);
  EXPECT_EQ(access_log::snapshot_outcome(*slot).error_message, std::optional<std::string>("上游 HTTP 400"));
  EXPECT_EQ(state->status().failed_requests, 1u);
  EXPECT_EQ(state->status().last_error, std::optional<std::string>("上游 HTTP 400"));
}

TEST_F(ForwarderTest, FourFailuresOpenTheBreakerAndLaterRequestsSkipIt) {
  MockUpstream u1, u2;
  u1.set_reply(MockReply::json(503, "{}"));
  u2.set_reply(MockReply::responses_json("ok"));
  auto p1 = add("p1", u1, 1);
  auto p2 = add("p2", u2, 2);
  // In each round p1 fails and p2 answers, so the request succeeds while p1's run of failures
  // grows by one: 1, 2, 3, 4.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(forward(context("p2"), {p1, p2}).ok);
  EXPECT_EQ(u1.request_count(), 4u);
  EXPECT_EQ(forwarding->router->breaker_for("codex", "p1")->state(), forward::CircuitState::Open);
  // The health rows are written by the write queue after the replies.
  EXPECT_TRUE(eventually([&] {
    // The lock is taken anew for each poll and dropped between polls, so the write queue gets its
    // chance to store the rows.
    auto lock = db->lock();
    auto failures =
        lock->query_int("SELECT consecutive_failures FROM provider_health WHERE provider_id = 'p1'");
    return failures && *failures == 4;
  }));
  {
    // The enclosing block ends the lock before the next forward, so the test does not hold the
    // connection while a request is under way.
    auto lock = db->lock();
    EXPECT_EQ(*lock->query_int("SELECT is_healthy FROM provider_health WHERE provider_id = 'p1'"), 0);
  }
  ASSERT_TRUE(forward(context("p2"), {p1, p2}).ok);
  EXPECT_EQ(u1.request_count(), 4u);  // skipped while open
  auto chain = providers_with_health(*forwarding->router,
                                     *forwarding->router->snapshots()->current_now("codex"), "codex");
  ASSERT_TRUE(chain);
  // p1 is still in the queue, but its open breaker takes it out of the chain altogether instead of
  // moving it to the end.
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ(chain->front()->id, "p2");
}

TEST_F(ForwarderTest, HalfOpenProbeAfterTheTimeout) {
  MockUpstream u1, u2;
  u1.set_reply(MockReply::responses_json("back"));
  u2.set_reply(MockReply::responses_json("ok"));
  auto p1 = add("p1", u1, 1);
  auto p2 = add("p2", u2, 2);
  // The router reads its time through this shared value, so the test can move the clock forward
  // without sleeping.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The router has to be replaced before the breaker is opened, because breakers are reached
  // through the router and p1's must be open on the one that serves the requests.
  forwarding->router = std::make_shared<forward::ProviderRouter>(db, [now] { return *now; });
  forwarding->router->breaker_for("codex", "p1")->transition_to_open();
  ASSERT_TRUE(forward(context("p2"), {p1, p2}).ok);
  EXPECT_EQ(u1.request_count(), 0u);
  *now += 60s;
  // The clock now stands 60 s after the breaker opened, and p1, first in the list, is tried again.
  auto probe = forward(context("p2"), {p1, p2});
  ASSERT_TRUE(probe.ok);
  EXPECT_EQ(probe.provider, "p1");
  // The probe's success has been counted by the breaker, not just passed on to the client.
  EXPECT_EQ(forwarding->router->breaker_for("codex", "p1")->consecutive_successes(), 1u);
}

TEST_F(ForwarderTest, EveryBreakerOpenOrNoQueue) {
  MockUpstream u1;
  auto p1 = add("p1", u1, 1);
  // Four recorded failures open the breaker without any HTTP traffic, as four 503 replies do in
  // the test above.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(forwarding->router->record_outcome("p1", "codex", false, false, "x"));
  auto open = forwarding->router->select_providers("codex");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(), "所有模型服务已暂时停用，暂无可用服务。");
  // The same condition seen through the other entry point, which reports it as a ProxyError kind
  // instead of a text.
  EXPECT_EQ(providers_with_health(*forwarding->router, *forwarding->router->snapshots()->current_now("codex"),
                                  "codex")
                .error()
                .kind,
            ProxyErrorKind::AllProvidersCircuitOpen);

  // With the queue empty the answer changes to a request to set up a provider, although p1's
  // breaker is still open: the lack of candidates is told apart from candidates that are all
  // blocked.
  ASSERT_TRUE(db->lock()->exec("UPDATE providers SET in_failover_queue = 0"));
  auto empty = forwarding->router->select_providers("codex");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "请先设置模型服务。");

  // An empty provider list is an error of its own kind and carries no upstream status.
  auto none = forward(context(), {});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error->kind, ProxyErrorKind::NoAvailableProvider);
}

TEST_F(ForwarderTest, RetryAllowanceOneAllowsThreeSends) {
  MockUpstream u1, u2, u3, u4;
  std::vector<app_config::Provider> ps;
  int i = 0;
  for (auto* u : {&u1, &u2, &u3, &u4}) {
    u->set_reply(MockReply::json(503, "{}"));
    // Incremented before use, so ids run from p1 to p4 and match the sort values 1 to 4.
    ++i;
    ps.push_back(add("p" + std::to_string(i), *u, i));
  }
  auto c = context();
  // An allowance of 1 gives three sends in total. The 503 replies use them up on p1, p2 and p3,
  // and the send to p4 is refused. max_attempts is 4 here, so it is not what stops the walk.
  c.shared_budget = forward::RequestBudget::create(1, 600s, 0s, false);
  auto result = forward(c, ps);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error->kind, ProxyErrorKind::RequestSendBudgetExceeded);
  EXPECT_EQ(error::error_code(*result.error), "larkspan_request_send_budget_exceeded");
  EXPECT_EQ(u1.request_count() + u2.request_count() + u3.request_count() + u4.request_count(), 3u);
  EXPECT_EQ(u4.request_count(), 0u);
}

TEST_F(ForwarderTest, SilentUpstreamEndsInTimeoutWithinTheBudget) {
  MockUpstream u1;
  MockReply silent = MockReply::responses_json("late");
  // The reply would take 30 s against a budget of 2 s, a gap wide enough to tell a timeout from a
  // slow success even on a busy machine.
  silent.delay_before_head = 30s;
  u1.set_reply(silent);
  auto p1 = add("p1", u1, 1);
  auto c = context();
  c.non_streaming_budget = 2s;
  const auto started = std::chrono::steady_clock::now();
  auto result = forward(c, {p1});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error->kind, ProxyErrorKind::Timeout);
  EXPECT_EQ(error::status_code(*result.error), 504);
  // The attempt's own whole-reply limit and the budget's deadline are the same two seconds:
  // either may fire first, and both are the timeout.
  EXPECT_TRUE(result.error->display().starts_with("Timeout: Upstream request timed out: "))
      << result.error->display();
  // Ended by the budget, long before the reply would have come.
  EXPECT_LT(took, 15s);
  // The lower bound shows that the request really waited for its budget; the 100 ms below two
  // seconds leave room for timer inaccuracy.
  EXPECT_GE(took, 1900ms);
}

TEST_F(ForwarderTest, MaxAttemptsStopsTheWalk) {
  MockUpstream u1, u2, u3;
  std::vector<app_config::Provider> ps;
  int i = 0;
  for (auto* u : {&u1, &u2, &u3}) {
    // A 429 lets the walk go on, so what ends it after p2 is the attempt limit.
    u->set_reply(MockReply::json(429, "{}"));
    ++i;
    ps.push_back(add("p" + std::to_string(i), *u, i));
  }
  auto c = context();
  c.max_attempts = 2;
  auto result = forward(c, ps);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error->kind, ProxyErrorKind::UpstreamError);
  EXPECT_EQ(result.error->status, 429);
  // The reported provider is the last one tried, and the error is that provider's own.
  EXPECT_EQ(result.provider, "p2");
  EXPECT_EQ(u3.request_count(), 0u);
  auto status = state->status();
  EXPECT_EQ(status.failed_requests, 1u);
  // After several failed providers the state keeps a summary, whereas a terminal error on the
  // first one leaves its status text.
  EXPECT_EQ(status.last_error, std::optional<std::string>("所有供应商都失败"));
}

TEST_F(ForwarderTest, StreamingDeadlineGivesTheFirstByteText) {
  // The timeout text follows the language setting; TearDown resets it, so other tests are not
  // affected.
  ASSERT_TRUE(settings::set_language("en"));
  MockUpstream u1;
  MockReply silent = MockReply::responses_stream("late");
  silent.delay_before_head = 3s;
  u1.set_reply(silent);
  auto p1 = add("p1", u1, 1);
  auto c = context();
  // For a streaming request the limit is in the third argument and the second is zero; the
  // non-streaming budget in the send-allowance test has them the other way round.
  c.shared_budget = forward::RequestBudget::create(1, 0s, 1s, true);
  auto result = forward(c, {p1}, nullptr, R"({"model":"gpt-5","stream":true,"input":"hi"})");
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error->display(),
            "Timeout: the streaming response's first byte did not arrive within 1s (the upstream sent no "
            "response headers)");
}

// An eligible stream is held back until its content comes. When the upstream answers with its
// head and stalls, or with its head and response.created and stalls, the deadline's text names
// what did not arrive, never the head that did.
TEST_F(ForwarderTest, AStalledHeldStreamNamesWhatDidNotArrive) {
  ASSERT_TRUE(settings::set_language("en"));
  ForwardingServices services;
  // Fills in the attempt services, so it must run before they are moved into install.
  endpoints::use_responses_preflight(services.attempt);
  forwarding = install(*state, db, std::move(services));
  const std::string created =
      "event: response.created\ndata: "
      "{\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":\"in_progress\","
      "\"output\":[]}}\n\n";
  // The first case sends response.created and then stalls, so the content is what is missing; the
  // second sends the head alone, so even the first byte is.
  const struct {
    std::vector<std::string> events;
    const char* text;
  } cases[] = {
      {{created},
       "Timeout: the streaming response's content did not arrive within 1s (the upstream sent headers and "
       "the "
       "start of the response but no content)"},
      {{},
       "Timeout: the streaming response's first byte did not arrive within 1s (the upstream sent headers but "
       "no data)"},
  };
  for (const auto& c : cases) {
    MockUpstream u1;
    MockReply stalled = MockReply::sse(c.events);
    // The connection stays open after the last event, so the attempt ends by the deadline and not
    // by the end of the stream.
    stalled.stall_after_body = true;
    u1.set_reply(stalled);
    auto p1 = add("p1", u1, 1);
    auto ctx = context();
    ctx.forwarding = forwarding;
    ctx.shared_budget = forward::RequestBudget::create(1, 0s, 1s, true);
    auto result =
        forward(ctx, {p1}, nullptr, R"({"model":"gpt-5","stream":true,"store":false,"input":"hi"})");
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(error::status_code(*result.error), 504);
    EXPECT_EQ(result.error->display(), c.text);
    // Running out of time does not lead to a second send.
    EXPECT_EQ(u1.request_count(), 1u);
  }
}

TEST_F(ForwarderTest, EveryProviderGetsTheClientsBytesUnlessTheKeysRepeat) {
  MockUpstream u1, u2;
  u1.set_reply(MockReply::json(503, "{}"));
  u2.set_reply(MockReply::responses_json("ok"));
  auto p1 = add("p1", u1, 1);
  auto p2 = add("p2", u2, 2);
  keep_client_bytes = true;
  // The extra spaces and the line break would vanish if the body were parsed and written again, so
  // equality proves that the bytes were passed on.
  const std::string spaced = "{ \"model\": \"gpt-5\",\n  \"input\": \"hi\" }";
  ASSERT_TRUE(forward(context(), {p1, p2}, nullptr, spaced).ok);
  EXPECT_EQ(u1.requests().back().body, spaced);
  EXPECT_EQ(u2.requests().back().body, spaced);

  ASSERT_TRUE(forward(context(), {p1, p2}, nullptr, R"({"model":"gpt-5","input":"a", "input":"hi"})").ok);
  // With a repeated key the last value wins, so "a" gives way to "hi", and the body is written
  // anew without the space after the comma. Both providers get this same text.
  EXPECT_EQ(u1.requests().back().body, R"({"model":"gpt-5","input":"hi"})");
  EXPECT_EQ(u2.requests().back().body, R"({"model":"gpt-5","input":"hi"})");
}

TEST_F(ForwarderTest, ATreeIsBuiltOnlyForABodyAStepChanges) {
  MockUpstream u1;
  u1.set_reply(MockReply::responses_json("ok"));
  auto plain = add("p1", u1, 1);
  // A copy with the same id and upstream that differs just in its model mapping. It is not saved;
  // the forward uses the copy it is given.
  auto mapping = plain;
  mapping.settings_config.as_object()["env"] = json::object{{"ANTHROPIC_MODEL", "mapped"}};
  keep_client_bytes = true;
  // A learned limit the body is far under is told from its size alone.
  payload_shrink::remember_limit("p1", 1 << 20);
  // The tool schema has a property named _id. It starts with an underscore like the _larkspan_note
  // of the next case, but as a schema property it must stay and must not cause a tree to be built.
  const std::string codex =
      R"({ "model": "gpt-5", "stream": false, "store": false, "prompt_cache_key": "thread-1",
  "input": [{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
            {"type":"function_call_output","call_id":"c1","output":"done"}],
  "tools": [{"type":"function","name":"f","parameters":{"properties":{"_id":{}}}}] })";
  // One body and provider, whether the shared tree is expected to be built for them, and the text
  // the upstream should receive.
  struct Case {
    std::string body;
    app_config::Provider provider;
    bool tree;
    std::string sent;  // empty: the client's bytes
  } cases[] = {
      {codex, plain, false, ""},
      {R"({"model":"gpt-5","input":"hi","_larkspan_note":1})", plain, true,
       R"({"model":"gpt-5","input":"hi"})"},
      {R"({"model":"gpt-5","input":"hi","input":"again"})", plain, true,
       R"({"model":"gpt-5","input":"again"})"},
      {R"({"model":"gpt-5","input":"hi"})", mapping, true, R"({"model":"mapped","input":"hi"})"},
  };
  for (const auto& c : cases) {
    const auto result = forward(context(), {c.provider}, nullptr, c.body);
    ASSERT_TRUE(result.ok) << c.body;
    ASSERT_TRUE(last_client_body) << c.body;
    // Equal bytes alone would not show that parsing was avoided, so the body object itself is
    // asked.
    EXPECT_EQ(last_client_body->tree_built(), c.tree) << c.body;
    EXPECT_EQ(u1.requests().back().body, c.sent.empty() ? c.body : c.sent) << c.body;
  }
  // Learned limits are kept by provider id outside the fixture, and TearDown does not clear them.
  // Without this line the limit for p1 would carry over into later tests in the same process.
  payload_shrink::clear_learned_limit("p1", std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ForwarderTest, AConvertedAttemptReadsTheClientsBytesIntoATreeOfItsOwn) {
  // A Chat or Anthropic attempt parses the client's bytes for its conversion without building
  // the request's shared tree; one that fails leaves the next provider the client's bytes.
  const std::string spaced =
      "{ \"model\": \"gpt-5\", \"instructions\": \"be brief\",\n  \"input\": [{\"type\":\"message\","
      "\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"hi\"}]}] }";
  keep_client_bytes = true;
  // Each format is paired with a reply in that same format, since the converted attempt has to
  // understand the answer.
  const std::pair<std::string, MockReply> formats[] = {{"openai_chat", MockReply::chat_json("ok")},
                                                       {"anthropic", MockReply::anthropic_json("ok")}};
  for (const auto& [format, reply] : formats) {
    MockUpstream u1, u2;
    u1.set_reply(reply);
    u2.set_reply(MockReply::responses_json("ok"));
    auto p1 = add("p1", u1, 1);
    // Set on the returned copy after it was saved, so the request sees the format while the stored
    // row does not have it.
    p1.meta.emplace().api_format = format;
    auto p2 = add("p2", u2, 2);
    ASSERT_TRUE(forward(context(), {p1}, nullptr, spaced).ok) << format;
    ASSERT_EQ(u1.request_count(), 1u) << format;
    const auto converted = json::parse(u1.requests().back().body);
    // The upstream got a body with messages in place of input, which proves that a conversion took
    // place before the tree check below.
    EXPECT_TRUE(converted.as_object().contains("messages")) << format;
    EXPECT_FALSE(converted.as_object().contains("input")) << format;
    ASSERT_TRUE(last_client_body) << format;
    EXPECT_FALSE(last_client_body->tree_built()) << format;

    // The same upstream now fails, so the second request converts for p1 again and then falls
    // through to p2, which takes the body unconverted.
    u1.set_reply(MockReply::json(503, "{}"));
    const auto result = forward(context(), {p1, p2}, nullptr, spaced);
    ASSERT_TRUE(result.ok) << format;
    EXPECT_EQ(result.provider, "p2") << format;
    // front() is the body of the successful request and back() that of the failed one: converting
    // the same bytes twice gives the same text.
    EXPECT_EQ(u1.requests().back().body, u1.requests().front().body) << format;
    EXPECT_EQ(u2.requests().back().body, spaced) << format;
  }
}

TEST_F(ForwarderTest, AProviderThatChangesTheBodyLeavesTheClientsBytesToTheNext) {
  MockUpstream u1, u2;
  u1.set_reply(MockReply::json(503, "{}"));
  u2.set_reply(MockReply::responses_json("ok"));
  auto p1 = add("p1", u1, 1);
  // The mapping makes p1 rewrite the model name, which requires a changed body.
  p1.settings_config.as_object()["env"] = json::object{{"ANTHROPIC_MODEL", "mapped"}};
  auto p2 = add("p2", u2, 2);
  keep_client_bytes = true;
  const std::string spaced = "{ \"model\": \"gpt-5\",\n  \"input\": \"hi\" }";
  ASSERT_TRUE(forward(context(), {p1, p2}, nullptr, spaced).ok);
  EXPECT_EQ(u1.requests().back().body, R"({"model":"mapped","input":"hi"})");
  // p2 receives the original spacing and model name, so p1's change was made apart from the body
  // the providers share.
  EXPECT_EQ(u2.requests().back().body, spaced);
}

TEST_F(ForwarderTest, ASuccessForgetsALearnedLimitTheBodyReached) {
  MockUpstream u1;
  u1.set_reply(MockReply::responses_json("ok"));
  auto p1 = add("p1", u1, 1);
  const std::string body = R"({"model":"gpt-5","input":"hi"})";
  // Under the limit: the limit stays; at the limit: the body got through, so it goes.
  payload_shrink::remember_limit("p1", body.size() + 1);
  ASSERT_TRUE(forward(context(), {p1}, nullptr, body).ok);
  // The body is 30 bytes long, so the limit was set to 31 and a success at 30 says nothing against
  // it.
  EXPECT_EQ(payload_shrink::learned_limit("p1"), body.size() + 1);
  // Now the limit is exactly 30. A body of that size getting through disproves it, so equality is
  // enough to drop it.
  payload_shrink::remember_limit("p1", body.size());
  ASSERT_TRUE(forward(context(), {p1}, nullptr, body).ok);
  EXPECT_FALSE(payload_shrink::learned_limit("p1"));
  // Reaching the learned limit did not cause this body to be cut or changed.
  EXPECT_EQ(u1.requests().back().body, body);
  payload_shrink::clear_learned_limit("p1", std::numeric_limits<std::uint64_t>::max());
}

TEST(ForwarderRules, TerminalErrorTable) {
  app_config::Provider plain;
  plain.id = "p";
  app_config::Provider official;
  // Both the id and the category mark this provider as official, so the table does not tell which
  // of the two decides.
  official.id = "codex-official";
  official.category = "official";
  // Each error is judged for both providers. The columns differ for 401 and auth_error alone: an
  // ordinary provider hands over to the next one, while for the official one the error is final.
  struct Case {
    ProxyError error;
    bool plain_terminal, official_terminal;
  } cases[] = {
      {ProxyError::upstream_error(400, "{}"), true, true},
      {ProxyError::upstream_error(422, std::nullopt), true, true},
      {ProxyError::upstream_error(429, "{}"), false, false},
      {ProxyError::upstream_error(503, "{}"), false, false},
      {ProxyError::upstream_error(401, "{}"), false, true},
      {ProxyError::auth_error("x"), false, true},
      {ProxyError::timeout("x"), false, false},
      {ProxyError::forward_failed("x"), false, false},
      {ProxyError::request_send_budget_exceeded(), true, true},
      {ProxyError::invalid_request("x"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_terminal_error(c.error, plain), c.plain_terminal) << c.error.display();
    EXPECT_EQ(is_terminal_error(c.error, official), c.official_terminal) << c.error.display();
  }
}

TEST(ForwarderRules, FwdTexts) {
  // The body is there to show that the texts below leave it out and name just the status.
  auto e = ProxyError::upstream_error(503, R"({"long":"body"})");
  EXPECT_EQ(log_provider_failure("A", 1, 3, e).second,
            "Provider A 失败，继续尝试下一个 (1/3): 上游 HTTP 503");
  // With a single provider there is no next one to try, so the code and the wording differ from
  // the 1 of 3 case above.
  EXPECT_EQ(log_provider_failure("A", 1, 1, e).first, "FWD-003");
  EXPECT_EQ(log_provider_failure("A", 1, 1, e).second, "Provider A 请求失败: 上游 HTTP 503");
  // No summary is produced for a single provider; its own failure line already says everything.
  EXPECT_FALSE(all_failed_error(1, 1, e));
  EXPECT_EQ(all_failed_error(2, 3, e)->second, "已尝试 2/3 个 Provider，均失败。最后错误: 上游 HTTP 503");
  // Without a last error the summary still appears, with a fixed text for an unknown error in its
  // place.
  EXPECT_EQ(all_failed_error(2, 3, std::nullopt)->second,
            "已尝试 2/3 个 Provider，均失败。最后错误: 未知错误");
  app_config::Provider bedrock;
  bedrock.settings_config = json::parse(R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})");
  EXPECT_TRUE(uses_bedrock(bedrock));
  // The number 1 does not count; the flag is recognized as the string "1", as environment values
  // are text.
  bedrock.settings_config = json::parse(R"({"env":{"CLAUDE_CODE_USE_BEDROCK":1}})");
  EXPECT_FALSE(uses_bedrock(bedrock));
}

TEST(ForwarderRules, CacheTraceParts) {
  std::uint64_t count = 0;
  std::set<std::string> ttls;
  // Every cache_control is counted whatever its value, an object with ttl, an empty object or a
  // string, which makes 3. The ttls go into a set, where an object without one is entered as
  // default.
  collect_cache_controls(
      json::parse(R"({"a":[{"cache_control":{"ttl":"1h"}},{"cache_control":{}},{"cache_control":"x"}]})"),
      count, ttls);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ttls, (std::set<std::string>{"1h", "default"}));
  auto v = json::parse(R"({"n":null,"b":true,"i":5,"s":"text","a":[1,2],"o":{"k":1}})");
  const auto& o = v.as_object();
  // if_contains returns a pointer to the stored null here, which is described as "null". A missing
  // key gives a null pointer instead, and the last check shows that this yields no description.
  EXPECT_EQ(describe_json_value(o.if_contains("n")), "null");
  EXPECT_EQ(describe_json_value(o.if_contains("b")), "true");
  EXPECT_EQ(describe_json_value(o.if_contains("i")), "5");
  EXPECT_EQ(describe_json_value(o.if_contains("s")), "text");
  // Containers are reduced to their size, so their contents do not reach the trace.
  EXPECT_EQ(describe_json_value(o.if_contains("a")), "array(len=2)");
  EXPECT_EQ(describe_json_value(o.if_contains("o")), "object(len=1)");
  EXPECT_FALSE(describe_json_value(nullptr));
  // The endpoint is shown without what could carry a secret: query, fragment, credentials.
  const struct {
    // An @ before the first slash marks credentials and is cut with what precedes it, but in
    // /v1/a@b it belongs to the path and stays. For a full URL the host is put in lower case, the
    // default port 443 is dropped while 8443 stays, and an empty path becomes a slash.
    const char* endpoint;
    const char* shown;
  } endpoints[] = {
      {"/responses", "/responses"},
      {"/v1/responses?api-version=1&key=s", "/v1/responses"},
      {"/v1/chat/completions#part", "/v1/chat/completions"},
      {"tok@relay/v1/messages?beta=1", "relay/v1/messages"},
      {"/v1/a@b", "/v1/a@b"},
      {"https://u:p@Relay.Example:8443/v1/responses?k=1#f", "https://relay.example:8443/v1/responses"},
      {"https://relay.example:443", "https://relay.example/"},
      {"//relay.example/v1/responses?k=1", "//relay.example/v1/responses"},
  };
  for (const auto& e : endpoints) EXPECT_EQ(loggable_endpoint(e.endpoint), e.shown) << e.endpoint;
}

}  // namespace
}  // namespace larkspan::proxy::forward

#pragma GCC diagnostic pop
