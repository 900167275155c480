// The xAI clean-up of Responses requests and the call repairs of its replies.
#include "proxy/convert/responses_xai.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "proxy/core/notices.hpp"

namespace xai = larkspan::proxy::responses_xai;
namespace ns = larkspan::proxy::responses_namespace;
namespace json = boost::json;
using larkspan::json_text::compact;

namespace {

// Parses a fresh copy of the body, lets sanitize_request change it in place and returns the
// compact text, so the cases below compare whole bodies by string and member order counts. By
// default there is no target model and the settings are empty, which leaves model substitution out
// of the picture.
std::string sanitized(const std::string& body, std::optional<std::string> target = std::nullopt,
                      const char* settings = "{}") {
  auto v = json::parse(body);
  xai::sanitize_request(v, "xai-1", target, json::parse(settings));
  return compact(v);
}

}  // namespace

// A requested model survives when it is a Grok model or is listed in the catalog; anything else, a
// missing model included, becomes the target. Case and a provider prefix do not matter:
// "xai/Grok-4-Fast" stays as written. The match needs more than a few shared letters, as "gro" is
// replaced. Without a target, or with a blank one such as "  ", the request keeps its own model.
TEST(XaiSanitize, ModelSubstitution) {
  // The slug has spaces around it and still matches "My-Model", so slugs are compared trimmed and
  // without regard to case. The string "x" and the entry without a slug check that malformed
  // catalog entries are passed over rather than failing the request.
  const char* catalog = R"({"modelCatalog":{"models":[{"slug":" my-model "},"x",{"id":5}]}})";
  struct Case {
    const char* body;
    std::optional<std::string> target;
    const char* model;  // the body's model afterwards ("" : none)
  };
  const Case cases[] = {
      {R"({"model":"gpt-5.5"})", "grok-4", "grok-4"},
      {R"({"model":"xai/Grok-4-Fast"})", "grok-4", "xai/Grok-4-Fast"},
      {R"({"model":"GROK-4"})", "grok-4", "GROK-4"},
      {R"({"model":"My-Model"})", "grok-4", "My-Model"},
      {R"({"model":"gro"})", "grok-4", "grok-4"},
      {R"({})", "grok-4", "grok-4"},
      {R"({"model":"gpt-5.5"})", std::nullopt, "gpt-5.5"},
      {R"({"model":"gpt-5.5"})", "  ", "gpt-5.5"},
  };
  for (const auto& c : cases) {
    // at() throws when the member is missing, so each case here has to end with a model in the
    // body, including the one that starts from an empty object.
    auto out = json::parse(sanitized(c.body, c.target, catalog));
    EXPECT_EQ(out.at("model"), c.model) << c.body;
  }
  // The notices outlive a single call and the loop above has already substituted models, so they
  // are cleared first. Otherwise the count of one below would not stand for this request alone.
  larkspan::proxy::notices::clear();
  sanitized(R"({"model":"gpt-5.5"})", "grok-4");
  const auto notices = larkspan::proxy::notices::snapshot();
  // An assertion rather than an expectation, because back() on an empty list is undefined and the
  // test must stop before reaching it.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices.back().kind, "model_substituted");
  // The notice carries the model that was asked for, while the detail names the replacement after
  // an arrow. value_or turns an absent field into an empty string, which then fails the comparison
  // instead of throwing.
  EXPECT_EQ(notices.back().model.value_or(""), "gpt-5.5");
  EXPECT_EQ(notices.back().detail.value_or(""), "→ grok-4");
}

// No target is passed here, so the model is left alone and only the clean-up of the other fields
// shows. Each row feeds one body through the whole of sanitize_request, so a row also proves that
// the steps it does not name leave its body unchanged.
TEST(XaiSanitize, FieldsToolsAndChoices) {
  struct Case {
    const char* name;
    // The sampling rows depend on the exact model. "x-ai/grok-4.5" is recognised behind its prefix
    // and loses the penalties in both spellings as well as stop, but keeps temperature;
    // "grok-4.5-mini" is a different model and keeps stop.
    const char* body;
    // Compared as text, so the place of a member matters. A value that is replaced stays where it
    // was, as strict does in the automation_update row, while a member that is added goes to the
    // end, as type does after properties in tool "c".
    const char* expected;
  };
  // Function and web_search tools stay; custom and local_shell tools go, whatever their name. A
  // tool_choice depends on what is left: "auto" survives while one tool remains, an object must
  // name a kept function, and with no tool left both members go, giving {}. Names are compared
  // trimmed but kept as written, so " f " matches "f". In the row on carried tools, " f " and the
  // equal web_search are duplicates, while the bare web_search differs and is added, making three;
  // the carrying item leaves the input.
  const Case cases[] = {
      {"refused fields and grok-4.5 sampling",
       R"({"model":"x-ai/grok-4.5","prompt_cache_retention":"24h","safety_identifier":"s","presence_penalty":1,"presencePenalty":1,)"
       R"("frequency_penalty":1,"frequencyPenalty":1,"stop":["x"],"temperature":1})",
       R"({"model":"x-ai/grok-4.5","temperature":1})"},
      {"grok-4.5-mini keeps its sampling fields", R"({"model":"grok-4.5-mini","stop":["x"]})",
       R"({"model":"grok-4.5-mini","stop":["x"]})"},
      {"external_web_access at any depth",
       R"({"tools":[{"type":"web_search","external_web_access":false,"filters":{"external_web_access":true,"a":1}}]})",
       R"({"tools":[{"type":"web_search","filters":{"a":1}}]})"},
      {"unsupported tools go, auto stays",
       R"({"tools":[{"type":"custom","name":"apply_patch"},{"type":"function","name":"shell_command","parameters":{"type":"object"}},{"type":"local_shell"}],"tool_choice":"auto"})",
       R"({"tools":[{"type":"function","name":"shell_command","parameters":{"type":"object"}}],"tool_choice":"auto"})"},
      {"a choice of a dropped type goes",
       R"({"tools":[{"type":"custom","name":"a"},{"type":"function","name":"f","parameters":{"type":"object"}}],"tool_choice":{"type":"custom","name":"a"}})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}}]})"},
      {"nothing kept: tools and choice go",
       R"({"tools":[{"type":"custom","name":"apply_patch"}],"tool_choice":"auto"})", R"({})"},
      {"a function choice naming a kept function stays",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}}],"tool_choice":{"type":"function","name":" f "}})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}}],"tool_choice":{"type":"function","name":" f "}})"},
      {"a function choice naming another function goes",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}}],"tool_choice":{"type":"function","function":{"name":"g"}}})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}}]})"},
      {"tools carried in the input join the tools once",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}},{"type":"web_search","x":1}],"input":[{"type":"message","role":"user","content":"hi"},)"
       R"({"type":"additional_tools","tools":[{"type":"function","name":" f ","parameters":{"type":"object"}},{"type":"web_search","x":1},{"type":"web_search"}]}]})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"}},{"type":"web_search","x":1},{"type":"web_search"}],)"
       R"("input":[{"type":"message","role":"user","content":"hi"}]})"},
      {"reasoning content null goes, an empty list stays",
       R"({"input":[{"type":"reasoning","content":null,"summary":[]},{"type":"reasoning","content":[]}]})",
       R"({"input":[{"type":"reasoning","summary":[]},{"type":"reasoning","content":[]}]})"},
      {"automation_update gets the permissive schema and loses strict",
       R"({"tools":[{"type":"function","name":"mcp__codex_app__automation_update","strict":true,"parameters":{"type":"object","properties":{"a":{"type":"string"}}}}]})",
       R"({"tools":[{"type":"function","name":"mcp__codex_app__automation_update","strict":false,"parameters":{"type":"object","properties":{},"additionalProperties":true}}]})"},
      {"function schemas become object schemas",
       R"({"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","name":"b","parameters":"text"},)"
       R"({"type":"function","name":"c","parameters":{"properties":{"a":{"type":"string"}}}},{"type":"function","name":"d","parameters":{"type":"object"}}]})",
       R"({"tools":[{"type":"function","function":{"name":"a","parameters":{"type":"object","properties":{},"additionalProperties":true}}},)"
       R"({"type":"function","name":"b","parameters":{"type":"object","properties":{},"additionalProperties":true}},)"
       R"({"type":"function","name":"c","parameters":{"properties":{"a":{"type":"string"}},"type":"object"}},{"type":"function","name":"d","parameters":{"type":"object"}}]})"},
      {"agent messages become user messages, nested too",
       R"({"input":[{"type":"agent_message","id":"I","content":"T"},{"type":"x","inner":{"type":" agent_message ","content":[)"
       R"({"type":"output_text","text":"a"},{"type":" encrypted_content ","encrypted_content":"E","text":"t"},{"type":"encrypted_content","encrypted_content":null,"text":"t"},)"
       R"({"type":"encrypted_content","text":"only text"},{"text":""},"bare"]}},{"type":"agent_message","content":[{"text":""}]}]})",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"T"}],"id":"I"},{"type":"x","inner":{"type":"message","role":"user","content":[)"
       R"({"type":"input_text","text":"a"},{"type":"input_text","text":"E"},{"type":"input_text","text":"only text"}]}},{"type":"message","role":"user","content":[]}]})"},
  };
  // In the agent message row, encrypted_content wins over text where both are present, giving "E".
  // A null encrypted_content yields no part at all, and its text "t" is not used instead; text
  // serves only when the member is absent. Empty texts and bare strings are dropped too, so a
  // message can end with an empty content list but never without one.
  for (const auto& c : cases) EXPECT_EQ(sanitized(c.body), c.expected) << c.name;
  // A body that is not an object still gets its agent messages rewritten.
  EXPECT_EQ(sanitized(R"([{"type":"agent_message","content":""}])"),
            R"([{"type":"message","role":"user","content":[]}])");
}

// The tool is changed in place and the result tells whether it was. A missing schema is filled
// with the permissive one in the nested function form, but a flat tool without a schema is left as
// it is. A schema that is already a plain object schema changes nothing.
TEST(XaiFunctionSchema, Normalization) {
  struct Case {
    const char* tool;
    std::optional<const char*> schema;  // none: absent
    const char* expected;
    bool changed;
  };
  // Alternatives under anyOf or oneOf are folded into one object schema. Properties are united,
  // and a name stays required only if all object branches require it: branches with ["a","b"] and
  // ["b"] leave "b", placed after the schema's own "c", giving ["c","b"]. Branches that are not
  // objects are ignored, so an object or null choice keeps its required "a". With no object branch
  // at all the permissive schema is used, whereas an empty object branch gives empty properties
  // without additionalProperties.
  const Case cases[] = {
      {R"({"type":"function","function":{"name":"a"}})", std::nullopt,
       R"({"type":"function","function":{"name":"a","parameters":{"type":"object","properties":{},"additionalProperties":true}}})",
       true},
      {R"({"type":"function","name":"a"})", std::nullopt, R"({"type":"function","name":"a"})", false},
      {R"({"type":"function","name":"a","parameters":{"type":"object"}})", R"({"type":"object"})",
       R"({"type":"function","name":"a","parameters":{"type":"object"}})", false},
      {R"({"name":"a"})",
       R"({"type":"object","anyOf":[{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},{"type":"null"}]})",
       R"({"name":"a","parameters":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}})",
       true},
      {R"({"name":"a"})",
       R"({"required":["c"],"oneOf":[{"properties":{"a":{"type":"string"}},"required":["a","b"]},{"properties":{"b":{"type":"string"}},"required":["b"]}]})",
       R"({"name":"a","parameters":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["c","b"]}})",
       true},
      {R"({"name":"a"})", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"name":"a","parameters":{"type":"object","properties":{},"additionalProperties":true}})", true},
      {R"({"name":"a"})",
       R"({"type":"object","oneOf":[{"type":"object"}],"anyOf":[{"type":"object"},{"type":"string"}]})",
       R"({"name":"a","parameters":{"type":"object","properties":{}}})", true},
  };
  for (const auto& c : cases) {
    auto tool = json::parse(c.tool).as_object();
    // Stays empty for the rows without a schema, which is a different input from a schema that is
    // present but useless.
    std::optional<json::value> schema;
    if (c.schema) schema = json::parse(*c.schema);
    EXPECT_EQ(xai::normalize_function_schema(tool, schema), c.changed)
        << c.tool << " " << c.schema.value_or("-");
    // The tool's content is checked as well as the flag, so a row expecting false also proves that
    // nothing was written.
    EXPECT_EQ(compact(tool), c.expected);
  }
}

// Whole numbers written as floating point become integers, at any depth: 5.0 gives 5, 1e3 gives
// 1000 and -0.0 gives 0, while 1.5 stays. Arguments may be JSON text or an object.
TEST(XaiReplyRepair, ArgumentNumbers) {
  struct Case {
    const char* value;
    const char* expected;
    bool changed;
  };
  // Argument text is written anew only when a number in it changed. That is why "limit": 5 keeps
  // its spaces while the row with 5.0 comes back compact. Text that does not parse is returned as
  // it came. Delta events are left alone even when they hold a complete arguments member; the done
  // event and the items within a completed response are repaired.
  const Case cases[] = {
      {R"({"type":"function_call","arguments":"{\"limit\": 5.0, \"path\": \"a\"}"})",
       R"({"type":"function_call","arguments":"{\"limit\":5,\"path\":\"a\"}"})", true},
      {R"({"type":"function_call","arguments":"{\"limit\": 5, \"path\": \"a\"}"})",
       R"({"type":"function_call","arguments":"{\"limit\": 5, \"path\": \"a\"}"})", false},
      {R"({"type":"function_call","arguments":"{\"x\": 1.5}"})",
       R"({"type":"function_call","arguments":"{\"x\": 1.5}"})", false},
      {R"({"type":"function_call","arguments":"{\"a\":[[1e3],[-2.0,3e19]],\"z\":-0.0}"})",
       R"({"type":"function_call","arguments":"{\"a\":[[1000],[-2,3E19]],\"z\":0}"})", true},
      {R"({"type":"function_call","arguments":"not json 5.0"})",
       R"({"type":"function_call","arguments":"not json 5.0"})", false},
      {R"({"type":"function_call","arguments":{"n":2.0}})", R"({"type":"function_call","arguments":{"n":2}})",
       true},
      {R"({"type":"response.function_call_arguments.delta","delta":"5.0","arguments":"{\"n\":5.0}"})",
       R"({"type":"response.function_call_arguments.delta","delta":"5.0","arguments":"{\"n\":5.0}"})", false},
      {R"({"type":"response.function_call_arguments.done","arguments":"{\"n\":5.0}"})",
       R"({"type":"response.function_call_arguments.done","arguments":"{\"n\":5}"})", true},
      {R"({"type":"response.completed","response":{"output":[{"type":"function_call","arguments":"{\"n\":5.0}"}]}})",
       R"({"type":"response.completed","response":{"output":[{"type":"function_call","arguments":"{\"n\":5}"}]}})",
       true},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.value);
    EXPECT_EQ(xai::fix_function_args_event(v), c.changed) << c.value;
    // 3e19 is beyond 2^64 and stays a floating-point number: compare its form loosely.
    auto text = compact(v);
    // Both searches are case-sensitive, so a text that already has 3E19 passes through untouched,
    // and the result of the first replacement cannot be matched by the second.
    if (auto at = text.find("3e+19"); at != std::string::npos) text.replace(at, 5, "3E19");
    if (auto at = text.find("3e19"); at != std::string::npos) text.replace(at, 4, "3E19");
    EXPECT_EQ(text, c.expected);
  }
}

TEST(XaiReplyRepair, SseEvents) {
  // The map comes from the request's own tools: namespace mcp__srv holding "do" lets the flat name
  // mcp__srv__do in a reply be split into name and namespace again.
  auto map = ns::build_namespace_map(json::parse(
      R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"}]}]})"));
  struct Case {
    const char* event;
    const char* expected;
  };
  // Events arrive without their closing blank line and leave with it. Several data lines are
  // joined before parsing and come out as one. A rewritten event keeps its event line but loses
  // the id and comment lines, as the first row shows. When nothing changes, the original text is
  // kept to the byte, including \r\n and the space in "n": 1. The last row has no space after
  // "data:" and is still read.
  const Case cases[] = {
      {"event: response.output_item.done\nid: 7\n: comment\ndata: {\"type\":\"response.output_item.done\",\n"
       "data: \"item\":{\"type\":\"function_call\",\"name\":\"mcp__srv__do\",\"arguments\":\"{}\"}}",
       "event: response.output_item.done\ndata: "
       "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\","
       "\"name\":\"do\",\"arguments\":\"{}\",\"namespace\":\"mcp__srv\"}}\n\n"},
      {"data: [DONE]", "data: [DONE]\n\n"},
      {"event: ping", "event: ping\n\n"},
      {"data: {not json", "data: {not json\n\n"},
      {"event: x\r\ndata: {\"type\":\"function_call\",\"arguments\":\"{\\\"n\\\": 1}\"}",
       "event: x\r\ndata: {\"type\":\"function_call\",\"arguments\":\"{\\\"n\\\": 1}\"}\n\n"},
      {"data:{\"type\":\"function_call\",\"arguments\":\"{\\\"n\\\":1.0}\"}",
       "data: {\"type\":\"function_call\",\"arguments\":\"{\\\"n\\\":1}\"}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(xai::rewrite_sse_event(c.event, map), c.expected) << c.event;
}
