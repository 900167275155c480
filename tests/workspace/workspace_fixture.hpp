// A temporary home with the workspace's folders, a database, and (optionally) a loopback
// fake of the workspace service standing in for the managed connection.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "codex/config/codex_config.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/database.hpp"
#include "service_identity/device_key.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"
#include "workspace/feature.hpp"
#include "workspace/service/connection_source.hpp"

namespace larkspan::testing {

// Gives each test a temporary home with its folders and an opened database, and lets it choose
// whether a managed connection exists. Settings, device key and connection source are held outside
// the fixture, so they are reset around each test to keep one from reaching the next. A derived
// fixture must run this SetUp before it uses the paths or the database.
class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    service_identity::device_key::testing::reset();
    workspace::install_probes();
    data_dir = home.data_dir();
    codex_home = codex_config::get_codex_config_dir();
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(codex_home);
    auto opened = database::open_database_at(home.path() / "workspace-test.db");
    // A failure here returns with the database still null; GoogleTest then does not run the test
    // body.
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  void TearDown() override {
    workspace::service::testing::set_connection_source({});
    service_identity::device_key::testing::reset();
    settings::testing::reset_settings_store();
  }

  /// The fake answers as the service; the connection points at it.
  void connect_to(const MockUpstream& service) {
    ASSERT_TRUE(settings::set_lk_dev_origin_override(
        settings::OriginOverride{service.base_url(), service.base_url()}));
    // Copied into the lambda, because the connection source is called long after this function has
    // returned.
    const std::string origin = service.base_url();
    workspace::service::testing::set_connection_source(
        [origin]() -> AppResult<std::optional<service_identity::auth_sync::ManagedConnection>> {
          return std::optional<service_identity::auth_sync::ManagedConnection>(
              service_identity::auth_sync::ManagedConnection{origin, "lk-conn-token"});
        });
  }
  void disconnect() {
    workspace::service::testing::set_connection_source(
        []() -> AppResult<std::optional<service_identity::auth_sync::ManagedConnection>> {
          // A success without a value means not connected, which is different from an error while
          // asking.
          return std::optional<service_identity::auth_sync::ManagedConnection>();
        });
  }
  /// The receipt whose existence puts the overlay in force.
  void write_receipt() { write_file(codex_login_cache::get_receipt_path(), "{}"); }
  std::filesystem::path config_path() const { return codex_home / "config.toml"; }
  std::filesystem::path ledger_path() const { return data_dir / "workspace-policy-ledger.json"; }

  // Declared first and so destroyed last: the fixture lets go of the database before its folder
  // goes.
  TempHome home;
  std::filesystem::path data_dir;
  std::filesystem::path codex_home;
  std::shared_ptr<database::Database> db;
};

}  // namespace larkspan::testing
