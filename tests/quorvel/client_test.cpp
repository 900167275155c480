// The judge client against a loopback fake judge: wire form, limits, the pause,
// the relay's fallback to the Chat adaptation and the learned transport.
#include "quorvel/client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "quorvel/health.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::quorvel {
namespace {

namespace json = boost::json;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

std::string yes_reply(double p) {
  return fmt::format(
      R"({{"answers":{{"answer":{{"type":"noul","noul":{}}}}},"model":"quorvel-2","usage":{{"input_tokens":7,"output_tokens":2}}}})",
      p);
}

// The decision travels as text inside the message, so JSON passed as content ends up as an escaped
// string that the client has to parse a second time.
std::string chat_reply(std::string_view content) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object reply{{"model", "quorvel-latest"},
                     {"choices", json::array{json::object{{"message", message}}}},
                     {"usage", json::object{{"prompt_tokens", 5}, {"completion_tokens", 1}}}};
  return json::serialize(reply);
}

// Both kinds of connection point at the same fake judge, so a test can compare how the client
// treats each. Health records outlive a single request and are not held by the fixture; they are
// cleared on both sides of a test so that a pause or a learned transport cannot leak into the next
// one.
class JudgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_all_health(); }
  void TearDown() override { forget_all_health(); }

  QuorvelConnection official() {
    return OfficialConnection{judge.base_url(), "K-secret-9876", "quorvel-latest"};
  }
  // This base already ends in "/v1" while the official one does not, yet both native requests
  // arrive at "/v1/orvane".
  QuorvelConnection relay() {
    app_config::Provider p;
    p.id = "custom-relay";
    return RelayConnection{p, "quorvel-latest", judge.base_url() + "/v1", "relay-key"};
  }
  // Runs the client's coroutine to its end and hands back the result, so the tests read as plain
  // sequential code. With count false, a failure is left out of the health record.
  std::expected<DecisionResult, std::string> ask(const QuorvelConnection& c,
                                                 std::vector<DecisionQuestion> questions, bool count = true) {
    return larkspan::testing::run_on_runtime(
        send_decision_request(c, json::string("a task"), std::move(questions), count));
  }
  // The question's key "answer" must match the key used in yes_reply and in the Chat replies.
  std::expected<DecisionResult, std::string> ask_yes_no(const QuorvelConnection& c, bool count = true) {
    return ask(c, {noul_question("answer", "Is it simple?")}, count);
  }

  MockUpstream judge;
};

TEST_F(JudgeClientTest, NativeRequestForm) {
  judge.set_reply(MockReply::json(200, yes_reply(0.9)));
  auto result = ask_yes_no(official());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(judge.request_count(), 1U);
  const auto seen = judge.requests().front();
  EXPECT_EQ(seen.target, "/v1/orvane");
  EXPECT_EQ(seen.header("authorization"), "Bearer K-secret-9876");
  // The body is compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(
      seen.body,
      R"({"state":"a task","model":"quorvel-latest","questions":{"answer":{"type":"noul","instructions":"Is it simple?"}}})");
  EXPECT_EQ(std::get<YesNoAnswer>(result->answers.front().second).yes, 0.9);
  EXPECT_EQ(result->usage.input_tokens, 7U);
  // The model recorded with the usage is the one the reply names, not the "quorvel-latest" that
  // was asked for.
  EXPECT_EQ(result->usage.model, "quorvel-2");
  // The health key is computed from the connection, so a freshly built equal connection finds the
  // same record.
  EXPECT_EQ(health_of(health_key(official())).transport, GatewayDialect::Native);
}

TEST_F(JudgeClientTest, ReplyLimit) {
  // Builds a valid reply of exactly the given size by filling "pad" with whatever head and tail
  // leave over. The total must be at least their combined length, or the unsigned subtraction
  // wraps round.
  auto padded = [](std::size_t total) {
    std::string head = R"({"answers":{"answer":{"type":"noul","noul":0.5}},"pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // The limit is inclusive: 65,536 bytes are accepted and one more is refused.
  judge.set_reply(MockReply::json(200, padded(65'536)));
  EXPECT_TRUE(ask_yes_no(official()));
  judge.set_reply(MockReply::json(200, padded(65'537)));
  EXPECT_EQ(ask_yes_no(official()).error(), "Quorvel response is too large");
}

TEST_F(JudgeClientTest, ThreeFailuresPauseAndRejectionsDoNotCount) {
  // A 422 and a 400 are both reported as errors but say nothing about the judge's health, so the
  // count is still zero before the 500s begin.
  judge.set_reply(MockReply::json(422, "{}"));
  EXPECT_EQ(ask_yes_no(official()).error(), "Quorvel API rejected the request (HTTP 422)");
  judge.set_reply(MockReply::json(400, "{}"));
  EXPECT_EQ(ask_yes_no(official()).error(), "Quorvel API returned HTTP 400");
  EXPECT_EQ(health_of(health_key(official())).consecutive_failures, 0U);
  judge.set_reply(MockReply::json(500, "{}"));
  // Exactly three counted failures start the pause; the fourth call below must fail without
  // reaching the judge.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask_yes_no(official()).error(), "Quorvel API returned HTTP 500");
  const auto sent = judge.request_count();
  auto paused = ask_yes_no(official());
  ASSERT_FALSE(paused);
  EXPECT_EQ(judge.request_count(), sent);  // nothing sent while paused
  int seconds = 0;
  // sscanf returns 1 as soon as the number is read, even if the words after it differ, so the rest
  // of the message is checked separately below.
  ASSERT_EQ(std::sscanf(paused.error().c_str(), "Quorvel is paused for %ds after 3 failures: ", &seconds), 1)
      << paused.error();
  // The pause lasts 600 seconds and the message gives the time left; ten seconds of slack allow
  // for a slow run.
  EXPECT_GE(seconds, 590);
  EXPECT_LE(seconds, 600);
  EXPECT_TRUE(paused.error().ends_with("after 3 failures: Quorvel API returned HTTP 500"));
}

TEST_F(JudgeClientTest, UncountedFailuresLeaveTheCount) {
  judge.set_reply(MockReply::json(500, "{}"));
  EXPECT_FALSE(ask_yes_no(official(), false));
  EXPECT_EQ(health_of(health_key(official())).consecutive_failures, 0U);
}

TEST_F(JudgeClientTest, OfficialNeverFallsBackToChat) {
  // The same status sends a relay of unknown transport on to Chat; here it must end the call after
  // one request.
  judge.set_reply(MockReply::json(404, "{}"));
  EXPECT_EQ(ask_yes_no(official()).error(), "Quorvel API returned HTTP 404");
  EXPECT_EQ(judge.request_count(), 1U);
}

TEST_F(JudgeClientTest, RelayFallsBackToChatAndLearnsIt) {
  // One question causes two requests here, so the reply is chosen by path instead of being fixed
  // for both.
  judge.set_handler([](const SeenRequest& seen) {
    if (seen.target.ends_with("/orvane")) return MockReply::json(404, "{}");
    return MockReply::json(200, chat_reply(R"({"answer":{"type":"noul","noul":0.8}})"));
  });
  auto result = ask_yes_no(relay());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::get<YesNoAnswer>(result->answers.front().second).yes, 0.8);
  auto requests = judge.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/v1/orvane");
  EXPECT_EQ(requests[1].target, "/v1/chat/completions");
  // The question's instructions become the system message and the state becomes the user message.
  EXPECT_EQ(
      requests[1].body,
      R"({"model":"quorvel-latest","stream":false,"messages":[{"role":"system","content":"Is it simple?"},{"role":"user","content":"a task"}]})");
  auto record = health_of(health_key(relay()));
  EXPECT_EQ(record.transport, GatewayDialect::Chat);
  // The learned transport goes straight to the Chat adaptation.
  ASSERT_TRUE(ask_yes_no(relay()));
  // Two requests for the first question plus one for this question make three; a renewed native
  // attempt would make four.
  EXPECT_EQ(judge.request_count(), 3U);
  // Score questions cannot be answered there; the kind is marked, no failure counted.
  auto score = ask(relay(), {score_question("level", "How long?", {"short", "long"})});
  EXPECT_EQ(score.error(), "This AI gateway's Chat adaptation only answers yes/no questions");
  record = health_of(health_key(relay()));
  EXPECT_EQ(record.supports_score, false);
  EXPECT_EQ(record.consecutive_failures, 0U);
}

TEST_F(JudgeClientTest, RelayWithKnownNativeTransportDoesNotFallBack) {
  // This success records the native transport. The later 404 is then reported as an error, and the
  // total of two requests shows that Chat was not tried.
  judge.set_reply(MockReply::json(200, yes_reply(0.4)));
  ASSERT_TRUE(ask_yes_no(relay()));
  judge.set_reply(MockReply::json(404, "{}"));
  EXPECT_EQ(ask_yes_no(relay()).error(), "Quorvel AI gateway returned HTTP 404");
  EXPECT_EQ(judge.request_count(), 2U);
}

TEST_F(JudgeClientTest, ChatDecisionForms) {
  judge.set_handler([](const SeenRequest& seen) {
    if (seen.target.ends_with("/orvane")) return MockReply::json(404, "{}");
    // Prose instead of the JSON decision must give an error, not a guessed yes or no.
    return MockReply::json(200, chat_reply("The task looks simple."));
  });
  EXPECT_EQ(ask_yes_no(relay()).error(), "Quorvel returned an invalid decision");
}

}  // namespace
}  // namespace larkspan::quorvel
