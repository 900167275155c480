// The built `larkspan` binary under a temporary home where one file the program reads is
// replaced by something hostile: a pipe, a link to /dev/zero, a 600 MB file or a link to a
// folder outside. Start-up, the commands that read the file and the exit all finish, the
// process never grows by more than a small margin, nothing outside is read into an answer
// or an export, changed or deleted, and SIGTERM ends the program within its stop time. A link
// in place of one of the program's own folders ends the start at once, touching nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/binary_child.hpp"
#include "support/folder_snapshot.hpp"
#include "support/temp_home.hpp"
#include "support/zip_reader.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "OUTSIDE-SECRET-BYTES";
// A name only the outside folder holds: an answer naming it listed what lies behind a link.
constexpr std::string_view kOutsideName = "lk-dev_2024-01-01.log";
constexpr auto kStopTime = 10s;
// What a run may grow beyond a run with well-formed files: well below any whole read of
// the 600 MB file or of /dev/zero.
constexpr long kGrowthMarginKiB = 96 * 1024;

enum class Hostile { Fifo, DevZeroLink, Oversized, OutsideLink };

const char* name_of(Hostile kind) {
  switch (kind) {
    case Hostile::Fifo:
      return "fifo";
    case Hostile::DevZeroLink:
      return "link to /dev/zero";
    case Hostile::Oversized:
      return "600 MB file";
    case Hostile::OutsideLink:
      return "link outside";
  }
  return "?";
}

struct Command {
  std::string name;
  std::string payload;  // "{home}" is replaced by the home folder
};

// One file (or folder) the program reads, and the commands that read it.
struct ReadFile {
  std::string path;  // relative to the home
  bool folder = false;
  std::vector<Command> commands;
  std::vector<Command> before = {};  // set-up commands, run before the hostile file goes in
};

const std::vector<ReadFile>& read_files() {
  static const std::vector<ReadFile> files = {
      {".lk-dev/settings.json", false, {{"log_config_get", "{}"}}},
      {".lk-dev/capability-scan.json", false, {{"capability_scan_snapshot", "{}"}}},
      {".lk-dev/model-pricing.json", false, {{"log_config_get", "{}"}}},
      {".codex/config.toml", false, {{"codex_memory_team_status", "{}"}, {"auto_delegation_status", "{}"}}},
      {".codex/memories/MEMORY.md",
       false,
       {{"codex_memory_team_status", "{}"}, {"codex_memory_health", "{}"}}},
      {".codex/AGENTS.md", false, {{"builtin_skills_status", "{}"}}},
      {".lk-dev/local-cli-tasks.json", false, {{"local_cli_settings", "{}"}}},
      {".lk-dev/skills-sync.json", false, {{"skills_sync_status", "{}"}}},
      {".config/larkspan-remote/config.json", false, {{"remote_status", "{}"}}},
      {".lk-dev/crash.log",
       false,
       {{"codex_doctor_export_bundle", R"({"destination":"{home}/bundle.zip"})"}}},
      {".lk-dev/logs/lk-dev.log",
       false,
       {{"codex_doctor_export_bundle", R"({"destination":"{home}/bundle.zip"})"}}},
      {".codex/skills/demo/run.sh", false, {{"skills_scan_inventory", "{}"}}},
      {"CodexSync/laptop/.codexsync-device-id",
       false,
       {{"run_codex_session_sync", "{}"}},
       {{"save_codex_session_sync_settings",
         R"({"settings":{"autoSync":false,"syncRootDir":"{home}/CodexSync","deviceName":"laptop","deviceId":"id-laptop","installRemote":true}})"}}},
      {".lk-dev/logs",
       true,
       {{"codex_doctor_export_bundle", R"({"destination":"{home}/bundle.zip"})"},
        {"codex_clean_scan", "{}"}}},
      {".lk-dev/backups", true, {{"codex_clean_scan", "{}"}}},
      {".config/lk-dev", true, {{"log_config_get", "{}"}}},
      {"CodexSync/laptop/sessions",
       true,
       {{"run_codex_session_sync", "{}"}},
       {{"save_codex_session_sync_settings",
         R"({"settings":{"autoSync":false,"syncRootDir":"{home}/CodexSync","deviceName":"laptop","deviceId":"id-laptop","installRemote":true}})"}}},
  };
  return files;
}

std::string with_home(std::string text, const fs::path& home) {
  for (std::size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home.string());
  return text;
}

// The peak resident size of a running process, in KiB (0 when it cannot be read).
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void plant(Hostile kind, const fs::path& target, bool folder, const fs::path& outside) {
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target.parent_path());
  switch (kind) {
    case Hostile::Fifo:
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << target;
      break;
    case Hostile::DevZeroLink:
      fs::create_symlink("/dev/zero", target);
      break;
    case Hostile::Oversized: {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 600LL * 1024 * 1024), 0);
      ::close(fd);
      break;
    }
    case Hostile::OutsideLink:
      if (folder) {
        fs::create_directory_symlink(outside, target);
      } else {
        fs::create_symlink(outside / "secret.txt", target);
      }
      break;
  }
}

struct Outcome {
  bool started = false;
  long peak = 0;
  std::vector<std::string> problems;
};

// One run of the program under `home`: start-up, the commands, SIGTERM.
Outcome run_program(const fs::path& home, const std::vector<Command>& commands) {
  Outcome outcome;
  testing::BinaryChild server(LK_BINARY, home, {"run"}, "server");
  outcome.started = testing::wait_until(
      [&] {
        return testing::run_binary(LK_BINARY, home, {"invoke", "log_config_get", "{}"}).code == 0;
      },
      30s);
  if (!outcome.started) {
    outcome.problems.push_back("start-up did not finish: " + server.err());
    server.kill_hard();
    return outcome;
  }
  for (const auto& command : commands) {
    const auto started = std::chrono::steady_clock::now();
    const auto run =
        testing::run_binary(LK_BINARY, home, {"invoke", command.name, with_home(command.payload, home)});
    if (run.code < 0) outcome.problems.push_back(command.name + " did not answer");
    if (std::chrono::steady_clock::now() - started > 15s)
      outcome.problems.push_back(command.name + " took too long");
    for (const auto marker : {kSecret, kOutsideName}) {
      if (run.out.find(marker) != std::string::npos || run.err.find(marker) != std::string::npos) {
        outcome.problems.push_back(command.name + " answered with something from outside: " + run.out);
      }
    }
  }
  outcome.peak = peak_kib(server.pid());
  const auto stop_asked = std::chrono::steady_clock::now();
  server.terminate();
  const auto code = server.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTime));
  if (!code) {
    outcome.problems.push_back("SIGTERM did not end the program within its stop time");
    server.kill_hard();
  } else if (std::chrono::steady_clock::now() - stop_asked > kStopTime) {
    outcome.problems.push_back("the exit took longer than the stop time");
  }
  return outcome;
}

void prepare_home(const fs::path& home, const fs::path& outside) {
  testing::write_file(outside / "secret.txt", std::string(kSecret) + "\n");
  testing::write_file(outside / "inner" / "keep.db", std::string(kSecret));
  testing::write_file(outside / std::string(kOutsideName), std::string(kSecret));
  testing::write_file(home / ".codex" / "skills" / "demo" / "SKILL.md",
                      "---\nname: demo\n---\nA demo skill.\n");
  testing::write_file(home / ".codex" / "skills" / "demo" / "run.sh", "echo demo\n");
  fs::create_directories(home / ".codex" / "sessions");
}

// Peak size of a run with every file well-formed, the baseline for the growth check.
long baseline_peak() {
  static const long peak = [] {
    testing::TempHome home;
    const fs::path outside = home.path() / "outside";
    prepare_home(home.path(), outside);
    std::vector<Command> all;
    for (const auto& file : read_files()) {
      for (const auto& c : file.before) all.push_back(c);
      for (const auto& c : file.commands) all.push_back(c);
    }
    return run_program(home.path(), all).peak;
  }();
  return peak;
}

class HostileFiles : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFiles, StartUpCommandsAndExitStayBoundedAndTouchNothingOutside) {
  const Hostile kind = GetParam();
  const long baseline = baseline_peak();
  ASSERT_GT(baseline, 0);
  for (const auto& file : read_files()) {
    if (file.folder && (kind == Hostile::Fifo || kind == Hostile::Oversized)) continue;
    SCOPED_TRACE(file.path + " as a " + name_of(kind));
    testing::TempHome home;
    // The outside folder sits next to the home, not inside it.
    const fs::path outside = home.path().parent_path() / (home.path().filename().string() + "-outside");
    prepare_home(home.path(), outside);
    if (!file.before.empty()) {
      auto setup = run_program(home.path(), file.before);
      ASSERT_TRUE(setup.problems.empty()) << setup.problems.front();
    }
    plant(kind, home.path() / file.path, file.folder, outside);
    const auto before = folder_snapshot(outside);

    // A link where one of the program's own folders belongs ends the start with the
    // data-folder dialog; the link and what it leads to stay as they are.
    if (file.folder && !file.path.starts_with("CodexSync")) {
      const auto refused =
          testing::run_binary(LK_BINARY, home.path(), {"run"}, {{"LARKSPAN_DIALOG_ANSWER", "primary"}});
      EXPECT_EQ(refused.code, 1) << refused.err;
      EXPECT_NE(refused.err.find("== Cannot Prepare the Data Directory =="), std::string::npos)
          << refused.err;
      EXPECT_TRUE(fs::is_symlink(home.path() / file.path));
      EXPECT_EQ(folder_snapshot(outside), before) << "something outside was changed or deleted";
      std::error_code ec;
      fs::remove_all(outside, ec);
      continue;
    }

    auto outcome = run_program(home.path(), file.commands);
    for (const auto& problem : outcome.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(outcome.started);
    EXPECT_LT(outcome.peak, baseline + kGrowthMarginKiB) << "peak " << outcome.peak << " KiB";
    EXPECT_EQ(folder_snapshot(outside), before) << "something outside was changed or deleted";

    // The doctor's bundle holds nothing from outside.
    const auto bundle = testing::read_file(home.path() / "bundle.zip");
    if (!bundle.empty()) {
      auto directory = testing::read_zip_directory(bundle);
      ASSERT_TRUE(directory.has_value()) << directory.error();
      for (const auto& entry : directory->entries) {
        auto content = testing::read_zip_entry(bundle, entry);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(content->find(kSecret), std::string::npos) << entry.name << " holds bytes from outside";
      }
    }
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
}

INSTANTIATE_TEST_SUITE_P(EachKind, HostileFiles,
                         ::testing::Values(Hostile::Fifo, Hostile::DevZeroLink, Hostile::Oversized,
                                           Hostile::OutsideLink),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           switch (info.param) {
                             case Hostile::Fifo:
                               return std::string("Fifo");
                             case Hostile::DevZeroLink:
                               return std::string("DevZeroLink");
                             case Hostile::Oversized:
                               return std::string("Oversized");
                             case Hostile::OutsideLink:
                               return std::string("OutsideLink");
                           }
                           return std::string("Other");
                         });

}  // namespace
}  // namespace larkspan
