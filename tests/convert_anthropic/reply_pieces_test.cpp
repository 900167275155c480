// Stop reasons, usage, reasoning items and the aggregation of streamed replies.
#include <gtest/gtest.h>

#include "json_helpers.hpp"
#include "proxy/convert/anthropic/carriers.hpp"
#include "proxy/convert/anthropic/reply_mappings.hpp"
#include "proxy/convert/anthropic/sse_aggregation.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::proxy::anthropic {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;

// Only three stop reasons make a reply incomplete. Others, and an absent one, count as completed
// with no reason. The row with content_filter shows that the mapping runs one way: that word is
// the result for refusal, but as an incoming stop reason it has no special meaning.
TEST(ReplyMappings, StopReasons) {
  struct Case {
    std::optional<std::string_view> stop;
    std::string_view status;
    std::optional<std::string_view> reason;
  };
  for (const auto& c : std::vector<Case>{{"max_tokens", "incomplete", "max_output_tokens"},
                                         {"model_context_window_exceeded", "incomplete", "max_output_tokens"},
                                         {"refusal", "incomplete", "content_filter"},
                                         {"content_filter", "completed", std::nullopt},
                                         {"pause_turn", "completed", std::nullopt},
                                         {"tool_use", "completed", std::nullopt},
                                         {std::nullopt, "completed", std::nullopt}}) {
    // The result is a pair of status and optional reason. The reason is set in just the rows whose
    // status is incomplete.
    auto [status, reason] = map_stop_reason(c.stop);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.reason);
  }
}

// Anthropic counts cached tokens apart from input_tokens, while the result includes them: 10 + 100
// read + 5 written gives 115 input, and with 20 output a total of 135. Sums stop at the largest
// 64-bit value instead of wrapping round to a small number. Counts that are not non-negative
// integers, such as -1, 3.0 or "3", become 0. The input details appear only when a cache count was
// sent, with 0 for the missing one, and cache_creation_input_tokens is repeated at the top level
// only if it was present.
TEST(ReplyMappings, Usage) {
  struct Case {
    const char* usage;
    const char* expected;
  };
  for (
      const auto& c : std::vector<Case>{
          {"null",
           R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}})"},
          {R"({"input_tokens":5,"output_tokens":7})",
           R"({"input_tokens":5,"output_tokens":7,"total_tokens":12,"output_tokens_details":{"reasoning_tokens":0}})"},
          {R"({"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":100,"cache_creation_input_tokens":5})",
           R"({"input_tokens":115,"output_tokens":20,"total_tokens":135,"output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":100,"cache_write_tokens":5},"cache_creation_input_tokens":5})"},
          {R"({"input_tokens":1,"cache_read_input_tokens":2})",
           R"({"input_tokens":3,"output_tokens":0,"total_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":2,"cache_write_tokens":0}})"},
          {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":1})",
           R"({"input_tokens":18446744073709551615,"output_tokens":0,"total_tokens":18446744073709551615,"output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":1,"cache_write_tokens":0}})"},
          {R"({"input_tokens":-1,"output_tokens":3.0,"output_tokens_details":{"thinking_tokens":4}})",
           R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":4}})"},
          {R"({"output_tokens":"3"})",
           R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}})"},
      }) {
    // The function takes a pointer so that a missing usage member can be passed as nullptr. A JSON
    // null reached through a valid pointer has to give the same zeros.
    auto usage = J(c.usage);
    EXPECT_EQ(C(map_anthropic_usage(&usage)), c.expected) << c.usage;
  }
  EXPECT_EQ(
      C(map_anthropic_usage(nullptr)),
      C(J(R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}})")));
}

// The signature decides whether a block becomes an item, not its text. A signed block with empty
// thinking is kept with an empty summary, since its carrier is needed to replay it, while an
// unsigned block with text gives no item.
TEST(ReplyMappings, ReasoningItemsAndIds) {
  auto signed_empty = J(R"({"type":"thinking","thinking":"","signature":"s"})");
  auto item = reasoning_item_from_block("rs_1", signed_empty);
  ASSERT_TRUE(item);
  EXPECT_EQ(C(item->at("summary")), "[]");
  EXPECT_EQ(item->at("encrypted_content").get_string(), *encode_thinking_carrier(signed_empty));
  EXPECT_FALSE(reasoning_item_from_block("rs_1", J(R"({"type":"thinking","thinking":"x","signature":""})")));
  auto with_text =
      reasoning_item_from_block("rs_2", J(R"({"type":"thinking","thinking":"plan","signature":"s"})"));
  EXPECT_EQ(C(with_text->at("summary")), R"([{"type":"summary_text","text":"plan"}])");

  // The prefix is added only where it is missing, so applying the function to its own result
  // changes nothing. An empty id still yields the bare prefix.
  EXPECT_EQ(response_id_from("msg_1"), "resp_msg_1");
  EXPECT_EQ(response_id_from("resp_x"), "resp_x");
  EXPECT_EQ(response_id_from(""), "resp_");
  // The flag says whether the tool's arguments were wrapped. If so, the id itself carries that
  // fact, and the message assembly can undo it from the call id when the call comes back.
  EXPECT_EQ(tool_call_id(true, "toolu_01"), "call_lk_ae1_dG9vbHVfMDE");
  EXPECT_EQ(tool_call_id(false, "toolu_01"), "toolu_01");
}

// Each argument becomes one event closed by a blank line. The event name is the same x throughout,
// so these tests pass only if the kind of event is read from the type inside the data.
std::string sse(std::initializer_list<const char*> data_lines) {
  std::string out;
  for (const char* d : data_lines) out += std::string("event: x\ndata: ") + d + "\n\n";
  return out;
}

TEST(SseAggregation, FoldsEventsIntoOneMessage) {
  // Content already in message_start is thrown away, so "old" must not show up. Text deltas are
  // joined to "Hello", but a later signature replaces the earlier one, giving "b" and not "ab".
  // The input of t1 is parsed only once its fragments are joined, as neither half is JSON alone.
  // t2 gets no fragments and keeps the input from its start event, and t3, whose fragments do not
  // parse, ends with {}. The ping and [DONE] lines between deltas change nothing.
  const std::string body =
      sse({
          R"({"type":"message_start","message":{"id":"msg_1","model":"m","content":[{"type":"text","text":"old"}],"usage":{"input_tokens":3,"output_tokens":1}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
          R"({"type":"ping"})",
          "[DONE]",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"a"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"b"}})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
          R"({"type":"content_block_stop","index":2})",
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"g","input":{"k":2}}})",
          R"({"type":"content_block_stop","index":3})",
          R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"t3","name":"h","input":{}}})",
          R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{bad"}})",
          R"({"type":"content_block_stop","index":4})",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12}})",
      }) +
      "data: {\"type\":\"message_stop\"}";  // the last event lacks its blank line
  auto message = aggregate_anthropic_sse(body);
  ASSERT_TRUE(message) << message.error().display();
  // Parsing the expected text and printing it again removes its line breaks and indentation. Usage
  // is merged by member: input_tokens stays 3 from the start event, while output_tokens goes from
  // 1 to 12.
  EXPECT_EQ(C(*message), C(J(R"({"id":"msg_1","model":"m","content":[
      {"type":"text","text":"Hello"},
      {"type":"thinking","thinking":"","signature":"b"},
      {"type":"tool_use","id":"t1","name":"f","input":{"a":1}},
      {"type":"tool_use","id":"t2","name":"g","input":{"k":2}},
      {"type":"tool_use","id":"t3","name":"h","input":{}}],
      "usage":{"input_tokens":3,"output_tokens":12},"stop_reason":"end_turn"})")));
}

// A stream that ends early is still used if it has delivered a block. The stop reason then becomes
// max_tokens, which map_stop_reason turns into an incomplete reply. With only message_start there
// is nothing to hand on, and that is an error.
TEST(SseAggregation, FailuresAndCutOffReplies) {
  const char* start = R"({"type":"message_start","message":{"id":"m","usage":{}}})";
  const char* text_start =
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x"}})";
  auto cut = aggregate_anthropic_sse(sse({start, text_start}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->at("stop_reason").get_string(), "max_tokens");

  // An error event ends the aggregation even if more blocks follow, and a fixed text stands in
  // when it carries no message. In the last row a start block that is not an object receives tool
  // input; the tool's id and name are unknown, so the call cannot be rebuilt. That stream also
  // lacks message_start, but the malformed block is what gets reported.
  struct Case {
    std::string body;
    std::string error;
  };
  for (
      const auto& c : std::vector<Case>{
          {sse({start}),
           "Format conversion error: anthropic SSE aggregation: stream ended before message_stop"},
          {sse({text_start, R"({"type":"message_stop"})"}),
           "Format conversion error: anthropic SSE aggregation: missing message_start event"},
          {sse({start, R"({"type":"error","error":{"type":"rate_limit_error","message":"rate limited"}})",
                text_start}),
           "Format conversion error: anthropic SSE error event: rate limited"},
          {sse({start, R"({"type":"error"})"}),
           "Format conversion error: anthropic SSE error event: upstream anthropic SSE error"},
          {sse({R"({"type":"content_block_start","index":7,"content_block":"oops"})",
                R"({"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"{}"}})"}),
           "Format conversion error: anthropic upstream sent a malformed tool_use block at index 7; the tool "
           "call could "
           "not be recovered"},
      }) {
    auto r = aggregate_anthropic_sse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(error::status_code(r.error()), 422);
  }
}

TEST(SseAggregation, NonObjectBlockBecomesTextWithANotice) {
  // Notices are kept outside the call and outlive a test, so earlier ones must be cleared before
  // the count below means anything.
  notices::clear();
  auto r = aggregate_anthropic_sse(sse({R"({"type":"message_start","message":{"model":"claude-x"}})",
                                        R"({"type":"content_block_start","index":0,"content_block":"oops"})",
                                        R"({"type":"message_stop"})"}));
  ASSERT_TRUE(r);
  // Without tool input for it, a malformed block does not fail the reply. It becomes a text block
  // with no text member, so readers of the content cannot count on that member.
  EXPECT_EQ(C(r->at("content")), R"([{"type":"text"}])");
  auto all = notices::snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "anthropic_block_malformed");
  // The model name comes from message_start, so the notice can only name it because that event was
  // handled before the bad block.
  EXPECT_EQ(all[0].model.value_or(""), "claude-x");
  EXPECT_EQ(all[0].detail.value_or(""), "content_block index 0");
}

// Blocks are held apart from the message object, so replacing a by b leaves the block at index 0
// in place. message_stop did arrive, so no stop_reason is made up here, unlike in a stream that
// was cut off.
TEST(SseAggregation, LaterMessageStartReplacesTheMessageButKeepsBlocks) {
  auto r = aggregate_anthropic_sse(
      sse({R"({"type":"message_start","message":{"id":"a"}})",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"k"}})",
           R"({"type":"message_start","message":{"id":"b"}})", R"({"type":"message_stop"})"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(C(*r), R"({"id":"b","content":[{"type":"text","text":"k"}]})");
}

}  // namespace
}  // namespace larkspan::proxy::anthropic
