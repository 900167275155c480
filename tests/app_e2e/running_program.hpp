// The built `larkspan` under a test's home, as a user runs it: started and waited for until it
// answers commands, and called through its command bridge.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app_e2e {

/// Generous: a sanitizer build on a loaded two-core machine starts and ends slowly.
inline constexpr std::chrono::seconds kProgramLimit{120};

inline testing::BinaryRun invoke(const testing::TempHome& home, const std::string& command,
                                 const std::string& payload) {
  return testing::run_binary(LK_BINARY, home.path(), {"invoke", command, payload});
}

/// Starts the program and waits until it answers a command.
inline void start(std::optional<testing::BinaryChild>& program, const testing::TempHome& home,
                  const char* tag) {
  program.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, tag);
  ASSERT_TRUE(
      testing::wait_until([&] { return invoke(home, "log_config_get", "{}").code == 0; }, kProgramLimit))
      << program->err();
}

}  // namespace larkspan::app_e2e
