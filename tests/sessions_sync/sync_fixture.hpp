// A temporary home with Codex's sessions folder and a sync root for one session sync
// test: fresh settings, CODEX_HOME and COMPUTERNAME cleared, files written and read.
#pragma once

#include <filesystem>
#include <string>

#include "sessions/sync/sync_records.hpp"
#include "settings/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sessions::sync {

struct SyncFixture {
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  larkspan::testing::ScopedEnv computer{"COMPUTERNAME", std::string("laptop")};

  SyncFixture() {
    settings::testing::reset_settings_store();
    clear_last_report();
  }
  ~SyncFixture() {
    settings::testing::reset_settings_store();
    clear_last_report();
  }

  std::filesystem::path sessions() const { return home.path() / ".codex" / "sessions"; }
  std::filesystem::path root() const { return home.path() / "CodexSync"; }

  SyncContext context(std::string device = "laptop", std::string id = "") const {
    SyncContext c;
    c.sessions_dir = sessions();
    c.sync_root = root();
    c.device_name = std::move(device);
    c.device_id = std::move(id);
    c.receive = true;
    return c;
  }

  static void write(const std::filesystem::path& path, std::string_view bytes) {
    larkspan::testing::write_file(path, bytes);
  }
  static std::string read(const std::filesystem::path& path) { return larkspan::testing::read_file(path); }
};

/// The names of the files in a folder whose names contain `part`.
inline std::vector<std::string> names_with(const std::filesystem::path& folder, std::string_view part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace larkspan::sessions::sync
