// Request budget limits and the model mapper's rules.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/forward/request_budget.hpp"
#include "proxy/upstream/model_mapper.hpp"

namespace larkspan::proxy::forward {
namespace {
using namespace std::chrono_literals;
namespace json = boost::json;

// The first send and the configured retry are not the whole budget: an allowance of 1 permits 3
// sends.
TEST(RequestBudget, RetryAllowanceOneGivesThreeSends) {
  core::Extensions ext;
  auto slot = access_log::install_slot(ext);
  auto budget = RequestBudget::create(1, 600s, 0s, false);
  // try_acquire_send finds both the budget and the access-log slot through the extensions, so both
  // must be installed before the first send.
  ext.insert_shared(budget);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(try_acquire_send(ext)) << i;
  auto refused = try_acquire_send(ext);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProxyErrorKind::RequestSendBudgetExceeded);
  EXPECT_EQ(error::error_code(refused.error()), "larkspan_request_send_budget_exceeded");
  // Four calls were made but both counters stand at 3: a refused send is not counted as used, nor
  // logged as an attempt.
  EXPECT_EQ(budget->sends_used(), 3u);
  EXPECT_EQ(access_log::snapshot_outcome(*slot).attempts, 3u);
}

// The override counts only if it applies and is not zero; otherwise the base is used, and a base
// of zero means 600 s. So 90 s with an override of 300 s gives 90 s or 300 s depending on the
// flag.
TEST(RequestBudget, TimeAllowedTable) {
  struct Case {
    std::chrono::seconds base, override_limit;
    bool applies;
    std::chrono::seconds expected;
  } cases[] = {
      {0s, 0s, false, 600s}, {90s, 300s, false, 90s}, {90s, 300s, true, 300s},
      {90s, 0s, true, 90s},  {0s, 0s, true, 600s},
  };
  for (const auto& c : cases) {
    auto b = RequestBudget::create(1, c.base, c.override_limit, c.applies);
    EXPECT_EQ(b->time_limit(), c.expected);
  }
  // The largest allowance must saturate. Adding to it would wrap round and leave almost no sends.
  EXPECT_EQ(RequestBudget::create(std::numeric_limits<std::uint64_t>::max(), 1s, 0s, false)->max_sends(),
            std::numeric_limits<std::uint64_t>::max());
}

// The limit of 1 ns has surely passed after the sleep, while all five retries are still unused, so
// the refusal can only come from the deadline.
TEST(RequestBudget, DeadlineIsCheckedBeforeSends) {
  auto b = RequestBudget::create(5, 1ns, 0s, false);
  std::this_thread::sleep_for(1ms);
  auto refused = b->try_begin_send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProxyErrorKind::RequestDeadlineExceeded);
  EXPECT_EQ(error::error_code(refused.error()), "larkspan_request_deadline_exceeded");
}

// Without a budget a send is granted but still counted in the slot. With neither budget nor slot
// it is granted as well.
TEST(RequestBudget, NoBudgetGrantsAndStillCounts) {
  core::Extensions ext;
  auto slot = access_log::install_slot(ext);
  EXPECT_TRUE(try_acquire_send(ext));
  EXPECT_EQ(access_log::snapshot_outcome(*slot).attempts, 1u);
  core::Extensions bare;
  EXPECT_TRUE(try_acquire_send(bare));
}

// The argument is pasted in as raw JSON, so it must be a complete object; this allows wrong types
// to be tested too.
app_config::Provider with_env(std::string env) {
  app_config::Provider p;
  p.id = "p";
  p.settings_config = json::parse(R"({"env":)" + env + "}");
  return p;
}

// Returns the model name after mapping, or the whole body as text if "model" is missing or no
// string, so one helper also covers bodies that must stay unchanged.
std::string mapped(const app_config::Provider& p, std::string body) {
  auto out = upstream::model_mapper::map_model(json::parse(body), p);
  auto* m = out.as_object().if_contains("model");
  return m && m->is_string() ? std::string(m->get_string()) : json::serialize(out);
}

// The model name is searched for a family word regardless of case. The family's variable decides
// first and ANTHROPIC_MODEL is the fallback; if neither is set, the name stays.
TEST(ModelMapper, Rules) {
  auto haiku_only = with_env(R"({"ANTHROPIC_DEFAULT_HAIKU_MODEL":"h-1"})");
  EXPECT_EQ(mapped(haiku_only, R"({"model":"claude-3-5-Haiku-latest"})"), "h-1");
  EXPECT_EQ(mapped(haiku_only, R"({"model":"gpt-5"})"), "gpt-5");
  // Full Unicode lower-casing: the Kelvin sign K lower-cases to k.
  EXPECT_EQ(mapped(haiku_only, R"({"model":"claude-HAIKU"})"), "h-1");

  auto main_only = with_env(R"({"ANTHROPIC_MODEL":"main"})");
  EXPECT_EQ(mapped(main_only, R"({"model":"claude-fable-1"})"), "main");

  auto fable = with_env(R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"o","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h"})");
  EXPECT_EQ(mapped(fable, R"({"model":"fable-haiku"})"), "o");  // fable rule first, OPUS second choice
  auto mixed = with_env(R"({"ANTHROPIC_DEFAULT_HAIKU_MODEL":"h","ANTHROPIC_DEFAULT_SONNET_MODEL":"s"})");
  // The name contains both words, and haiku is tried before sonnet.
  EXPECT_EQ(mapped(mixed, R"({"model":"haiku-sonnet"})"), "h");

  auto sub = with_env(R"({"CLAUDE_CODE_SUBAGENT_MODEL":"X[1m]","ANTHROPIC_MODEL":"Y"})");
  // The request equals the subagent model once its [1m] marker is ignored, so it is left alone.
  // Any other name, such as "Z", falls to ANTHROPIC_MODEL.
  EXPECT_EQ(mapped(sub, R"({"model":"X"})"), "X");
  EXPECT_EQ(mapped(sub, R"({"model":"Z"})"), "Y");

  // An empty string and a value that is no string both count as not set.
  auto unset = with_env(R"({"ANTHROPIC_MODEL":"","ANTHROPIC_DEFAULT_OPUS_MODEL":5})");
  EXPECT_EQ(mapped(unset, R"({"model":"opus"})"), "opus");
  EXPECT_EQ(mapped(main_only, R"({"model":5})"), R"({"model":5})");
  EXPECT_EQ(mapped(main_only, R"({"a":1})"), R"({"a":1})");

  // Replacing keeps the member's place.
  auto out = upstream::model_mapper::map_model(json::parse(R"({"a":1,"model":"m","b":2})"), main_only);
  EXPECT_EQ(json::serialize(out), R"({"a":1,"model":"main","b":2})");
}

// The marker is found in either case, and the space around it goes with it, including a non-ASCII
// one after it. Without a marker nothing is trimmed: "name  " keeps its two spaces.
TEST(ModelMapper, StripMarker) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"claude-opus[1M]  ", "claude-opus"},
      {"claude-opus [1m]", "claude-opus"},
      {"name  ", "name  "},
      {"[1m]", ""},
      {"abc", "abc"},
      {"x[1m]\xE3\x80\x80", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstream::model_mapper::strip_1m_marker(c.in), c.out) << c.in;
  // Applies the same stripping to the model inside a request body.
  auto body = upstream::model_mapper::strip_local_1m(json::parse(R"({"model":"m[1m]"})"));
  EXPECT_EQ(body.as_object().at("model").as_string(), "m");
}

}  // namespace
}  // namespace larkspan::proxy::forward
