/*
 * Starts a program with posix_spawn under a prepared environment, its three standard streams tied
 * to files, and turns its end into one exit code. The constructor does all the set-up and the
 * launch. wait() then polls for the end and stores the code in status_, which the destructor
 * checks to see whether a process is still left to kill and reap. run_binary and
 * run_binary_with_input wrap one whole life of such a child and read its output files only after
 * the wait.
 */
#include "support/binary_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>

#include "support/temp_home.hpp"

extern char** environ;

namespace larkspan::testing {

using namespace std::chrono_literals;

BinaryChild::BinaryChild(const std::filesystem::path& binary, const std::filesystem::path& home,
                         std::vector<std::string> args, const std::string& tag, const EnvOverrides& overrides,
                         const std::filesystem::path& input, ProcessGroup group) {
  out_ = home / (tag + ".out");
  err_ = home / (tag + ".err");
  // Each prefix ends in "=", so "LANG=" drops LANG but lets LANGUAGE=de through.
  std::vector<std::string> dropped = {"LARKSPAN_TEST_HOME=",
                                      "FENNICK_TEST_HOME=",
                                      "LC_ALL=",
                                      "LC_MESSAGES=",
                                      "LANG=",
                                      "LARKSPAN_DIALOG_ANSWER=",
                                      "XDG_CONFIG_HOME=",
                                      "LARKSPAN_UPDATE_FEED_URL=",
                                      "LARKSPAN_OPENER=",
                                      "LARKSPAN_MODELS_DEV_ORIGIN="};
  // An inherited value of an overridden name goes as well; otherwise the child would get that name
  // twice, with the inherited entry first.
  for (const auto& [name, value] : overrides) dropped.push_back(name + "=");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    bool drop = false;
    for (const auto& prefix : dropped) drop = drop || kv.starts_with(prefix);
    if (!drop) env.emplace_back(kv);
  }
  env.push_back("LARKSPAN_TEST_HOME=" + home.string());
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  env.push_back("LANG=en_US.UTF-8");
  // The periodic update check must never leave this computer: its feed is a closed loopback port.
  if (std::none_of(overrides.begin(), overrides.end(),
                   [](const auto& o) { return o.first == "LARKSPAN_UPDATE_FEED_URL"; })) {
    env.push_back("LARKSPAN_UPDATE_FEED_URL=https://127.0.0.1:9/latest.json");
  }
  // Neither does the start-up pricing sync's catalogue download.
  if (std::none_of(overrides.begin(), overrides.end(),
                   [](const auto& o) { return o.first == "LARKSPAN_MODELS_DEV_ORIGIN"; })) {
    env.push_back("LARKSPAN_MODELS_DEV_ORIGIN=https://127.0.0.1:9");
  }
  args.insert(args.begin(), binary.string());
  std::vector<char*> argv, envp;
  // The pointers lead into the strings of args and env, so neither vector may change from here
  // until posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // O_TRUNC means that a tag used again in the same home replaces the earlier output.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (group == ProcessGroup::Own) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own pid, which becomes the id of its new group.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // posix_spawn returns its error and leaves the pid unspecified on failure, so pid_ is put back
  // to -1, the value the other methods test for.
  if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

BinaryChild::~BinaryChild() {
  // Once status_ is set the child has been reaped, and its pid may already belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> BinaryChild::wait(std::chrono::milliseconds limit) {
  // A child that never started has no process to wait for (waitpid(-1) would reap any child).
  if (pid_ <= 0) return kNotStarted;
  const auto end = std::chrono::steady_clock::now() + limit;
  // A stored status is returned at once by later calls; a second waitpid for a reaped child would
  // fail.
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void BinaryChild::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);  // kill(-1) would signal every process of the user
}

void BinaryChild::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

// The file is read anew on each call, so a call while the child runs gives what it has written so
// far.
std::string BinaryChild::out() const { return read_file(out_); }
std::string BinaryChild::err() const { return read_file(err_); }

BinaryRun run_binary(const std::filesystem::path& binary, const std::filesystem::path& home,
                     std::vector<std::string> args, const EnvOverrides& env) {
  // Atomic, so that calls from several threads get different tags: the first run writes cli1.out,
  // the second cli2.out.
  static std::atomic<int> counter = 0;
  BinaryChild child(binary, home, std::move(args), "cli" + std::to_string(++counter), env);
  const auto code = child.wait();
  // After a timeout the result still holds the output so far; the child is killed when it leaves
  // the scope, after the files were read.
  return BinaryRun{code.value_or(-1), child.out(), child.err()};
}

BinaryRun run_binary_with_input(const std::filesystem::path& binary, const std::filesystem::path& home,
                                std::vector<std::string> args, std::string_view input) {
  static std::atomic<int> counter = 0;
  const std::string tag = "stdin" + std::to_string(++counter);
  const auto input_file = home / (tag + ".in");
  // The input must be complete before the start: the child takes the end of this file as the end
  // of its standard input.
  write_file(input_file, input);
  BinaryChild child(binary, home, std::move(args), tag, {}, input_file);
  const auto code = child.wait();
  return BinaryRun{code.value_or(-1), child.out(), child.err()};
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // With a limit of zero or less, `ready` is not called at all and the answer is false.
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace larkspan::testing
