// The log file: owner-only from its creation on, and so are the files a rotation leaves; its
// lines wait in a bounded buffer and reach the file within a second, on an error, when the
// buffer fills, when the log ends and on a crash, split between files as if written one by one.
#include "app/file_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/crash_handler.hpp"
#include "app/log_file_sink.hpp"
#include "base/config/crash_log_paths.hpp"
#include "base/config/files.hpp"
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

/// A logger of its own on a buffered sink writing `path` (no flusher: only the sink's own
/// rules write), with the lines' text alone as its pattern.
std::shared_ptr<spdlog::logger> buffered_logger(const std::filesystem::path& path, std::size_t max_bytes,
                                                std::size_t buffer_bytes) {
  auto fd = files::open_for_append(path);
  EXPECT_TRUE(fd.has_value());
  auto sink = make_log_file_sink(path, path.parent_path() / "rotated.log", std::move(*fd), 0, max_bytes,
                                 buffer_bytes);
  auto logger = std::make_shared<spdlog::logger>("buffered", std::move(sink));
  logger->set_pattern("%v");
  logger->flush_on(spdlog::level::err);
  return logger;
}

std::string numbered_line(int n, std::size_t width) {
  std::string line = "line " + std::to_string(n) + " ";
  line.resize(width - 1, '.');  // the pattern's end of line makes it `width` bytes
  return line;
}

// Lines wait until the buffer is full, an error comes or the log ends; nothing is lost on
// the way and the file takes them in their order.
TEST(LogFileSink, LinesWaitForTheBoundAnErrorOrTheEnd) {
  testing::TempHome home;
  const auto path = home.path() / "buffered.log";
  auto logger = buffered_logger(path, kLogFileMaxBytes, 1000);
  std::string expected;
  auto log = [&](int n) {
    const std::string line = numbered_line(n, 100);
    logger->info("{}", line);
    expected += line + "\n";
  };
  for (int n = 0; n < 9; ++n) log(n);
  EXPECT_EQ(testing::read_file(path), "") << "900 bytes stay below the 1000-byte bound";
  log(9);
  EXPECT_EQ(testing::read_file(path), expected) << "the line that fills the buffer writes it out";
  log(10);
  EXPECT_EQ(testing::read_file(path), expected.substr(0, 1000));
  logger->error("an error");
  expected += "an error\n";
  EXPECT_EQ(testing::read_file(path), expected) << "an error line goes out at once, with what waited";
  log(11);
  logger.reset();
  EXPECT_EQ(testing::read_file(path), expected) << "the end of the log writes what is left";
}

// Many threads at once, past the bound again and again: every line lands once and whole.
TEST(LogFileSink, ConcurrentLinesLandWholeAndOnce) {
  testing::TempHome home;
  const auto path = home.path() / "buffered.log";
  auto logger = buffered_logger(path, kLogFileMaxBytes, 4096);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int n = 0; n < kLines; ++n) logger->info("t{} n{} {}", t, n, std::string(40, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  logger->flush();
  const std::string text = testing::read_file(path);
  std::vector<int> next(kThreads, 0);
  std::size_t from = 0;
  std::size_t lines = 0;
  while (from < text.size()) {
    const auto end = text.find('\n', from);
    ASSERT_NE(end, std::string::npos);
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + from, "t%d n%d", &t, &n), 2) << text.substr(from, end - from);
    ASSERT_EQ(end - from, std::to_string(t).size() + std::to_string(n).size() + 44);
    ASSERT_EQ(n, next[static_cast<std::size_t>(t)]++) << "each thread's lines keep their order";
    from = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

// With the buffer, a rotation still falls between the same two lines as when every line was
// written at once: a file ends before the line that would take it past its largest size.
TEST(LogFileSink, RotatesBetweenTheSameLinesAsUnbuffered) {
  testing::TempHome home;
  const auto path = home.path() / "buffered.log";
  constexpr std::size_t kMax = 1000;
  auto logger = buffered_logger(path, kMax, 350);
  std::vector<std::string> files(1);
  for (int n = 0; n < 37; ++n) {
    const std::string line = numbered_line(n, 40 + static_cast<std::size_t>(n * 7) % 90) + "\n";
    if (files.back().size() + line.size() > kMax && !files.back().empty()) files.emplace_back();
    files.back() += line;
    logger->info("{}", line.substr(0, line.size() - 1));
  }
  logger.reset();
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(testing::read_file(path), files.back());
  EXPECT_EQ(testing::read_file(home.path() / "rotated.log"), files[files.size() - 2]);
}

TEST(FileLog, AnInfoLineReachesTheFileWithinASecond) {
  testing::TempHome home;
  const auto logs = home.path() / "logs";
  std::filesystem::create_directories(logs);
  const auto previous = spdlog::default_logger();
  ASSERT_TRUE(open_log_file(logs));
  const auto logged = std::chrono::steady_clock::now();
  spdlog::info("an ordinary line");
  auto arrived = [&] {
    return testing::read_file(logs / "lk-dev.log").find("an ordinary line") != std::string::npos;
  };
  while (!arrived() && std::chrono::steady_clock::now() - logged < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto waited = std::chrono::steady_clock::now() - logged;
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(arrived());
  // The flusher's period is a second; the rest is slack for a busy machine.
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// A crash writes out the lines that led up to it before the report.
TEST(FileLogDeathTest, ACrashWritesTheBufferedLines) {
  testing::TempHome home;
  const auto path = home.path() / "buffered.log";
  EXPECT_EXIT(
      {
        crash_log::set_log_base_dir(home.path());
        install_crash_handler();
        spdlog::set_default_logger(buffered_logger(path, kLogFileMaxBytes, kLogBufferBytes));
        spdlog::info("the last line before the crash");
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "Crash log saved to: ");
  EXPECT_EQ(testing::read_file(path), "the last line before the crash\n");
  EXPECT_NE(testing::read_file(home.path() / "crash.log").find("fatal signal 11"), std::string::npos);
}

// A fatal signal while the process ends, once its static objects (the log registry with its
// logger and sink, what the crash handler set up) are destroyed, still ends the process with
// its report. In a child of its own, so that all of them are made after the signal's exit step.
TEST(FileLogDeathTest, AFatalSignalWhileTheProcessEndsStillEndsWithItsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempHome home;
  EXPECT_EXIT(
      {
        // Registered first, so it runs last on the way out.
        std::atexit([] { ::raise(SIGSEGV); });
        crash_log::set_log_base_dir(home.path());
        install_crash_handler();
        spdlog::set_default_logger(
            buffered_logger(home.path() / "ending.log", kLogFileMaxBytes, kLogBufferBytes));
        spdlog::info("the last line before the end");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "Crash log saved to: .*Message: fatal signal 11");
}

}  // namespace
}  // namespace larkspan::app
