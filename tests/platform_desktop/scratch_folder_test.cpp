// The start's sweep of scratch folders a run left: a run killed with kill -9 that its parent has
// not collected yet (a zombie, as under a container's first process that collects none) no
// longer runs, though its pid still answers a signal.
#include "platform/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/config/process_runs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> scratch_folders_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
  return found;
}

TEST(ScratchFolderSweep, AFolderOfAKilledRunNotYetCollectedIsRemovedAndALiveRunsStays) {
  testing::TempHome home;
  const auto temp = home.path() / "tmp";
  fs::create_directories(temp);
  testing::ScopedEnv tmpdir("TMPDIR", temp.string());
  auto live = ScratchFolder::create();
  ASSERT_TRUE(live) << live.error();

  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto folder = ScratchFolder::create();
    if (!folder) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(0);
  }
  // Waits for its end but leaves it uncollected: a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_code, CLD_KILLED);
  ASSERT_EQ(::kill(killed, 0), 0) << "a zombie still answers";
  ASSERT_EQ(scratch_folders_in(temp).size(), 2u);
  EXPECT_FALSE(config::process_runs(killed));
  EXPECT_TRUE(config::process_runs(::getpid()));

  EXPECT_EQ(remove_left_scratch_folders(temp), 1u);
  EXPECT_EQ(scratch_folders_in(temp), std::vector<fs::path>{live->path()});

  int status = 0;
  EXPECT_EQ(::waitpid(killed, &status, 0), killed);
  EXPECT_FALSE(config::process_runs(killed)) << "collected, its pid names no process";
}

}  // namespace
}  // namespace larkspan::platform
