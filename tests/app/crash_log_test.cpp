// Crash reports: the report text and the rotation of crash.log.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/crash_handler.hpp"
#include "base/config/crash_log_paths.hpp"
#include "base/support/version.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app {
namespace {

void write_size(const std::filesystem::path& path, std::uintmax_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, 'x');
  while (size > 0) {
    const auto n = std::min<std::uintmax_t>(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

TEST(CrashReport, HoldsTheSectionsInOrder) {
  const std::string report = format_crash_report({"boom", "src/x.cpp", 12, 5, "0: frame"});
  const std::string sep(80, '=');
  EXPECT_TRUE(report.starts_with("\n" + sep + "\n[CRASH REPORT] "));
  EXPECT_NE(report.find("System Information\n" + std::string(40, '-') + "\nOS: "), std::string::npos);
  EXPECT_NE(report.find(fmt::format("App Version: {}\n", version::current())), std::string::npos);
  EXPECT_NE(report.find("Thread: main (ID: ThreadId("), std::string::npos);
  EXPECT_NE(
      report.find("Message: boom\n\nLocation: File: src/x.cpp\n         Line: 12\n         Column: 5\n"),
      std::string::npos);
  EXPECT_TRUE(report.ends_with("0: frame\n\n" + sep + "\n"));
  // Without a message the source position stands in for it.
  EXPECT_NE(format_crash_report({"", "a.cpp", 1, 2, ""}).find("Message: panicked at a.cpp:1:2:"),
            std::string::npos);
}

TEST(CrashLog, RotatesFromExactlyFiveMebibytes) {
  testing::TempHome home;
  const auto log = home.path() / "crash.log";
  write_size(log, kCrashLogRotateBytes - 1);
  ASSERT_TRUE(append_crash_report(log, "A"));
  EXPECT_EQ(std::filesystem::file_size(log), kCrashLogRotateBytes);
  EXPECT_FALSE(std::filesystem::exists(rotated_path(log, 1)));

  ASSERT_TRUE(append_crash_report(log, "B"));
  EXPECT_EQ(testing::read_file(log), "B");
  EXPECT_EQ(std::filesystem::file_size(rotated_path(log, 1)), kCrashLogRotateBytes);
}

TEST(CrashLog, OldestGenerationIsDropped) {
  testing::TempHome home;
  const auto log = home.path() / "crash.log";
  write_size(log, kCrashLogRotateBytes);
  testing::write_file(rotated_path(log, 1), "one");
  testing::write_file(rotated_path(log, 2), "two");
  ASSERT_TRUE(append_crash_report(log, "new"));
  EXPECT_EQ(testing::read_file(log), "new");
  EXPECT_EQ(std::filesystem::file_size(rotated_path(log, 1)), kCrashLogRotateBytes);
  EXPECT_EQ(testing::read_file(rotated_path(log, 2)), "one");
}

TEST(CrashLog, FailedDeleteStopsTheRotationAndStillAppends) {
  testing::TempHome home;
  const auto log = home.path() / "crash.log";
  write_size(log, kCrashLogRotateBytes);
  testing::write_file(rotated_path(log, 1), "one");
  // A non-empty folder in place of crash.log.2 cannot be deleted.
  testing::write_file(rotated_path(log, 2) / "keep", "k");
  ASSERT_TRUE(append_crash_report(log, "new"));
  EXPECT_EQ(std::filesystem::file_size(log), kCrashLogRotateBytes + 3);
  EXPECT_EQ(testing::read_file(rotated_path(log, 1)), "one");
}

}  // namespace
}  // namespace larkspan::app

namespace larkspan::app {
namespace {

TEST(CrashHandlerDeathTest, FatalFailuresLeaveAReport) {
  testing::TempHome home;
  EXPECT_DEATH(
      {
        crash_log::set_log_base_dir(home.path());
        install_crash_handler();
        fatal("broken invariant");
      },
      "Crash log saved to: ");
  EXPECT_DEATH(
      {
        crash_log::set_log_base_dir(home.path());
        install_crash_handler();
        std::thread([] { throw std::runtime_error("thrown on a worker"); }).join();
      },
      "Message: thrown on a worker");
  const std::string log = testing::read_file(home.path() / "crash.log");
  EXPECT_NE(log.find("Message: broken invariant"), std::string::npos);
  EXPECT_NE(log.find("Location: File: "), std::string::npos);
  EXPECT_NE(log.find("Message: thrown on a worker"), std::string::npos);
  EXPECT_NE(log.find("Thread: unnamed"), std::string::npos);
}

/// Raises SIGSEGV while glibc holds the main heap's lock, as a fault found inside malloc does:
/// malloc_stats prints to standard error with the lock held, and standard error becomes a
/// stream whose every write raises the signal.
void fault_while_the_heap_is_locked() {
  cookie_io_functions_t faulting{};
  faulting.write = [](void*, const char*, std::size_t size) -> ssize_t {
    ::raise(SIGSEGV);
    return static_cast<ssize_t>(size);
  };
  FILE* stream = ::fopencookie(nullptr, "w", faulting);
  ::setvbuf(stream, nullptr, _IONBF, 0);
  stderr = stream;
  ::malloc_stats();
}

// The handler of a fatal signal neither allocates nor waits for the heap: with the heap's lock
// held by the faulting thread, the process still ends, its report written.
TEST(CrashHandlerDeathTest, AFatalSignalWhileTheHeapIsLockedStillEndsWithItsReport) {
  testing::TempHome home;
  EXPECT_EXIT(
      {
        crash_log::set_log_base_dir(home.path());
        install_crash_handler();
        // A handler that waits for the heap waits for ever: the alarm ends the child then.
        ::alarm(60);
        // As in the program, more than one thread has run: glibc takes the heap's lock from now on.
        std::thread([] {}).join();
        fault_while_the_heap_is_locked();
      },
      ::testing::KilledBySignal(SIGSEGV), "Crash log saved to: .*Message: fatal signal 11");
  const std::string log = testing::read_file(home.path() / "crash.log");
  EXPECT_NE(log.find("[CRASH REPORT] "), std::string::npos) << log;
  EXPECT_NE(log.find("Thread: main (ID: ThreadId("), std::string::npos) << log;
  EXPECT_NE(log.find("Message: fatal signal 11 (Segmentation fault)\n\nLocation: File: unknown"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("App Version: {}\n", version::current())), std::string::npos) << log;
  // The frames follow their heading, one a line, and the report closes with its separator.
  const auto frames = log.find("Stack Trace (Backtrace)\n" + std::string(40, '-') + "\n");
  ASSERT_NE(frames, std::string::npos) << log;
  EXPECT_NE(log.find("[0x", frames), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n\n" + std::string(80, '=') + "\n")) << log;
}

// A link or a pipe planted as crash.log is never written through nor waited on.
TEST(CrashLog, LinkedOrPipedCrashLogIsRefused) {
  testing::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  testing::write_file(home.path() / "outside.txt", "keep");
  std::filesystem::create_symlink(home.path() / "outside.txt", home.data_dir() / "crash.log");
  EXPECT_FALSE(append_crash_report(home.data_dir() / "crash.log", "report"));
  EXPECT_EQ(testing::read_file(home.path() / "outside.txt"), "keep");

  const auto piped = home.data_dir() / "piped" / "crash.log";
  std::filesystem::create_directories(piped.parent_path());
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  EXPECT_FALSE(append_crash_report(piped, "report"));
}

}  // namespace
}  // namespace larkspan::app
