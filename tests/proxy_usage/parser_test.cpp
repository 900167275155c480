/*
 * Feeds literal JSON replies to the functions that extract token counts, decide whether a reply
 * ends the turn, and say why a stream ended badly. Whole bodies go in as one value and streams as
 * a list of events in arrival order. Many cases pin down which of several candidates decides, such
 * as the first place of a cached count or the first terminal event, and when the answer must be
 * empty instead of a guess.
 */
#include "proxy/usage/parser.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace larkspan::proxy::usage;

namespace {
// Order is kept, since the stream functions depend on it. Malformed JSON makes json::parse throw,
// so a typing error in a test shows up as an exception.
std::vector<json::value> events(std::initializer_list<const char*> texts) {
  std::vector<json::value> out;
  for (const char* t : texts) out.push_back(json::parse(t));
  return out;
}
}  // namespace

TEST(UsageParser, ResponsesBodyWithCachedTokens) {
  auto body = json::parse(
      R"({"id":"resp_1","model":"gpt-5","usage":{"input_tokens":1200,"output_tokens":300,"input_tokens_details":{"cached_tokens":1000}}})");
  auto u = parse_usage_body(body);
  ASSERT_TRUE(u);
  // The count stays at 1200 with the 1000 cached tokens included; the parser does not subtract
  // them. The missing cache creation count reads as 0 and does not make the body invalid.
  EXPECT_EQ(u->input_tokens, 1200u);
  EXPECT_EQ(u->output_tokens, 300u);
  EXPECT_EQ(u->cache_read_tokens, 1000u);
  EXPECT_EQ(u->cache_creation_tokens, 0u);
  EXPECT_EQ(u->model, "gpt-5");
  EXPECT_EQ(u->response_id, "resp_1");
}

// With both naming styles present, prompt_tokens wins and the input_tokens value of 1 is ignored.
TEST(UsageParser, ChatFormIsTestedFirst) {
  auto u = parse_usage_body(json::parse(
      R"({"usage":{"prompt_tokens":50,"completion_tokens":7,"input_tokens":1,"prompt_tokens_details":{"cached_tokens":40}}})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 50u);
  EXPECT_EQ(u->output_tokens, 7u);
  EXPECT_EQ(u->cache_read_tokens, 40u);
}

// The kind of JSON number matters, not its value: 12.0 and 1e3 are whole, but Boost.JSON reads
// them as doubles, so they are refused. One count without the other is refused as well.
TEST(UsageParser, CountsMustBePlainNonNegativeIntegers) {
  for (const char* body :
       {R"({"usage":{"input_tokens":10}})", R"({"usage":{"input_tokens":-5,"output_tokens":1}})",
        R"({"usage":{"input_tokens":12.5,"output_tokens":1}})",
        R"({"usage":{"input_tokens":12.0,"output_tokens":1}})",
        R"({"usage":{"input_tokens":1e3,"output_tokens":1}})",
        R"({"usage":{"input_tokens":"3","output_tokens":1}})", R"({"usage":5})", R"([1])"})
    EXPECT_FALSE(parse_usage_body(json::parse(body))) << body;
}

TEST(UsageParser, FirstPlaceOfCachedTokensDecides) {
  // A direct count of 0 is an answer, so the nested 99 is not consulted.
  auto zero = parse_usage_body(json::parse(
      R"({"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"input_tokens_details":{"cached_tokens":99}}})"));
  EXPECT_EQ(zero->cache_read_tokens, 0u);
  // A null field also counts as present: it reads as 0 and still hides the nested 99.
  auto null = parse_usage_body(json::parse(
      R"({"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":null,"input_tokens_details":{"cached_tokens":99}}})"));
  EXPECT_EQ(null->cache_read_tokens, 0u);
  auto creation = parse_usage_body(
      json::parse(R"({"usage":{"input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":7}})"));
  EXPECT_EQ(creation->cache_creation_tokens, 7u);
}

// The two empty strings are treated differently: an empty id becomes no id at all, while an empty
// model remains a set value.
TEST(UsageParser, EmptyIdIsNoIdAndEmptyModelIsAModel) {
  auto u =
      parse_usage_body(json::parse(R"({"id":"","model":"","usage":{"input_tokens":1,"output_tokens":2}})"));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->response_id);
  EXPECT_EQ(u->model, "");
}

TEST(UsageParser, ResponsesStreamTakesTheFirstTerminalEvent) {
  auto with = events(
      {R"({"type":"response.created","response":{}})", R"({"type":"response.output_text.delta","delta":"x"})",
       R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":3,"output_tokens":4}}})"});
  auto u = parse_stream_usage(with);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->output_tokens, 4u);
  // The first completed event has no usage and the search ends there, although the second one has
  // valid counts.
  auto without =
      events({R"({"type":"response.completed","response":{"id":"r"}})",
              R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":4}}})"});
  EXPECT_FALSE(parse_stream_usage(without));
}

// The id and the counts come from different events. The closing usage of null does not erase the
// counts seen before it.
TEST(UsageParser, ChatStreamTakesTheLatestUsageAndTheFirstId) {
  auto evs = events({R"({"id":"chatcmpl-1","choices":[]})",
                     R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})", R"({"usage":null})"});
  auto u = parse_openai_stream_usage(evs);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 5u);
  EXPECT_EQ(u->response_id, "chatcmpl-1");
  // Unlike null, a later usage object with a count missing spoils the result; the parser does not
  // fall back to the earlier complete one.
  auto bad =
      events({R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})", R"({"usage":{"prompt_tokens":5}})"});
  EXPECT_FALSE(parse_openai_stream_usage(bad));
}

// A tool call the client must answer keeps the turn open even when the status is completed, while
// a search run by the server does not. Without a status the output decides; with a status of
// completed but no output the answer is Unknown. An end_turn of false gives No by itself.
TEST(UsageParser, TurnEnd) {
  struct Case {
    const char* reply;
    TurnEnd expected;
  } cases[] = {
      {R"({"status":"completed","output":[{"type":"function_call"}]})", TurnEnd::No},
      {R"({"status":"completed","output":[{"type":"message"}]})", TurnEnd::Yes},
      {R"({"output":[{"type":"tool_search_call","execution":"server"}]})", TurnEnd::Yes},
      {R"({"output":[{"type":"tool_search_call","execution":"client"}]})", TurnEnd::No},
      {R"({"status":"completed"})", TurnEnd::Unknown},
      {R"({"status":"incomplete","output":[]})", TurnEnd::No},
      {R"({"end_turn":false,"output":[]})", TurnEnd::No},
      {R"("x")", TurnEnd::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_ends_turn(json::parse(c.reply)), c.expected) << c.reply;
  // In a stream the reply sits inside the terminal event, and the same rules apply to it there.
  auto evs = events(
      {R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message"}]}})"});
  EXPECT_EQ(stream_ends_turn(evs), TurnEnd::Yes);
}

TEST(UsageParser, StreamEndReason) {
  const std::string unfinished = "The stream ended before the response completed";
  // A stream without any events gets the same reason as one cut off halfway.
  EXPECT_EQ(stream_end_reason({}), unfinished);
  auto partial = events({R"({"type":"response.created"})", R"({"type":"response.output_text.delta"})"});
  EXPECT_EQ(stream_end_reason(partial), unfinished);
  auto failed = events({R"({"type":"response.created"})", R"({"type":"response.failed"})"});
  EXPECT_EQ(stream_end_reason(failed), "The upstream reported that the response failed");
  // An incomplete response is still a proper end of the stream, so there is no reason to report.
  auto incomplete = events({R"({"type":"response.incomplete","response":{}})"});
  EXPECT_FALSE(stream_end_reason(incomplete));
}
