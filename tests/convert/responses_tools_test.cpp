// A Responses request's tools as upstream function tools, and the names of namespaced calls.
#include "proxy/convert/responses_tools.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_arena.hpp"
#include "base/support/json_text.hpp"
#include "proxy/core/notices.hpp"

namespace json = boost::json;
namespace tc = larkspan::proxy::convert;
using larkspan::json_text::compact;

namespace {

// Returns the names in table order, so a comparison checks both which tools were kept and where
// they stand. Each table entry must have the upstream form, a function object with a name string;
// anything else throws and fails the test.
std::vector<std::string> function_names(const tc::ChatToolTable& table) {
  std::vector<std::string> names;
  for (const auto& t : table.tools) names.emplace_back(t.at("function").at("name").as_string());
  return names;
}

}  // namespace

// One request with every form of tool. The first of two tools named shell wins; the blank name,
// the custom member of a namespace and the tool without a type are dropped, and a tools member
// that is not an array hides the children. A bare string counts as a custom tool. Tools loaded
// through an input item come after those of the request.
TEST(ResponsesTools, TableOfARequest) {
  auto table = tc::build_tool_table(json::parse(R"({
    "tools":[
      {"type":"function","name":"shell","description":null,"parameters":{"type":"string","x":1},"strict":false},
      {"type":"function","name":"shell","parameters":{}},
      {"type":"function","name":"   "},
      "apply_patch",
      {"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"},{"type":"custom","name":"skip"}]},
      {"type":"namespace","name":"bad","tools":{},"children":[{"type":"function","name":"never"}]},
      {"type":"tool_search"},
      {"type":"web_search"},
      {"type":"file_search"},
      {"name":"no type"}
    ],
    "input":[{"type":"tool_search_output","tools":[{"type":"function","name":"loaded","parameters":null}]}]
  })"));
  EXPECT_EQ(function_names(table),
            (std::vector<std::string>{"shell", "apply_patch", "mcp__srv__do", "tool_search", "loaded"}));
  // A null description is left out, and the schema's type is forced to object while its other
  // members stay. The strict flag moves inside the function object.
  EXPECT_EQ(
      compact(table.tools[0]),
      R"({"type":"function","function":{"name":"shell","parameters":{"type":"object","x":1},"strict":false}})");
  const auto& custom = table.tools[1].at("function");
  // An upstream that knows only functions cannot be given a custom tool's definition as such, so
  // it is carried as text in the description, and the tool takes one required argument, input.
  EXPECT_TRUE(
      custom.at("description")
          .as_string()
          .starts_with(
              "Original tool definition:\n```json\n{\"name\":\"apply_patch\",\"type\":\"custom\"}\n```"));
  EXPECT_EQ(compact(custom.at("parameters").at("required")), R"(["input"])");
  EXPECT_EQ(table.lookup("apply_patch")->kind, tc::ChatToolEntry::Kind::Custom);
  // The table is looked up by flat name, but the entry holds the original name and namespace
  // separately, which a reply needs to name the call as the client knows it.
  EXPECT_EQ(table.lookup("mcp__srv__do")->name, "do");
  EXPECT_EQ(table.lookup("mcp__srv__do")->namespace_, "mcp__srv");
  EXPECT_EQ(table.lookup("tool_search")->kind, tc::ChatToolEntry::Kind::ToolSearch);
  // Null parameters become a complete empty schema with properties. The shell tool above had an
  // object already and only got its type corrected.
  EXPECT_EQ(compact(table.tools[4].at("function").at("parameters")), R"({"type":"object","properties":{}})");
  EXPECT_EQ(table.hosted_left_out, (std::vector<std::string>{"web_search", "file_search"}));
  // The namespace decides: with it the flat name is returned, without it the plain name comes
  // back.
  EXPECT_EQ(tc::chat_name_for_call(table, "do", "mcp__srv"), "mcp__srv__do");
  EXPECT_EQ(tc::chat_name_for_call(table, "do", ""), "do");
}

TEST(ResponsesTools, TakingTheDefinitionsBuildsTheSameTable) {
  // A request the caller gives up has its definitions moved into the table:
  // the table is the one a copy would give, whatever the tool's form.
  const char* requests[] = {
      R"({"tools":[{"type":"function","name":"shell","description":"Runs","parameters":{"type":"object","properties":{"cmd":{"type":"string"}}},"strict":true}]})",
      R"({"tools":[{"type":"function","name":"x","description":null,"parameters":{"type":"string"}},{"type":"function","name":"x","parameters":{"a":1}}]})",
      R"({"tools":[{"type":"function","function":{"name":"nested","description":null,"parameters":{"type":"object","p":[1,2]}},"strict":false}]})",
      R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do","description":"d","parameters":{"type":"object"}},{"type":"custom","name":"skip"}]}]})",
      R"({"tools":[{"type":"namespace","name":"ns","tools":{},"children":[{"type":"function","name":"child","parameters":null}]}]})",
      R"({"tools":["apply_patch",{"type":"custom","name":"free","format":{"type":"grammar"}},{"type":"tool_search"},{"type":"web_search"},{"name":"no type"}],"input":[{"type":"additional_tools","tools":[{"type":"function","name":"loaded","parameters":{"type":"object"}}]}]})",
  };
  for (const char* text : requests) {
    // The copying function on a separate parse of the same text serves as the reference, since the
    // taking function may leave its own request emptied.
    const auto copied = tc::build_tool_table(json::parse(text));
    // The request's tree is in an arena, as the proxy parses it: the table outlives the tree
    // and holds nothing of the arena.
    auto given_up = json::parse(text, larkspan::json_arena::make(4096));
    const auto taken = tc::take_tool_table(given_up);
    // Drops what is left of the request before the table is read, so the comparisons below cannot
    // lean on the tree.
    given_up = nullptr;
    ASSERT_EQ(taken.tools.size(), copied.tools.size()) << text;
    for (std::size_t i = 0; i < copied.tools.size(); ++i) {
      EXPECT_EQ(compact(taken.tools[i]), compact(copied.tools[i])) << text;
      // A Boost.JSON value moved within one storage keeps that storage, and the arena's memory
      // with it. Each tool therefore has to be on the default storage, even where the text is
      // already equal.
      EXPECT_EQ(taken.tools[i].storage().get(), json::storage_ptr().get()) << text;
    }
    EXPECT_EQ(taken.hosted_left_out, copied.hosted_left_out) << text;
    for (const auto& [name, entry] : copied.entries) {
      const auto* other = taken.lookup(name);
      ASSERT_NE(other, nullptr) << name;
      EXPECT_EQ(other->name, entry.name);
      EXPECT_EQ(other->namespace_, entry.namespace_);
      EXPECT_EQ(other->kind, entry.kind);
    }
    // The loop above finds entries missing from the taken table; only the sizes reveal extra ones.
    EXPECT_EQ(taken.entries.size(), copied.entries.size()) << text;
  }
}

TEST(ResponsesTools, HostedToolReports) {
  struct Case {
    const char* request;
    std::string kind;
    larkspan::proxy::notices::NoticeSeverity severity;
  };
  // A hosted search is merely information when the request also offers the larkspan-search
  // function that can stand in for it. Without that function it is a warning, and so is any other
  // hosted tool, under a kind of its own.
  const Case cases[] = {
      {R"({"tools":[{"type":"web_search"},{"type":"function","name":"larkspan-search_web_search"}]})",
       "hosted_search_replaced", larkspan::proxy::notices::NoticeSeverity::Info},
      {R"({"tools":[{"type":"web_search_preview"}]})", "hosted_search_dropped",
       larkspan::proxy::notices::NoticeSeverity::Warning},
      {R"({"tools":[{"type":"file_search"}]})", "hosted_tool_dropped",
       larkspan::proxy::notices::NoticeSeverity::Warning},
  };
  for (const auto& c : cases) {
    // Notices are kept in shared state that outlives a case. Without clearing, the count of one
    // below would include reports from earlier rows or tests.
    larkspan::proxy::notices::clear();
    tc::drop_hosted_tools(json::parse(c.request));
    auto notices = larkspan::proxy::notices::snapshot();
    ASSERT_EQ(notices.size(), 1u) << c.request;
    EXPECT_EQ(notices[0].kind, c.kind);
    EXPECT_EQ(notices[0].severity, c.severity);
  }
}

TEST(ResponsesTools, NamespacedNamesStayWithin64Bytes) {
  EXPECT_EQ(tc::namespaced_tool_name("mcp__srv", "do"), "mcp__srv__do");
  const std::string ns(40, 'n');
  const std::string long_name = tc::namespaced_tool_name(ns, std::string(28, 'x'));  // 70 bytes joined
  EXPECT_EQ(long_name.size(), 64u);
  // 40 letters, the two underscores and four of the 28 x make up the 46 bytes kept from the joined
  // name.
  EXPECT_EQ(long_name.substr(0, 46), (ns + "__xxxx"));
  EXPECT_EQ(long_name.substr(46, 2), "__");
  // A two-byte character straddling byte 46 is left out whole.
  const std::string cut = tc::namespaced_tool_name(std::string(45, 'a'), "\xC3\xA9" + std::string(30, 'b'));
  // 45 letters and two underscores are 47 bytes, so the cut falls between the underscores and one
  // of them stays in the head.
  EXPECT_EQ(cut.substr(0, 46), std::string(45, 'a') + "_");
  EXPECT_LE(tc::namespaced_tool_name(std::string(45, 'a') + "\xC3\xA9", std::string(30, 'b')).size(), 64u);
  const std::string straddle =
      tc::namespaced_tool_name(std::string(45, 'a') + "\xC3\xA9", std::string(30, 'b'));
  // Here the two-byte character takes bytes 45 and 46, and a cut after 46 bytes would split it
  // into invalid UTF-8. The head backs up to 45 bytes, so the separator starts one byte earlier
  // and the whole name may be shorter than 64.
  EXPECT_EQ(straddle.substr(0, 45), std::string(45, 'a'));
  EXPECT_EQ(straddle.substr(45, 2), "__");
}
