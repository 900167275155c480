// Responses requests to Chat requests: messages from instructions and input
// items, the key mapping, reasoning styles, tool choice, structured output.
#include "proxy/convert/chat/chat_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_arena.hpp"
#include "base/support/json_text.hpp"

namespace json = boost::json;
namespace tc = larkspan::proxy::convert;
using larkspan::app_config::CodexChatReasoningConfig;
using larkspan::json_text::compact;

namespace {

// Runs the copying conversion for the table-driven tests below. With no style given, the converter
// receives nullopt, and json_schema defaults to false, so a case that passes only a request tests
// the plain path. Malformed JSON in a case makes json::parse throw before the converter is
// reached; the "not an object" case is still valid JSON, a bare string, and does reach it.
json::object convert(std::string_view request, std::optional<CodexChatReasoningConfig> style = std::nullopt,
                     bool json_schema = false) {
  auto out = tc::responses_to_chat_request(json::parse(request), style, json_schema);
  // An EXPECT is used because GoogleTest's ASSERT macros can only return from void functions, and
  // this one returns a value. The failure is recorded here and the empty object keeps the
  // dereference below from running on an empty result.
  EXPECT_TRUE(out);
  return out ? *out : json::object{};
}

// Relies on "messages" being present even when there is nothing to send, as in the expected
// {"messages":[]} of the non-object case. After a failed conversion the object is empty, so at()
// throws and the test ends there instead of moving on to the next case.
std::string messages_of(std::string_view request) { return compact(convert(request).at("messages")); }

// Builds a reasoning style from five positional values, of which the last three are strings that
// are easy to swap: the thinking parameter, the effort parameter, the effort value mode. Passing
// nullopt leaves a setting unset, which is different from false or from the string "none"; the
// cases below use all of these.
CodexChatReasoningConfig style(std::optional<bool> thinking, std::optional<bool> effort,
                               std::optional<std::string> thinking_param,
                               std::optional<std::string> effort_param, std::optional<std::string> mode) {
  CodexChatReasoningConfig c;
  c.supports_thinking = thinking;
  c.supports_effort = effort;
  c.thinking_param = std::move(thinking_param);
  c.effort_param = std::move(effort_param);
  c.effort_value_mode = std::move(mode);
  return c;
}

}  // namespace

// The system text is gathered from the whole input, not just its start. In the second case the
// user message "u" comes before D and Y, yet the result begins with one system message
// "S\n\nD\n\nY" and "u" follows. A system message can hold only text here, so in the third case
// the image is split off into a user message of its own. Blank instructions and blank system
// content add no text, which leaves a system message with null content in the fourth case.
TEST(ChatRequest, MessagesFromInstructionsAndInputItems) {
  struct Case {
    const char* request;
    // Compared as exact text, so key order inside the objects counts as well as their values. A
    // change that only reorders the keys written to a message fails these cases.
    const char* messages;
  };
  // In the tool turn, argument strings are parsed and written again with sorted keys: {"b": 1,
  // "a": 2} becomes {"a":2,"b":1}. A custom call without input becomes {"input":""}, since a Chat
  // function takes a JSON object. A custom output is sent as the JSON text of its whole item,
  // while a plain function output such as "r" stays as it is. Media waits until both tool messages
  // are written, because Chat expects the answers to an assistant's calls to follow it directly.
  // An item with content but no role, like the web_search_call, becomes a user message.
  const Case cases[] = {
      {R"({"instructions":"S","input":"hi"})",
       R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])"},
      // instructions, developer and system messages merge into one leading system message
      {R"({"instructions":"S","input":[{"role":"user","content":"u"},{"role":"developer","content":"D"},{"type":"message","role":"system","content":[{"type":"input_text","text":"Y"}]}]})",
       R"([{"role":"system","content":"S\n\nD\n\nY"},{"role":"user","content":"u"}])"},
      {R"({"input":[{"role":"system","content":[{"type":"input_text","text":"T"},{"type":"input_image","image_url":"https://i"}]},{"role":"user","content":"u"}]})",
       R"([{"role":"system","content":"T"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://i"}}]},{"role":"user","content":"u"}])"},
      {R"({"instructions":"  ","input":[{"role":"system","content":" "},{"role":"system","content":null},{"role":"user"}]})",
       R"([{"role":"system","content":null},{"role":"user","content":null}])"},
      // the usual tool turn: reasoning and two calls into one assistant message, then the outputs
      {R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]},
                    {"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
                    {"type":"function_call","call_id":"A","name":"shell","arguments":"{\"b\": 1, \"a\": 2}"},
                    {"type":"custom_tool_call","call_id":"B","name":"apply_patch"},
                    {"type":"function_call_output","call_id":"A","output":"{\"z\":1, \"y\":2}"},
                    {"type":"custom_tool_call_output","call_id":"B","output":"ok"},
                    {"role":"assistant","content":[{"type":"output_text","text":"done"}]}]})",
       R"([{"role":"user","content":"a\nb"},{"role":"assistant","content":null,"tool_calls":[{"id":"A","type":"function","function":{"name":"shell","arguments":"{\"a\":2,\"b\":1}"}},{"id":"B","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"\"}"}}],"reasoning_content":"think"},{"role":"tool","tool_call_id":"A","content":"{\"y\":2,\"z\":1}"},{"role":"tool","tool_call_id":"B","content":"{\"call_id\":\"B\",\"output\":\"ok\",\"type\":\"custom_tool_call_output\"}"},{"role":"assistant","content":"done"}])"},
      // calls at the end stay pending until the finish; blank arguments become {}
      {R"({"input":[{"role":"user","content":"u"},{"type":"function_call","call_id":"C","name":"ls","arguments":"  "}]})",
       R"([{"role":"user","content":"u"},{"role":"assistant","content":null,"tool_calls":[{"id":"C","type":"function","function":{"name":"ls","arguments":"{}"}}]}])"},
      // hosted history items are dropped; typed items with content are messages
      {R"({"input":[{"type":"local_shell_call","call_id":"x"},{"type":"web_search_call","content":"q"},{"type":"compaction","encrypted_content":"gAAA"},{"type":"additional_tools","tools":[]}]})",
       R"([{"role":"user","content":"q"}])"},
      // a local compaction summary becomes the handoff user message
      {R"({"input":[{"type":"compaction","encrypted_content":"lkz1.eyJ2IjoxLCJzdW1tYXJ5IjoiZGlkIHRoaW5ncyIsIm1vZGVsIjoibSIsInRzIjoiMjAyNi0wMS0wMlQwMzowNDowNSswMDowMCJ9"}]})",
       R"([{"role":"user","content":"Another language model started to solve this problem and produced a summary of its thinking process. You also have access to the state of the tools that were used by that language model. Use this to build on the work that has already been done and avoid duplicating work. Here is the summary produced by the other language model, use the information in this summary to assist with your own analysis:\ndid things"}])"},
      // media in tool outputs move into a user message after the tool messages
      {R"({"input":[{"type":"function_call","call_id":"A","name":"see"},{"type":"function_call","call_id":"B","name":"see"},
                    {"type":"function_call_output","call_id":"A","output":[{"type":"input_image","image_url":"https://a"}]},
                    {"type":"function_call_output","call_id":"B","output":[{"type":"input_image","image_url":"https://b"}]}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"A","type":"function","function":{"name":"see","arguments":"{}"}},{"id":"B","type":"function","function":{"name":"see","arguments":"{}"}}]},{"role":"tool","tool_call_id":"A","content":"[{\"text\":\"[larkspan: tool result media moved to the following user message]\",\"type\":\"text\"}]"},{"role":"tool","tool_call_id":"B","content":"[{\"text\":\"[larkspan: tool result media moved to the following user message]\",\"type\":\"text\"}]"},{"role":"user","content":[{"type":"text","text":"[larkspan: media output of tool call A]"},{"type":"image_url","image_url":{"url":"https://a"}},{"type":"text","text":"[larkspan: media output of tool call B]"},{"type":"image_url","image_url":{"url":"https://b"}}]}])"},
      // a namespaced call takes its registered name
      {R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"}]}],"input":[{"type":"function_call","call_id":"N","name":"do","namespace":"mcp__srv"},{"type":"function_call_output","call_id":"N","output":"r"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"N","type":"function","function":{"name":"mcp__srv__do","arguments":"{}"}}]},{"role":"tool","tool_call_id":"N","content":"r"}])"},
  };
  // The request is streamed into the failure text because the cases have no names. EXPECT_EQ lets
  // the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(messages_of(c.request), c.messages) << c.request;
}

// Checks the whole output object, so a key that should have been dropped shows up as a mismatch
// too. In the first case store and previous_response_id must vanish, max_output_tokens turns into
// max_completion_tokens for o4-mini, and streaming adds include_usage.
TEST(ChatRequest, KeyMapping) {
  struct Case {
    const char* request;
    // Whether the upstream is treated as accepting a json_schema response format. With false, the
    // schema is written into a system message and response_format is reduced to json_object; with
    // true, it is passed on inside response_format and no system message is added.
    bool json_schema;
    const char* expected;
  };
  // Where two sources compete, the Chat key wins: max_tokens 2 is kept over max_output_tokens 1,
  // and an explicit response_format over text.format. In the third case web_search is the only
  // tool and has no Chat form, so tools, tool_choice and parallel_tool_calls all disappear
  // together, while the caller's stream_options are kept and extended. In the fourth, two tools
  // are called exec: the one inside the namespace is registered as shell__exec, and tool_choice
  // has to resolve to that name and not to the plain exec.
  const Case cases[] = {
      {R"({"model":"o4-mini","max_output_tokens":5000,"input":"x","stream":true,"store":true,"previous_response_id":"p"})",
       false,
       R"({"model":"o4-mini","messages":[{"role":"user","content":"x"}],"max_completion_tokens":5000,"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"model":"O3","max_output_tokens":1,"max_tokens":2,"input":"x"})", false,
       R"({"model":"O3","messages":[{"role":"user","content":"x"}],"max_tokens":2})"},
      {R"({"model":"m","stream":true,"stream_options":{"x":1},"tool_choice":"required","parallel_tool_calls":true,"tools":[{"type":"web_search"}],"temperature":0.5,"top_p":1})",
       false,
       R"({"model":"m","messages":[],"temperature":0.5,"top_p":1,"stream":true,"stream_options":{"x":1,"include_usage":true}})"},
      {R"({"model":"m","tools":[{"type":"function","name":"exec","namespace":"x"},{"type":"namespace","name":"shell","tools":[{"type":"function","name":"exec"}]}],"tool_choice":{"type":"function","name":"exec","namespace":"shell"}})",
       false,
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"exec","parameters":{"type":"object","properties":{}}}},{"type":"function","function":{"name":"shell__exec","parameters":{"type":"object","properties":{}}}}],"tool_choice":{"type":"function","function":{"name":"shell__exec"}}})"},
      {R"({"model":"m","text":{"format":{"type":"json_schema","schema":{"b":1,"a":2}}},"input":"x"})", false,
       R"({"model":"m","messages":[{"role":"system","content":"Respond with a single JSON object and nothing else: no Markdown code fence and no commentary. The JSON object must conform to this JSON Schema:\n{\"a\":2,\"b\":1}"},{"role":"user","content":"x"}],"response_format":{"type":"json_object"}})"},
      {R"({"model":"m","text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}})",
       true,
       R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"out","schema":{"type":"object"},"strict":true}}})"},
      {R"({"model":"m","response_format":{"type":"text"},"text":{"format":{"type":"json_schema","schema":{}}}})",
       false, R"({"model":"m","messages":[],"response_format":{"type":"text"}})"},
      {R"("not an object")", false, R"({"messages":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(convert(c.request, std::nullopt, c.json_schema)), c.expected) << c.request;
}

// Without a style the model name decides: GPT-5.5 gets reasoning_effort despite its capitals,
// gpt-4.1 and gpt-10 get nothing. With a style the model name "m" plays no part and the style's
// settings choose the keys and values.
TEST(ChatRequest, ReasoningParameters) {
  struct Case {
    const char* request;
    std::optional<CodexChatReasoningConfig> style;
    const char* expected;  // the output without "model" and "messages"
  };
  // The effort mode translates values in both directions: "deepseek" turns xhigh into max,
  // "openrouter" turns max into xhigh and off into none. A dotted parameter, reasoning.effort, is
  // written as a nested object. The thinking parameter sets the shape: "thinking" takes an object
  // with a type, "enable_thinking" a boolean. The last two cases keep null and absent apart:
  // "reasoning":null switches thinking off explicitly, while a request without the key gets no
  // reasoning parameters at all, even from a style that supports both.
  const Case cases[] = {
      {R"({"model":"GPT-5.5","reasoning":{"effort":"high"}})", std::nullopt,
       R"({"reasoning_effort":"high"})"},
      {R"({"model":"gpt-4.1","reasoning":{"effort":"high"}})", std::nullopt, R"({})"},
      {R"({"model":"gpt-10","reasoning":{"effort":"high"}})", std::nullopt, R"({})"},
      {R"({"model":"m","reasoning":{"effort":"none"}})",
       style(true, false, "thinking", std::nullopt, std::nullopt), R"({"thinking":{"type":"disabled"}})"},
      {R"({"model":"m","reasoning":{"effort":"xhigh"}})",
       style(true, true, "thinking", "reasoning_effort", "deepseek"),
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"max"})"},
      {R"({"model":"m","reasoning":{"effort":"max"}})",
       style(false, true, "none", "reasoning.effort", "openrouter"), R"({"reasoning":{"effort":"xhigh"}})"},
      {R"({"model":"m","reasoning":{"effort":"off"}})",
       style(false, true, "none", "reasoning.effort", "openrouter"), R"({"reasoning":{"effort":"none"}})"},
      {R"({"model":"m","reasoning":null})", style(true, false, "enable_thinking", "none", std::nullopt),
       R"({"enable_thinking":false})"},
      {R"({"model":"m"})", style(true, true, "thinking", "reasoning_effort", std::nullopt), R"({})"},
  };
  for (const auto& c : cases) {
    auto out = convert(c.request, c.style);
    // stable_erase keeps the order of the remaining keys, which the text comparison depends on.
    // Boost.JSON's plain erase moves the last member into the gap: with model, messages, thinking,
    // reasoning_effort, the two removals would leave reasoning_effort before thinking and the
    // "deepseek" case would fail.
    out.stable_erase("model");
    out.stable_erase("messages");
    EXPECT_EQ(compact(out), c.expected) << c.request;
  }
  // Tool-call turns get placeholder reasoning when the style thinks.
  const char* turn = R"({"model":"m","input":[{"type":"function_call","call_id":"c","name":"ls"}]})";
  // The request has neither a reasoning item nor a "reasoning" key, so the text can only come from
  // the style. Supporting thinking is enough; effort support is false here.
  auto with = convert(turn, style(true, false, "thinking", std::nullopt, std::nullopt));
  EXPECT_EQ(with.at("messages").at(0).at("reasoning_content"), "tool call");
  // Without a style the key must be missing altogether, not null or empty. Real reasoning is
  // another matter: the third body of the next test carries "plan" into reasoning_content with no
  // style set.
  auto without = convert(turn);
  EXPECT_FALSE(without.at("messages").at(0).as_object().contains("reasoning_content"));
}

// A request the attempt gives up is converted in its own arena, its tool definitions moved
// into the body instead of copied: the body is the one the copying conversion writes, byte for
// byte, and the table names the same tools.
TEST(ChatRequest, TakenRequestConvertsAsCopied) {
  // Chosen so that tool definitions come from many places. The first body lists five tools entries
  // and yields five functions: one plain, two from the namespace, none for web_search, one custom
  // and tool_search. In the second, the repeated "a" is registered once, from its first
  // definition. In the third, the tools found in the input come after the request's own, giving
  // exec, late, found. The fourth has no tools, so its tool_choice is dropped. The pinned texts
  // below are matched by position, so a new body needs its text at the same index.
  const char* bodies[] = {
      R"({"model":"gpt-5.5","instructions":"You are Codex.","input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions>"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>"},{"type":"input_text","text":"fix it"}]}],"tools":[{"type":"function","name":"exec_command","description":"Runs a command","strict":false,"parameters":{"type":"object","properties":{"cmd":{"type":"string"},"timeout":{"type":"number"}},"required":["cmd"],"additionalProperties":false}},{"type":"namespace","name":"mcp__docs","description":"Docs","tools":[{"type":"function","name":"search","parameters":{"type":"object","properties":{"q":{"type":"string"}}}},{"type":"function","name":"fetch","description":null}]},{"type":"web_search"},{"type":"custom","name":"apply_patch","description":"Patch files","format":{"type":"grammar","syntax":"lark","definition":"start: x"}},{"type":"tool_search"}],"tool_choice":"auto","parallel_tool_calls":true,"reasoning":{"effort":"high","summary":"auto"},"store":false,"stream":true,"include":["reasoning.encrypted_content"],"prompt_cache_key":"k"})",
      // the nested "function" form, a schema without "type", a string entry, a repeated name
      R"({"model":"m","tools":[{"type":"function","function":{"name":"a","description":null,"parameters":{"properties":{}}},"strict":true},{"type":"function","name":"a","parameters":{"type":"object"}},"plain",{"type":"namespace","name":"ns","children":[{"type":"function","name":"x"}]}],"tool_choice":{"type":"function","name":"x","namespace":"ns"},"input":"hi"})",
      // tools carried in the input, a tool turn with images and reasoning, structured output
      R"({"model":"o3","max_output_tokens":900,"text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object","properties":{"a":{"type":"string"}}},"strict":true}},"input":[{"type":"additional_tools","tools":[{"type":"function","name":"late","parameters":{"type":"object","properties":{}}}]},{"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},{"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},{"type":"function_call","call_id":"c1","name":"late","arguments":"{\"b\":1}"},{"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"seen"},{"type":"input_image","image_url":"https://x/y.png"}]},{"type":"tool_search_call","call_id":"s1","arguments":{"query":"q"}},{"type":"tool_search_output","call_id":"s1","tools":[{"type":"function","name":"found","parameters":{"type":"object"}}]},{"role":"assistant","content":[{"type":"output_text","text":"done"}]}],"tools":[{"type":"function","name":"exec","parameters":{"type":"object","properties":{}}}],"parallel_tool_calls":false})",
      R"({"model":"m","input":[{"role":"user","content":"no tools"}],"tool_choice":"none"})",
      R"("not an object")",
  };
  // The bodies as the conversion wrote them before it took the request's tools apart.
  const char* const pinned[] = {
      "{\"model\":\"gpt-5.5\",\"messages\":[{\"role\":\"system\",\"content\":\"You are "
      "Codex.\\n\\n<permissions>\"},{\"role\":\"user\",\"content\":\"<environment_context>\\nfix "
      "it\"}],\"stream\":true,\"reasoning_effort\":\"high\",\"tools\":[{\"type\":\"function\",\"function\":{"
      "\"name\":\"exec_command\",\"description\":\"Runs a "
      "command\",\"parameters\":{\"type\":\"object\",\"properties\":{\"cmd\":{\"type\":\"string\"},"
      "\"timeout\":{\"type\":\"number\"}},\"required\":[\"cmd\"],\"additionalProperties\":false},\"strict\":"
      "false}},{\"type\":\"function\",\"function\":{\"name\":\"mcp__docs__search\",\"parameters\":{\"type\":"
      "\"object\",\"properties\":{\"q\":{\"type\":\"string\"}}}}},{\"type\":\"function\",\"function\":{"
      "\"name\":\"mcp__docs__fetch\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}},{\"type\":"
      "\"function\",\"function\":{\"name\":\"apply_patch\",\"description\":\"Original tool "
      "definition:\\n```json\\n{\\\"description\\\":\\\"Patch "
      "files\\\",\\\"format\\\":{\\\"definition\\\":\\\"start: "
      "x\\\",\\\"syntax\\\":\\\"lark\\\",\\\"type\\\":\\\"grammar\\\"},\\\"name\\\":\\\"apply_patch\\\","
      "\\\"type\\\":\\\"custom\\\"}\\n```\",\"parameters\":{\"type\":\"object\",\"properties\":{\"input\":{"
      "\"type\":\"string\",\"description\":\"Raw string input for the original custom tool. Preserve "
      "formatting exactly and follow the original tool definition embedded in the "
      "description.\"}},\"required\":[\"input\"]}}},{\"type\":\"function\",\"function\":{\"name\":\"tool_"
      "search\",\"description\":\"Search and load Codex tools, plugins, connectors, and MCP namespaces for "
      "the current "
      "task.\",\"parameters\":{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\","
      "\"description\":\"Search query for tools or connectors to "
      "load.\"},\"limit\":{\"type\":\"integer\",\"description\":\"Maximum number of tool groups to "
      "return.\"}},\"required\":[\"query\"]}}}],\"tool_choice\":\"auto\",\"parallel_tool_calls\":true,"
      "\"stream_options\":{\"include_usage\":true}}",
      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"tools\":[{\"type\":"
      "\"function\",\"function\":{\"name\":\"a\",\"parameters\":{\"properties\":{},\"type\":\"object\"},"
      "\"strict\":true}},{\"type\":\"function\",\"function\":{\"name\":\"plain\",\"description\":\"Original "
      "tool "
      "definition:\\n```json\\n{\\\"name\\\":\\\"plain\\\",\\\"type\\\":\\\"custom\\\"}\\n```\","
      "\"parameters\":{\"type\":\"object\",\"properties\":{\"input\":{\"type\":\"string\",\"description\":"
      "\"Raw string input for the original custom tool. Preserve formatting exactly and follow the original "
      "tool definition embedded in the "
      "description.\"}},\"required\":[\"input\"]}}},{\"type\":\"function\",\"function\":{\"name\":\"ns__x\","
      "\"parameters\":{\"type\":\"object\",\"properties\":{}}}}],\"tool_choice\":{\"type\":\"function\","
      "\"function\":{\"name\":\"ns__x\"}}}",
      "{\"model\":\"o3\",\"messages\":[{\"role\":\"system\",\"content\":\"Respond with a single JSON object "
      "and nothing else: no Markdown code fence and no commentary. The JSON object must conform to this JSON "
      "Schema:\\n{\\\"properties\\\":{\\\"a\\\":{\\\"type\\\":\\\"string\\\"}},\\\"type\\\":\\\"object\\\"}"
      "\"},{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"look\"},{\"type\":\"image_url\","
      "\"image_url\":{\"url\":\"data:image/"
      "png;base64,AAAA\"}}]},{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"c1\","
      "\"type\":\"function\",\"function\":{\"name\":\"late\",\"arguments\":\"{\\\"b\\\":1}\"}}],\"reasoning_"
      "content\":\"plan\"},{\"role\":\"tool\",\"tool_call_id\":\"c1\",\"content\":\"[{\\\"text\\\":"
      "\\\"seen\\\",\\\"type\\\":\\\"input_text\\\"},{\\\"text\\\":\\\"[larkspan: tool result media moved to "
      "the following user "
      "message]\\\",\\\"type\\\":\\\"text\\\"}]\"},{\"role\":\"user\",\"content\":[{\"type\":\"text\","
      "\"text\":\"[larkspan: media output of tool call "
      "c1]\"},{\"type\":\"image_url\",\"image_url\":{\"url\":\"https://x/"
      "y.png\"}}]},{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"s1\",\"type\":"
      "\"function\",\"function\":{\"name\":\"tool_search\",\"arguments\":\"{\\\"query\\\":\\\"q\\\"}\"}}]},{"
      "\"role\":\"tool\",\"tool_call_id\":\"s1\",\"content\":\"{\\\"call_id\\\":\\\"s1\\\",\\\"tools\\\":[{"
      "\\\"name\\\":\\\"found\\\",\\\"parameters\\\":{\\\"type\\\":\\\"object\\\"},\\\"type\\\":"
      "\\\"function\\\"}],\\\"type\\\":\\\"tool_search_output\\\"}\"},{\"role\":\"assistant\",\"content\":"
      "\"done\"}],\"max_completion_tokens\":900,\"tools\":[{\"type\":\"function\",\"function\":{\"name\":"
      "\"exec\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}},{\"type\":\"function\",\"function\":"
      "{\"name\":\"late\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}},{\"type\":\"function\","
      "\"function\":{\"name\":\"found\",\"parameters\":{\"type\":\"object\"}}}],\"parallel_tool_calls\":"
      "false,\"response_format\":{\"type\":\"json_object\"}}",
      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"no tools\"}]}",
      "{\"messages\":[]}",
  };
  // Checks the taking conversion against fixed text. The comparison loop further down cannot
  // replace this, since it would still pass if both conversions changed in the same way. Only the
  // form without schema support is pinned.
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    // The request is a named, non-const value because the conversion takes parts out of it;
    // nothing may read it afterwards. It is parsed into an arena because Boost.JSON moves a value
    // without copying only between values that share the same storage.
    auto request = json::parse(bodies[i], larkspan::json_arena::make(4096));
    tc::ChatToolTable table;
    auto taken = tc::take_chat_request(request, std::nullopt, false, table);
    // A fatal check, since the next line dereferences the result. It ends the whole test, so later
    // bodies are not tried after a failed conversion.
    ASSERT_TRUE(taken) << bodies[i];
    EXPECT_EQ(compact(*taken), pinned[i]) << bodies[i];
  }
  // Only the third body asks for a json_schema format, so it is the one for which the two rounds
  // differ: its schema is text in a system message in the first and part of response_format in the
  // second.
  for (bool schema : {false, true}) {
    for (const char* body : bodies) {
      tc::ChatToolTable copied_table;
      // Uses the overload that also fills a tool table, so that the table can be compared and not
      // just the body. It gets its own parse of the text, separate from the request that the
      // taking conversion empties below.
      auto copied = tc::responses_to_chat_request(json::parse(body), std::nullopt, schema, copied_table);
      ASSERT_TRUE(copied) << body;
      // Parsed anew in each round: the same bodies are used for both schema values, and a request
      // that has been taken once can't be converted again.
      auto request = json::parse(body, larkspan::json_arena::make(4096));
      tc::ChatToolTable taken_table;
      auto taken = tc::take_chat_request(request, std::nullopt, schema, taken_table);
      ASSERT_TRUE(taken) << body;
      // Compared as text so that key order counts; this is what makes the two bodies equal byte
      // for byte.
      EXPECT_EQ(compact(*taken), compact(*copied)) << body;
      EXPECT_EQ(taken_table.names, copied_table.names) << body;
      EXPECT_EQ(taken_table.aliases, copied_table.aliases) << body;
      // Needed before the loop, which walks the copied entries only and would not notice an extra
      // entry in the taken table.
      ASSERT_EQ(taken_table.entries.size(), copied_table.entries.size()) << body;
      for (const auto& [name, entry] : copied_table.entries) {
        const auto* other = taken_table.lookup(name);
        // Fatal because the pointer is dereferenced right below. The tool name is streamed here
        // instead of the body, as it tells which definition was lost when the tools were moved.
        ASSERT_NE(other, nullptr) << name;
        // The entries are compared field by field: an entry that kept its key but lost its name or
        // namespace while the definitions were being moved would pass the lookup and fail here.
        EXPECT_EQ(other->name, entry.name);
        EXPECT_EQ(other->namespace_, entry.namespace_);
        EXPECT_EQ(other->kind, entry.kind);
      }
    }
  }
}
