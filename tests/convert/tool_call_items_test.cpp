// Tool-call reply items, item ids, response ids and the finish mapping.
#include "proxy/convert/tool_call_items.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "support/scoped_env.hpp"

namespace tc = larkspan::proxy::convert;
namespace json = boost::json;
using larkspan::testing::ScopedEnv;
using Kind = tc::ChatToolEntry::Kind;

namespace {

// Six registrations of which four remain: the second "shell" and the blank name are turned away.
// Each kind of tool is represented, so the item and id tests can share the table.
tc::ChatToolTable sample_table() {
  tc::ChatToolTable table;
  // The two registrations of "shell" differ in their tool objects, "first" and "second", so that a
  // test can tell which of them was kept.
  table.register_tool("shell", {"shell", std::nullopt, Kind::Function}, json::object{{"first", true}});
  table.register_tool("shell", {"other", std::nullopt, Kind::Custom}, json::object{{"second", true}});
  table.register_tool("  ", {"blank", std::nullopt, Kind::Function}, json::object{});
  table.register_tool("apply_patch", {"apply_patch", std::nullopt, Kind::Custom}, json::object{});
  table.register_tool("tool_search", {"tool_search", std::nullopt, Kind::ToolSearch}, json::object{});
  // The upstream knows the tool by the flat key, while the entry holds the client's name "do" and
  // its namespace. Registering it also fills the alias from that pair back to the flat key.
  table.register_tool("mcp__srv__do", {"do", "mcp__srv", Kind::Function}, json::object{});
  return table;
}

}  // namespace

TEST(ToolCallItems, RegistrationKeepsTheFirstNameAndSkipsBlankOnes) {
  auto table = sample_table();
  // An assertion, since the next line indexes the first element. The four are shell, apply_patch,
  // tool_search and mcp__srv__do.
  ASSERT_EQ(table.tools.size(), 4u);
  EXPECT_TRUE(table.tools[0].as_object().contains("first"));
  EXPECT_EQ(table.lookup("shell")->name, "shell");
  EXPECT_EQ(table.lookup("  "), nullptr);
  // lookup compares names exactly, so a different case finds nothing and gives a null pointer.
  EXPECT_EQ(table.lookup("Shell"), nullptr);
  EXPECT_EQ(table.aliases.at({"mcp__srv", "do"}), "mcp__srv__do");
}

// The table decides the form of the item: a custom tool gives custom_tool_call, tool search gives
// tool_search_call, and other names, unknown ones included, give function_call. An unknown name is
// passed on as it came, so a call is not lost when the table has no entry for it.
TEST(ToolCallItems, ItemByWhatTheUpstreamNameStandsFor) {
  auto table = sample_table();
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view reasoning;
    std::string_view expected;
  };
  // Reasoning is trimmed, " r " giving "r", and left out when empty. A custom tool's input is
  // unwrapped only if it is a string; {"input":5} is passed on as the whole argument text, and
  // blank arguments give an empty input. Tool search needs an object: "[1,2]" is valid JSON but
  // not an object, so it becomes the query text like plain words do, and blank arguments give {}.
  // Its item carries only the call id, not "ID".
  const Case cases[] = {
      {"shell", R"({"cmd":"ls"})", "",
       R"({"id":"ID","type":"function_call","status":"completed","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"})"},
      {"unknown_fn", "{}", " r ",
       R"({"id":"ID","type":"function_call","status":"completed","call_id":"c1","name":"unknown_fn","arguments":"{}","reasoning_content":"r"})"},
      {"mcp__srv__do", "{}", "why",
       R"({"id":"ID","type":"function_call","status":"completed","call_id":"c1","name":"do","arguments":"{}","reasoning_content":"why","namespace":"mcp__srv"})"},
      {"apply_patch", R"({"input":"*** Begin"})", "",
       R"({"id":"ID","type":"custom_tool_call","status":"completed","call_id":"c1","name":"apply_patch","input":"*** Begin"})"},
      {"apply_patch", R"({"input":5})", "",
       R"({"id":"ID","type":"custom_tool_call","status":"completed","call_id":"c1","name":"apply_patch","input":"{\"input\":5}"})"},
      {"apply_patch", "  ", "",
       R"({"id":"ID","type":"custom_tool_call","status":"completed","call_id":"c1","name":"apply_patch","input":""})"},
      {"tool_search", R"({"query":"x","limit":2})", "",
       R"({"type":"tool_search_call","call_id":"c1","status":"completed","execution":"client","arguments":{"query":"x","limit":2}})"},
      {"tool_search", "plain words", "",
       R"({"type":"tool_search_call","call_id":"c1","status":"completed","execution":"client","arguments":{"query":"plain words"}})"},
      {"tool_search", "[1,2]", "",
       R"({"type":"tool_search_call","call_id":"c1","status":"completed","execution":"client","arguments":{"query":"[1,2]"}})"},
      {"tool_search", " ", "",
       R"({"type":"tool_search_call","call_id":"c1","status":"completed","execution":"client","arguments":{}})"},
  };
  for (const auto& c : cases) {
    auto item = tc::tool_call_item("ID", "completed", "c1", c.name, c.arguments, c.reasoning, table);
    EXPECT_EQ(larkspan::json_text::compact(item), c.expected) << c.name << " " << c.arguments;
  }
  // The prefix follows the kind found in the table: ctc_ for a custom tool, fc_ for a function. An
  // unknown name counts as a function, in line with the item built for it.
  EXPECT_EQ(tc::tool_call_item_id("c1", "apply_patch", table), "ctc_c1");
  EXPECT_EQ(tc::tool_call_item_id("c1", "shell", table), "fc_c1");
  EXPECT_EQ(tc::tool_call_item_id("c1", "nobody", table), "fc_c1");
}

// The prefix is recognised only with its underscore, so "resp" becomes "resp_resp". A missing id
// gets a fixed one, but an empty id is still an id and gives just the prefix.
TEST(ToolCallItems, ResponseIds) {
  EXPECT_EQ(tc::normalize_response_id(std::nullopt), "resp_larkspan");
  EXPECT_EQ(tc::normalize_response_id("chatcmpl-1"), "resp_chatcmpl-1");
  EXPECT_EQ(tc::normalize_response_id("resp_abc"), "resp_abc");
  EXPECT_EQ(tc::normalize_response_id("resp"), "resp_resp");
  EXPECT_EQ(tc::normalize_response_id(""), "resp_");
}

TEST(ToolCallItems, FinishMapping) {
  // The messages at the end are expected in English, so the locale is pinned. LC_ALL and
  // LC_MESSAGES take precedence over LANG and are given no value here, to let LANG decide.
  ScopedEnv lang("LANG", "en_US.UTF-8");
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv msgs("LC_MESSAGES", std::nullopt);
  struct Case {
    std::optional<std::string_view> reason;
    std::string_view status;
    std::optional<std::string_view> incomplete;
  };
  // No reason and an empty one both count as completed. Reasons are matched by exact case, so
  // "STOP" is unknown and fails. Only the two incomplete rows give an incomplete reason: "length"
  // is renamed to max_output_tokens, "content_filter" keeps its name.
  const Case cases[] = {
      {std::nullopt, "completed", std::nullopt},
      {"", "completed", std::nullopt},
      {"stop", "completed", std::nullopt},
      {"tool_calls", "completed", std::nullopt},
      {"function_call", "completed", std::nullopt},
      {"length", "incomplete", "max_output_tokens"},
      {"content_filter", "incomplete", "content_filter"},
      {"STOP", "failed", std::nullopt},
      {"error", "failed", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc::finish_status(c.reason), c.status) << c.reason.value_or("<none>");
    EXPECT_EQ(tc::incomplete_reason(c.reason), c.incomplete);
  }
  EXPECT_EQ(tc::unexpected_finish_text("boom"),
            "Upstream ended the response with unexpected finish_reason: boom");
  EXPECT_EQ(tc::unexpected_finish_text(std::nullopt),
            "Upstream ended the response with unexpected finish_reason: ");
}

// The member goes only when the tool is Read and pages is exactly the empty string. One space is a
// value and stays, and so does an empty pages for another tool.
TEST(ToolCallItems, ReadInputFix) {
  namespace sc = larkspan::proxy::chat::stream;
  auto input = json::parse(R"({"file":"a","pages":"","limit":3})");
  EXPECT_EQ(larkspan::json_text::compact(sc::drop_empty_read_pages("Read", input)),
            R"({"file":"a","limit":3})");
  EXPECT_EQ(sc::drop_empty_read_pages("Write", input), input);
  auto spaced = json::parse(R"({"pages":" "})");
  EXPECT_EQ(sc::drop_empty_read_pages("Read", spaced), spaced);
  // The text form takes no tool name, so the caller has to know that the arguments belong to Read.
  // Text that does not parse, empty text included, comes back unchanged.
  EXPECT_EQ(sc::drop_empty_read_pages_text(R"({"file":"a","pages":""})"), R"({"file":"a"})");
  EXPECT_EQ(sc::drop_empty_read_pages_text("not json"), "not json");
  EXPECT_EQ(sc::drop_empty_read_pages_text(""), "");
}
