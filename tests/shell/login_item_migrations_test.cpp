// The start-up migrations of login items: the earlier name's item and, with a login
// vault record of a managed connection, the upstream switcher's item give way to the
// program's own item; a failure keeps the done-marker unwritten.
#include "app/shell/login_item_migrations.hpp"

#include <gtest/gtest.h>

#include "app/shell/auto_launch.hpp"
#include "database/dao/settings.hpp"
#include "database/database.hpp"
#include "platform/autostart.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::login_item_migrations {
namespace {

using auto_launch::check_state;

constexpr std::string_view kOldEntry = "[Desktop Entry]\nType=Application\nExec=/opt/old\n";

class LoginItemMigrations : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  void TearDown() override { settings::testing::reset_settings_store(); }

  void write_receipt(std::string_view text) { larkspan::testing::write_file(receipt, text); }
  bool marker_written() {
    auto marker = database::dao::settings::get_setting(*db, kMigrationsDoneKey);
    return marker && *marker == "true";
  }
  void run() { run_login_item_migrations(*db, receipt); }

  larkspan::testing::TempHome home;
  std::filesystem::path receipt = home.data_dir() / "codex-auth-receipt.json";
  std::shared_ptr<database::Database> db;
};

TEST_F(LoginItemMigrations, NothingToMigrateOnlyWritesTheMarker) {
  run();
  EXPECT_EQ(check_state(0), false);
  EXPECT_TRUE(marker_written());
}

TEST_F(LoginItemMigrations, EarlierNamesItemIsReplacedByTheOwnItem) {
  larkspan::testing::write_file(platform::autostart_entry_path("Quillmere"), kOldEntry);
  run();
  EXPECT_EQ(check_state(0), true);
  EXPECT_EQ(check_state(1), false);
  EXPECT_TRUE(settings::get_app_settings().launch_on_startup);
  EXPECT_TRUE(marker_written());
}

TEST(LoginItemMigrationsManaged, ManagedConnectionReplacesTheUpstreamItem) {
  struct Case {
    const char* name;
    std::string receipt;
    bool managed_provider;
    bool migrated;
  };
  const std::string claim = R"("claimId":"AAECAwQFBgcICQoLDA0ODw",)";
  const std::string sync =
      R"(,"credentialSnapshot":{"controlPlaneOrigin":"https://console.example","snapshotRevision":1})";
  const std::vector<Case> cases = {
      {"claim and background sync", "{" + claim + R"("credentialId":"c","vaultRevision":1)" + sync + "}",
       false, true},
      {"claim and the managed provider", "{" + claim + R"("credentialId":"c","vaultRevision":1})", true,
       true},
      {"claim without the managed provider", "{" + claim + R"("credentialId":"c","vaultRevision":1})", false,
       false},
      {"background sync without a claim", R"({"credentialId":"c","vaultRevision":1)" + sync + "}", true,
       false},
      {"no record", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    larkspan::testing::TempHome home;
    settings::testing::reset_settings_store();
    auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(db) << db.error().display();
    const auto receipt = home.data_dir() / "codex-auth-receipt.json";
    if (!c.receipt.empty()) larkspan::testing::write_file(receipt, c.receipt);
    if (c.managed_provider) {
      auto lock = (*db)->lock();
      ASSERT_TRUE(
          lock->exec("INSERT INTO providers (id, app_type, name, settings_config) VALUES "
                     "('lk-dev-managed', 'codex', 'Managed', '{}')"));
    }
    larkspan::testing::write_file(platform::autostart_entry_path("Fennick"), kOldEntry);
    run_login_item_migrations(**db, receipt);
    EXPECT_EQ(check_state(0), c.migrated);
    EXPECT_EQ(check_state(2), !c.migrated);
    EXPECT_EQ(settings::get_app_settings().launch_on_startup, c.migrated);
    auto marker = database::dao::settings::get_setting(**db, kMigrationsDoneKey);
    EXPECT_TRUE(marker && *marker == std::optional<std::string>("true"));
  }
  settings::testing::reset_settings_store();
}

TEST_F(LoginItemMigrations, UnreadableRecordRetriesAtTheNextStart) {
  write_receipt(R"({"claimId":"AAECAwQFBgcICQoLDA0ODw","credentialId":"c","vaultRevision":0})");
  larkspan::testing::write_file(platform::autostart_entry_path("Fennick"), kOldEntry);
  larkspan::testing::write_file(platform::autostart_entry_path("Quillmere"), kOldEntry);
  run();
  EXPECT_EQ(check_state(1), false) << "the brand migration still ran";
  EXPECT_EQ(check_state(2), true);
  EXPECT_FALSE(marker_written());

  write_receipt(
      R"({"claimId":"AAECAwQFBgcICQoLDA0ODw","credentialId":"c","vaultRevision":1,)"
      R"("credentialSnapshot":{"controlPlaneOrigin":"https://console.example","snapshotRevision":1}})");
  run();
  EXPECT_EQ(check_state(2), false);
  EXPECT_TRUE(marker_written());
  larkspan::testing::write_file(platform::autostart_entry_path("Fennick"), kOldEntry);
  run();
  EXPECT_EQ(check_state(2), true) << "once done, the migrations never run again";
}

}  // namespace
}  // namespace larkspan::login_item_migrations
