// Built into every test program: stops the shared runtime when the tests end, so that no runtime or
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
