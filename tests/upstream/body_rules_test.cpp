// Overrides, the Claude Code identity and the output limit.
#include "proxy/upstream/body_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_arena.hpp"
#include "base/support/json_text.hpp"
#include "proxy/core/body_filter.hpp"
#include "proxy/upstream/tool_call_restore.hpp"

namespace larkspan::proxy::upstream {
namespace {
namespace json = boost::json;

std::string compact(const json::value& v) { return json_text::compact(v); }

TEST(BodyRules, OverridesMergeButNeverTouchTopLevelStream) {
  json::value body = json::parse(
      R"({"stream":true,"temperature":0.2,"reasoning":{"effort":"low","summary":"auto"},"tools":[1,2]})");
  json::value o1 = json::parse(R"({"stream":false})");
  EXPECT_FALSE(apply_body_override_object(body, &o1));
  EXPECT_EQ(body.at("stream"), true);
  json::value same = json::parse(R"({"temperature":0.2})");
  EXPECT_FALSE(apply_body_override_object(body, &same));
  json::value merge =
      json::parse(R"({"reasoning":{"effort":"high"},"tools":[3],"metadata":{"stream":1},"_x":1})");
  EXPECT_TRUE(apply_body_override_object(body, &merge));
  EXPECT_EQ(
      compact(body),
      R"({"stream":true,"temperature":0.2,"reasoning":{"effort":"high","summary":"auto"},"tools":[3],"metadata":{"stream":1},"_x":1})");
  EXPECT_EQ(compact(body_filter::strip_private_params(body)).find("_x"), std::string::npos);
  json::value not_object = json::parse(R"([1])");
  EXPECT_FALSE(apply_body_override_object(body, &not_object));
  json::value one = json::parse(R"({"temperature":1})");
  json::value float_one = json::parse(R"({"temperature":1.0})");
  EXPECT_TRUE(apply_body_override_object(one, &float_one));
}

TEST(BodyRules, ClaudeCodeIdentityComesFirstOnce) {
  json::value body = json::parse(R"({"system":"be brief"})");
  claude_code_system_prompt(body);
  const std::string once = compact(body);
  EXPECT_EQ(
      once,
      R"({"system":[{"type":"text","text":"You are Claude Code, Anthropic's official CLI for Claude."},{"type":"text","text":"be brief"}]})");
  claude_code_system_prompt(body);
  EXPECT_EQ(compact(body), once);
  json::value spaced = json::parse(
      R"({"system":[{"type":"text","text":"You are Claude Code, Anthropic's official CLI for Claude. "}]})");
  claude_code_system_prompt(spaced);
  EXPECT_EQ(spaced.at("system").as_array().size(), 2u);
}

TEST(BodyRules, AnthropicOutputLimit) {
  app_config::ProviderMeta zero;
  zero.max_output_tokens = 0;
  json::value a = json::parse(R"({"max_output_tokens":4000})");
  apply_anthropic_output_limit(a, &zero, 200000);
  EXPECT_EQ(a.at("max_output_tokens"), 4000);
  json::value b = json::parse(R"({"max_output_tokens":-1})");
  apply_anthropic_output_limit(b, nullptr, 200000);
  EXPECT_EQ(b.at("max_output_tokens"), 128000);
  app_config::ProviderMeta set;
  set.max_output_tokens = 777;
  apply_anthropic_output_limit(b, &set, std::nullopt);
  EXPECT_EQ(b.at("max_output_tokens"), 777);
}

TEST(BodyRules, StreamingDecision) {
  const struct {
    const char* path;
    const char* body;
    std::optional<std::string> accept;
    bool streaming;
  } cases[] = {
      {"/responses", R"({"stream":true})", std::nullopt, true},
      {"/responses", R"({"stream":false})", std::nullopt, false},
      {"/responses", R"({"stream":"true"})", std::nullopt, false},
      {"/responses", R"({"stream":false})", "text/event-stream", true},
      {"/responses", "{}", "application/json, text/event-stream;q=0.9", true},
      {"/responses", "{}", "application/json", false},
      // An accept header that is not visible text is not read.
      {"/responses", "{}", "text/event-stream; name=\xc3\xa9", false},
      {"/responses", "{}", std::string("text/event-stream\0", 18), false},
      // Gemini's stream method and its SSE switch each make a stream on their own.
      {"/v1beta/models/g:streamGenerateContent?alt=sse", "{}", std::nullopt, true},
      {"/v1beta/models/g:streamGenerateContent", "{}", std::nullopt, true},
      {"/v1beta/models/g:generateContent?alt=sse", "{}", std::nullopt, true},
      {"/v1beta/models/g:generateContent?alt=json", "{}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    http_client::Headers headers;
    if (c.accept) headers.append("accept", *c.accept);
    EXPECT_EQ(is_streaming_request(c.path, json::parse(c.body), headers), c.streaming)
        << c.path << " " << c.body << " " << c.accept.value_or("<no accept>");
  }
}

TEST(ToolCallRestore, StoredCallsGoBeforeTheirOutputs) {
  StoredCalls stored;
  stored.cached_calls["c1"] =
      json::parse(R"({"type":"function_call","call_id":"c1","name":"ls","arguments":"{}"})");
  // A body of the request path lives in an arena of its own; one the tests make does not.
  for (auto storage : {json::storage_ptr(), json_arena::make(1024)}) {
    json::value body = json::parse(
        R"({"model":"m","input":[{"type":"message","role":"user","content":"go"},{"type":"function_call_output","call_id":"c1","output":"ok"}]})",
        storage);
    EXPECT_EQ(restore_tool_calls(body, stored), 1u);
    EXPECT_EQ(
        compact(body),
        R"({"model":"m","input":[{"type":"message","role":"user","content":"go"},{"type":"function_call","call_id":"c1","name":"ls","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  }

  json::value present = json::parse(
      R"({"input":[{"type":"function_call","call_id":"c1","arguments":""},{"type":"function_call_output","call_id":"c1"}]})");
  EXPECT_EQ(restore_tool_calls(present, stored), 1u);
  EXPECT_EQ(present.at("input").as_array().size(), 2u);
  EXPECT_EQ(present.at("input").as_array()[0].at("arguments"), "{}");

  StoredCalls pending;
  pending.pending_calls.push_back(json::parse(R"({"type":"function_call","call_id":"p1","name":"a"})"));
  json::value two = json::parse(
      R"({"input":[{"type":"function_call_output","call_id":"p1"},{"type":"function_call_output","call_id":"x"}]})");
  EXPECT_EQ(restore_tool_calls(two, pending), 1u);
  EXPECT_EQ(two.at("input").as_array().size(), 3u);

  json::value single = json::parse(R"({"input":{"type":"message","role":"user"}})");
  EXPECT_EQ(restore_tool_calls(single, StoredCalls{}), 0u);
  EXPECT_TRUE(single.at("input").is_object());
}

// A call the client replays with blank members gets the stored call's members: white space,
// null, an empty object or list count as blank; false, 0 and a filled value are the client's.
// Calls and outputs that carry only "id" are matched by it.
TEST(ToolCallRestore, BlankMembersOfAReplayedCallComeFromTheStoredCall) {
  StoredCalls stored;
  stored.cached_calls["c1"] = json::parse(
      R"({"type":"function_call","call_id":"c1","name":"shell","namespace":"ns","arguments":"{\"cmd\":\"ls\"}",)"
      R"("input":{"a":1},"status":"completed","execution":"server","reasoning_content":"think",)"
      R"("reasoning":{"text":"why"}})");
  stored.cached_calls["c2"] =
      json::parse(R"({"type":"function_call","call_id":"c2","name":"ls","arguments":"{}"})");
  const struct {
    const char* input;
    const char* restored;
    std::size_t count;
  } cases[] = {
      {R"([{"type":"function_call","call_id":"c1","name":"shell","arguments":"   "}])",
       R"([{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}","namespace":"ns",)"
       R"("input":{"a":1},"status":"completed","execution":"server","reasoning_content":"think","reasoning":{"text":"why"}}])",
       1},
      {R"([{"type":"function_call","call_id":"c1","name":null,"namespace":" \t","arguments":"","input":{},)"
       R"("status":null,"execution":"  ","reasoning_content":"\n","reasoning":[]}])",
       R"([{"type":"function_call","call_id":"c1","name":"shell","namespace":"ns","arguments":"{\"cmd\":\"ls\"}",)"
       R"("input":{"a":1},"status":"completed","execution":"server","reasoning_content":"think","reasoning":{"text":"why"}}])",
       1},
      // Values that are not blank stay the client's.
      {R"([{"type":"function_call","call_id":"c1","name":"mine","namespace":"n2","arguments":"{\"x\":1}",)"
       R"("input":[0],"status":false,"execution":0,"reasoning_content":"own","reasoning":{"t":1}}])",
       R"([{"type":"function_call","call_id":"c1","name":"mine","namespace":"n2","arguments":"{\"x\":1}",)"
       R"("input":[0],"status":false,"execution":0,"reasoning_content":"own","reasoning":{"t":1}}])",
       0},
      // A call id with white space around it is the same call.
      {R"([{"type":"function_call","call_id":" c2 ","arguments":" "}])",
       R"([{"type":"function_call","call_id":" c2 ","arguments":"{}","name":"ls"}])", 1},
      // Only "id": the call is repaired, and an output answering it needs no stored copy.
      {R"([{"type":"function_call","id":"c2","arguments":"   "},{"type":"function_call_output","id":"c2"}])",
       R"([{"type":"function_call","id":"c2","arguments":"{}","name":"ls"},{"type":"function_call_output","id":"c2"}])",
       1},
      // An output carrying only "id" gets its stored call put before it.
      {R"([{"type":"function_call_output","id":"c2","output":"ok"}])",
       R"([{"type":"function_call","call_id":"c2","name":"ls","arguments":"{}"},{"type":"function_call_output","id":"c2","output":"ok"}])",
       1},
  };
  for (const auto& c : cases) {
    json::value body = json::object{{"input", json::parse(c.input)}};
    EXPECT_EQ(restore_tool_calls(body, stored), c.count) << c.input;
    EXPECT_EQ(compact(body.at("input")), c.restored) << c.input;
  }
}

TEST(ToolCallRestore, CallIdsFallBackToTheItemId) {
  const auto items = json::parse(
      R"([{"type":"function_call","id":"a"},{"type":"custom_tool_call","call_id":" b ","id":"x"},)"
      R"({"type":"function_call","call_id":7,"id":"never"},{"type":"function_call","call_id":"  ","id":"blank"},)"
      R"({"type":"function_call_output","id":"a"},{"type":"tool_search_output","call_id":"c"},{"type":"message","id":"m"}])");
  std::set<std::string> calls, outputs;
  collect_call_ids(items.as_array(), calls, outputs);
  EXPECT_EQ(calls, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(outputs, (std::set<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace larkspan::proxy::upstream
