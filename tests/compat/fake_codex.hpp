// A `codex` script on the search path for one test: answers "--version" and "features list"
// as the test says.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace larkspan::testing {

class FakeCodexOnPath {
 public:
  /// `features_body`: shell lines run for "features list".
  FakeCodexOnPath(const std::filesystem::path& dir, std::string features_body)
      : previous_(std::getenv("PATH")) {
    write_file(dir / "codex",
               "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"codex-cli 0.50.0\"; exit 0; fi\n"
               "if [ \"$1 $2\" = \"features list\" ]; then\necho run >> \"" +
                   (dir / "runs").string() + "\"\n" + features_body + "\nfi\nexit 2\n");
    ::chmod((dir / "codex").c_str(), 0755);
    runs_ = dir / "runs";
    ::setenv("PATH", (dir.string() + ":" + previous_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~FakeCodexOnPath() {
    if (previous_) ::setenv("PATH", previous_->c_str(), 1);
  }
  FakeCodexOnPath(const FakeCodexOnPath&) = delete;
  FakeCodexOnPath& operator=(const FakeCodexOnPath&) = delete;

  /// How often "features list" ran.
  std::size_t runs() const {
    const std::string text = read_file(runs_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  std::optional<std::string> previous_;
  std::filesystem::path runs_;
};

}  // namespace larkspan::testing
