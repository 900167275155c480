// Stops the shared runtime when the test program ends, so that no runtime or
// blocking-pool thread still runs (and logs) while the process tears down.
#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { larkspan::runtime::shutdown(); }
};

[[maybe_unused]] const auto* const kRuntimeEnvironment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

}  // namespace
