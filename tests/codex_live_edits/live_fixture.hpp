// A temporary home with Codex's home at `<home>/.codex` (CODEX_HOME unset) for the tests of
// the live edits.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace larkspan::testing {

class CodexHome {
 public:
  CodexHome() {
    if (const char* old = std::getenv("CODEX_HOME")) previous_ = old;
    unsetenv("CODEX_HOME");
  }
  ~CodexHome() {
    if (previous_) setenv("CODEX_HOME", previous_->c_str(), 1);
  }
  std::filesystem::path path() const { return home_.path() / ".codex"; }
  std::filesystem::path home() const { return home_.path(); }

 private:
  std::optional<std::string> previous_;
  TempHome home_;
};

}  // namespace larkspan::testing
