// A temporary home with CODEX_HOME unset, a PATH holding only a folder of fake tools,
// and helpers to write files and a fake `codex` script.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "doctor/report.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::doctor::testing {

namespace fs = std::filesystem;

class DoctorHome : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home_env{"CODEX_HOME", std::nullopt};
  larkspan::testing::ScopedEnv path_env{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  larkspan::testing::ScopedEnv shell_env{"SHELL", std::nullopt};
  larkspan::testing::ScopedEnv local_env{"LOCALAPPDATA", std::nullopt};
  larkspan::testing::ScopedEnv appdata_env{"APPDATA", std::nullopt};

  fs::path codex_dir() const { return home.path() / ".codex"; }

  void write(const fs::path& path, std::string_view text) { larkspan::testing::write_file(path, text); }

  /// A `codex` script in <home>/bin that prints `version_line` for --version and `doctor_json`
  /// for "doctor --json".
  fs::path fake_codex(std::string_view version_line, std::string_view doctor_json = "{}",
                      std::string_view name = "codex", std::string_view folder = "bin") {
    const fs::path dir = home.path() / folder;
    const fs::path json = dir / (std::string(name) + ".doctor.json");
    write(json, doctor_json);
    const fs::path script = dir / name;
    write(script, "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo '" + std::string(version_line) +
                      "'; exit 0; fi\nif [ \"$1\" = \"doctor\" ]; then cat '" + json.string() +
                      "'; exit 3; fi\nexit 1\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
};

/// The codes of the findings, in report order.
inline std::vector<std::string> codes(const DoctorReport& report) {
  std::vector<std::string> out;
  for (const auto& check : report.checks) out.push_back(check.code);
  return out;
}

/// The first finding with the code, or nullptr.
inline const DoctorCheck* find_code(const DoctorReport& report, std::string_view code) {
  for (const auto& check : report.checks)
    if (check.code == code) return &check;
  return nullptr;
}

}  // namespace larkspan::doctor::testing
