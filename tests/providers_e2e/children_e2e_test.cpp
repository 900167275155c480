// The built `larkspan` binary with real children and real sockets: a local CLI agent (a fake
// Claude Code) that stops reading its input, one still running when the program is killed (it
// ends with the program) and the program started again, one that leaves a grandchild in a session of its own
// behind, and a program that runs out of file descriptors while clients keep connecting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codex/config/codex_config.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/mock_upstream.hpp"
#include "support/process_state.hpp"
#include "support/raw_client.hpp"
#include "support/restart_port.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::wait_until;

testing::EnvOverrides program_env_of(const fs::path& home) {
  return {{"CODEX_HOME", (home / "codex-home").string()}};
}

class ProgramChild : public testing::BinaryChild {
 public:
  ProgramChild(const fs::path& home, const std::string& tag)
      : BinaryChild(LK_BINARY, home, {"run"}, tag, program_env_of(home)) {}
};

testing::BinaryRun invoke_command(const fs::path& home, std::string name, std::string payload = "{}") {
  return testing::run_binary(LK_BINARY, home, {"invoke", std::move(name), std::move(payload)},
                             program_env_of(home));
}

// A Claude Code stand-in: it passes the usability check, and a task run does what FAKE_TASK in
// its folder says (the test writes it before each task).
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
if [ "$1" = "--help" ]; then
  echo "--safe-mode --tools --strict-mcp-config --no-session-persistence --permission-mode --output-format"
  exit 0
fi
dir=$(dirname "$0")
. "$dir/task.sh"
)";

/// The program under a temporary home: its proxy on a port of its own choosing (kept for the
/// next start), Codex taken over with a connection to the loopback upstream, and the fake agent.
class Program {
 public:
  Program() {
    upstream.set_handler(
        [](const testing::SeenRequest&) { return testing::MockReply::responses_json("Hi there"); });
    fs::create_directories(home.data_dir());
    auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
    EXPECT_TRUE(db);
    if (db) {
      auto global = database::dao::proxy::get_global_proxy_config(**db);
      global->listen_port = reserved.number();  // each start binds it
      EXPECT_TRUE(database::dao::proxy::update_global_proxy_config(**db, *global));
    }
    testing::write_file(home.path() / "codex-home" / "config.toml", "approval_policy = \"on-request\"\n");
    testing::write_file(agent_dir() / "claude", kFakeClaude);
    fs::permissions(agent_dir() / "claude", fs::perms::owner_all);
    agent_does("exit 0");
  }

  fs::path agent_dir() const { return home.path() / ".claude" / "local"; }
  void agent_does(std::string_view script) { testing::write_file(agent_dir() / "task.sh", script); }

  /// Starts the program and waits for its command bridge.
  ::testing::AssertionResult start(const std::string& tag) {
    running.emplace(home.path(), tag);
    if (!wait_until([&] { return invoke_command(home.path(), "log_config_get").code == 0; }))
      return ::testing::AssertionFailure() << "no bridge: " << running->err();
    return ::testing::AssertionSuccess();
  }

  /// Saves the connection, takes Codex over and turns the local Claude Code on.
  void take_over() {
    auto saved = invoke_command(
        home.path(), "save_custom_codex_connection",
        R"({"name":"Relay","baseUrl":")" + upstream.base_url() +
            R"(/v1","apiKey":"sk-e2e","model":"gpt-test","apiFormat":"openai_responses","routingEnabled":true})");
    ASSERT_EQ(saved.code, 0) << saved.err;
    auto on =
        invoke_command(home.path(), "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})");
    ASSERT_EQ(on.code, 0) << on.err;
    auto enabled =
        invoke_command(home.path(), "local_cli_set_enabled", R"({"settings":{"enabled":["claude"]}})");
    ASSERT_EQ(enabled.code, 0) << enabled.err;
    read_route();
  }

  /// The proxy's port and route from Codex's configuration.
  void read_route() {
    auto url = codex_config::get_model_provider_base_url(
        testing::read_file(home.path() / "codex-home" / "config.toml"));
    ASSERT_TRUE(url);
    const std::string_view prefix = "http://127.0.0.1:";
    ASSERT_TRUE(url->starts_with(prefix)) << *url;
    const auto slash = url->find('/', prefix.size());
    port = static_cast<std::uint16_t>(std::stoi(url->substr(prefix.size(), slash - prefix.size())));
    route = url->substr(slash, url->size() - slash - 3);  // "/u/<token>" without "/v1"
  }

  testing::RawReply post(std::string_view path, std::string_view body) const {
    return testing::raw_exchange(port, fmt::format("POST {}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                   "application/json\r\nContent-Length: {}\r\nConnection: "
                                                   "close\r\n\r\n{}",
                                                   route, path, body.size(), body));
  }

  /// One Responses turn through the proxy to the loopback upstream.
  int responses_turn() const {
    return post("/v1/responses", R"({"model":"gpt-test","stream":false,"input":"hello"})").status;
  }

  /// The same turn that gives up after `limit`: its status (0 when refused or given up) and
  /// how long it took.
  std::pair<int, std::chrono::steady_clock::duration> responses_turn_within(
      std::chrono::seconds limit) const {
    const auto started = std::chrono::steady_clock::now();
    const auto answer =
        testing::raw_post(fmt::format("http://127.0.0.1:{}{}/v1/responses", port, route),
                          R"({"model":"gpt-test","stream":false,"input":"hello"})", 65536, false, limit);
    const int status = answer.head.size() >= 12 ? std::stoi(answer.head.substr(9, 3)) : 0;
    return {status, std::chrono::steady_clock::now() - started};
  }

  /// A local CLI tool called through the proxy's MCP route; the tool's text.
  std::string tool(std::string_view name, const json::object& arguments) const {
    const json::object call{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", json::object{{"name", name}, {"arguments", arguments}}}};
    const auto reply = post("/local-cli/mcp", json::serialize(call));
    boost::system::error_code ec;
    const auto answer = json::parse(reply.body, ec);
    if (ec || !answer.is_object()) return "unreadable: " + reply.body;
    const auto* text = answer.as_object().if_contains("result");
    if (!text) return "no result: " + reply.body;
    return std::string(text->at("content").at(0).at("text").as_string());
  }

  /// Starts a task with one file of `content_bytes` bytes; its id.
  std::string start_task(std::string request_id, std::size_t content_bytes = 20) const {
    const json::object file{{"path", "notes.txt"}, {"content", std::string(content_bytes, 'n')}};
    const auto text = tool("local_cli_start", json::object{{"requestId", request_id},
                                                           {"cli", "claude"},
                                                           {"objective", "review the notes"},
                                                           {"files", json::array{file}}});
    boost::system::error_code ec;
    const auto task = json::parse(text, ec);
    if (ec || !task.is_object() || !task.as_object().contains("id")) {
      ADD_FAILURE() << "no task: " << text;
      return {};
    }
    return std::string(task.at("id").as_string());
  }

  /// The task's record once its status is no longer "running".
  json::object finished_task(const std::string& id) const {
    json::object task;
    wait_until(
        [&] {
          boost::system::error_code ec;
          auto parsed = json::parse(tool("local_cli_status", json::object{{"id", id}}), ec);
          if (ec || !parsed.is_object()) return false;
          task = parsed.as_object();
          return task.at("status") != "running";
        },
        20s);
    return task;
  }

  testing::TempHome home;
  testing::ReservedPort reserved;
  testing::MockUpstream upstream;
  std::optional<ProgramChild> running;
  std::uint16_t port = 0;
  std::string route;
};

pid_t read_pid(const fs::path& file) {
  const auto text = testing::read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

/// The process's open descriptors as "fd N -> target" lines.
std::string descriptors_of(pid_t pid) {
  std::string listing;
  std::error_code ec;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    listing += "fd " + it->path().filename().string() + " -> " + target.string() + "\n";
  }
  return listing;
}

/// Ends a stray process a failing run may have left.
void end_if_alive(pid_t pid) {
  if (pid > 0 && !testing::process_dead(pid)) ::kill(pid, SIGKILL);
}

// SIGPIPE is ignored for the whole program: an agent that exits without reading an input larger
// than a pipe holds fails its task with the write's error, and the program goes on answering.
TEST(ProgramChildren, AnAgentThatStopsReadingFailsItsTaskAndTheProgramGoesOn) {
  Program program;
  ASSERT_TRUE(program.start("first"));
  ASSERT_NO_FATAL_FAILURE(program.take_over());
  EXPECT_TRUE(testing::ignores_broken_pipe(program.running->pid()));
  program.agent_does("exit 0\n");
  const auto id = program.start_task("no-reader", 200'000);
  ASSERT_FALSE(id.empty());
  const auto task = program.finished_task(id);
  EXPECT_EQ(task.at("status"), "failed") << json::serialize(task);
  EXPECT_EQ(task.at("error"), std::strerror(EPIPE)) << json::serialize(task);
  EXPECT_EQ(invoke_command(program.home.path(), "log_config_get").code, 0);
  EXPECT_EQ(program.responses_turn(), 200);
  program.running->terminate();
  EXPECT_EQ(program.running->wait(), 0);
}

// A program killed while an agent runs takes the agent and the child the agent started with it:
// nothing goes on working on the user's files once the program is gone. The agent holds none of
// the program's sockets, and the next start marks the task interrupted and takes Codex over again
// on the same port.
TEST(ProgramChildren, KilledWhileAnAgentRunsTheAgentAndItsChildEndAndTheNextStartAnswersOnTheSamePort) {
  Program program;
  ASSERT_TRUE(program.start("first"));
  ASSERT_NO_FATAL_FAILURE(program.take_over());
  const auto pid_file = program.agent_dir() / "agent.pids";
  // The agent (its script's files closed by the exec) and its child write their pids.
  program.agent_does(
      "cat > /dev/null\nexec sh -c 'sleep 60 & echo \"$$ $!\" > \"$0.part\" && mv \"$0.part\" \"$0\"; wait' "
      "\"$dir/agent.pids\"\n");
  const auto id = program.start_task("long");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); }));
  pid_t agent = -1, child = -1;
  std::istringstream(testing::read_file(pid_file)) >> agent >> child;
  ASSERT_GT(agent, 0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(testing::extra_descriptors(descriptors_of(agent)), "");
  EXPECT_EQ(testing::extra_descriptors(descriptors_of(child)), "");
  const auto port = program.port;
  program.running->kill_hard();
  program.running.reset();
  EXPECT_TRUE(wait_until([&] { return testing::process_dead(agent); })) << "the agent outlives the program";
  EXPECT_TRUE(wait_until([&] { return testing::process_dead(child); })) << "the agent's child outlives it";

  ASSERT_TRUE(program.start("second"));
  const auto log_file = program.home.data_dir() / "logs" / "lk-dev.log";
  EXPECT_TRUE(wait_until([&] {
    return testing::read_file(log_file).find("已恢复 codex 的代理接管状态") != std::string::npos;
  })) << program.running->err();
  ASSERT_NO_FATAL_FAILURE(program.read_route());
  EXPECT_EQ(program.port, port);
  EXPECT_EQ(program.responses_turn(), 200);
  EXPECT_EQ(testing::read_file(log_file).find("Address already in use"), std::string::npos);
  EXPECT_EQ(program.finished_task(id).at("status"), "interrupted");
  end_if_alive(agent);
  end_if_alive(child);
  program.running->terminate();
  EXPECT_EQ(program.running->wait(), 0);
}

// A grandchild the agent started in a session of its own ends with the task: when the task is
// cancelled, and when the program exits while the task runs.
TEST(ProgramChildren, AnAgentsGrandchildInItsOwnSessionEndsWithItsTask) {
  Program program;
  ASSERT_TRUE(program.start("first"));
  ASSERT_NO_FATAL_FAILURE(program.take_over());
  const auto pid_file = program.agent_dir() / "grandchild.pid";
  program.agent_does(
      "setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$dir/grandchild.pid\" &\ncat > /dev/null\nexec sleep "
      "60\n");
  const auto left_behind = [&](const std::string& request) {
    std::filesystem::remove(pid_file);
    const auto id = program.start_task(request);
    EXPECT_TRUE(wait_until([&] { return read_pid(pid_file) > 0; })) << request;
    const pid_t grandchild = read_pid(pid_file);
    EXPECT_FALSE(testing::process_dead(grandchild)) << request;
    return std::make_pair(id, grandchild);
  };

  const auto [cancelled, first] = left_behind("cancelled");
  const auto cancel = program.tool("local_cli_cancel", json::object{{"id", cancelled}});
  EXPECT_EQ(program.finished_task(cancelled).at("status"), "cancelled") << cancel;
  EXPECT_TRUE(wait_until([&] { return testing::process_dead(first); }));

  const auto [running, second] = left_behind("running at exit");
  program.running->terminate();
  EXPECT_EQ(program.running->wait(), 0);
  EXPECT_TRUE(wait_until([&] { return testing::process_dead(second); }));
  end_if_alive(first);
  end_if_alive(second);
}

/// Raw loopback connections that connect and send nothing.
struct IdleClients {
  std::vector<int> fds;
  IdleClients(std::uint16_t port, std::size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  }
  ~IdleClients() {
    for (int fd : fds) ::close(fd);
  }
};

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// Idle clients use up the program's descriptors (its limit lowered to a few more than it holds,
// as a desktop's 1,024 is used up by a thousand connections): every listener refuses what it
// cannot take with a warning, the program lives, and once the clients go the proxy answers.
TEST(ProgramChildren, RunningOutOfDescriptorsRefusesClientsAndTheProgramLives) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "this process may open too few";
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 65536 : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  Program program;
  ASSERT_TRUE(program.start("first"));
  ASSERT_NO_FATAL_FAILURE(program.take_over());
  auto voice = invoke_command(program.home.path(), "voice_api_start", R"({"port":0})");
  ASSERT_EQ(voice.code, 0) << voice.err;
  const auto voice_port = static_cast<std::uint16_t>(json::parse(voice.out).at("port").as_int64());
  const pid_t pid = program.running->pid();

  rlimit lowered{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lowered), 0);
  const rlimit before = lowered;
  lowered.rlim_cur = open_descriptors(pid) + 24;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
  {
    IdleClients voice_clients(voice_port, 300);
    IdleClients proxy_clients(program.port, 300);
    std::this_thread::sleep_for(2s);
    // A turn in the middle of it is refused or answered at once (not left waiting behind the
    // idle clients until their time runs out), and the program is still there.
    const auto [during, waited] = program.responses_turn_within(20s);
    EXPECT_TRUE(during == 0 || during == 200 || during == 503) << during;
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(testing::process_dead(pid)) << program.running->err();
  }
  EXPECT_TRUE(wait_until([&] { return open_descriptors(pid) + 8 < lowered.rlim_cur; }));
  EXPECT_EQ(program.responses_turn(), 200);
  EXPECT_EQ(invoke_command(program.home.path(), "log_config_get").code, 0);
  EXPECT_FALSE(testing::process_dead(pid));
  EXPECT_TRUE(wait_until([&] {
    return testing::read_file(program.home.data_dir() / "logs" / "lk-dev.log")
               .find("out of file descriptors") != std::string::npos;
  }));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  program.running->terminate();
  EXPECT_EQ(program.running->wait(), 0);
}

}  // namespace
}  // namespace larkspan
