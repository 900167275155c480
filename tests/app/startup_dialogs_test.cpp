// Start-up dialogs: language choice, texts and buttons, and the data-folder check.
#include "app/startup_dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_home.hpp"

namespace larkspan::app {
namespace {

TEST(DialogLanguage, OnlyExactCodesLeaveEnglish) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-TW", "zh-TW"}, {"zh", "zh"}, {"ja", "ja"},    {"en", "en"},
      {"zh-CN", "en"},    {"fr", "en"}, {"zh-tw", "en"}, {"", "en"},
  };
  for (const auto& [ui, expected] : cases) EXPECT_EQ(dialog_language_for(ui), expected) << ui;
}

TEST(StartupDialogs, DataFolderDialogInEachLanguage) {
  const auto en = show_data_dir_error("en", "E", "/d");
  EXPECT_EQ(en.title, "Cannot Prepare the Data Directory");
  EXPECT_EQ(en.primary_label, "Exit");
  EXPECT_FALSE(en.secondary_label);
  EXPECT_TRUE(en.message.starts_with(
      "The app data directory could not be prepared safely.\nE\nData directory: /d\n\n"));
  EXPECT_TRUE(en.message.ends_with("Click 'Exit' to close the app."));

  const auto tw = show_data_dir_error("zh-TW", "E", "/d");
  EXPECT_EQ(tw.title, "無法準備資料目錄");
  EXPECT_EQ(tw.primary_label, "結束");
  EXPECT_NE(tw.message.find("資料目錄：/d"), std::string::npos);

  EXPECT_EQ(show_startup_error("ja", "E", "/d").primary_label, "終了");
  EXPECT_EQ(show_startup_error("zh", "E", "/d").title, "无法启动");
}

TEST(StartupDialogs, MigrationDialogHasRetryAndExit) {
  const auto en = migration_failed_dialog("en", "boom");
  EXPECT_EQ(en.primary_label, "Retry");
  EXPECT_EQ(en.secondary_label, std::optional<std::string_view>("Exit"));
  EXPECT_NE(en.message.find("Other applications\u2019 data is not modified."), std::string::npos);
  EXPECT_TRUE(en.message.ends_with("Click 'Exit' to close the program"));
  EXPECT_EQ(migration_failed_dialog("zh-TW", "x").secondary_label, std::optional<std::string_view>("結束"));
}

TEST(StartupDialogs, ScriptedAnswersAndTheSafeDefault) {
  const auto migration = migration_failed_dialog("en", "boom");
  const auto single = show_startup_error("en", "boom", "/d");
  const struct {
    const char* answer;
    bool migration_primary;
    bool single_primary;
  } cases[] = {
      {nullptr, false, true}, {"primary", true, true}, {"secondary", false, false}, {"close", false, false}};
  for (const auto& c : cases) {
    if (c.answer) {
      ::setenv("LARKSPAN_DIALOG_ANSWER", c.answer, 1);
    } else {
      ::unsetenv("LARKSPAN_DIALOG_ANSWER");
    }
    EXPECT_EQ(run_blocking_dialog(migration), c.migration_primary) << (c.answer ? c.answer : "unset");
    EXPECT_EQ(run_blocking_dialog(single), c.single_primary) << (c.answer ? c.answer : "unset");
  }
  ::unsetenv("LARKSPAN_DIALOG_ANSWER");
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DataFolderCheck, CreatesLogsAndBackupsInAnEmptyFolder) {
  testing::TempHome home;
  ASSERT_TRUE(prepare_app_data_dir(home.data_dir()));
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "logs"));
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "backups"));
}

TEST(DataFolderCheck, TheDataFolderAndItsFoldersAreOwnerOnly) {
  testing::TempHome home;
  for (const char* sub : {"", "logs", "backups"}) {
    std::filesystem::create_directories(home.data_dir() / sub);
    ::chmod((home.data_dir() / sub).c_str(), 0755);
  }
  ASSERT_TRUE(prepare_app_data_dir(home.data_dir()));
  for (const char* sub : {"", "logs", "backups"}) EXPECT_EQ(mode_of(home.data_dir() / sub), 0700u) << sub;
}

TEST(DataFolderCheck, LogsAsARegularFileFails) {
  testing::TempHome home;
  testing::write_file(home.data_dir() / "logs", "not a folder");
  auto checked = prepare_app_data_dir(home.data_dir());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, AppErrorKind::Io);
  EXPECT_NE(checked.error().display().find((home.data_dir() / "logs").string()), std::string::npos);
}

TEST(DataFolderCheck, NarrowsRegularFilesButNotFoldersOrLinks) {
  testing::TempHome home;
  const auto logs = home.data_dir() / "logs";
  testing::write_file(logs / "lk-dev.log", "x");
  std::filesystem::create_directories(logs / "sub");
  ::chmod((logs / "lk-dev.log").c_str(), 0644);
  ::chmod((logs / "sub").c_str(), 0755);
  std::filesystem::create_symlink(logs / "lk-dev.log", logs / "link");
  ASSERT_TRUE(prepare_app_data_dir(home.data_dir()));
  EXPECT_EQ(mode_of(logs / "lk-dev.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "sub"), 0755u);
}

// A link where the data folder, its logs or its backups belong fails the check: the link stays
// where it is and the files behind it keep their modes and content.
TEST(DataFolderCheck, LinkedOwnFoldersFailTheCheckAndStayAsTheyAre) {
  for (const char* sub : {"", "logs", "backups"}) {
    testing::TempHome home;
    const auto outside = home.path() / "outside";
    testing::write_file(outside / "keep.db", "keep");
    ::chmod((outside / "keep.db").c_str(), 0644);
    ::chmod(outside.c_str(), 0755);
    const auto linked = std::string_view(sub).empty() ? home.data_dir() : home.data_dir() / sub;
    std::filesystem::create_directories(linked.parent_path());
    std::filesystem::create_directory_symlink(outside, linked);
    auto checked = prepare_app_data_dir(home.data_dir());
    ASSERT_FALSE(checked) << sub;
    EXPECT_EQ(checked.error().kind, AppErrorKind::Io) << sub;
    EXPECT_NE(checked.error().display().find(linked.string()), std::string::npos)
        << checked.error().display();
    EXPECT_EQ(std::filesystem::read_symlink(linked), outside) << sub;
    EXPECT_EQ(mode_of(outside / "keep.db"), 0644u) << sub;
    EXPECT_EQ(mode_of(outside), 0755u) << sub;
    EXPECT_EQ(testing::read_file(outside / "keep.db"), "keep") << sub;
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1)
        << sub;
  }
}

}  // namespace
}  // namespace larkspan::app
