// `mission_pre_tool` latency: one JSON-RPC request through the mission MCP endpoint to
// the goal guard and back, for an ordinary tool call of an active goal that was already
// nudged (the goals come from the guard's cache, the guard touch saves at most once a
// minute) and with mission control switched off. A temporary home holds a Codex goals
// database of 1,000 threads. Prints p50 and p99 of 20,000 calls each.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "database/sqlite.hpp"
#include "mission/mission_mcp.hpp"
#include "mission/state.hpp"

using namespace larkspan;
namespace fs = std::filesystem;

namespace {

constexpr int kCalls = 20'000;

std::string pre_tool_body(int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"mission_pre_tool","arguments":{"session_id":"thread-7",)"
         R"("turn_id":"turn-1","cwd":"/work/project","tool_name":"shell","tool_input":{"command":["ls","-la"]}}}})";
}

void run(const char* label, mission::MissionState& state) {
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    proxy::core::Request request;
    request.method = "POST";
    request.body = pre_tool_body(i);
    const auto start = std::chrono::steady_clock::now();
    auto reply =
        boost::asio::co_spawn(runtime::executor(), mission::mission_mcp::handle_request(state, request),
                              boost::asio::use_future)
            .get();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "unexpected reply\n");
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%-34s p50 %8.1f us   p99 %8.1f us\n", label, micros[micros.size() / 2],
              micros[micros.size() * 99 / 100]);
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("lk-mission-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / ".codex");
  ::setenv("LARKSPAN_TEST_HOME", home.c_str(), 1);
  ::unsetenv("CODEX_HOME");
  {
    auto db = database::Connection::open(home / ".codex" / "goals_1.sqlite");
    std::string sql =
        "CREATE TABLE thread_goals (thread_id TEXT, goal_id TEXT, objective TEXT, status TEXT, token_budget "
        "INTEGER,"
        " tokens_used INTEGER, time_used_seconds INTEGER, updated_at_ms INTEGER);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO thread_goals SELECT 'thread-' || i, 'goal-' || i, 'Objective ' || i, 'active', NULL, i "
        "* 1000, "
        "i * 60, 1700000000000 FROM n;";
    if (!db || !db->exec(sql)) return 1;
  }
  mission::MissionState state(home / ".lk-dev" / "mission-checks.json", mission::Store{});
  state.set_enabled(true);
  // The first call nudges the thread (no check applies); later calls are ordinary.
  state.mark_nudged("thread-7", "/work/project", "goal-7");
  run("active goal, cached goals", state);
  state.set_enabled(false);
  run("mission control off", state);
  runtime::shutdown();
  fs::remove_all(home);
  return 0;
}
