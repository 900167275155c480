// The Chat Completions resend of managed connections: refusal signatures and
// word tests, the weak-strike table, which error is kept, the stored reason;
// and the resend and the learning end to end through the provider loop against
// a mock upstream that refuses /responses and answers /chat/completions.
#include "proxy/forward/dialect_fallback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/upstream/client_selection.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::forward {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;
using namespace std::chrono_literals;

// Puts the message in the same nested error object that refuse_responses_with sends, so the rule
// tests and the tests through the provider loop judge bodies of one shape.
ProxyError refusal(std::uint16_t status, std::string message) {
  return ProxyError::upstream_error(
      status, json::serialize(json::object{{"error", json::object{{"message", message}}}}));
}

TEST(DialectRules, RefusalSignatures) {
  using S = RefusalSignature;
  struct Case {
    std::uint16_t status;
    const char* message;
    std::optional<S> expected;
  };
  // The status is weighed together with the words. 405 and 501 are Strong whatever the text, while
  // 401, 418 and 429 give nothing even with wording that looks like a refusal. 400 needs protocol
  // or endpoint wording, and a complaint about a parameter does not count even when it names
  // /responses. An unexplained 404 is Weak, but one that blames the model gives nothing. 503 is
  // Weak for the channel wordings and nothing for plain "busy".
  const Case cases[] = {
      {405, "whatever", S::Strong},
      {501, "", S::Strong},
      {401, "/responses not supported", std::nullopt},
      {429, "unavailable", std::nullopt},
      {400, "Unsupported parameter: /responses", std::nullopt},
      {404, "Model gpt-x not found", std::nullopt},
      {404, "Cannot POST /v1/responses", S::Strong},
      {404, "nothing here", S::Weak},
      {400, "This Responses API is not enabled", S::Strong},
      {422, "请求协议错误", S::Strong},
      {400, "该协议不支持", S::Strong},
      {500, "Not implemented: convert request failed", S::Strong},
      {400, "something else", std::nullopt},
      {418, "/responses", std::nullopt},
      {502, "API type mismatch", S::Strong},
      {503, "endpoint openai-response missing", S::Strong},
      {503, "无可用渠道", S::Weak},
      {503, "No available channel for model", S::Weak},
      {503, "busy", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_signature(refusal(c.status, c.message)), c.expected) << c.status << " " << c.message;
  }
  // A 405 with no body at all must still be Strong, because the status alone decides it.
  EXPECT_EQ(refusal_signature(ProxyError::upstream_error(405, std::nullopt)), S::Strong);
  // An error that is not an upstream answer gives no signature, so it cannot start a resend.
  EXPECT_EQ(refusal_signature(ProxyError::forward_failed("x")), std::nullopt);
}

// The first argument is the error of the native attempt, the second that of the resend; true means
// the resend's error is the one to keep.
TEST(DialectRules, KeptErrorAndStoredReason) {
  const auto budget = ProxyError::request_send_budget_exceeded();
  EXPECT_TRUE(prefer_fallback_error(refusal(400, "x"), budget));
  EXPECT_TRUE(prefer_fallback_error(refusal(404, "x"), refusal(422, "y")));
  // A 500 whose body is only blanks tells the caller nothing, so the resend's 400 wins. The next
  // line has the same two statuses but a body with text, and there the first error stays.
  EXPECT_TRUE(prefer_fallback_error(ProxyError::upstream_error(500, " "), refusal(400, "y")));
  EXPECT_FALSE(prefer_fallback_error(refusal(500, "x"), refusal(400, "y")));
  EXPECT_FALSE(prefer_fallback_error(refusal(404, "x"), refusal(500, "y")));
  EXPECT_FALSE(prefer_fallback_error(ProxyError::forward_failed("x"), refusal(400, "y")));

  // The flag marks a weak signature: with it set, the reason is "unavailable" although the message
  // is only "x". With it unset, the label comes from the status and the words, as in the cases
  // below.
  EXPECT_EQ(classify_unsupported(refusal(503, "x"), true), "HTTP 503: unavailable");
  EXPECT_EQ(classify_unsupported(refusal(400, "cannot post /responses"), false),
            "HTTP 400: missing_endpoint");
  EXPECT_EQ(classify_unsupported(refusal(405, "x"), false), "HTTP 405: missing_endpoint");
  EXPECT_EQ(classify_unsupported(refusal(500, "Not Implemented"), false), "HTTP 500: not_implemented");
  EXPECT_EQ(classify_unsupported(refusal(400, "wire_api"), false), "HTTP 400: protocol");
}

TEST(DialectRules, StrikesCountInARowAndAreBounded) {
  EXPECT_EQ(count_dialect_strike("p", "m"), 1u);
  // The call returns the count after adding the strike, and model "other" on the same provider has
  // its own count, so both parts make up the key.
  EXPECT_EQ(count_dialect_strike("p", "m"), 2u);
  EXPECT_EQ(count_dialect_strike("p", "other"), 1u);
  clear_dialect_strikes("p", "m");
  EXPECT_EQ(count_dialect_strike("p", "m"), 1u);
  EXPECT_EQ(count_dialect_strike("p", std::string(4096, 'm')), 0u);  // key over 4096 bytes: never stored
  // 300 other keys push the oldest out: its count starts again.
  for (int i = 0; i < 300; ++i) count_dialect_strike("q", std::to_string(i));
  // Before the loop "p"/"m" stood at 1, so a surviving entry would give 2 here. Getting 1 shows it
  // was pushed out, and the 2 for "q"/"299" on the next line shows the newest entry was kept.
  EXPECT_EQ(count_dialect_strike("p", "m"), 1u);
  EXPECT_EQ(count_dialect_strike("q", "299"), 2u);
}

// Routing that answers no to every question for an ordinary model such as "m1"; only "pinned" and
// "gpt-5" get a yes. store_learned_dialect is left unset, and tests that use it this way expect
// the learned entry in the settings store.
DialectRouting answering_routing() {
  DialectRouting r;
  r.is_picker_model = [](std::string_view) { return false; };
  r.routed_elsewhere = [](const app_config::Provider&, std::string_view) { return false; };
  r.pinned_to_responses = [](const app_config::Provider&, std::string_view m) { return m == "pinned"; };
  r.is_official_slug = [](const app_config::Provider&, std::string_view m) { return m == "gpt-5"; };
  r.rejects_images = [](const ProxyError&) { return false; };
  return r;
}

TEST(DialectRules, ResolveDialectAsksEveryQuestion) {
  app_config::Provider managed;
  // The two providers differ only in their id, so the "not managed" case below can fail for no
  // other reason.
  managed.id = "custom-managed";
  managed.settings_config = json::object{{"config", "base_url = \"http://127.0.0.1:9/v1\"\n"}};
  app_config::Provider plain = managed;
  plain.id = "p1";
  const auto refused = refusal(404, "Cannot POST /v1/responses");
  const auto routing = answering_routing();
  // The blanks around the model and the force flag set to false are deliberate: the flag's
  // presence alone must not count as already forced.
  auto body = json::parse(R"({"model":" m1 ","input":"hi","_larkspan_force_chat_dialect":false})");

  auto fallback = resolve_dialect(managed, "/v1/responses?x=1", body, refused, routing);
  ASSERT_TRUE(fallback);
  // The model is trimmed for lookups and learning, but the body keeps " m1 " as the client sent
  // it; only the force flag changes, from false to true. The query string on the path does not
  // stop the match either.
  EXPECT_EQ(fallback->model, "m1");
  EXPECT_EQ(fallback->signature, RefusalSignature::Strong);
  EXPECT_EQ(json::serialize(fallback->body),
            R"({"model":" m1 ","input":"hi","_larkspan_force_chat_dialect":true})");

  struct Case {
    const char* name;
    const app_config::Provider* provider;
    const char* path;
    const char* body;
  };
  // Each row breaks a different condition while the refusal itself stays a Strong one, so a
  // missing check shows up as a resend in its own row.
  const Case refusals[] = {
      {"not managed", &plain, "/v1/responses", R"({"model":"m1"})"},
      {"not a Responses path", &managed, "/v1/chat/completions", R"({"model":"m1"})"},
      {"already forced", &managed, "/responses", R"({"model":"m1","_larkspan_force_chat_dialect":true})"},
      {"model routing skipped", &managed, "/responses",
       R"({"model":"m1","_larkspan_skip_model_routing":true})"},
      {"compaction", &managed, "/responses", R"({"model":"m1","input":[{"type":"compaction_trigger"}]})"},
      {"no model", &managed, "/responses", R"({"model":"  "})"},
      {"pinned to Responses", &managed, "/responses", R"({"model":"pinned"})"},
      {"official slug", &managed, "/responses", R"({"model":"gpt-5"})"},
  };
  for (const auto& c : refusals) {
    EXPECT_FALSE(resolve_dialect(*c.provider, c.path, json::parse(c.body), refused, routing)) << c.name;
  }
  EXPECT_FALSE(resolve_dialect(managed, "/responses", body, refusal(400, "bad"), routing));
  // With no callbacks set the answer is to decline: an unanswered question must not be taken as
  // permission to resend.
  EXPECT_FALSE(resolve_dialect(managed, "/responses", body, refused, DialectRouting{})) << "nobody answers";
}

// ---- through the provider loop -----------------------------------------------------------

class DialectResend : public ::testing::Test {
 protected:
  // The fixture's members, the temporary home among them, already exist when this runs. The
  // settings store is shared by the process, so it is reset here and again in TearDown to keep
  // learned entries from reaching another test. The database must be open before serve_with, which
  // hands it to install.
  void SetUp() override {
    settings::testing::reset_settings_store();
    ASSERT_TRUE(net::outbound_proxy::init_or_update(std::nullopt));
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    serve_with(answering_routing());
    provider.id = "custom-managed";
    provider.name = "Managed";
    provider.settings_config =
        json::object{{"config", fmt::format("base_url = \"{}/v1\"\n", mock.base_url())}};
  }
  void TearDown() override { settings::testing::reset_settings_store(); }

  /// A new server state whose provider loop asks `dialects`.
  void serve_with(DialectRouting dialects) {
    // State and forwarding are replaced as a pair, and forward() reads both members when called,
    // so a test may call this again to change the routing between requests.
    state = std::make_shared<server::ProxyState>();
    ForwardingServices services;
    services.dialects = std::move(dialects);
    // The managed client checks its upstream's addresses; the mock is on loopback.
    services.attempt.managed_client =
        [](const std::string& url, bool) -> asio::awaitable<ProxyResult<::larkspan::http_client::Client>> {
      co_return upstream::global_client_or_fallback(url);
    };
    forwarding = install(*state, db, std::move(services));
  }

  // Sends one request through the provider loop and blocks for the result: the upstream status, or
  // the inner error without its wrapper.
  ProxyResult<std::uint16_t> forward() {
    ForwardContext c;
    c.state = state;
    c.forwarding = forwarding;
    c.non_streaming_budget = 60s;
    c.max_attempts = 4;
    auto task = [&]() -> asio::awaitable<ProxyResult<std::uint16_t>> {
      ForwardRequest r;
      r.headers.append("content-type", "application/json");
      r.providers = {upstream::prepare_provider(provider)};
      r.body = json::parse(R"({"model":"m1","input":"hi"})");
      // The request holds a bare pointer to a context on this function's stack, and the coroutine
      // uses the captures of the named lambda `task`. Both stay valid only because get() below
      // waits for the end; returning the future instead would leave them dangling.
      r.context = &c;
      r.path = "/v1/responses";
      auto outcome = co_await forward_request(std::move(r));
      if (!outcome) co_return std::unexpected(outcome.error().error);
      co_return outcome->reply.response.status();
    };
    return asio::co_spawn(runtime::executor(), task(), asio::use_future).get();
  }

  // Reads the current settings anew and returns a copy of the entry, since the iterator points
  // into the local snapshot. No routing section, no connection and no model "m1" all give nullopt.
  std::optional<settings::ModelEntry> learned() {
    auto s = settings::get_app_settings();
    if (!s.model_routing) return std::nullopt;
    auto it = s.model_routing->connections.find("custom-managed");
    if (it == s.model_routing->connections.end()) return std::nullopt;
    for (const auto& m : it->second.models)
      if (m.id == "m1") return m;
    return std::nullopt;
  }

  void refuse_responses_with(std::uint16_t status, std::string message) {
    // Status and message are captured by value because the handler runs after this function has
    // returned.
    mock.set_handler([status, message](const SeenRequest& seen) {
      if (seen.target.find("/chat/completions") != std::string::npos) {
        return MockReply::json(
            200,
            R"({"id":"chatcmpl-1","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
      }
      return MockReply::json(status,
                             json::serialize(json::object{{"error", json::object{{"message", message}}}}));
    });
  }

  // Declared first, so it is destroyed last, after the database and server state that work inside
  // it.
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<server::ProxyState> state;
  std::shared_ptr<Forwarding> forwarding;
  MockUpstream mock;
  app_config::Provider provider;
};

TEST_F(DialectResend, AStrongRefusalIsResentAsChatAndLearnedAtOnce) {
  refuse_responses_with(404, "Cannot POST /v1/responses");
  // Created before the request, so that the event sent while learning is recorded.
  EventRecorder events;
  auto status = forward();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, 200);
  // Exactly two requests: the refused native one and the chat resend, although up to four attempts
  // are allowed.
  ASSERT_EQ(mock.request_count(), 2u);
  EXPECT_NE(mock.requests()[1].target.find("/chat/completions"), std::string::npos);
  // The force flag is an internal marker in the body and must be stripped before anything goes
  // upstream.
  EXPECT_EQ(mock.requests()[1].body.find("_larkspan"), std::string::npos);
  auto entry = learned();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->upstream_dialect, settings::ModelDialect::Chat);
  ASSERT_TRUE(entry->dialect_learned);
  EXPECT_EQ(entry->dialect_learned->reason, "HTTP 404: missing_endpoint");
  bool told = false;
  for (const auto& e : events.events()) {
    if (e.name == "model-routing-changed") {
      told = true;
      EXPECT_EQ(
          json::serialize(e.payload),
          R"({"providerId":"custom-managed","model":"m1","upstreamDialect":"chat","source":"fallback"})");
    }
  }
  EXPECT_TRUE(told);
}

// Learning is a side step: a store that fails, or a job that breaks, is a warning line and the
// request it learned from is answered all the same.
TEST_F(DialectResend, AFailedLearningStepNeverFailsTheRequest) {
  // The two ways to fail log different lines: an exception is reported as a failed task, a
  // returned error as a failed store, each with its own text at the end.
  const struct {
    const char* label;
    std::function<AppResult<void>(std::string_view, std::string_view, std::string_view)> store;
    const char* line;
  } cases[] = {
      {"the job breaks",
       [](std::string_view, std::string_view, std::string_view) -> AppResult<void> {
         throw std::runtime_error("settings folder vanished");
       },
       "[Codex] [Dialect] 记住 model=m1 的方言任务失败: settings folder vanished"},
      {"the store refuses",
       [](std::string_view, std::string_view, std::string_view) -> AppResult<void> {
         return fail(AppError::msg("保存模型目录设置失败: disk full"));
       },
       "[Codex] [Dialect] 记住 model=m1 的方言失败: 保存模型目录设置失败: disk full"},
  };
  refuse_responses_with(404, "Cannot POST /v1/responses");
  // One capture for both cases, taken before any request: the default logger is
  // swapped while no thread of this test logs.
  larkspan::testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto routing = answering_routing();
    routing.store_learned_dialect = c.store;
    serve_with(std::move(routing));
    EventRecorder events;
    auto status = forward();
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, 200);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    // The replaced store writes nothing to the settings, and the change event may only follow a
    // store that succeeded.
    EXPECT_FALSE(learned());
    EXPECT_TRUE(events.named("model-routing-changed").empty());
  }
}

TEST_F(DialectResend, AWeakRefusalIsLearnedOnlyAfterThreeInARow) {
  // Strike counts live outside the fixture and other tests use the same key, so a leftover strike
  // would make the learning come too early.
  clear_dialect_strikes("custom-managed", "m1");
  refuse_responses_with(503, "no available channel");
  for (int round = 1; round <= 3; ++round) {
    auto status = forward();
    ASSERT_TRUE(status) << status.error().display();
    // Rounds 1 and 2 are still answered through the resend but leave no entry; the third strike in
    // round 3 writes it.
    EXPECT_EQ(learned().has_value(), round == 3) << round;
  }
  EXPECT_EQ(learned()->dialect_learned->reason, "HTTP 503: unavailable");
}

// A native success between weak refusals ends the run: the count starts again.
TEST_F(DialectResend, ANativeSuccessBetweenWeakRefusalsClearsTheStrikes) {
  clear_dialect_strikes("custom-managed", "m1");
  for (int round = 1; round <= 6; ++round) {
    // Odd rounds are refused and even ones succeed natively, so there are three weak refusals in
    // all. If a success did not clear the count, round 5 would be the third strike and the model
    // would be learned.
    if (round % 2 == 0) {
      mock.set_reply(MockReply::responses_json("native ok"));
    } else {
      refuse_responses_with(503, "no available channel");
    }
    auto status = forward();
    ASSERT_TRUE(status) << round << ": " << status.error().display();
    EXPECT_FALSE(learned().has_value()) << round;
  }
  // The success left no strike behind: one weak refusal now counts 1.
  refuse_responses_with(503, "no available channel");
  ASSERT_TRUE(forward());
  // Counting is also the only way to look: the refusal just sent made the count 1 and this call
  // adds another, hence 2. The clear that follows removes both.
  EXPECT_EQ(count_dialect_strike("custom-managed", "m1"), 2u);
  clear_dialect_strikes("custom-managed", "m1");
}

// The 405 is a Strong refusal and triggers the resend, whose 422 says more about what is wrong and
// is returned. Nothing is learned, because the chat endpoint has not been shown to work.
TEST_F(DialectResend, AFailedResendKeepsTheBetterError) {
  mock.set_handler([](const SeenRequest& seen) {
    if (seen.target.find("/chat/completions") != std::string::npos) {
      return MockReply::json(422, R"({"error":{"message":"messages: bad"}})");
    }
    return MockReply::json(405, R"({"error":{"message":"method not allowed"}})");
  });
  auto status = forward();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().status, 422);
  EXPECT_FALSE(learned());
}

}  // namespace
}  // namespace larkspan::proxy::forward
