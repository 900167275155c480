/*
 * Folds a stream of Chat Completions chunks into one whole reply and, the other way round, replays
 * a whole reply as a stream. The aggregate either yields a JSON object or an error whose detail
 * says why the stream can't stand as a reply. The cases feed complete stream texts in one call, so
 * no state passes from one case to the next.
 */
#include "proxy/relay/chat_aggregate.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "support/scoped_env.hpp"

namespace json = boost::json;
using namespace larkspan::proxy::relay;

namespace {
// The blank line closes the event. A test that wants a cut event writes its "data: " line by hand.
std::string chunk(const char* data) { return std::string("data: ") + data + "\n\n"; }
}  // namespace

TEST(ChatAggregate, FailuresAndTruncation) {
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both are given no value here. Otherwise
  // the language of the machine running the test could change the "upstream error: overloaded"
  // text.
  larkspan::testing::ScopedEnv lang("LANG", "en_US.UTF-8");
  larkspan::testing::ScopedEnv all("LC_ALL", std::nullopt);
  larkspan::testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
  struct Case {
    std::string body;
    // Part of the error's detail; the check below is a substring search, so the detail may say
    // more.
    const char* error;
  } cases[] = {
      {chunk("[DONE]"), "No chat completion choices in upstream SSE"},
      {chunk(R"({"choices":[{"delta":{"content":"a"}}]})"),
       "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"},
      {chunk(R"({"choices":[{"delta":{"content":"a"}}]})") + chunk("{bad"),
       "Failed to parse upstream SSE chunk"},
      {chunk(R"({"error":{"message":"quota gone"}})"), "quota gone"},
      // An error without a message is named by its type, in the interface's language.
      {chunk(R"({"error":{"type":"overloaded"}})"), "upstream error: overloaded"},
  };
  for (const auto& c : cases) {
    auto r = aggregate_chat_sse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().detail.find(c.error), std::string::npos) << r.error().detail;
  }
  // After [DONE] a chunk cut off in the middle does no harm, whereas the unreadable "{bad" above,
  // with no [DONE] before it, fails the reply. No chunk gave a finish_reason, so it stays null
  // instead of being made up.
  auto cut = aggregate_chat_sse(chunk(R"({"choices":[{"delta":{"content":"a"}}]})") + chunk("[DONE]") +
                                R"(data: {"choices":[{"del)");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->at("choices").at(0).at("finish_reason").is_null());
}

// Only choice 0 makes the reply: "skip" at index 1 is dropped, and a choice without an index
// counts as 0. The zero "created" of the first chunk gives way to the 7 of the second.
TEST(ChatAggregate, ToolCallsTextAndChoices) {
  std::string body =
      chunk(
          R"({"id":"c1","created":0,"model":"m","choices":[{"index":1,"delta":{"content":"skip"}},{"index":0,"delta":{"content":"He"}}]})") +
      chunk(
          R"({"created":7,"choices":[{"delta":{"content":"llo","tool_calls":[{"index":1,"function":{"arguments":{"a":1}}},{"index":0,"id":"call_0","function":{"name":"f","arguments":"{}"}}]}}]})") +
      chunk(
          R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})");
  auto r = aggregate_chat_sse(body);
  ASSERT_TRUE(r) << r.error().detail;
  auto& o = r->as_object();
  EXPECT_EQ(o.at("id").as_string(), "c1");
  EXPECT_EQ(o.at("created").as_int64(), 7);
  auto& message = o.at("choices").at(0).at("message").as_object();
  EXPECT_EQ(message.at("content").as_string(), "Hello");
  auto& calls = message.at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 2u);
  // The calls arrive with index 1 before index 0 and come out ordered by index. The second had no
  // id and no name, so it gets "tool_call_1" from its index and "unknown_tool".
  EXPECT_EQ(calls[0].at("id").as_string(), "call_0");
  EXPECT_EQ(calls[1].at("id").as_string(), "tool_call_1");
  // The arguments came as a JSON object and are turned into text, the form a Chat Completions
  // client expects.
  EXPECT_EQ(calls[1].at("function").at("arguments").as_string(), R"({"a":1})");
  EXPECT_EQ(calls[1].at("function").at("name").as_string(), "unknown_tool");
  EXPECT_TRUE(o.contains("usage"));

  // A whole "message" replaces the text gathered from deltas; joining the two would give
  // "draftfinal".
  auto replaced =
      aggregate_chat_sse(chunk(R"({"choices":[{"delta":{"content":"draft"}}]})") +
                         chunk(R"({"choices":[{"message":{"content":"final"},"finish_reason":"stop"}]})"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at("choices").at(0).at("message").at("content").as_string(), "final");

  // Reasoning comes in every vendor's shape, "reasoning_details" included.
  auto reasoned = aggregate_chat_sse(
      chunk(R"({"choices":[{"delta":{"reasoning_content":"Look. "}}]})") +
      chunk(
          R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"Then act."}]}}]})") +
      chunk(R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})"));
  ASSERT_TRUE(reasoned) << reasoned.error().detail;
  EXPECT_EQ(reasoned->at("choices").at(0).at("message").at("reasoning_content").as_string(),
            "Look. Then act.");
}

// The reply becomes two chunks and the [DONE] marker. The first carries the whole message as one
// delta, the second an empty delta with the finish_reason and the usage. Each tool call gets its
// position as its index, and a null call is kept as a bare index so that later positions don't
// shift. The comparison is on exact text, so the order of keys matters.
TEST(ChatAggregate, ReplayOfAWholeReply) {
  auto reply = json::parse(
      R"({"id":"c9","created":5,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi","tool_calls":[{"id":"t"},null]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})");
  auto text = replay_chat_json_as_sse(reply);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "data: "
            "{\"id\":\"c9\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"m\",\"choices\":[{"
            "\"index\":0,"
            "\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\",\"tool_calls\":[{\"id\":\"t\",\"index\":0},"
            "{\"index\":1}]}}]}"
            "\n\ndata: "
            "{\"id\":\"c9\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"m\",\"choices\":[{"
            "\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1}}\n\ndata: "
            "[DONE]\n\n");
  // With no choice there is nothing to replay, and the result is empty rather than a stream of
  // [DONE] alone.
  EXPECT_FALSE(replay_chat_json_as_sse(json::parse(R"({"choices":[]})")));
}
