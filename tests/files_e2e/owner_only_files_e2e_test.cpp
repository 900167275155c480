// The built `larkspan` binary run under the umasks users have (022, and 000, which is legal):
// every folder it makes and every file it writes for itself, in the data folder, the shell's
// configuration folders (with the per-user key), a Codex home it had to create and a session
// sync root, is owner-only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Command {
  std::string name;
  std::string payload;  // "{home}" is replaced by the home folder
};

std::string with_home(std::string text, const fs::path& home) {
  for (std::size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home.string());
  return text;
}

// The program under `mask`, started through a shell that sets it, as a login session would.
testing::BinaryChild start_under_umask(const fs::path& home, mode_t mask, const testing::EnvOverrides& env) {
  return testing::BinaryChild("/bin/sh", home,
                              {"-c", fmt::format("umask {:03o} && exec \"$0\" run", mask), LK_BINARY},
                              "server", env);
}

// Every folder and regular file below `root` (links not followed) whose mode is not the
// owner-only one, as "path mode" lines; the test's own output files at the top are skipped.
std::vector<std::string> not_owner_only(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto relative = it->path().lexically_relative(root).string();
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) && mode != 0700) {
      found.push_back(fmt::format("{}/ {:04o}", relative, mode));
    } else if (S_ISREG(st.st_mode) && mode != 0600) {
      const bool own_output = it.depth() == 0 && (relative.ends_with(".out") || relative.ends_with(".err"));
      if (!own_output) found.push_back(fmt::format("{} {:04o}", relative, mode));
    }
  }
  return found;
}

class OwnerOnlyFiles : public ::testing::TestWithParam<mode_t> {};

TEST_P(OwnerOnlyFiles, EverythingTheProgramMakesForItselfIsOwnerOnlyWhateverTheUmask) {
  testing::TempHome home;
  // A Codex home that does not exist yet: the provider's save makes it for config.toml.
  const fs::path codex_home = home.path() / "codex-home";
  const testing::EnvOverrides env = {{"CODEX_HOME", codex_home.string()}};
  const std::vector<Command> commands = {
      // The key is sealed with the per-user key, made in ~/.config/larkspan without a keyring.
      {"save_custom_codex_connection",
       R"({"name":"Mine","baseUrl":"https://api.example.com/v1","apiKey":"sk-test-1","model":"gpt-5",)"
       R"("apiFormat":"openai_responses","routingEnabled":false})"},
      {"save_codex_session_sync_settings",
       R"({"settings":{"autoSync":false,"syncRootDir":"{home}/CodexSync","deviceName":"laptop","deviceId":"id-laptop","installRemote":true}})"},
      {"run_codex_session_sync", "{}"},
      {"codex_memory_team_mark_wrong", R"({"slug":"team","entryId":"e-1","wrong":true})"},
      {"codex_doctor_export_bundle", R"({"destination":"{home}/bundle.zip","reportJson":"{}"})"},
      {"log_config_get", "{}"},
  };
  {
    auto server = start_under_umask(home.path(), GetParam(), env);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return testing::run_binary(LK_BINARY, home.path(), {"invoke", "log_config_get", "{}"}, env).code ==
                 0;
        },
        30s))
        << server.err();
    for (const auto& command : commands) {
      const auto run = testing::run_binary(
          LK_BINARY, home.path(), {"invoke", command.name, with_home(command.payload, home.path())}, env);
      EXPECT_EQ(run.code, 0) << command.name << ": " << run.out << run.err;
    }
    server.terminate();
    ASSERT_TRUE(server.wait(20s).has_value());
  }
  ASSERT_TRUE(fs::is_regular_file(codex_home / "config.toml"));
  ASSERT_TRUE(fs::is_directory(codex_home / "sessions"));
  ASSERT_TRUE(fs::is_directory(home.path() / ".config" / "lk-dev"));
  ASSERT_TRUE(fs::is_directory(home.data_dir() / "logs"));
  const auto loose = not_owner_only(home.path());
  EXPECT_TRUE(loose.empty()) << "not owner-only:\n" << fmt::format("{}", fmt::join(loose, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Umasks, OwnerOnlyFiles, ::testing::Values(mode_t{022}, mode_t{000}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           return fmt::format("Umask{:03o}", info.param);
                         });

}  // namespace
}  // namespace larkspan
