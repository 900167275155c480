// Namespace tools flattened for plain-tool upstreams and restored in replies.
#include "proxy/convert/responses_namespace.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"

namespace ns = larkspan::proxy::responses_namespace;
namespace json = boost::json;
using larkspan::json_text::compact;

// The body is rewritten in place. A namespace and its member are joined with two underscores, so
// mcp__srv and do give mcp__srv__do, and the members take the position the namespace tool had in
// the list.
TEST(NamespaceFlattening, BodiesAfterFlattening) {
  // The changed flag covers the whole body: tools, tool choice and the calls in input.
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
    bool changed;
  };
  // The children member is read when there is no tools member; a tools member of the wrong type
  // still hides it, and the namespace then vanishes without leaving a function. Names in input
  // calls are trimmed before joining, but a blank namespace leaves the call alone. In the last row
  // the choice stays because no tool offers that pair, yet the flag is true since the tools
  // themselves were flattened.
  const Case cases[] = {
      {"members take flat names in place, other tools stay",
       R"({"tools":[{"type":"function","name":"a"},{"type":"namespace","name":"mcp__srv","tools":[)"
       R"({"type":"function","name":"do","description":"D","parameters":{"type":"object"}},{"type":"function","name":"ls"}]},)"
       R"({"type":"custom","name":"apply_patch"}]})",
       R"({"tools":[{"type":"function","name":"a"},{"type":"function","name":"mcp__srv__do","description":"D","parameters":{"type":"object"}},)"
       R"({"type":"function","name":"mcp__srv__ls"},{"type":"custom","name":"apply_patch"}]})",
       true},
      {"blank-named and non-function members go",
       R"({"tools":[{"type":"namespace","name":"n","children":[{"type":"function","name":" "},{"type":"custom","name":"c"},{"type":"function","name":"f"}]}]})",
       R"({"tools":[{"type":"function","name":"n__f"}]})", true},
      {"a string tools member hides the children",
       R"({"tools":[{"type":"namespace","name":"n","tools":"x","children":[{"type":"function","name":"f"}]},{"type":"function","name":"g"}]})",
       R"({"tools":[{"type":"function","name":"g"}]})", true},
      {"the same namespace twice: no clash, the second copy goes",
       R"({"tools":[{"type":"namespace","name":"n","tools":[{"type":"function","name":"f"}]},{"type":"namespace","name":"n","tools":[{"type":"function","name":"f"}]}]})",
       R"({"tools":[{"type":"function","name":"n__f"}]})", true},
      {"no namespace tool: only input calls change",
       R"({"tools":[{"type":"function","name":"g"}],"tool_choice":"auto","input":[{"type":"function_call","namespace":" mcp__srv ","name":" do ","call_id":"c"},)"
       R"({"type":"function_call","namespace":" ","name":"x"},{"type":"function_call","name":"y"}]})",
       R"({"tools":[{"type":"function","name":"g"}],"tool_choice":"auto","input":[{"type":"function_call","name":"mcp__srv__do","call_id":"c"},)"
       R"({"type":"function_call","namespace":" ","name":"x"},{"type":"function_call","name":"y"}]})",
       true},
      {"nothing to do", R"({"tools":[],"input":"hi"})", R"({"tools":[],"input":"hi"})", false},
      {"namespace tool choice becomes auto",
       R"({"tools":[{"type":"namespace","name":"n","tools":[{"type":"function","name":"f"}]}],"tool_choice":{"type":"namespace","name":"n"}})",
       R"({"tools":[{"type":"function","name":"n__f"}],"tool_choice":"auto"})", true},
      {"a namespaced function choice takes the flat name",
       R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"}]}],"tool_choice":{"type":"function","namespace":"mcp__srv","name":"do"}})",
       R"({"tools":[{"type":"function","name":"mcp__srv__do"}],"tool_choice":{"type":"function","name":"mcp__srv__do"}})",
       true},
      {"a choice naming a pair nobody offers stays",
       R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"}]}],"tool_choice":{"type":"function","namespace":"other","name":"do"}})",
       R"({"tools":[{"type":"function","name":"mcp__srv__do"}],"tool_choice":{"type":"function","namespace":"other","name":"do"}})",
       true},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body);
    auto changed = ns::flatten_namespace_tools(body);
    // Tests that the call succeeded, not that it changed something. The flag is inside the result
    // and is read with the star on the next line; "nothing to do" is a success holding false.
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(compact(body), c.expected) << c.name;
  }
}

// Two different tools under one flat name could not be told apart when a reply calls it, so this
// is an error and no tool is quietly dropped. The same pair offered twice is no clash, as the test
// above shows.
TEST(NamespaceFlattening, ClashesFailAndLeaveTheBodyAsItCame) {
  struct Case {
    const char* body;
    const char* error;
  };
  // In the second row a__b with c and a with b__c both join to a__b__c. A namespace may itself
  // contain the separator, so a flat name cannot be split back reliably.
  const Case cases[] = {
      {R"({"tools":[{"type":"namespace","name":"x","tools":[{"type":"function","name":"y"}]},{"type":"function","name":"x__y"}]})",
       "Format conversion error: namespace tool x/y flattens to x__y which collides with a top-level tool of "
       "the same name; "
       "rename one of them"},
      {R"({"tools":[{"type":"namespace","name":"a__b","tools":[{"type":"function","name":"c"}]},{"type":"namespace","name":"a","tools":[{"type":"function","name":"b__c"}]}]})",
       "Format conversion error: namespace tools a__b/c and a/b__c both flatten to a__b__c; rename one of "
       "them"},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body);
    // Taken before the call to prove that a failed call leaves no half-flattened body, though the
    // clash may only show after other tools were looked at.
    const auto before = compact(body);
    auto result = ns::flatten_namespace_tools(body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(larkspan::proxy::error::status_code(result.error()), 422);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(compact(body), before);
  }
}

// The joined name would have 40 + 2 + 30 = 72 bytes. It is cut to 64: the first 46 bytes, two
// underscores and 16 more characters. The blank member and the blank namespace get no entry, so
// the map has size one.
TEST(NamespaceMap, LongNamesAreShortenedAndMappedBack) {
  const std::string ns_name(40, 'n');
  const std::string member(30, 'm');
  auto request = json::parse(
      R"({"tools":[{"type":"namespace","name":")" + ns_name + R"(","tools":[{"type":"function","name":")" +
      member +
      R"("},{"type":"function","name":" "}]},{"type":"namespace","name":" ","tools":[{"type":"function","name":"z"}]}]})");
  auto map = ns::build_namespace_map(request);
  ASSERT_EQ(map.size(), 1u);
  const auto& [flat, pair] = *map.begin();
  EXPECT_EQ(flat.size(), 64u);
  EXPECT_EQ(flat.substr(0, 46), (ns_name + "__" + member).substr(0, 46));
  EXPECT_EQ(flat.substr(46, 2), "__");
  // The value keeps both names in full. After shortening, the flat name no longer contains the
  // whole member name, so this map is the only way back.
  EXPECT_EQ(pair, (ns::NamespacedName{ns_name, member}));

  // Works on a copy, as flattening removes the namespace tools from which the map is built. The
  // map has to be made from the request before it is flattened. Both functions must arrive at the
  // same name, or calls in the reply would find no entry.
  auto body = request;
  ASSERT_TRUE(ns::flatten_namespace_tools(body));
  EXPECT_EQ(body.at("tools").at(0).at("name"), flat.c_str());
}

// The reverse direction: a call whose name is a key of the map gets its own name and namespace
// back, in a full reply as well as in a single stream event.
TEST(NamespaceRestore, RepliesGetNamespacedCallsBack) {
  auto map = ns::build_namespace_map(json::parse(
      R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"}]}]})"));
  struct Case {
    const char* reply;
    const char* expected;
    bool changed;
  };
  // A missing namespace is added as the last member, while an existing one, here "x", is
  // overwritten where it stands. Lookup is exact: the name with a trailing space is not trimmed
  // and stays as it is, unlike the names in input calls when flattening.
  const Case cases[] = {
      {R"({"output":[{"type":"function_call","name":"mcp__srv__do","arguments":"{}","call_id":"c"}]})",
       R"({"output":[{"type":"function_call","name":"do","arguments":"{}","call_id":"c","namespace":"mcp__srv"}]})",
       true},
      {R"({"type":"response.output_item.done","item":{"type":"function_call","name":"mcp__srv__do","namespace":"x"}})",
       R"({"type":"response.output_item.done","item":{"type":"function_call","name":"do","namespace":"mcp__srv"}})",
       true},
      {R"({"type":"function_call","name":"mcp__srv__do "})",
       R"({"type":"function_call","name":"mcp__srv__do "})", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.reply);
    EXPECT_EQ(ns::restore_namespace_calls(v, map), c.changed) << c.reply;
    EXPECT_EQ(compact(v), c.expected);
  }
  // Parsed again because the loop works on its own copies. With an empty map nothing can match, so
  // even a reply with a flat name is reported as unchanged.
  auto v = json::parse(cases[0].reply);
  EXPECT_FALSE(ns::restore_namespace_calls(v, {}));
}
