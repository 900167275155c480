// The start after an instance was killed with kill -9 in the middle of a team-memory write: the
// temporary file its atomic write left goes, also when the killed process is a zombie its parent
// has not collected yet (as under a container's first process that collects none), whose pid
// still answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/config/atomic_write.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app_start {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Generous: a sanitizer build on a loaded two-core machine starts slowly.
constexpr auto kLimit = 120s;

std::vector<fs::path> temporaries_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (config::is_temp_file_name(it->path().filename().string())) found.push_back(it->path());
  }
  return found;
}

TEST(StartSweepE2e, TheTemporaryOfAKilledWriterThatIsAZombieGoesAtTheNextStart) {
  testing::TempHome home;
  const fs::path team = home.data_dir() / "team-memory";
  fs::create_directories(team);
  testing::write_file(home.data_dir() / "settings.json",
                      R"({"modelCatalogSource":{"mirrorUrl":"http://127.0.0.1:9/v1/codex/models.json"}})");
  // The write of the manifest killed before its rename; the writer stays uncollected.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    config::detail::set_content_written_hook([](const fs::path&) { ::raise(SIGKILL); });
    (void)config::write_file_atomic(team / "manifest.json", R"({"files":[]})");
    ::_exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(writer), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(::kill(writer, 0), 0) << "a zombie still answers";
  const auto left = temporaries_in(team);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].filename().string().starts_with("manifest.json.tmp." + std::to_string(writer) + "."));

  const testing::EnvOverrides env{{"CODEX_HOME", (home.path() / "codex-home").string()}};
  std::optional<testing::BinaryChild> program;
  program.emplace(LK_BINARY, home.path(), std::vector<std::string>{"run"}, "sweep", env);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::run_binary(LK_BINARY, home.path(), {"invoke", "log_config_get", "{}"}, env).code == 0;
      },
      kLimit))
      << program->err();
  EXPECT_TRUE(temporaries_in(team).empty()) << left[0];
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(kLimit), std::optional<int>(0)) << program->err();
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, 0), writer);
}

}  // namespace
}  // namespace larkspan::app_start
