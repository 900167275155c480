// Whole Chat replies to Responses objects, and the usage mapping.
#include "proxy/convert/chat/chat_reply.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "support/scoped_env.hpp"

namespace json = boost::json;
namespace tc = larkspan::proxy::convert;
using larkspan::json_text::compact;
using larkspan::testing::ScopedEnv;

namespace {

// The error texts below are compared in English. LC_ALL and LC_MESSAGES take precedence over LANG
// in a POSIX locale, so all three are set here. GoogleTest builds a new fixture for each test, so
// the members are in place before its body runs.
class ChatReply : public ::testing::Test {
 protected:
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  ScopedEnv all_{"LC_ALL", std::nullopt};
  ScopedEnv messages_{"LC_MESSAGES", std::nullopt};
  tc::ChatToolTable tools_;
};

}  // namespace

// A reply fails in one of two ways: it cannot be converted, or the upstream reported an error
// inside it, in which case the reply's own JSON becomes the error body.
TEST_F(ChatReply, RepliesWithoutAUsableChoice) {
  struct Case {
    const char* reply;
    // Selects which fields are compared: 422 checks the kind and detail, 502 the kind, status and
    // body.
    int status;  // 422 conversion error or 502 upstream error
    std::string text;
  };
  // An empty choices array has its own message, while null, a missing key and a root that is not
  // an object share another. An error of null is no error. A status_code counts as an upstream
  // error only as a non-zero integer: 1004 and -1 do, 0 does not, and neither does 1004.0, which
  // Boost.JSON parses as a double. In the last case the only tool call has no name, so the turn
  // would have nothing to run.
  const Case cases[] = {
      {R"({"choices":[]})", 422, "Empty choices in chat response"},
      {R"({"choices":null})", 422, "No choices in chat response"},
      {R"({})", 422, "No choices in chat response"},
      {R"([1])", 422, "No choices in chat response"},
      {R"({"error":{"message":"quota"}})", 502, R"({"error":{"message":"quota"}})"},
      {R"({"choices":[],"error":null})", 422, "Empty choices in chat response"},
      {R"({"base_resp":{"status_code":1004}})", 502, R"({"base_resp":{"status_code":1004}})"},
      {R"({"base_resp":{"status_code":-1}})", 502, R"({"base_resp":{"status_code":-1}})"},
      {R"({"base_resp":{"status_code":0}})", 422, "No choices in chat response"},
      {R"({"base_resp":{"status_code":1004.0}})", 422, "No choices in chat response"},
      {R"({"choices":[{"finish_reason":"stop"}]})", 422, "No message in chat choice"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       422,
       "Upstream returned 1 tool call(s) without a function name, leaving no usable tool call in this turn"},
  };
  for (const auto& c : cases) {
    auto result = tc::chat_to_responses_reply(json::parse(c.reply), tools_);
    // Must stop the test here, since the error read next exists only when the conversion failed.
    ASSERT_FALSE(result) << c.reply;
    const auto& e = result.error();
    if (c.status == 422) {
      EXPECT_EQ(e.kind, larkspan::proxy::ProxyErrorKind::TransformError) << c.reply;
      EXPECT_EQ(e.detail, c.text);
    } else {
      EXPECT_EQ(e.kind, larkspan::proxy::ProxyErrorKind::UpstreamError) << c.reply;
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.body, c.text);
    }
  }
}

// The first two cases cover ids and defaults. An upstream id gets the prefix resp_, and a missing
// one becomes resp_larkspan. A created of 1.5 is not an integer and gives 0. A message of null
// still converts to a completed reply with no output, whereas a choice without the message key is
// an error in the test above.
TEST_F(ChatReply, ConvertedReplies) {
  struct Case {
    const char* reply;
    // Compared as text, so the order of the fields is part of what is checked, not just their
    // values.
    const char* expected;
  };
  // In the third case the image part and the empty text are dropped, both refusals are kept, and
  // the unknown finish_reason gives a failed reply that still carries its output. In the fourth,
  // reasoning_content wins over the think block, whose "plan" is lost; the nameless call is
  // skipped but still counts, so shell becomes call_1, and its empty arguments become {}. A
  // finish_reason of length makes the fifth incomplete instead of an error, despite its nameless
  // call. In the sixth, an unclosed think tag stays ordinary text, and the arguments are rewritten
  // with sorted keys.
  const Case cases[] =
      {
          {R"({"id":"chatcmpl-9","created":5,"model":"m","choices":[{"message":{"content":"<think>plan</think>\n\nHello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
           R"({"id":"resp_chatcmpl-9","object":"response","created_at":5,"status":"completed","model":"m","output":[{"id":"rs_resp_chatcmpl-9","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},{"id":"resp_chatcmpl-9_msg","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"output_tokens_details":{"reasoning_tokens":0}}})"},
          {R"({"choices":[{"message":null,"finish_reason":"stop"}],"created":1.5})",
           R"({"id":"resp_larkspan","object":"response","created_at":0,"status":"completed","model":"","output":[],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}}})"},
          {R"({"id":"x","choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"output_text","text":""},{"type":"refusal","refusal":"no"}],"refusal":"later"},"finish_reason":"weird"}]})",
           R"({"id":"resp_x","object":"response","created_at":0,"status":"failed","model":"","output":[{"id":"resp_x_msg","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]},{"type":"refusal","refusal":"no"},{"type":"refusal","refusal":"later"}]}],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}},"error":{"message":"Upstream ended the response with unexpected finish_reason: weird","type":"upstream_aborted"}})"},
          {R"({"id":"x","choices":[{"message":{"reasoning_content":"r","content":"<think>plan</think>Hi","tool_calls":[{"function":{"arguments":"{}"}},{"function":{"name":"shell","arguments":""}}]},"finish_reason":"tool_calls"}]})",
           R"({"id":"resp_x","object":"response","created_at":0,"status":"completed","model":"","output":[{"id":"rs_resp_x","type":"reasoning","summary":[{"type":"summary_text","text":"r"}]},{"id":"resp_x_msg","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]},{"id":"fc_call_1","type":"function_call","status":"completed","call_id":"call_1","name":"shell","arguments":"{}","reasoning_content":"r"}],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}}})"},
          {R"({"id":"x","choices":[{"message":{"tool_calls":[{"function":{"arguments":"{}"}}]},"finish_reason":"length"}]})",
           R"({"id":"resp_x","object":"response","created_at":0,"status":"incomplete","model":"","output":[],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}},"incomplete_details":{"reason":"max_output_tokens"}})"},
          {R"({"id":"x","choices":[{"message":{"content":"<think>open","function_call":{"name":"run","arguments":"{\"b\": 1, \"a\": 2}"}},"finish_reason":"function_call"}]})",
           R"({"id":"resp_x","object":"response","created_at":0,"status":"completed","model":"","output":[{"id":"resp_x_msg","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"<think>open","annotations":[]}]},{"id":"fc_call_0","type":"function_call","status":"completed","call_id":"call_0","name":"run","arguments":"{\"a\":2,\"b\":1}"}],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}}})"},
      };
  for (const auto& c : cases) {
    auto result = tc::chat_to_responses_reply(json::parse(c.reply), tools_);
    // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result) << c.reply << ": " << result.error().detail;
    EXPECT_EQ(compact(*result), c.expected);
  }
}

// Token counts are read under the Chat names or the Responses names, and the output always has the
// same core fields, with 0 where nothing usable was given.
TEST_F(ChatReply, UsageMapping) {
  struct Case {
    const char* usage;
    const char* expected;
  };
  // A prompt_tokens that is present but null still hides input_tokens, so the 7 is ignored. A
  // numeric total is kept even when it is not the sum (100 for 3 and 4), while the string "9" is
  // replaced by 3 + 4 = 7. The 6 cache creation tokens appear in the details and at the top level
  // but are not added to input_tokens. A null cache read is passed on as null at the top level and
  // counted as 0 in the details.
  const Case cases[] = {
      {"null",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"prompt_tokens":null,"input_tokens":7})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"input_tokens":3,"output_tokens":4,"total_tokens":100})",
       R"({"input_tokens":3,"output_tokens":4,"total_tokens":100,"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"input_tokens":3,"output_tokens":4,"total_tokens":"9"})",
       R"({"input_tokens":3,"output_tokens":4,"total_tokens":7,"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4}})",
       R"({"input_tokens":9,"output_tokens":0,"total_tokens":9,"input_tokens_details":{"cached_tokens":4,"cache_write_tokens":0},"output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"cache_creation_input_tokens":6,"cache_read_input_tokens":null})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":6},"output_tokens_details":{"reasoning_tokens":0},"cache_read_input_tokens":null,"cache_creation_input_tokens":6})"},
      {R"({"completion_tokens":2,"completion_tokens_details":{"audio_tokens":1}})",
       R"({"input_tokens":0,"output_tokens":2,"total_tokens":2,"output_tokens_details":{"audio_tokens":1,"reasoning_tokens":0}})"},
  };
  for (const auto& c : cases) {
    // The mapping takes a pointer, so the value needs a name that outlives the call. The "null"
    // case therefore passes a valid pointer to a JSON null, not a null pointer.
    auto usage = json::parse(c.usage);
    EXPECT_EQ(compact(tc::map_chat_usage(&usage)), c.expected) << c.usage;
  }
}
