// Responses requests to Anthropic Messages requests.
#include "proxy/convert/anthropic/request_conversion.hpp"

#include <gtest/gtest.h>

#include "base/support/json_arena.hpp"
#include "json_helpers.hpp"
#include "proxy/convert/anthropic/tool_uses.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::proxy::anthropic {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;

// Keeps only the body of the result and drops the tool table. The second argument, 8192, is the
// max_tokens used when the request has no valid max_output_tokens, which is why that number
// appears in most of the expected bodies. The request is parsed into default storage here.
std::string convert(std::string_view request) {
  auto r = anthropic_request_from_responses(J(request), 8192);
  if (!r) return "error: " + r.error().display();
  return C(r->body);
}

// A member without the surrounding braces, so that rows can splice it between other members. The
// next constant is what it must turn into.
const std::string kUserHi = R"("input":[{"role":"user","content":"hi"}])";
const std::string kUserHiMessages = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";

// The expected text is either the whole body in compact form or the error line made by convert.
struct Case {
  std::string name;
  std::string request;
  std::string expected;
};

// How thinking is asked for depends on the model. claude-sonnet-4-5 gets a token budget, here 4096
// of 8192, and none at all if the budget would be under 1024. Adaptive models get an effort level:
// xhigh becomes max for claude-opus-4.6 but stays xhigh for claude_opus_4_7. Dots, dashes and
// underscores in the name are equal, and so is the case of the effort. For fable-5 thinking cannot
// be turned off, so effort none becomes low and a forced tool is refused, whereas opus-5 gives up
// thinking to honor the forced tool.
TEST(RequestConversion, BodiesByTheTable) {
  // Spliced in after other members like the input constant. The same tool is used in each row that
  // needs one, so those rows differ only in the choice settings.
  const std::string tool =
      R"("tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{}}}])";
  // The Anthropic form of that tool: the schema moves from parameters to input_schema, and the
  // type member disappears.
  const std::string anthropic_tool =
      R"("tools":[{"name":"f","input_schema":{"type":"object","properties":{}}}])";
  // The history is repaired after assembly. A tool use without a matching result is removed, and
  // so is a result without a use; two uses sharing one id match nothing, so both pairs go. The
  // user messages left on either side stay separate. A conversation starting with the assistant
  // gets a user placeholder in front, and trailing blanks of the assistant text are cut, while
  // user text keeps its spaces. Turning parallel calls off needs a tool_choice to carry the flag,
  // so auto is added; without tools neither is sent.
  const std::vector<Case> cases = {
      {"string input keeps its spaces",
       R"({"model":"m","input":"  hi  ","temperature":0.5,"top_p":1,"stream":true})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"  hi  "}]}],"max_tokens":8192,"temperature":0.5,"top_p":1,"stream":true})"},
      {"blank input", R"({"model":"m","input":"   "})",
       "error: Invalid request: cannot convert Codex request: empty messages"},
      {"not an object", "[]", "error: Invalid request: cannot convert Codex request: empty messages"},
      {"sonnet 4.5 effort high",
       R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"high"},"temperature":1,"instructions":" Be brief. ",)" +
           kUserHi + "}",
       R"({"model":"claude-sonnet-4-5","system":"Be brief.",)" + kUserHiMessages +
           R"(,"max_tokens":8192,"thinking":{"type":"enabled","budget_tokens":4096}})"},
      {"budget below 1024",
       R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"low"},"max_output_tokens":1500,)" + kUserHi +
           "}",
       R"({"model":"claude-sonnet-4-5",)" + kUserHiMessages + R"(,"max_tokens":1500})"},
      {"effort none", R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"none"},)" + kUserHi + "}",
       R"({"model":"claude-sonnet-4-5",)" + kUserHiMessages +
           R"(,"thinking":{"type":"disabled"},"max_tokens":8192})"},
      {"max_output_tokens as a fraction", R"({"model":"m","max_output_tokens":100.0,)" + kUserHi + "}",
       R"({"model":"m",)" + kUserHiMessages + R"(,"max_tokens":8192})"},
      {"opus 4.6 xhigh", R"({"model":"claude-opus-4.6","reasoning":{"effort":"XHigh"},)" + kUserHi + "}",
       R"({"model":"claude-opus-4.6",)" + kUserHiMessages +
           R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"max_tokens":8192})"},
      {"opus 4.7 xhigh", R"({"model":"claude_opus_4_7","reasoning":{"effort":"xhigh"},)" + kUserHi + "}",
       R"({"model":"claude_opus_4_7",)" + kUserHiMessages +
           R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"},"max_tokens":8192})"},
      {"mythos preview xhigh", R"({"model":"mythos-preview","reasoning":{"effort":"xhigh"},)" + kUserHi + "}",
       R"({"model":"mythos-preview",)" + kUserHiMessages +
           R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"max_tokens":8192})"},
      {"fable-5 effort none", R"({"model":"fable-5","reasoning":{"effort":"none"},)" + kUserHi + "}",
       R"({"model":"fable-5",)" + kUserHiMessages +
           R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"max_tokens":8192})"},
      {"fable-5 forced tool", R"({"model":"fable-5","tool_choice":"required",)" + tool + "," + kUserHi + "}",
       "error: Invalid request: Anthropic model requires adaptive thinking and cannot honor a forced "
       "tool_choice"},
      {"opus-5 forced tool",
       R"({"model":"opus-5","reasoning":{"effort":"high"},"temperature":0.2,"tool_choice":"required",)" +
           tool + "," + kUserHi + "}",
       // output_config is taken off; the members after it keep their order
       R"({"model":"opus-5",)" + kUserHiMessages + R"(,"thinking":{"type":"disabled"},"max_tokens":8192,)" +
           anthropic_tool + R"(,"temperature":0.2,"tool_choice":{"type":"any"}})"},
      {"parallel calls off", R"({"model":"m","parallel_tool_calls":false,)" + tool + "," + kUserHi + "}",
       R"({"model":"m",)" + kUserHiMessages + R"(,"max_tokens":8192,)" + anthropic_tool +
           R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
      {"parallel calls off without tools",
       R"({"model":"m","parallel_tool_calls":false,"tool_choice":"none",)" + kUserHi + "}",
       R"({"model":"m",)" + kUserHiMessages + R"(,"max_tokens":8192})"},
      {"tool choices",
       R"({"model":"m","tool_choice":{"type":"function","name":"f"},)" + tool + "," + kUserHi + "}",
       R"({"model":"m",)" + kUserHiMessages + R"(,"max_tokens":8192,)" + anthropic_tool +
           R"(,"tool_choice":{"type":"tool","name":"f"}})"},
      {"none choice",
       R"({"model":"m","tool_choice":"none","parallel_tool_calls":false,)" + tool + "," + kUserHi + "}",
       R"({"model":"m",)" + kUserHiMessages + R"(,"max_tokens":8192,)" + anthropic_tool +
           R"(,"tool_choice":{"type":"none","disable_parallel_tool_use":true}})"},
      {"assistant first gets a placeholder",
       R"({"model":"m","input":[{"role":"assistant","content":"a  \n"}]})",
       R"x({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"(continuing the conversation)"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]}],"max_tokens":8192})x"},
      {"unanswered tool use is repaired away",
       R"({"model":"m","input":[{"role":"user","content":"q"},{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},{"role":"user","content":"next"},{"type":"function_call_output","call_id":"zz","output":"r"}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"user","content":[{"type":"text","text":"next"}]}],"max_tokens":8192})"},
      {"repeated tool use ids never match",
       R"({"model":"m","input":[{"role":"user","content":"q"},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"type":"function_call_output","call_id":"c","output":"1"},{"type":"function_call_output","call_id":"c","output":"2"},{"role":"user","content":"more"}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"user","content":[{"type":"text","text":"more"}]}],"max_tokens":8192})"},
      {"json schema output is dropped",
       R"({"model":"m","text":{"format":{"type":"json_schema","schema":{}}},)" + kUserHi + "}",
       R"({"model":"m",)" + kUserHiMessages + R"(,"max_tokens":8192})"},
  };
  // Bodies are compared as text, so the order of members is part of what is checked. It differs
  // between rows: a budgeted thinking member comes after max_tokens, while a disabled or adaptive
  // one comes before it. A change that only reorders how the body is filled will show up here.
  for (const auto& c : cases) EXPECT_EQ(convert(c.request), c.expected) << c.name;
}

// When the last user message holds tool results, the assistant turn they answer would have to
// begin with its thinking block. That block is missing here, so the thinking asked for by the
// effort must be given up, not sent with a history that does not fit it.
TEST(RequestConversion, ThinkingNeedsACompatibleHistory) {
  // The last user message answers tool calls of an assistant turn without a thinking block.
  const std::string answered =
      R"("input":[{"role":"user","content":"q"},{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"r"}],"tools":[{"type":"function","name":"f"}])";
  // The adaptive model is told outright that thinking is off.
  auto opus = J(convert(R"({"model":"claude-opus-4-6","reasoning":{"effort":"high"},)" + answered + "}"));
  EXPECT_EQ(C(opus.at("thinking")), R"({"type":"disabled"})");
  // For the budgeted model the member is left out entirely, so code reading the body must treat an
  // absent member and a disabled one alike.
  auto sonnet = J(convert(R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"high"},)" + answered + "}"));
  EXPECT_FALSE(sonnet.get_object().contains("thinking"));
}

// Dropping the schema is not an error, so the notice is the only trace of it. The converted body
// is ignored here because the table above already pins it.
TEST(RequestConversion, StructuredOutputRaisesOneNotice) {
  // The notice store is shared with the other tests in the process, and the table above also drops
  // a schema, so an old notice could otherwise be counted.
  notices::clear();
  convert(R"({"model":"m","text":{"format":{"type":"json_schema"}},"input":"x"})");
  auto all = notices::snapshot();
  // One request gives one notice, and the lines below read its first element, so the test has to
  // stop if there is none.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "structured_output_dropped");
  EXPECT_EQ(all[0].detail.value_or(""), "anthropic");
  EXPECT_EQ(all[0].model.value_or(""), "m");
}

// The table goes back to the caller along with the body, because a reply names a tool but does not
// say that it was a custom one. That kind has to be looked up when the reply is converted.
TEST(RequestConversion, ReturnsTheToolTableForTheReply) {
  auto r = anthropic_request_from_responses(
      J(R"({"model":"m","input":"x","tools":[{"type":"custom","name":"apply_patch","description":"d"},{"type":"web_search"}]})"),
      8192);
  ASSERT_TRUE(r);
  // A failed lookup gives a null pointer, so this check must end the test before the pointer is
  // used.
  ASSERT_NE(r->tools.lookup("apply_patch"), nullptr);
  EXPECT_EQ(r->tools.lookup("apply_patch")->kind, convert::ChatToolEntry::Kind::Custom);
  // Two tools were declared but one is left: web_search is not passed on.
  EXPECT_EQ(r->body.at("tools").get_array().size(), 1u);
  // A custom tool takes free text, while Anthropic input is an object. The text is therefore put
  // into one required string member named input, the same member that the message assembly fills
  // for a custom_tool_call.
  EXPECT_EQ(C(r->body.at("tools").at(0).at("input_schema").at("required")), R"(["input"])");
}

}  // namespace
}  // namespace larkspan::proxy::anthropic

namespace larkspan::proxy::anthropic {
namespace {

// A Codex turn as the attempt hands it over: parsed into an arena of its own, which the
// converted body and its tools share. The body is pinned byte for byte; the table tells which
// tools a reply must take out of the arguments envelope without holding their definitions.
TEST(RequestConversion, ArenaRequestBodiesAndEnvelopedTools) {
  // In the first case the developer text joins the instructions after a blank line, and namespace
  // tools are flattened, so search in mcp__docs becomes mcp__docs__search. A tool without
  // parameters gets an empty object schema. In the second, a schema with anyOf or oneOf at its
  // root is moved under a property named arguments. Its references must move too: #/$defs/a
  // becomes #/properties/arguments/$defs/a. An $id is lifted to the outer schema, so references
  // that start with it still resolve from the top. Call c1 has an ordinary id, so its input is
  // passed on unwrapped and unchanged.
  const std::vector<Case> cases = {
      {"a Codex turn with functions, a namespace, a custom tool, a hosted one and tool search",
       R"({"model":"claude-sonnet-4-5","instructions":"You are Codex.","input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions>"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>"},{"type":"input_text","text":"fix it"}]}],"tools":[{"type":"function","name":"exec_command","description":"Runs a command","strict":false,"parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"],"additionalProperties":false}},{"type":"namespace","name":"mcp__docs","tools":[{"type":"function","name":"search","parameters":{"type":"object","properties":{"q":{"type":"string"}}}},{"type":"function","name":"fetch","description":null}]},{"type":"web_search"},{"type":"custom","name":"apply_patch","description":"Patch files"},{"type":"tool_search"}],"tool_choice":"auto","parallel_tool_calls":false,"reasoning":{"effort":"high","summary":"auto"},"store":false,"stream":true,"include":["reasoning.encrypted_content"],"prompt_cache_key":"k"})",
       "{\"model\":\"claude-sonnet-4-5\",\"system\":\"You are "
       "Codex.\\n\\n<permissions>\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\","
       "\"text\":\"<environment_context>\"},{\"type\":\"text\",\"text\":\"fix "
       "it\"}]}],\"max_tokens\":8192,\"thinking\":{\"type\":\"enabled\",\"budget_tokens\":4096},\"stream\":"
       "true,\"tools\":[{\"name\":\"exec_command\",\"input_schema\":{\"type\":\"object\",\"properties\":{"
       "\"cmd\":{\"type\":\"string\"}},\"required\":[\"cmd\"],\"additionalProperties\":false},"
       "\"description\":\"Runs a "
       "command\",\"strict\":false},{\"name\":\"mcp__docs__search\",\"input_schema\":{\"type\":\"object\","
       "\"properties\":{\"q\":{\"type\":\"string\"}}}},{\"name\":\"mcp__docs__fetch\",\"input_schema\":{"
       "\"type\":\"object\",\"properties\":{}}},{\"name\":\"apply_patch\",\"input_schema\":{\"type\":"
       "\"object\",\"properties\":{\"input\":{\"type\":\"string\",\"description\":\"Raw string input for the "
       "original custom tool. Preserve formatting exactly and follow the original tool definition embedded "
       "in the description.\"}},\"required\":[\"input\"]},\"description\":\"Original tool "
       "definition:\\n```json\\n{\\\"description\\\":\\\"Patch "
       "files\\\",\\\"name\\\":\\\"apply_patch\\\",\\\"type\\\":\\\"custom\\\"}\\n```\"},{\"name\":\"tool_"
       "search\",\"input_schema\":{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\","
       "\"description\":\"Search query for tools or connectors to "
       "load.\"},\"limit\":{\"type\":\"integer\",\"description\":\"Maximum number of tool groups to "
       "return.\"}},\"required\":[\"query\"]},\"description\":\"Search and load Codex tools, plugins, "
       "connectors, and MCP namespaces for the current "
       "task.\"}],\"tool_choice\":{\"type\":\"auto\",\"disable_parallel_tool_use\":true}}"},
      {"schemas that go inside the envelope, with and without an $id",
       R"({"model":"m","input":[{"role":"user","content":"go"},{"type":"function_call","call_id":"c1","name":"pick","arguments":"{\"arguments\":{\"a\":1}}"},{"type":"function_call_output","call_id":"c1","output":"ok"}],"tools":[{"type":"function","name":"pick","parameters":{"anyOf":[{"$ref":"#/$defs/a"},{"type":"string"}],"$defs":{"a":{"type":"object"}}}},{"type":"function","name":"byid","parameters":{"$id":"https://x/s","oneOf":[{"$ref":"https://x/s#/$defs/b"}],"$defs":{"b":{"type":"integer"}}}},{"type":"function","name":"plain","parameters":{"properties":{}}}],"tool_choice":{"type":"function","name":"pick"}})",
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"go\"}]},"
       "{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"c1\",\"name\":\"pick\","
       "\"input\":{\"arguments\":{\"a\":1}}}]},{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
       "\"tool_use_id\":\"c1\",\"content\":\"ok\"}]}],\"max_tokens\":8192,\"tools\":[{\"name\":\"pick\","
       "\"input_schema\":{\"type\":\"object\",\"properties\":{\"arguments\":{\"anyOf\":[{\"$ref\":\"#/"
       "properties/arguments/$defs/"
       "a\"},{\"type\":\"string\"}],\"$defs\":{\"a\":{\"type\":\"object\"}},\"type\":\"object\"}},"
       "\"required\":[\"arguments\"],\"additionalProperties\":false}},{\"name\":\"byid\",\"input_schema\":{"
       "\"type\":\"object\",\"properties\":{\"arguments\":{\"oneOf\":[{\"$ref\":\"https:/"
       "/x/s#/properties/arguments/$defs/"
       "b\"}],\"$defs\":{\"b\":{\"type\":\"integer\"}},\"type\":\"object\"}},\"required\":[\"arguments\"],"
       "\"additionalProperties\":false,\"$id\":\"https://x/"
       "s\"}},{\"name\":\"plain\",\"input_schema\":{\"properties\":{},\"type\":\"object\"}}],\"tool_choice\":"
       "{\"type\":\"tool\",\"name\":\"pick\"}}"},
      {"tools carried in the input and a forced call under thinking",
       R"({"model":"claude-opus-4-1","max_output_tokens":32000,"reasoning":{"effort":"medium"},"temperature":0.2,"input":[{"type":"additional_tools","tools":[{"type":"function","name":"late","parameters":{"type":"object","properties":{}}}]},{"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}],"tools":[{"type":"function","function":{"name":"nested","description":"d","parameters":{"type":"object"}}}],"tool_choice":"required"})",
       "{\"model\":\"claude-opus-4-1\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\","
       "\"text\":\"look\"},{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/"
       "png\",\"data\":\"AAAA\"}}]}],\"max_tokens\":32000,\"thinking\":{\"type\":\"disabled\"},\"tools\":[{"
       "\"name\":\"nested\",\"input_schema\":{\"type\":\"object\"},\"description\":\"d\"},{\"name\":\"late\","
       "\"input_schema\":{\"type\":\"object\",\"properties\":{}}}],\"temperature\":0.2,\"tool_choice\":{"
       "\"type\":\"any\"}}"},
  };
  // The third case shows that tools from an additional_tools item are appended after those of the
  // request, so nested precedes late. Its forced choice turns thinking off for claude-opus-4-1,
  // and only because of that does the temperature survive; claude-sonnet-4-5 with thinking enabled
  // loses its temperature in the earlier table.
  for (const auto& c : cases) {
    // Made anew for each case, so the pointer comparison below cannot succeed because of storage
    // left from a previous row.
    const auto storage = json_arena::make(4096);
    auto request = boost::json::parse(c.request, storage);
    // The move matters: moving a Boost.JSON value keeps its storage, while copying it would place
    // the copy in default storage and the pointer check below would fail. After this line request
    // must not be read.
    auto converted = anthropic_request_from_responses(std::move(request), 8192);
    // Conversion can fail, and the lines below dereference the result, so a failure has to end the
    // test here.
    ASSERT_TRUE(converted) << c.name;
    EXPECT_EQ(C(converted->body), c.expected) << c.name;
    // Built in the request's storage and handed on as it is, not copied out of it.
    EXPECT_EQ(converted->body.storage().get(), storage.get()) << c.name;
    // convert parses the same text into default storage. Equal output shows that the choice of
    // storage affects where the body lives but not what it says.
    EXPECT_EQ(C(converted->body), convert(c.request)) << c.name;
  }
  // Picks the envelope case by its position, so a row inserted before it in the table would break
  // the checks that follow. Conversion is run again because the results of the loop are gone.
  auto converted = anthropic_request_from_responses(J(cases[1].request), 8192);
  ASSERT_TRUE(converted);
  // The answer comes from the returned table alone. pick has anyOf at the root of its schema and
  // byid has oneOf, so both were wrapped.
  EXPECT_TRUE(uses_arguments_envelope(converted->tools, "pick"));
  EXPECT_TRUE(uses_arguments_envelope(converted->tools, "byid"));
  // This schema only lacked its type, which was filled in without wrapping, so replies for it need
  // no unwrapping.
  EXPECT_FALSE(uses_arguments_envelope(converted->tools, "plain"));
  // A name that was not declared is answered with false and is not an error, so a reply naming an
  // unknown tool can still be asked about.
  EXPECT_FALSE(uses_arguments_envelope(converted->tools, "nothing"));
  // This overload finds the flag by looking the tool up by name. An unwrapped tool keeps the
  // Anthropic id exactly as it is.
  EXPECT_EQ(tool_call_id(converted->tools, "plain", "toolu_1"), "toolu_1");
  // For a wrapped tool the id changes, which marks the call for its way back. When the client
  // replays it in a later request, the mark tells the assembly to restore toolu_1 and wrap the
  // arguments again. Returning the plain id here would lose that information.
  EXPECT_NE(tool_call_id(converted->tools, "pick", "toolu_1"), "toolu_1");
}

}  // namespace
}  // namespace larkspan::proxy::anthropic
