// The built binary under a temporary home where one of the program's own folders was moved
// elsewhere and linked back (the data folder, its logs or backups, the shell's folder with the
// data-folder override). The start ends with the data-folder dialog and exit code 1; the link
// and everything behind it stay as they were, so no saved connection, setting or history
// seems lost and no new data goes anywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/binary_child.hpp"
#include "support/folder_snapshot.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;

struct LinkedFolder {
  const char* path;                                        // relative to the home
  std::vector<std::pair<const char*, const char*>> files;  // what the moved folder holds
};

TEST(LinkedFolders, AMovedAndLinkedBackFolderEndsTheStartWithTheDialogAndIsLeftAsItIs) {
  const std::vector<LinkedFolder> cases = {
      {".lk-dev",
       {{"settings.json", R"({"privacyMode":true})"}, {"lk-dev.db", "history"}, {"logs/lk-dev.log", "old"}}},
      {".lk-dev/logs", {{"lk-dev.log", "old lines"}}},
      {".lk-dev/backups", {{"db_backup_20260101_000000.db", "backup"}}},
      {".config/lk-dev", {{"app_paths.json", R"({"app_config_dir_override":"~/data-elsewhere"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TempHome home;
    fs::create_directories(home.path() / "data-elsewhere");
    // The other disk sits next to the home, not inside it.
    const fs::path moved = home.path().parent_path() / (home.path().filename().string() + "-disk");
    for (const auto& [name, content] : c.files) testing::write_file(moved / name, content);
    const fs::path link = home.path() / c.path;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(moved, link);
    const auto before = folder_snapshot(moved);

    const auto run =
        testing::run_binary(LK_BINARY, home.path(), {"run"}, {{"LARKSPAN_DIALOG_ANSWER", "primary"}});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("== Cannot Prepare the Data Directory =="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("The app data directory could not be prepared safely.\n"), std::string::npos);
    EXPECT_NE(run.err.find("a symbolic link to " + moved.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("The app cannot continue to start. Your data is not modified or deleted."),
              std::string::npos);
    EXPECT_NE(run.err.find("[Exit] -> Exit"), std::string::npos) << run.err;

    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), moved) << "the link is gone: " << ec.message();
    EXPECT_EQ(folder_snapshot(moved), before) << "the moved folder was changed";
    EXPECT_TRUE(fs::is_empty(home.path() / "data-elsewhere"));
    fs::remove_all(moved, ec);
  }
}

}  // namespace
}  // namespace larkspan
