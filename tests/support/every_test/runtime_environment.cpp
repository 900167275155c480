// Built into every test program: stops the shared runtime when the tests end, so that no runtime or
// blocking-pool thread still runs (and logs) while the process tears down; and keeps the tests off
// the desktop they run on (its session bus, keyring and display): the desktop tests start a
// private session bus of their own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/runtime/runtime.hpp"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { larkspan::runtime::shutdown(); }
};

[[maybe_unused]] const auto* const kRuntimeEnvironment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

[[maybe_unused]] const bool kOffTheDesktop = [] {
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
  return true;
}();

}  // namespace
