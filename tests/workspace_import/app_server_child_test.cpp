// The workspace's app-server child against a scripted stand-in: the start exchange, a
// banner that is not JSON, server requests refused, responses matched by numeric id
// only, turn completions kept until asked for, the error text of a child that exits, and a
// child whose output or error output never ends its line.
#include "workspace/receive/app_server_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/support/version.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::workspace::receive {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

/// The proxy step of a start with no outbound proxy set.
const codex_cli::ChildEnvPreparer kChildWithoutProxy = [](codex_cli::EnvList&) -> AppResult<void> {
  return {};
};

class AppServerChildTest : public ::testing::Test {
 protected:
  void scenario(const json::object& value) {
    std::ofstream(home.path() / "scenario.json") << json::serialize(value);
  }
  std::vector<json::value> received() const {
    std::vector<json::value> out;
    std::ifstream file(home.path() / "requests.log");
    for (std::string line; std::getline(file, line);) out.push_back(json::parse(line));
    return out;
  }
  std::unique_ptr<AppServerChild> start() {
    auto child = spawn_app_server(LK_FAKE_APP_SERVER, kChildWithoutProxy);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv scenario_env{"FAKE_APP_SCENARIO", (home.path() / "scenario.json").string()};
  larkspan::testing::ScopedEnv log_env{"FAKE_APP_LOG", (home.path() / "requests.log").string()};
  // The system's python first: a version manager's shim can take seconds to start each fake.
  larkspan::testing::ScopedEnv path_env{
      "PATH", std::string("/usr/bin:/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "")};
};

TEST_F(AppServerChildTest, StartsPastABannerAndRefusesServerRequests) {
  scenario({{"serverRequestOnStart", true}});
  auto child = start();
  ASSERT_TRUE(child);
  auto started = child->request("thread/start", json::object{{"cwd", "/tmp"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->at("thread").at("id"), "cx-1") << "the response for another id is dropped";
  // Answered in order: once this request is, the refusal before it has been read too.
  ASSERT_TRUE(child->request("other/method", json::object{}));
  stop_app_server(std::move(child));

  const auto sent = received();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(json::serialize(sent[0]),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"larkspan","version":")" +
                std::string(version::current()) + R"("},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(json::serialize(sent[1]), R"({"method":"initialized"})");
  EXPECT_EQ(json::serialize(sent[2]), R"({"id":2,"method":"thread/start","params":{"cwd":"/tmp"}})");
  EXPECT_EQ(json::serialize(sent[3]),
            R"({"id":"srv-1","error":{"code":-32601,"message":"not supported by this client"}})");
}

TEST_F(AppServerChildTest, AnswersAndErrorsAreReadAsTheyCome) {
  scenario({{"fail",
             {{"x/null", nullptr},
              {"x/message", {{"code", 1}, {"message", "boom"}}},
              {"x/number", {{"message", 7}}}}}});
  auto child = start();
  ASSERT_TRUE(child);
  struct Case {
    const char* method;
    const char* error;
  };
  for (const auto& c : {Case{"x/null", "x/null: request failed"}, Case{"x/message", "x/message: boom"},
                        Case{"x/number", "x/number: request failed"}}) {
    auto answer = child->request(c.method, json::object{});
    ASSERT_FALSE(answer) << c.method;
    EXPECT_EQ(answer.error(), c.error);
  }
  // A response carrying the id as a string is not this request's.
  auto stringly = child->request("echo/string-id", json::object{}, 300ms);
  ASSERT_FALSE(stringly);
  EXPECT_EQ(stringly.error(), "echo/string-id: app-server did not answer");
  // A result-less answer is null.
  auto empty = child->request("other/method", json::object{});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->is_null());
}

TEST_F(AppServerChildTest, ACompletionBeforeTheTurnResponseIsKept) {
  scenario({{"turnStatus", "completed"}});
  auto child = start();
  ASSERT_TRUE(child);
  auto turn = child->request("turn/start", json::object{{"threadId", "cx-1"}});
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->at("turn").at("id"), "tu-1");
  const auto begun = std::chrono::steady_clock::now();
  auto completed = child->await_turn_completed("tu-1", begun + 5s);
  ASSERT_TRUE(completed) << completed.error();
  ASSERT_TRUE(*completed);
  EXPECT_EQ((**completed).at("status"), "completed");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s) << "told at once, not at the deadline";
  // Taken once: a second wait finds nothing and runs into its deadline.
  auto again = child->await_turn_completed("tu-1", std::chrono::steady_clock::now() + 200ms);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST_F(AppServerChildTest, AnExitedChildReportsTheLastLinesOfItsErrorOutput) {
  scenario(
      {{"exitWithStderr", 11}, {"lastStderr", "GET http://127.0.0.1:9/u/secret-route-token/v1 refused"}});
  auto child = spawn_app_server(LK_FAKE_APP_SERVER, kChildWithoutProxy);
  ASSERT_FALSE(child);
  const auto& text = child.error();
  ASSERT_TRUE(text.starts_with("app-server exited\n")) << text;
  std::vector<std::string> lines;
  std::istringstream rest(text.substr(std::string_view("app-server exited\n").size()));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), kErrorTailLines) << text;
  EXPECT_EQ(lines.front(), "line 4 xxx");
  EXPECT_EQ(lines[1].size(), kErrorLineChars) << "line 5 is cut";
  EXPECT_EQ(text.find("secret-route-token"), std::string::npos) << text;
  EXPECT_NE(lines.back().find("/u/"), std::string::npos) << text;

  auto missing = spawn_app_server("/nonexistent/codex", kChildWithoutProxy);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not start /nonexistent/codex app-server: "))
      << missing.error();
}

/// The peak resident memory of this process, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

/// True once no process of the group is left, waiting at most `limit`.
bool group_gone(pid_t group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(-group, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(AppServerChildTest, ALineThatNeverEndsEndsTheChild) {
  // Each stand-in answers initialize, then writes one endless line to one of its streams.
  struct Case {
    const char* stream;
    const char* flood;
  };
  for (const auto& c :
       {Case{"output", "yes x | tr -d '\\n'"}, Case{"error output", "yes x | tr -d '\\n' >&2"}}) {
    SCOPED_TRACE(c.stream);
    const auto script = home.path() / "flooding-app-server";
    const auto pid_file = home.path() / "child.pid";
    std::filesystem::remove(pid_file);
    {
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nread -r line\n"
          << "echo '{\"id\":1,\"result\":{}}'\n"
          << c.flood << "\n";
    }
    ::chmod(script.c_str(), 0700);
    auto child = spawn_app_server(script, kChildWithoutProxy);
    ASSERT_TRUE(child) << child.error();
    pid_t group = 0;
    std::ifstream(pid_file) >> group;
    ASSERT_GT(group, 0);

    const auto peak_before = peak_resident_bytes();
    const auto begun = std::chrono::steady_clock::now();
    // Reading the line up to its bound is work a loaded machine does slowly: the call's own
    // limit is far beyond it, so the answer is the child's end, not the limit.
    auto answer = (*child)->request("thread/start", json::object{}, 60s);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("app-server exited")) << answer.error().substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 50s);
    EXPECT_LT(peak_resident_bytes(), peak_before + (96u << 20)) << "the line is held within its bound";
    EXPECT_TRUE(group_gone(group, 10s)) << "the child's group is ended";
    // Later calls see the same ended child.
    auto again = (*child)->request("thread/start", json::object{}, 1s);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("app-server exited"));
    stop_app_server(std::move(*child));
  }
}

}  // namespace
}  // namespace larkspan::workspace::receive
