// The quota policy dataset's content rules: every broken rule gives the one text
// "invalid quota policy"; a plan named twice is a parse error naming the duplicate plan.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/support/json_text.hpp"
#include "official_quota/quota_policy.hpp"

namespace larkspan::official_quota::quota_policy {
namespace {

namespace json = boost::json;

json::object built_in_policy_json() { return json::parse(record::to_compact(builtin_policy())).as_object(); }

json::object& plan_of(json::object& policy, std::string_view name) {
  return policy.at("plans").as_object().at(name).as_object();
}

TEST(QuotaPolicyContent, EachBrokenRuleIsRefusedWithOneText) {
  ASSERT_TRUE(validate_policy(json_text::compact(built_in_policy_json())));
  const std::pair<const char*, std::function<void(json::object&)>> cases[] = {
      {"verifiedAt month 13", [](json::object& p) { p["verifiedAt"] = "2026-13-01"; }},
      {"verifiedAt short month", [](json::object& p) { p["verifiedAt"] = "2026-1-05"; }},
      {"verifiedAt no such day", [](json::object& p) { p["verifiedAt"] = "2026-02-30"; }},
      {"plain http source", [](json::object& p) { p["sources"] = json::array{"http://help.chatgpt.com/x"}; }},
      {"look-alike source host",
       [](json::object& p) { p["sources"] = json::array{"https://notchatgpt.com/x"}; }},
      {"source with a user",
       [](json::object& p) { p["sources"] = json::array{"https://me@help.chatgpt.com/x"}; }},
      {"no sources", [](json::object& p) { p["sources"] = json::array{}; }},
      {"21 sources",
       [](json::object& p) {
         json::array many;
         for (int i = 0; i < 21; ++i)
           many.emplace_back(json::string("https://help.chatgpt.com/" + std::to_string(i)));
         p["sources"] = many;
       }},
      {"upper-case plan name",
       [](json::object& p) {
         auto& plans = p.at("plans").as_object();
         plans["Plus"] = plans.at("plus");
       }},
      {"no plans", [](json::object& p) { p["plans"] = json::object{}; }},
      {"unconfirmed plan with a window",
       [](json::object& p) { plan_of(p, "free")["windows"] = json::array{"weekly"}; }},
      {"unknown evidence status", [](json::object& p) { plan_of(p, "plus")["evidenceStatus"] = "maybe"; }},
      {"blank note", [](json::object& p) { plan_of(p, "plus")["note"] = "  \n"; }},
      {"note over 6000 bytes", [](json::object& p) { plan_of(p, "plus")["note"] = std::string(6001, 'n'); }},
      {"window twice",
       [](json::object& p) {
         auto& windows = plan_of(p, "plus")["windows"].as_array();
         windows.push_back(windows.at(0));
       }},
      {"schemaVersion 2", [](json::object& p) { p["schemaVersion"] = 2; }},
      {"another dataset", [](json::object& p) { p["dataset"] = "codex-quota"; }},
      {"revision 0", [](json::object& p) { p["revision"] = 0; }},
  };
  for (const auto& [name, change] : cases) {
    auto policy = built_in_policy_json();
    change(policy);
    auto checked = validate_policy(json_text::compact(policy));
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().display(), "invalid quota policy") << name;
  }
}

TEST(QuotaPolicyContent, APlanNamedTwiceIsADuplicatePlan) {
  std::string text = json_text::compact(built_in_policy_json());
  const std::string plans_key = "\"plans\":{";
  const auto at = text.find(plans_key);
  ASSERT_NE(at, std::string::npos);
  const std::string plus =
      "\"plus\":" + json_text::compact(built_in_policy_json().at("plans").at("plus")) + ",";
  text.insert(at + plans_key.size(), plus);
  auto checked = validate_policy(text);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().display().find("duplicate plan"), std::string::npos) << checked.error().display();
}

}  // namespace
}  // namespace larkspan::official_quota::quota_policy
