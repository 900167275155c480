// The log file: owner-only from its creation on, and so are the files a rotation leaves.
#include "app/file_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_home.hpp"

namespace larkspan::app {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(FileLog, LogFilesAreOwnerOnlyAcrossRotation) {
  testing::TempHome home;
  const auto logs = home.path() / "logs";
  std::filesystem::create_directories(logs);
  testing::write_file(logs / "lk-dev.log", "an older line\n");
  ::chmod((logs / "lk-dev.log").c_str(), 0644);
  const auto previous = spdlog::default_logger();
  ASSERT_TRUE(open_log_file(logs));
  EXPECT_EQ(mode_of(logs / "lk-dev.log"), 0600u);

  const std::string line(4096, 'x');
  for (std::size_t written = 0; written <= kLogFileMaxBytes; written += line.size()) spdlog::info("{}", line);
  spdlog::default_logger()->flush();
  EXPECT_EQ(mode_of(logs / "lk-dev.1.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "lk-dev.log"), 0600u);
  spdlog::set_default_logger(previous);
}

// A link planted as the log file is removed (its target untouched) and the log goes to a
// fresh owner-only file; the log is never appended through the link.
TEST(FileLog, ALinkedLogFileIsNeverWrittenThrough) {
  testing::TempHome home;
  const auto logs = home.data_dir() / "logs";
  std::filesystem::create_directories(logs);
  testing::write_file(home.path() / "outside.txt", "keep\n");
  std::filesystem::create_symlink(home.path() / "outside.txt", logs / "lk-dev.log");
  const auto previous = spdlog::default_logger();
  ASSERT_TRUE(open_log_file(logs));
  spdlog::error("a line for the log");
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);
  EXPECT_FALSE(std::filesystem::is_symlink(logs / "lk-dev.log"));
  EXPECT_NE(testing::read_file(logs / "lk-dev.log").find("a line for the log"), std::string::npos);
  EXPECT_EQ(testing::read_file(home.path() / "outside.txt"), "keep\n");
  EXPECT_EQ(mode_of(logs / "lk-dev.log"), 0600u);
}

}  // namespace
}  // namespace larkspan::app
