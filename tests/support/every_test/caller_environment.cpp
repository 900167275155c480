// Built into every test program: the caller's HOME, CODEX_HOME and XDG_CONFIG_HOME never reach a test.
// Before the first case HOME points at a fresh folder of this process (removed at the end) and the two
// others are unset, so a case sees only what it sets itself and no case can read or change the real
// Codex home of whoever runs the tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/config/data_dir_check.hpp"

namespace {

class CallerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs with the folder and variables its parent already set.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "lk-test-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_FAIL() << "cannot make the test programs' home folder";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    larkspan::config::note_home_variables_changed();
  }
  void TearDown() override {
    if (home_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  std::filesystem::path home_;
};

[[maybe_unused]] const auto* const kCallerEnvironment =
    ::testing::AddGlobalTestEnvironment(new CallerEnvironment);

}  // namespace
