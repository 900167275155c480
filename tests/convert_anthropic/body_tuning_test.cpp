// Prompt-cache breakpoints and the thinking optimizer on Anthropic bodies.
#include <gtest/gtest.h>

#include "json_helpers.hpp"
#include "proxy/convert/anthropic/cache_injector.hpp"
#include "proxy/convert/anthropic/thinking_optimizer.hpp"

namespace larkspan::proxy {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;

// The switches are told apart by position alone. Turning off the first or the third stops the
// cache injector, and turning off the second stops the thinking optimizer, as the tests below
// show.
constexpr cache_injector::Switches kOn{true, true, true};

// Walks objects and arrays to any depth and counts the member by its presence, not its value, so a
// null or an empty cache_control counts as well.
std::size_t count_breakpoints(const boost::json::value& v) {
  std::size_t n = 0;
  if (const auto* o = v.if_object()) {
    if (o->contains("cache_control")) ++n;
    for (const auto& m : *o) n += count_breakpoints(m.value());
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) n += count_breakpoints(e);
  }
  return n;
}

// User messages sit at indices 0, 2 and 4, so the last message and the user message before it are
// two apart. The system prompt is a plain string on purpose, since it has to change form to carry
// a breakpoint.
const char* kFiveMessages = R"({"tools":[{"name":"a"},{"name":"b"}],"system":"S","messages":[
  {"role":"user","content":[{"type":"text","text":"1"}]},
  {"role":"assistant","content":[{"type":"text","text":"2"}]},
  {"role":"user","content":[{"type":"text","text":"3"}]},
  {"role":"assistant","content":[{"type":"text","text":"4"}]},
  {"role":"user","content":[{"type":"text","text":"5"}]}]})";

// With all four slots free, the breakpoints go to the last tool, the system prompt, the last
// message and the user message before that one. Four is the total for the body, not a limit per
// section.
TEST(CacheInjector, FourBreakpointsInPriorityOrder) {
  auto body = J(kFiveMessages);
  cache_injector::inject_cache_control(body, kOn);
  auto& o = body.get_object();
  EXPECT_TRUE(o["tools"].get_array()[1].get_object().contains("cache_control"));
  EXPECT_FALSE(o["tools"].get_array()[0].get_object().contains("cache_control"));
  // A string has no place for cache_control, so the system prompt is first turned into a list with
  // one text block.
  EXPECT_EQ(C(o["system"]), R"([{"type":"text","text":"S","cache_control":{"type":"ephemeral"}}])");
  auto& messages = o["messages"].get_array();
  EXPECT_TRUE(messages[4].at("content").get_array()[0].get_object().contains("cache_control"));
  EXPECT_TRUE(messages[2].at("content").get_array()[0].get_object().contains("cache_control"));
  EXPECT_EQ(count_breakpoints(body), 4u);

  auto no_tools = J(kFiveMessages);
  no_tools.get_object().erase("tools");
  cache_injector::inject_cache_control(no_tools, kOn);
  // The slot the tools would have used stays unused; it does not pass to an earlier message.
  EXPECT_EQ(count_breakpoints(no_tools), 3u);
}

TEST(CacheInjector, BudgetAndExistingBreakpoints) {
  // Three existing, none on the last tool: only the tool breakpoint; system stays a string.
  auto body = J(R"({"tools":[{"name":"a"}],"system":"S","messages":[
    {"role":"user","content":[{"type":"text","text":"1","cache_control":{"type":"ephemeral"}},
                              {"type":"text","text":"2","cache_control":{"type":"ephemeral"}},
                              {"type":"text","text":"3","cache_control":{}}]}]})");
  // The empty cache_control counts as the third existing breakpoint, which leaves 4 - 3 = 1. The
  // tool comes first and takes it, so the system prompt is not even converted to a list.
  cache_injector::inject_cache_control(body, kOn);
  EXPECT_TRUE(body.at("tools").get_array()[0].get_object().contains("cache_control"));
  EXPECT_TRUE(body.at("system").is_string());

  // Four or five existing: untouched.
  for (int existing : {4, 5}) {
    boost::json::array content;
    // The null markers count towards the limit too. With five the budget would be below zero, and
    // the body must come through unchanged just as with four.
    for (int i = 0; i < existing; ++i)
      content.push_back(boost::json::object{{"type", "text"}, {"text", "x"}, {"cache_control", nullptr}});
    boost::json::value full = boost::json::object{
        {"system", "S"},
        {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", content}}}}};
    const auto before = C(full);
    cache_injector::inject_cache_control(full, kOn);
    EXPECT_EQ(C(full), before);
  }

  // A last tool already marked uses no budget and adds no label.
  auto marked = J(
      R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})");
  // One breakpoint is already on the tool and one is added to the only message, which makes two.
  cache_injector::inject_cache_control(marked, kOn);
  EXPECT_EQ(count_breakpoints(marked), 2u);

  // Switched off: nothing changes.
  auto off = J(kFiveMessages);
  // The same body goes through both calls, each with another switch off, so one comparison at the
  // end covers both.
  cache_injector::inject_cache_control(off, {true, true, false});
  cache_injector::inject_cache_control(off, {false, true, true});
  EXPECT_EQ(C(off), C(J(kFiveMessages)));
}

// A search from the end looks for a block that may be marked. The last message holds only redacted
// thinking and is passed over, then the thinking block at the end of the message before it, so the
// breakpoint lands on the text "a".
TEST(CacheInjector, ThinkingBlocksNeverCarryABreakpoint) {
  auto body = J(R"({"messages":[
    {"role":"user","content":[{"type":"text","text":"1"}]},
    {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t","signature":"s"}]},
    {"role":"assistant","content":[{"type":"redacted_thinking","data":"d"}]}]})");
  cache_injector::inject_cache_control(body, kOn);
  auto& messages = body.at("messages").get_array();
  EXPECT_EQ(
      C(messages[1].at("content")),
      R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"thinking","thinking":"t","signature":"s"}])");
  EXPECT_EQ(count_breakpoints(messages[2]), 0u);
  EXPECT_EQ(count_breakpoints(messages[0]), 0u);  // three messages: no prior-user breakpoint
}

// Names are trimmed, put in lower case, and have "_" and "." turned into "-", so that one spelling
// serves for the comparisons. The adaptive check accepts the raw spellings as well.
TEST(ThinkingOptimizer, ModelClassification) {
  EXPECT_EQ(thinking_optimizer::normalize_model("  Claude_Opus.4.6 "), "claude-opus-4-6");
  EXPECT_TRUE(thinking_optimizer::supports_adaptive_thinking("claude-opus-4.6"));
  EXPECT_TRUE(thinking_optimizer::supports_adaptive_thinking("mythos_preview"));
  EXPECT_FALSE(thinking_optimizer::supports_adaptive_thinking("claude-sonnet-4-5"));
}

struct OptimizerCase {
  const char* body;
  const char* expected;
};

// Haiku models and bodies without a model are left alone. A model with adaptive thinking gets type
// adaptive, effort max and its own beta flag, and the budget is dropped. Other models get an
// enabled budget of max_tokens - 1, so 32000 gives 31999. A larger budget already set, 40000 here,
// stays, but disabled thinking is switched on. A max_tokens of 1.5 is not usable and gives 16383,
// and 0 gives 0 rather than -1. The beta flag is not added twice, and a value that is not a list
// is replaced by one.
TEST(ThinkingOptimizer, RewritesThinkingAndBetaFlags) {
  for (
      const auto& c : std::vector<OptimizerCase>{
          {R"({"model":"Claude-3-5-HAIKU","max_tokens":100})",
           R"({"model":"Claude-3-5-HAIKU","max_tokens":100})"},
          {R"({"model":"claude-opus-4-6","thinking":{"type":"enabled","budget_tokens":2000}})",
           R"({"model":"claude-opus-4-6","thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"anthropic_beta":["context-1m-2025-08-07"]})"},
          {R"({"model":"claude-sonnet-4-5","max_tokens":32000})",
           R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":31999},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
          {R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":40000}})",
           R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":40000},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
          {R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"disabled"}})",
           R"({"model":"claude-sonnet-4-5","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":31999},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
          {R"({"model":"claude-sonnet-4-5","max_tokens":1.5})",
           R"({"model":"claude-sonnet-4-5","max_tokens":1.5,"thinking":{"type":"enabled","budget_tokens":16383},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
          {R"({"model":"claude-sonnet-4-5","max_tokens":0,"thinking":{"type":"adaptive"},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
           R"({"model":"claude-sonnet-4-5","max_tokens":0,"thinking":{"type":"adaptive"},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
          {R"({"model":"claude-sonnet-4-5","max_tokens":0,"anthropic_beta":"x"})",
           R"({"model":"claude-sonnet-4-5","max_tokens":0,"anthropic_beta":["interleaved-thinking-2025-05-14"],"thinking":{"type":"enabled","budget_tokens":0}})"},
          {R"({"max_tokens":10})", R"({"max_tokens":10})"},
      }) {
    auto body = J(c.body);
    thinking_optimizer::optimize_thinking(body, kOn);
    // The expected text is parsed and written again, so its spacing does not matter, but the order
    // of members still does.
    EXPECT_EQ(C(body), C(J(c.expected))) << c.body;
  }
  auto body = J(R"({"model":"claude-sonnet-4-5"})");
  // Only the second switch is off here, and the body stays without a thinking member or a beta
  // flag.
  thinking_optimizer::optimize_thinking(body, {true, false, true});
  EXPECT_EQ(C(body), R"({"model":"claude-sonnet-4-5"})");
}

}  // namespace
}  // namespace larkspan::proxy
