// The pieces of task routing: task text, refusals, role targets and the pins' bounds.
#include "quorvel/routing.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "database/dao/settings.hpp"
#include "database/database.hpp"
#include "quorvel/delegation_link.hpp"
#include "quorvel/pins.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::quorvel {
namespace {

namespace json = boost::json;

// Covers both shapes of `input`: a bare string and a list of items. `fresh` tells a new user task
// from a continuation, and `key` is a hash of the task text.
TEST(JudgeRouting, LatestTaskText) {
  auto plain = latest_task_text(json::parse(R"({"input":"do it"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "do it");
  EXPECT_TRUE(plain->fresh);
  EXPECT_EQ(plain->key, hash_text("do it"));
  auto items = latest_task_text(json::parse(R"({"input":[
      {"role":"user","content":[{"type":"input_text","text":"first"},{"type":"text","text":"second"},{"type":"input_image"}]},
      {"role":"developer","content":"rules"}]})"));
  ASSERT_TRUE(items);
  // Both text part types are joined with a newline and the image part is skipped. The developer
  // message after the user's neither replaces the text nor makes the task stale.
  EXPECT_EQ(items->text, "first\nsecond");
  EXPECT_TRUE(items->fresh);
  // In list form the hashed text carries a "0:" prefix, so the same words sent as a bare string
  // give a different key.
  EXPECT_EQ(items->key, hash_text("0:first\nsecond"));
  auto follow = latest_task_text(json::parse(
      R"({"input":[{"role":"user","content":"go"},{"type":"function_call_output","output":"x"}]})"));
  ASSERT_TRUE(follow);
  // A tool output after the user's message means the turn continues work already begun; the text
  // is still found, but it is not fresh.
  EXPECT_FALSE(follow->fresh);
  // Empty user text and an `input` that is neither string nor list both yield no task at all.
  EXPECT_FALSE(latest_task_text(json::parse(R"({"input":[{"role":"user","content":""}]})")));
  EXPECT_FALSE(latest_task_text(json::parse(R"({"input":7})")));
}

// The first argument picks the message and the second the language, with 0 for English.
TEST(JudgeRouting, RefusalsInEveryLanguage) {
  EXPECT_EQ(
      refusal_text(0, 0),
      "Quorvel routing is unavailable. Please select an execution model or enable Quorvel in Larkspan.");
  EXPECT_EQ(refusal_text(3, 0),
            "Quorvel needs a task identity to recover the execution model for this opaque continuation.");
  EXPECT_EQ(refusal_text(1, 9), refusal_text(1, 1));  // every other index is Simplified Chinese
  EXPECT_NE(refusal_text(2, 2), refusal_text(2, 1));
  EXPECT_NE(refusal_text(2, 3), refusal_text(2, 0));
}

TEST(JudgeRouting, RoleTargetsTheConnectionCannotUse) {
  DelegationTargets targets{"planner", "Explorer-M", "worker-m"};
  std::vector<RolePlanEntry> plan = {{TaskRole::Explorer, " explorer-m ", true},
                                     {TaskRole::Worker, "worker-m", false}};
  // Edits `targets` in place and returns the model names it removed. The explorer entry is marked
  // true and stays, in its original spelling even though the plan has it padded and in lower case.
  // The worker entry is marked false, so its target is cleared.
  auto dropped = drop_unavailable_role_targets(targets, plan);
  EXPECT_EQ(dropped, std::vector<std::string>{"worker-m"});
  EXPECT_EQ(targets.explorer, "Explorer-M");
  EXPECT_FALSE(targets.worker);
}

TEST(JudgeRouting, PinKeyNeedsAThread) {
  app_config::Provider record;
  record.id = "custom-managed";
  // `turn` only points at this provider, so it has to be declared first and outlive the turn.
  const proxy::upstream::PreparedProvider provider(std::move(record));
  proxy::endpoints::RoutingTurn turn;
  turn.provider = &provider;
  // Without a thread id there is nothing to tie a pin to, so no key is made.
  EXPECT_FALSE(pin_key_of(turn, "quorvel-auto"));
  turn.turn.thread_id = "t";
  auto root = pin_key_of(turn, "quorvel-auto");
  turn.turn.agent_name = "worker-1";
  auto agent = pin_key_of(turn, "quorvel-auto");
  ASSERT_TRUE(root && agent);
  // Within one thread, a named agent gets a key of its own and so does not share the root's pin.
  EXPECT_NE(*root, *agent);
  EXPECT_EQ(root->size(), 64U);
}

TEST(JudgeRouting, StoredPinsKeepTheNewestThousand) {
  larkspan::testing::TempHome home;
  auto opened = database::open_database_at(home.path() / "lk-dev.db");
  ASSERT_TRUE(opened) << opened.error().display();
  auto& db = **opened;
  std::vector<std::pair<std::string, StoredPin>> pins;
  // Pin times run from 1000 for k0 to 2023 for k1023, which makes k0 the oldest.
  for (int i = 0; i < 1024; ++i) {
    pins.emplace_back("k" + std::to_string(i),
                      StoredPin{1000 + i, {"t", {"m", std::nullopt, "r", std::nullopt}}});
  }
  ASSERT_TRUE(database::dao::settings::set_setting(db, kExecutionPinsKey, write_execution_pins(pins)));
  // Re-pinning a stored key removes nothing.
  save_execution_pin(db, "k5", {"t2", {"m2", 0.5, "r", std::nullopt}}, 5000);
  // The outer dereference opens the result of the read and the inner one the optional setting;
  // both hold here because the setting was written just above.
  auto stored = parse_execution_pins(**database::dao::settings::get_setting(db, kExecutionPinsKey));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1024U);
  EXPECT_EQ(load_execution_pin(db, "k5")->selection.model, "m2");
  // The 1,025th pin removes the oldest one.
  save_execution_pin(db, "new", {"t3", {"m3", std::nullopt, "r", std::nullopt}}, 6000);
  stored = parse_execution_pins(**database::dao::settings::get_setting(db, kExecutionPinsKey));
  EXPECT_EQ(stored->size(), 1024U);
  // Space is made by age: k0, from time 1000, goes, and k1, from time 1001, is still there.
  EXPECT_FALSE(load_execution_pin(db, "k0"));
  EXPECT_TRUE(load_execution_pin(db, "new"));
  EXPECT_TRUE(load_execution_pin(db, "k1"));
  // Unreadable stored pins count as none.
  ASSERT_TRUE(database::dao::settings::set_setting(db, kExecutionPinsKey, "{broken"));
  EXPECT_FALSE(load_execution_pin(db, "new"));
}

TEST(JudgeRouting, LockTableIsBounded) {
  // The returned locks are dropped at once, so no caller here holds an entry while the table is
  // being trimmed.
  for (int i = 0; i < 1100; ++i) task_lock("lock-" + std::to_string(i));
  EXPECT_LE(task_lock_count(), kPinLimit);
  // Asking twice for one name while the first handle is held must give the same lock; two callers
  // on one task would otherwise not exclude each other.
  auto a = task_lock("lock-1099");
  EXPECT_EQ(a, task_lock("lock-1099"));
}

// Routing reaches auto delegation through its services: the picker id gets the planner, a
// role-marked developer message names the role (in routing's own role names).
TEST(JudgeRouting, DelegationServicesComeFromAutoDelegation) {
  larkspan::testing::TempHome home;
  // Reset here and again at the end, so that settings held by the store pass neither into this
  // test nor on to the next one. The temporary home is declared first and still exists at the
  // closing reset.
  settings::testing::reset_settings_store();
  const auto services = delegation_services();
  ASSERT_TRUE(services.resolve_picker_model && services.request_role && services.role_plan);
  EXPECT_FALSE(services.resolve_picker_model("gpt-5.6-sol"));
  // The surrounding spaces show that the picker id is trimmed before it is compared.
  auto picker = services.resolve_picker_model(" auto-delegation ");
  ASSERT_TRUE(picker);
  EXPECT_FALSE(picker->model.empty());
  // Only the first entry spells out `std::pair`; the list's element type is deduced from it and
  // the other braces convert to that type.
  for (const auto& [name, role] : {std::pair{"explorer", TaskRole::Explorer},
                                   {"worker", TaskRole::Worker},
                                   {"reviewer", TaskRole::Reviewer},
                                   {"writer", TaskRole::Writer}}) {
    const auto body = boost::json::parse(
        std::string(R"({"input":[{"role":"developer","content":"Look around. [Larkspan role: )") + name +
        R"(]"},{"role":"user","content":"go"}]})");
    EXPECT_EQ(services.request_role(body), role) << name;
  }
  EXPECT_FALSE(services.request_role(boost::json::parse(R"({"input":[{"role":"user","content":"go"}]})")));
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::quorvel
