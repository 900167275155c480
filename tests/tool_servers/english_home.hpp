// A temporary home whose settings choose English, so the localized texts compare in one language.
#pragma once

#include <gtest/gtest.h>

#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

struct EnglishHome {
  EnglishHome() {
    settings::testing::reset_settings_store();
    EXPECT_TRUE(settings::set_language("en"));
  }
  ~EnglishHome() { settings::testing::reset_settings_store(); }
  TempHome home;
};

}  // namespace larkspan::testing
