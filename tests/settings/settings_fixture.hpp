// A fresh settings store under a temporary home for each test.
#pragma once

#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::settings {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_settings_store(); }
  void TearDown() override { testing::reset_settings_store(); }

  std::filesystem::path settings_file() const { return home_.data_dir() / "settings.json"; }
  void write_settings(std::string_view text) const { larkspan::testing::write_file(settings_file(), text); }
  std::string read_settings() const { return larkspan::testing::read_file(settings_file()); }
  /// Forgets the loaded record so that the next access reads the file again.
  static void reload() { testing::reset_settings_store(); }

  larkspan::testing::TempHome home_;
};

}  // namespace larkspan::settings
