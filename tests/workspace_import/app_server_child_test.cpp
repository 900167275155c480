// The workspace's app-server child against a scripted stand-in: the start exchange, a
// banner that is not JSON, server requests refused, responses matched by numeric id
// only, turn completions kept until asked for, and the error text of a child that exits.
#include "workspace/receive/app_server_child.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "base/support/version.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::workspace::receive {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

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
    auto child = spawn_app_server(LK_FAKE_APP_SERVER);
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
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  // Taken once: a second wait finds nothing and runs into its deadline.
  auto again = child->await_turn_completed("tu-1", std::chrono::steady_clock::now() + 200ms);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST_F(AppServerChildTest, AnExitedChildReportsTheLastLinesOfItsErrorOutput) {
  scenario(
      {{"exitWithStderr", 11}, {"lastStderr", "GET http://127.0.0.1:9/u/secret-route-token/v1 refused"}});
  auto child = spawn_app_server(LK_FAKE_APP_SERVER);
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

  auto missing = spawn_app_server("/nonexistent/codex");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not start /nonexistent/codex app-server: "))
      << missing.error();
}

}  // namespace
}  // namespace larkspan::workspace::receive
