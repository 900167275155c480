// kill -9 in the middle of the takeover's own steps, with a real child killed at a chosen step of
// the guarded writer and the next start in the parent: a switch of the stored connection between
// two providers ends whole (the settings' current provider, the database's and Codex's file tell
// one story), a save of the current connection ends as the same save without a kill, and the
// takeover off cut between the record's update and its recovery file leaves the user's own lines
// to the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/killed_child.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing::killed_step {
namespace {

namespace svc = providers::takeover;
namespace providers_dao = database::dao::providers;

constexpr std::string_view kUsersFile =
    "# my own settings\n"
    "approval_policy = \"on-request\"  # keep me\n"
    "\n"
    "[model_providers.mine]\n"
    "name = \"Mine\"\n"
    "base_url = \"http://localhost:9000/v1\"\n"
    "\n"
    "[projects.\"/work/a\"]\n"
    "trust_level = \"trusted\"\n";

/// The user's file with two providers stored, A current, and the takeover on.
void take_over_with_two_providers(TakeoverFixture& f) {
  f.write_config(kUsersFile);
  ASSERT_TRUE(providers::catalog::add_provider(
      f.service(), custom_responses_provider("a", "Relay", "sk-a", "model-A", "https://a.example.com/v1")));
  ASSERT_TRUE(providers::catalog::add_provider(
      f.service(),
      custom_responses_provider("b", "Elsewhere", "sk-b", "model-B", "https://b.example.com/v1")));
  auto on = svc::set_takeover_for_app(f.service(), "codex", true, true);
  ASSERT_TRUE(on) << on.error().display();
}

/// Runs `work` in a child killed by SIGKILL once the guarded writer reaches `step`; true when
/// the child was killed there. A child that never reaches it ends by its alarm (the forked child
/// has none of the parent's threads, so work past the step may wait for ever).
template <class Work>
bool killed_at_step(std::string_view step, Work work) {
  return run_killed_child([&] {
           ::alarm(60);
           codex_config_write::detail::set_write_step_hook([&](std::string_view at) {
             if (at == step) ::raise(SIGKILL);
           });
           work();
           ::pause();
         }) > 0;
}

/// The next start after the kill, and its quit: Codex's file as the user then has it.
std::string start_and_quit(TakeoverFixture& f) {
  settings::testing::reset_settings_store();  // the next process reads settings.json afresh
  svc::ProxyService next(f.db());
  svc::recover_after_abnormal_exit(next);
  svc::cleanup_before_exit(next);
  return f.config();
}

std::optional<std::string> stored_current(TakeoverFixture& f) {
  auto id = providers_dao::get_current_provider_id(*f.db(), "codex");
  return id ? *id : std::nullopt;
}

/// The file a quit leaves with `current` the stored provider, no kill on the way.
std::string quit_with(std::string_view current) {
  TakeoverFixture f;
  take_over_with_two_providers(f);
  if (current != "a") {
    auto switched = providers::catalog::switch_provider(f.service(), current);
    EXPECT_TRUE(switched) << switched.error().display();
  }
  svc::cleanup_before_exit(f.service());
  return f.config();
}

// A switch from A to B killed at each of its steps after it wrote Codex's taken-over file: before
// the stored provider changed, between the settings' copy and the database, and after both. The
// start finishes or undoes it whole: the settings and the database name one provider, and the
// file is the one a quit leaves with that provider and no kill, the user's own lines in it.
TEST(KilledTakeoverStep, ASwitchBetweenTwoProvidersCutByAKillEndsWholeAtTheNextStart) {
  const struct {
    const char* label;
    bool settings_written;
    bool database_written;
    const char* ends_with;
  } cases[] = {
      {"before the stored provider changed", false, false, "a"},
      {"between the settings' current provider and the database's", true, false, "a"},
      {"after the database's current provider", true, true, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected = quit_with(c.ends_with);
    TakeoverFixture f;
    take_over_with_two_providers(f);
    // The last write of the switch is Codex's file; what follows it is the stored provider, first
    // the settings' copy, then the database's. The child makes those the switch's way and dies.
    const auto writes_b = [&] { return f.config().find("model-B") != std::string::npos; };
    ASSERT_GT(run_killed_child([&] {
                ::alarm(60);  // a child that never reaches the step ends all the same
                codex_config_write::detail::set_write_step_hook([&](std::string_view at) {
                  if (at != "done" || !writes_b()) return;
                  if (c.settings_written) (void)settings::set_current_provider_codex(std::string("b"));
                  if (c.database_written) (void)providers_dao::set_current_provider(*f.db(), "codex", "b");
                  ::raise(SIGKILL);
                });
                (void)providers::catalog::switch_provider(f.service(), "b");
              }),
              0);
    ASSERT_NE(f.config().find("model-B"), std::string::npos) << "the switch never wrote Codex's file";
    const std::string after = start_and_quit(f);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(stored_current(f), std::optional<std::string>(c.ends_with));
    settings::testing::reset_settings_store();
    // The settings' copy names the database's provider, or none (it falls back to the database).
    const auto setting = settings::get_current_provider_codex();
    EXPECT_TRUE(!setting || *setting == c.ends_with) << *setting;
    for (const auto line :
         {"# my own settings", "approval_policy = \"on-request\"  # keep me", "[model_providers.mine]"})
      EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
  }
}

/// Provider A as a connection taken from the user's own file is stored: no key in its settings,
/// and beside its own table one under a built-in id of Codex's (every write gives that table the
/// next free id of the file it lands in).
app_config::Provider a_with_a_builtin_table(std::string_view model) {
  auto provider = custom_responses_provider("a", "Relay", "sk-a", model, "https://a.example.com/v1");
  auto& settings = provider.settings_config.as_object();
  settings.erase("auth");
  auto& config = settings["config"];
  config = std::string(config.as_string()) +
           "\n[model_providers.ollama]\nname = \"local\"\nbase_url = \"http://localhost:11434/v1\"\n";
  return provider;
}

void take_over_with_a_builtin_table(TakeoverFixture& f) {
  f.write_config(kUsersFile);
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), a_with_a_builtin_table("model-A")));
  // Stored as taken from the file: the table keeps its built-in id in the record.
  ASSERT_TRUE(providers_dao::save_provider(*f.db(), "codex", a_with_a_builtin_table("model-A")));
  auto on = svc::set_takeover_for_app(f.service(), "codex", true, true);
  ASSERT_TRUE(on) << on.error().display();
}

// A save of the current connection with another model, killed at each step of its write of Codex's
// file: the stored connection and the backup's rebuild are made by then, and the start finishes the
// save. It lays the connection over the backup the save started from, not again over the one the
// save rebuilt (which would bring the built-in table in once more): the file is the one the save
// without a kill leaves.
TEST(KilledTakeoverStep, ASaveCutByAKillEndsAsTheSaveAtTheNextStart) {
  std::string expected;
  {
    TakeoverFixture f;
    take_over_with_a_builtin_table(f);
    auto saved = providers::catalog::update_provider(f.service(), "a", a_with_a_builtin_table("model-A2"));
    ASSERT_TRUE(saved) << saved.error().display();
    svc::cleanup_before_exit(f.service());
    expected = f.config();
  }
  ASSERT_NE(expected.find("model-A2"), std::string::npos) << expected;
  // The connection's table under a built-in id is in the file once, under the first fresh id.
  EXPECT_NE(expected.find("[model_providers.larkspan]"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("larkspan-2"), std::string::npos) << expected;
  for (const std::string_view step : {"original", "noted", "pending", "change-0", "done"}) {
    SCOPED_TRACE(step);
    TakeoverFixture f;
    take_over_with_a_builtin_table(f);
    ASSERT_TRUE(killed_at_step(step, [&] {
      (void)providers::catalog::update_provider(f.service(), "a", a_with_a_builtin_table("model-A2"));
    }));
    EXPECT_EQ(start_and_quit(f), expected);
  }
}

// The takeover off killed after it recorded its write in the backup's row and before the write's
// recovery file: the start reads the file as the takeover left it, so the user's own comment,
// approval_policy and provider table come back with it, as the off would have given them.
TEST(KilledTakeoverStep, TheOffKilledBeforeItsRecoveryFileLeavesTheUsersLinesToTheStart) {
  std::string expected;
  {
    TakeoverFixture f;
    take_over_with_two_providers(f);
    auto off = svc::set_takeover_for_app(f.service(), "codex", false, true);
    ASSERT_TRUE(off) << off.error().display();
    expected = f.config();
  }
  TakeoverFixture f;
  take_over_with_two_providers(f);
  ASSERT_TRUE(
      killed_at_step("noted", [&] { (void)svc::set_takeover_for_app(f.service(), "codex", false, true); }));
  ASSERT_TRUE(svc::is_live_taken_over()) << "the off landed before the kill";
  // The row already records the off's text as the program's last write of the file.
  auto row = database::dao::proxy::get_live_backup(*f.db(), "codex");
  ASSERT_TRUE(row && *row && (*row)->last_written);
  ASSERT_NE(*(*row)->last_written, f.config());
  ASSERT_EQ((*row)->write_replaced, std::optional<std::string>(f.config()));
  const std::string after = start_and_quit(f);
  EXPECT_EQ(after, expected);
  for (const auto line : {"# my own settings", "approval_policy = \"on-request\"  # keep me",
                          "[model_providers.mine]", "base_url = \"http://localhost:9000/v1\""})
    EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
}

}  // namespace
}  // namespace larkspan::testing::killed_step
