// The atomic writer: content replaced whole, no temporary files left, failure texts.
#include "base/config/atomic_write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/config/paths.hpp"
#include "support/file_size_limit.hpp"
#include "support/killed_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

// Lists the names directly inside a folder. They are sorted because directory_iterator gives no
// fixed order, and tests compare the whole list, so any leftover temporary file shows up as an
// extra name.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, WritesAndReplacesWithoutLeftovers) {
  testing::TempHome home;
  const fs::path target = home.path() / "new" / "deeper" / "settings.json";
  // The steps run in order on one target, each replacing the content of the one before. Going from
  // 100000 bytes to "z" would show a tail of old bytes if the file were overwritten in place
  // without being cut, and the last step checks that empty content still leaves a file.
  const struct {
    const char* label;
    std::string content;
  } steps[] = {
      {"new file, parents created", R"({"a":1})"},
      {"replaced by longer", std::string(100000, 'x')},
      {"replaced by shorter", "z"},
      {"replaced by empty", ""},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(write_file_atomic(target, step.content).has_value()) << step.label;
    EXPECT_EQ(testing::read_file(target), step.content) << step.label;
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"settings.json"}) << step.label;
  }
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeContent) {
  testing::TempHome home;
  const fs::path target = home.path() / "state.json";
  std::vector<std::string> contents;
  // Eight contents, 'a' to 'h', each 64 KiB of a single letter, so a file mixed from two writes
  // can equal none of them.
  for (char c = 'a'; c < 'i'; ++c) contents.emplace_back(64 * 1024, c);
  std::vector<std::thread> writers;
  // The threads hold references to the strings, so `contents` must be complete before the first
  // one starts; a later emplace_back could move the strings away under them.
  for (const auto& content : contents) {
    writers.emplace_back([&target, &content] {
      // An ASSERT here returns from the lambda only: it ends this writer and marks the test as
      // failed, while the other writers go on.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, content).has_value());
    });
  }
  for (auto& w : writers) w.join();
  // Which writer comes last is open, so the result may be any of the eight contents, as long as it
  // is a whole one.
  const std::string result = testing::read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), result), contents.end()) << "a mix of two writes";
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"state.json"});
}

// Returns the permission bits alone, without the file type. A path that cannot be examined gives
// 0, which none of the expected modes equals, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

/// Sets the process's umask for the scope of a case.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one, which is the only portable way to learn it.
  // The mask belongs to the whole process, so no other thread should create files during this
  // scope.
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  // A copy would restore the mask a second time, possibly after another scope had set its own.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// Nothing written is ever readable by others before it has its final permissions, and every
// file the program writes for itself ends owner-only, as do the folders made for it, whatever
// the umask or the target had. Only a file saved where the user chose follows the umask.
TEST(WriteFileAtomic, OwnerOnlyUnlessSavedWhereTheUserChose) {
  // The expected modes follow from the umask only for a place the user chose: 0666 without the
  // bits of 022 is 0644, and a folder's 0777 becomes 0755. At umask 000 nothing is taken away.
  // Owner-only rows have the same numbers in both columns, and an existing 0640 file keeps its
  // mode under either mask.
  const struct {
    const char* label;
    std::optional<mode_t> existing;
    FileAccess access;
    unsigned file_mode_at_022;
    unsigned file_mode_at_000;
    unsigned folder_mode_at_022;
    unsigned folder_mode_at_000;
  } cases[] = {
      {"new state file", std::nullopt, FileAccess::OwnerOnly, 0600, 0600, 0700, 0700},
      {"existing 0644 narrowed", 0644, FileAccess::OwnerOnly, 0600, 0600, 0700, 0700},
      {"existing 0666 narrowed", 0666, FileAccess::OwnerOnly, 0600, 0600, 0700, 0700},
      {"new file where the user chose", std::nullopt, FileAccess::UserChosen, 0644, 0666, 0755, 0777},
      {"existing 0640 kept where the user chose", 0640, FileAccess::UserChosen, 0640, 0640, 0755, 0777},
  };
  // Mask 000 takes nothing away, so a 0600 or 0700 seen there must come from the writer itself.
  for (const mode_t mask : {mode_t{022}, mode_t{000}}) {
    ScopedUmask umask_scope(mask);
    for (const auto& c : cases) {
      const std::string label = fmt::format("{} at umask {:03o}", c.label, mask);
      testing::TempHome home;
      const fs::path target = home.path() / "new" / "deeper" / "state.json";
      if (c.existing) {
        // The parents are made with the access of the case, so the folder modes checked at the end
        // hold whether this call or the write made them.
        ASSERT_TRUE(ensure_dir(target.parent_path(), c.access).has_value()) << label;
        // The mode is set with chmod afterwards, because a mode given when a file is created is
        // cut by the umask: 0666 would become 0644 under 022.
        testing::write_file(target, "old");
        ::chmod(target.c_str(), *c.existing);
      }
      // Stays empty if the hook never runs, and an empty optional is not equal to 0600, so a
      // skipped hook fails the case too.
      std::optional<unsigned> while_filling;
      // The hook gets the temporary file's path once the content is in it and before it takes the
      // target's name, the moment when a mode that is too wide would expose the content.
      detail::set_content_written_hook([&](const fs::path& temp) { while_filling = mode_of(temp); });
      // The owner-only cases leave the access argument out on purpose: this pins the default,
      // which callers get without asking for it.
      const auto written = c.access == FileAccess::OwnerOnly
                               ? write_file_atomic(target, "secret = \"sk-1\"\n")
                               : write_file_atomic(target, "image", c.access);
      // The hook refers to a local variable of this iteration, so it has to be cleared before that
      // variable is gone, and before an ASSERT can leave the test.
      detail::set_content_written_hook(nullptr);
      ASSERT_TRUE(written.has_value()) << label;
      // Holds for files saved where the user chose as well: they too are filled as 0600 and get
      // their wider mode only later.
      EXPECT_EQ(while_filling, 0600u) << label;
      EXPECT_EQ(mode_of(target), mask == 0 ? c.file_mode_at_000 : c.file_mode_at_022) << label;
      // Both levels, `deeper` and `new`, are checked, because a writer could set the mode of the
      // innermost folder only.
      for (const auto& folder : {target.parent_path(), target.parent_path().parent_path()}) {
        EXPECT_EQ(mode_of(folder), mask == 0 ? c.folder_mode_at_000 : c.folder_mode_at_022)
            << label << ": " << folder;
      }
    }
  }
}

TEST(WriteFileAtomic, StaleTemporaryFilesAreRecognisedAndRemoved) {
  // A temporary name is a non-empty file name, then `.tmp.`, then exactly three numbers up to the
  // end. So `17x` fails as a number, `.tmp.41.17` has one number too few, `.tmp.1.2.3` has no name
  // in front, and `.bak` leaves text after the last number.
  const struct {
    const char* name;
    bool temp;
  } names[] = {
      {"config.toml.tmp.41.1700000000123456789.0", true},
      {"larkspan-config-pending.json.tmp.7.1.12", true},
      {"config.toml", false},
      {"config.toml.tmp.41.17x.0", false},
      {"config.toml.tmp.41.17", false},
      {".tmp.1.2.3", false},
      {"config.toml.tmp.1.2.3.bak", false},
      {"larkspan-config-pending.json.unreadable.123", false},
  };
  for (const auto& n : names) EXPECT_EQ(is_temp_file_name(n.name), n.temp) << n.name;
}

// A write killed with kill -9 before its rename leaves its temporary file, in the data folder
// or in a folder inside it (the team memory's): the next start's sweep removes it. A
// temporary of a process that still runs is a write in progress and stays, and so does
// anything that only looks like one, or that lies deeper than the sweep looks.
TEST(WriteFileAtomic, TemporariesOfKilledWritesGoAndThoseOfRunningOnesStay) {
  testing::TempHome home;
  const fs::path data = home.path() / "data";
  const fs::path team = data / "team-memory";
  fs::create_directories(team);
  std::vector<fs::path> killed;
  for (const fs::path& target : {data / "settings.json", team / "manifest.json", team / "suppressed.json"}) {
    // The child kills itself in the hook, with the content written and the rename still to come,
    // so its temporary file stays behind.
    const pid_t child = testing::run_killed_child([&target] {
      detail::set_content_written_hook([](const fs::path&) { ::raise(SIGKILL); });
      (void)write_file_atomic(target, "{}");
    });
    ASSERT_GT(child, 0);
    const auto names = entries(target.parent_path());
    // The time and the counter in the name are not known here, so the search uses the part up to
    // the child's pid, which also proves that the file is this child's.
    const auto left = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return name.starts_with(target.filename().string() + ".tmp." + std::to_string(child) + ".");
    });
    ASSERT_NE(left, names.end()) << target;
    killed.push_back(target.parent_path() / *left);
  }
  // Both names carry pids of running processes, this one and its parent. The time 1 and counter 2
  // are arbitrary.
  const fs::path own =
      team / detail::temp_file_name("manifest.json", static_cast<std::uint64_t>(::getpid()), 1, 2);
  const fs::path parent =
      team / detail::temp_file_name("suppressed.json", static_cast<std::uint64_t>(::getppid()), 1, 2);
  // No process on Linux can have the pid 999999999, as the kernel's limit is far lower. This file
  // would therefore count as stale, and only its depth keeps it.
  const fs::path deeper = team / "more" / "x.json.tmp.999999999.1.2";
  testing::write_file(own, "a write of this process");
  testing::write_file(parent, "a write of a process that runs");
  testing::write_file(deeper, "too deep");
  // The name has the right form, but it belongs to a folder, and only files are swept.
  fs::create_directory(data / "folder.tmp.1.2.3");
  // Named like the temporary of a dead process, yet it is a link. It must stay, and the sweep must
  // not take it for a second way into the team folder.
  fs::create_symlink(team, data / "linked.tmp.999999999.1.2");

  // The 1 is the number of folder levels searched below `data`: `team-memory` is reached,
  // `team-memory/more` is not. The count returned is that of the removed files, here the three
  // left by the killed children.
  EXPECT_EQ(remove_stale_temp_files(data, 1), killed.size());
  for (const auto& left : killed) EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(parent));
  EXPECT_TRUE(fs::exists(deeper));
  EXPECT_TRUE(fs::is_directory(data / "folder.tmp.1.2.3"));
  EXPECT_TRUE(fs::is_symlink(data / "linked.tmp.999999999.1.2"));
}

// An instance killed with kill -9 during a team-memory apply, under a parent that has not
// collected it yet (a container's first process that collects none): its pid still answers
// kill(pid, 0), but a zombie writes no more, and its temporary goes. A start holding the
// single-instance lock knows no other instance runs: a temporary of any other pid goes, even
// one whose pid names a process that runs now (a pid used again), and so does one of its own
// pid written before it was loaded.
TEST(WriteFileAtomic, TemporariesOfAZombieOrOfAnEndedInstanceGo) {
  testing::TempHome home;
  const fs::path data = home.path() / "data";
  const fs::path team = data / "team-memory";
  fs::create_directories(team);
  // Forked here directly because the test has to decide when the child is collected, which happens
  // only in the last line.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // The child should die inside the write. If it ever came back from it, `_exit` ends it at once,
  // so it cannot run on through the rest of the test as a second copy.
  if (zombie == 0) {
    detail::set_content_written_hook([](const fs::path&) { ::raise(SIGKILL); });
    (void)write_file_atomic(team / "manifest.json", "{}");
    ::_exit(0);
  }
  // Dead but not collected: waitid with WNOWAIT leaves it a zombie.
  siginfo_t info{};
  // Also makes the test wait until the child is dead; without this its temporary file might not be
  // there yet when the folder is listed.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  // Signal 0 sends nothing and only asks whether the pid exists. That it succeeds shows the case
  // is real: a sweep that relied on this probe alone would take the writer for alive.
  ASSERT_EQ(::kill(zombie, 0), 0) << "a zombie still answers";
  const auto names = entries(team);
  const auto left = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
    return name.starts_with("manifest.json.tmp." + std::to_string(zombie) + ".");
  });
  ASSERT_NE(left, names.end());
  // The current time, later than the moment this process was loaded, marks `own` as a write of
  // this very process. `earlier` has the same pid but the time 1, so only the time tells the two
  // apart.
  const auto now = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
  const auto own_pid = static_cast<std::uint64_t>(::getpid());
  const fs::path own = team / detail::temp_file_name("manifest.json", own_pid, now, 2);
  // This pid, before this process was loaded: an earlier instance's, which had the same pid.
  const fs::path earlier = team / detail::temp_file_name("manifest.json", own_pid, 1, 2);
  const fs::path running =
      team / detail::temp_file_name("suppressed.json", static_cast<std::uint64_t>(::getppid()), 1, 2);
  testing::write_file(own, "a write of this process");
  testing::write_file(earlier, "a write of an earlier process of this pid");
  testing::write_file(running, "a write of a process that runs");

  // Without the third argument a file stays while its pid belongs to a running process. Only the
  // zombie's file goes; `earlier` stays because its pid is this process's own.
  EXPECT_EQ(remove_stale_temp_files(data, 1), 1u);
  EXPECT_FALSE(fs::exists(team / *left));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(earlier));
  // With ThisProcess a running pid no longer protects a file. What stays must have this pid and a
  // time after this process was loaded, so `running` and `earlier` go, which makes two, and `own`
  // stays.
  EXPECT_EQ(remove_stale_temp_files(data, 1, TempWriters::ThisProcess), 2u);
  EXPECT_FALSE(fs::exists(running));
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_TRUE(fs::exists(own));
  int status = 0;
  // Collects the zombie at last. Until then its pid cannot be given to another process, which
  // would have upset the checks above.
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
}

// A write that fails once the temporary file is made (a full disk, a file size limit) names
// the file it was to write, not the temporary file that is gone.
TEST(WriteFileAtomic, AFailedWriteNamesTheTargetNotItsTemporaryFile) {
  testing::TempHome home;
  const fs::path target = home.path() / "tasks.json";
  // The lambda is called at once so that the limit ends with it; the checks and gtest's own output
  // then run without it. At 16 bytes the temporary file can still be made, but the 4096 bytes do
  // not fit.
  const auto written = [&] {
    testing::FileSizeLimit limit(16);
    EXPECT_TRUE(limit.in_force());
    return write_file_atomic(target, std::string(4096, 'x'));
  }();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, target.string());
  EXPECT_EQ(written.error().display().find(".tmp."), std::string::npos) << written.error().display();
  EXPECT_NE(written.error().display().find(target.string()), std::string::npos) << written.error().display();
  // An empty folder shows both that the half-written temporary was removed and that no target was
  // made.
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{});
}

// A bare file name has an empty parent path, which must be taken as the current folder and not be
// refused as a missing parent.
TEST(WriteFileAtomic, RelativeTargetInCurrentFolder) {
  testing::TempHome home;
  const fs::path before = fs::current_path();
  fs::current_path(home.path());
  const auto result = write_file_atomic("plain.txt", "hello");
  // The current folder belongs to the whole process. It is restored before the first ASSERT, which
  // could return early and leave later tests inside a temporary home.
  fs::current_path(before);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(testing::read_file(home.path() / "plain.txt"), "hello");
}

TEST(WriteFileAtomic, RefusesPathsWithoutParentOrName) {
  // Two different refusals: an empty path and the root are invalid as paths, while `..` has a
  // parent but no usable file name. All are Config errors, raised before any file is touched.
  const struct {
    const char* path;
    const char* display;
  } cases[] = {
      {"", "设置错误: 无效的路径"},
      {"/", "设置错误: 无效的路径"},
      {"..", "设置错误: 无效的文件名"},
  };
  for (const auto& c : cases) {
    const auto result = write_file_atomic(c.path, "x");
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().kind, AppErrorKind::Config) << c.path;
    EXPECT_EQ(result.error().display(), c.display) << c.path;
  }
}

TEST(WriteFileAtomic, ParentThatIsAFileIsAnIoErrorOnTheParent) {
  testing::TempHome home;
  testing::write_file(home.path() / "blocker", "x");
  const auto result = write_file_atomic(home.path() / "blocker" / "inner" / "f.json", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppErrorKind::Io);
  // The error names the folder that could not be made, `blocker/inner`, not the target and not the
  // file that stands in the way.
  EXPECT_EQ(result.error().path, (home.path() / "blocker" / "inner").string());
}

TEST(WriteFileAtomic, TargetThatIsAFolderFailsAndLeavesNoTempFile) {
  testing::TempHome home;
  const fs::path target = home.path() / "settings.json";
  // A file cannot be renamed over a folder, so the write fails at its very last step, when the
  // temporary file is already complete.
  fs::create_directories(target / "inside");
  const auto result = write_file_atomic(target, "content");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppErrorKind::IoContext);
  // Unlike a failed write, a failed rename names both ends, temporary and target. The prefix stops
  // at `.tmp.` because the pid, time and counter after it differ from run to run.
  const std::string prefix = "无法替换文件：" + home.path().string() + "/settings.json.tmp.";
  EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with(" → " + target.string())) << result.error().message;
  EXPECT_TRUE(result.error().display().starts_with(result.error().message + ": "))
      << result.error().display();
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_directory(target / "inside")) << "the old target is untouched";
}

TEST(WriteFileAtomic, TempNameForm) {
  // 2 to the power of 100 does not fit in 64 bits, so its digits show that the time is printed at
  // full 128-bit width. The time 0 in the first name has to give the digit `0` and not an empty
  // part.
  const unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(detail::temp_file_name("settings.json", 42, 0, 7), "settings.json.tmp.42.0.7");
  EXPECT_EQ(detail::temp_file_name("a", 1, big, 0), "a.tmp.1.1267650600228229401496703205376.0");
}

TEST(WriteFileAtomic, SkipsTakenTempNamesUpToSixteen) {
  // With a fixed time and the known pid, the counter is the only part of the name that varies, so
  // the test can occupy the names before the writer tries them.
  const unsigned __int128 nanos = 1700000000123456789ULL;
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const struct {
    int taken;
    bool succeeds;
  } cases[] = {{15, true}, {16, false}};
  // With 15 names taken, from `next` to `next + 14`, the sixteenth try uses `next + 15` and
  // succeeds. With 16 taken each try meets an existing file and the writer gives up.
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path target = home.path() / "settings.json";
    // Works only while nothing else writes between this peek and the call below, as any write
    // would move the counter on.
    const std::uint64_t next = detail::peek_temp_file_counter();
    fs::path last;
    for (int i = 0; i < c.taken; ++i) {
      last = home.path() / detail::temp_file_name("settings.json", pid, nanos, next + i);
      testing::write_file(last, "stale");
    }
    const auto result = detail::write_file_atomic_at(target, "fresh", nanos);
    EXPECT_EQ(result.has_value(), c.succeeds) << c.taken;
    if (c.succeeds) {
      EXPECT_EQ(testing::read_file(target), "fresh");
      // The stale files plus the target, 15 + 1 = 16 entries: the files that held the names were
      // neither overwritten nor removed.
      EXPECT_EQ(entries(home.path()).size(), static_cast<std::size_t>(c.taken) + 1);
    } else {
      EXPECT_EQ(result.error().kind, AppErrorKind::Io);
      EXPECT_EQ(result.error().path, target.string());
      EXPECT_TRUE(fs::exists(last));
      EXPECT_NE(result.error().display().find("File exists"), std::string::npos) << result.error().display();
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A chain link_1 -> link_2 -> ... -> link_n -> file.txt (relative links).
fs::path make_chain(const fs::path& folder, int links) {
  fs::create_directories(folder);
  for (int i = 1; i <= links; ++i) {
    // For three links this gives link_1 to link_2, link_2 to link_3 and link_3 to file.txt. Each
    // link is made before its target exists, which symlinks allow, and a relative target is looked
    // up in the link's own folder.
    const std::string next = i == links ? "file.txt" : "link_" + std::to_string(i + 1);
    fs::create_symlink(next, folder / ("link_" + std::to_string(i)));
  }
  return folder / "link_1";
}

TEST(WriteFileAtomicFollowLinks, WritesTheFinalTargetAndKeepsLinks) {
  const struct {
    int links;
    bool succeeds;
  } cases[] = {{0, true}, {1, true}, {2, true}, {39, true}, {40, false}, {41, false}};
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path folder = home.path() / "chain";
    // make_chain returns `link_1` even when it makes no link, so the case without links starts
    // from the file itself.
    const fs::path start = c.links == 0 ? folder / "file.txt" : make_chain(folder, c.links);
    fs::create_directories(folder);
    testing::write_file(folder / "file.txt", "old");
    const auto result = write_file_atomic_follow_links(start, "new");
    ASSERT_EQ(result.has_value(), c.succeeds) << c.links;
    if (c.succeeds) {
      EXPECT_EQ(testing::read_file(folder / "file.txt"), "new") << c.links;
      // Renaming onto `link_1` would have put a plain file in place of the link, so each link is
      // checked to be a link still.
      for (int i = 1; i <= c.links; ++i) EXPECT_TRUE(fs::is_symlink(folder / ("link_" + std::to_string(i))));
    } else {
      EXPECT_EQ(result.error().display(), "设置错误: 符号链接嵌套过深（超过 40 层）: " + start.string());
      EXPECT_EQ(testing::read_file(folder / "file.txt"), "old");
    }
  }
}

TEST(WriteFileAtomicFollowLinks, DanglingAndAbsoluteAndSelfLinks) {
  testing::TempHome home;
  // A link to a file that does not exist yet creates the file.
  fs::create_symlink(home.path() / "sub" / "made.txt", home.path() / "dangling");
  // Neither the file nor its folder `sub` exists, so the write must make the folder of the link's
  // target, not the link's own.
  ASSERT_TRUE(write_file_atomic_follow_links(home.path() / "dangling", "made").has_value());
  EXPECT_EQ(testing::read_file(home.path() / "sub" / "made.txt"), "made");
  EXPECT_TRUE(fs::is_symlink(home.path() / "dangling"));

  // A link to itself never leads to a file, so following it has to end by a limit and not by
  // arrival.
  fs::create_symlink("self", home.path() / "self");
  const auto loop = write_file_atomic_follow_links(home.path() / "self", "x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, AppErrorKind::Config);
}

}  // namespace
}  // namespace larkspan::config
