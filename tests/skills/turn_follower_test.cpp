/*
 * Runs follow_turn against a scripted app-server and checks both what it returns and what it sent.
 * Small builders make single notifications, a case strings them into the "turn" script given to
 * ScriptedAppServer, and the server's record of requests is read once follow_turn is back. The
 * result has two layers: the outer one is empty when the deadline passes, the inner one holds the
 * answer text or an error string. That string is a message key, in some cases followed by a
 * newline and a detail.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "scan_fake_server.hpp"
#include "skills/scan_turn_follower.hpp"

namespace larkspan::skills::scan {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Without a phase the key is left out rather than set to null, so the plain form also covers a
// message that carries no phase, as in the "mine" case.
json::object agent_message(std::string_view text, std::optional<std::string_view> phase = std::nullopt,
                           std::string_view turn = "$TURN") {
  json::object item{{"type", "agentMessage"}, {"id", "m"}, {"text", text}};
  if (phase) item["phase"] = *phase;
  return note("item/completed", {{"turnId", turn}, {"item", std::move(item)}});
}
json::object started(std::string_view type) {
  return note("item/started", {{"turnId", "$TURN"}, {"item", {{"type", type}, {"id", "i"}}}});
}
json::object usage() {
  return note("thread/tokenUsage/updated", {{"turnId", "$TURN"}, {"tokenUsage", json::object{}}});
}
// The retry flag decides whether the message may become the turn's failure detail: follow_turn
// passes over errors that will be retried.
json::object error_note(std::optional<std::string_view> message, bool retry) {
  json::object error;
  if (message) error["message"] = *message;
  return note("error", {{"turnId", "$TURN"}, {"willRetry", retry}, {"error", std::move(error)}});
}
// A "failed" status without a message leaves the turn with no error of its own, so the detail has
// to come from an earlier error note.
json::object completed(std::string_view status, std::optional<std::string_view> message = std::nullopt) {
  json::object turn{{"id", "$TURN"}, {"status", status}};
  if (message) turn["error"] = json::object{{"message", *message}};
  return note("turn/completed", {{"turn", std::move(turn)}});
}

TEST(TurnFollower, FollowsTheTurnToItsAnswerOrFailure) {
  struct Case {
    std::string_view name;
    json::array turn;
    TurnOutcome expected;
    // True where follow_turn must send one turn/interrupt; the other cases must send none.
    bool interrupted = false;
  };
  // The failure detail is chosen in order: the turn's own error, then the last error note without
  // retry, then the bare model key. With "quota exceeded" (no retry) followed by "again later"
  // (retry), the detail stays "quota exceeded". A trailing ", url: ..." is cut from the detail.
  // One usage update is normal, as the first case shows; a second one counts as another model call
  // and so as tool use.
  const std::vector<Case> cases = {
      {"commentary then the final message",
       {started("reasoning"), started("agentMessage"), usage(), agent_message("thinking", "commentary"),
        agent_message("final answer", "final_answer"), completed("completed")},
       TurnOutcome("final answer")},
      {"no agent message", {started("userMessage"), completed("completed")}, TurnOutcome("")},
      {"other threads and turns change nothing",
       {note("item/started",
             {{"threadId", "other"}, {"turnId", "$TURN"}, {"item", {{"type", "commandExecution"}}}}),
        note("item/started", {{"turnId", "old"}, {"item", {{"type", "mcpToolCall"}}}}),
        agent_message("from another turn", std::nullopt, "old"),
        note("turn/completed", {{"turn", {{"id", "old"}, {"status", "failed"}}}}),
        note("turn/completed", {{"threadId", "other"}, {"turn", {{"id", "$TURN"}, {"status", "failed"}}}}),
        agent_message("mine"), completed("completed")},
       TurnOutcome("mine")},
      {"a command run is tool use",
       {started("reasoning"), started("commandExecution"), completed("completed")},
       TurnOutcome(std::unexpect, "doctor.skills.errors.toolUse"),
       true},
      {"an item without a type is tool use",
       {note("item/started", {{"turnId", "$TURN"}, {"item", json::object{}}}), completed("completed")},
       TurnOutcome(std::unexpect, "doctor.skills.errors.toolUse"),
       true},
      {"a second model call is tool use",
       {usage(), usage(), completed("completed")},
       TurnOutcome(std::unexpect, "doctor.skills.errors.toolUse"),
       true},
      {"a retried error does not count",
       {error_note("temporary", true), completed("failed")},
       TurnOutcome(std::unexpect, "doctor.skills.errors.model")},
      {"the last error without retry",
       {error_note("quota exceeded", false), error_note("again later", true), completed("failed")},
       TurnOutcome(std::unexpect, "doctor.skills.errors.modelDetail\nquota exceeded")},
      {"the turn's own error wins",
       {error_note("quota exceeded", false),
        completed("failed", "model not found, url: https://x.example/v1")},
       TurnOutcome(std::unexpect, "doctor.skills.errors.modelDetail\nmodel not found")},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request counts below to a single turn.
    ScriptedAppServer server(json::object{{"turn", c.turn}});
    ASSERT_TRUE(server.started()) << c.name;
    auto outcome = follow_turn(server.runtime(), "th1", "the prompt", json::value{{"type", "object"}},
                               std::chrono::steady_clock::now() + 20s);
    // The outer layer has to be checked before it is dereferenced; an empty one here would mean
    // that the 20 s ran out.
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, c.expected) << c.name;
    const auto starts = server.requests("turn/start");
    ASSERT_EQ(starts.size(), 1U) << c.name;
    // Comparing the serialized text pins the order of the keys as well as their values, and an
    // added parameter fails too.
    EXPECT_EQ(json::serialize(starts[0].at("params")),
              R"({"threadId":"th1","input":[{"type":"text","text":"the prompt","text_elements":[]}],)"
              R"("outputSchema":{"type":"object"}})")
        << c.name;
    const auto interrupts = server.requests("turn/interrupt");
    EXPECT_EQ(interrupts.size(), c.interrupted ? 1U : 0U) << c.name;
    // EXPECT_EQ does not stop the test, so the empty check keeps the index below within range.
    if (c.interrupted && !interrupts.empty()) {
      EXPECT_EQ(interrupts[0].at("params"), (json::value{{"threadId", "th1"}, {"turnId", "tu1"}})) << c.name;
    }
  }
}

TEST(TurnFollower, StartFailuresExitAndDeadline) {
  {
    // The detail is built from the method and the error code; the server's own text, "unknown
    // model gpt-x", does not appear in it.
    ScriptedAppServer server(json::object{
        {"replies", {{"turn/start", {{"error", {{"code", -32000}, {"message", "unknown model gpt-x"}}}}}}}});
    auto outcome =
        follow_turn(server.runtime(), "th1", "p", std::nullopt, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), "doctor.skills.errors.modelDetail\nNative turn/start failed (-32000)");
    // With no schema the key is still sent, as an explicit null; at() would throw if it were left
    // out.
    EXPECT_EQ(server.requests("turn/start").at(0).at("params").at("outputSchema"), json::value(nullptr));
  }
  {
    // A reply whose turn has no id is a protocol error, as later notifications could not be
    // matched to the turn.
    ScriptedAppServer server(
        json::object{{"replies", {{"turn/start", {{"result", {{"turn", json::object{}}}}}}}}});
    auto outcome =
        follow_turn(server.runtime(), "th1", "p", std::nullopt, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TurnOutcome(std::unexpect, "doctor.skills.errors.protocol"));
  }
  {
    // The app-server leaves in the middle of the turn: a failure, not a wait for ever.
    ScriptedAppServer server(json::object{{"exit_after_turn_start", true}});
    const auto begun = std::chrono::steady_clock::now();
    auto outcome = follow_turn(server.runtime(), "th1", "p", std::nullopt, begun + 20s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TurnOutcome(std::unexpect, "doctor.skills.errors.model"));
    // Half of the 20 s deadline: a result this early comes from noticing the exit, not from
    // running out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  }
  {
    // This turn starts but is not completed, so the 500 ms deadline has to end the wait. The 5 s
    // bound leaves room for a slow machine.
    ScriptedAppServer server(json::object{{"turn", json::array{started("reasoning")}}});
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(follow_turn(server.runtime(), "th1", "p", std::nullopt, begun + 500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  }
}

}  // namespace
}  // namespace larkspan::skills::scan
