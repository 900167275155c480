// The failover switch task's paths: switch through the proxy service's hot
// switch under its lock, alignment of the settings only, refusals.
#include "proxy/forward/failover_switch.hpp"

#include <gtest/gtest.h>

#include "base/support/event_bus.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::failover_switch {
namespace {
namespace pv = database::dao::providers;
namespace px = database::dao::proxy;

// Calls switch_provider_task directly, with lambdas standing in for the callbacks of
// SwitchServices, so a switch of codex to p2 can be followed step by step without a running proxy.
// Each fixture test first stores p1 or p2 as the database's current provider, which decides
// whether there is anything to switch. It then judges the task by its return value, the recorded
// events, and the state of the database or settings. The bookkeeping is shared with the task, so a
// test can plant or inspect in-progress keys.
class FailoverSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    db = database::open_database_at(home.data_dir() / "lk-dev.db").value();
    for (const char* id : {"p1", "p2"}) {
      app_config::Provider p;
      p.id = id;
      p.name = std::string("Provider ") + id;
      p.settings_config = boost::json::object{{"config", "model = \"m\"\n"}};
      ASSERT_TRUE(pv::save_provider(*db, "codex", p));
    }
    enable(true);
  }
  void TearDown() override { settings::testing::reset_settings_store(); }
  void enable(bool on) {
    auto row = px::get_app_proxy_config(*db, "codex").value();
    row.enabled = on;
    ASSERT_TRUE(px::update_app_proxy_config(*db, row));
  }
  bool run(const SwitchServices& services) {
    return switch_provider_task(db, services, "codex", "p2", "Provider p2", bookkeeping);
  }

  // Declared before db and therefore destroyed after it: the database handle is released before
  // the directory that holds its file.
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<FailoverBookkeeping> bookkeeping = std::make_shared<FailoverBookkeeping>();
  EventRecorder events;
};

TEST_F(FailoverSwitchTest, HotSwitchRunsUnderTheLockAndTellsTheInterface) {
  ASSERT_TRUE(pv::set_current_provider(*db, "codex", "p1"));
  std::vector<std::string> calls;
  int tray = 0;
  SwitchServices services;
  services.with_switch_lock = [&](std::string_view app, const std::function<SwitchResult()>& body) {
    calls.push_back("lock " + std::string(app));
    auto r = body();
    calls.push_back("unlock");
    return r;
  };
  services.switch_provider_hot = [&](std::string_view app, std::string_view id) -> SwitchResult {
    calls.push_back("hot " + std::string(app) + " " + std::string(id));
    return true;
  };
  services.request_tray_refresh = [&] { ++tray; };
  EXPECT_TRUE(run(services));
  // The recorded order is the proof that the hot switch ran inside the lock's body, not before or
  // after it.
  EXPECT_EQ(calls, (std::vector<std::string>{"lock codex", "hot codex p2", "unlock"}));
  EXPECT_EQ(tray, 1);
  EXPECT_EQ(events.named("provider-switched").size(), 1u);
  // A key left behind would make a later switch to the same provider look as if it were still
  // running.
  EXPECT_TRUE(bookkeeping->in_progress.empty());
}

TEST_F(FailoverSwitchTest, OnlyTheSettingsAreAlignedWhenTheDatabaseAlreadyAgrees) {
  ASSERT_TRUE(pv::set_current_provider(*db, "codex", "p2"));
  bool hot = false;
  SwitchServices services;
  services.switch_provider_hot = [&](std::string_view, std::string_view) -> SwitchResult {
    // The assignment records the call and also yields true as the result.
    return hot = true;
  };
  EXPECT_FALSE(run(services));
  EXPECT_FALSE(hot);
  // The false above means that no switch was made, not that nothing was done: the settings, reset
  // in SetUp, now name p2.
  EXPECT_EQ(settings::get_current_provider_codex(), std::optional<std::string>("p2"));
  EXPECT_TRUE(events.named("provider-switched").empty());
}

TEST_F(FailoverSwitchTest, Refusals) {
  ASSERT_TRUE(pv::set_current_provider(*db, "codex", "p1"));
  SwitchServices exiting;
  exiting.exiting = [] { return true; };
  EXPECT_FALSE(run(exiting));

  SwitchServices no_ui;
  no_ui.has_app_handle = false;
  EXPECT_FALSE(run(no_ui));

  enable(false);
  // Default services get through in the first test, so this refusal comes from the disabled codex
  // row.
  EXPECT_FALSE(run({}));

  // A switch of the same provider already in progress ends at once.
  enable(true);
  // The key is the app and the provider id joined by a colon, and has to match the one the task
  // forms for codex and p2.
  bookkeeping->in_progress.insert("codex:p2");
  EXPECT_FALSE(run({}));
  EXPECT_EQ(bookkeeping->in_progress.size(), 1u);  // the other task's key is left alone

  EXPECT_EQ(pv::get_current_provider_id(*db, "codex").value(), std::optional<std::string>("p1"));
  EXPECT_TRUE(events.named("provider-switched").empty());
}

TEST(FailoverSwitchTexts, AlignmentError) {
  EXPECT_FALSE(align_provider_error_text(AppResult<void>{}));
  EXPECT_EQ(align_provider_error_text(std::unexpected(AppError::msg("disk full"))),
            std::optional<std::string>("对齐本地当前供应商失败: disk full"));
}

}  // namespace
}  // namespace larkspan::proxy::failover_switch
