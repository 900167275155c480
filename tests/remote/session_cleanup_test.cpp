// The clean-up of a discarded session's app-server child: a child that was reaped before
// the clean-up is never signalled again, not even through its process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "remote/appserver.hpp"
#include "remote/host_methods.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote {
namespace {

/// The state letter of a process in /proc ('?' when it is gone).
char process_state(pid_t pid) {
  const std::string line = larkspan::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(SessionCleanup, AChildReapedBeforeTheCleanUpIsNeverSignalledAgain) {
  larkspan::testing::TempHome home;
  codex_cli::SpawnOptions options;
  options.program = "/bin/sh";
  // The leader leaves a member in its group and ends at once.
  options.args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"};
  auto spawned = codex_cli::ChildProcess::spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().display();
  auto child = std::make_unique<appserver::AppServerChild>();
  child->process = std::make_unique<codex_cli::ChildProcess>(std::move(*spawned));
  const auto out = child->process->take_stdout();
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const pid_t member = std::stoi(text);
  child->process->wait();
  ASSERT_TRUE(child->process->reaped());

  relay::ClientId client{};
  client[0] = 0x5a;
  std::filesystem::create_directories(attachments::session_dir(client));
  appserver::session_cleanup(client, std::move(child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(attachments::session_dir(client)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(attachments::session_dir(client)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the child record is dropped right after
  const char state = process_state(member);
  EXPECT_TRUE(state != '?' && state != 'Z') << "the group of the reaped leader was signalled: " << state;
  ::kill(member, SIGKILL);
}

}  // namespace
}  // namespace larkspan::remote
