// The goal guard through the mission MCP endpoint, over a fake Codex goals database in a
// temporary home (English texts): the nudge, check registration and its confirmation,
// the unconfirmed Codex check, failing and passing completions, the pass skip on an
// unchanged repository; and the command rating table.
#include "mission/goal_guard.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "database/sqlite.hpp"
#include "mission/mission_mcp.hpp"
#include "proxy/core/messages.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Runs the guard end to end: a test sends JSON-RPC requests to the mission endpoint through call
// and hook, then reads what the guard kept from the state snapshot. The goals come from a small
// SQLite database written in the constructor, so the guard looks them up as it would for a real
// Codex home. Members are built in declaration order, so home has to stay above state and work,
// which take their paths from it. The helpers complete and confirm are fixed to thread t1, the one
// whose goal is active.
struct GuardFixture : ::testing::Test {
  // A CODEX_HOME from the developer's shell would lead the goal lookup to a real database instead
  // of the one under the temporary home.
  testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  testing::TempHome home;
  MissionState state{home.data_dir() / "mission-checks.json", Store{}};
  fs::path work = home.path() / "work";

  GuardFixture() {
    // The settings store is shared by the whole process, so it is reset before the language is set
    // here and again in the destructor; a language left behind would change the texts other tests
    // compare.
    settings::testing::reset_settings_store();
    EXPECT_TRUE(settings::set_language("en"));
    fs::create_directories(work);
    fs::create_directories(home.path() / ".codex");
    auto db = database::Connection::open(home.path() / ".codex" / "goals_1.sqlite");
    EXPECT_TRUE(db);
    // Two goals that differ where it matters: t1 is active, so the guard acts on it, and t2 is
    // blocked, so the guard leaves it alone.
    EXPECT_TRUE(
        db->exec("CREATE TABLE thread_goals (thread_id TEXT, goal_id TEXT, objective TEXT, status TEXT, "
                 "token_budget INTEGER,"
                 " tokens_used INTEGER, time_used_seconds INTEGER, updated_at_ms INTEGER);"
                 "INSERT INTO thread_goals VALUES ('t1','g1','Ship it','active',NULL,10,20,1700000000123);"
                 "INSERT INTO thread_goals VALUES ('t2','g2','Done','blocked',NULL,10,20,1700000000123);"));
    // The state starts from an empty Store, and while the switch is off the hook answers nothing,
    // so the switch must be on before a test calls the hook.
    state.set_enabled(true);
  }
  ~GuardFixture() override { settings::testing::reset_settings_store(); }

  // Params that are null leave the key out of the message, while a null id is still sent as
  // "id":null. A request with no id at all needs the raw helper in the Protocol test.
  json::value call(std::string_view method, json::value params = nullptr, json::value id = 1) {
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    proxy::core::Request request;
    request.method = "POST";
    request.body = json_text::compact(message);
    auto reply = testing::run_on_runtime(mission_mcp::handle_request(state, request));
    EXPECT_TRUE(reply);
    // A failed call or an empty body turns into a null value, so the pointer lookups of the caller
    // throw instead of reading stale data.
    return reply && !reply->body.empty() ? json::parse(reply->body) : json::value();
  }
  /// The hook's answer text for one tool call of a thread.
  std::string hook(std::string thread, std::string tool, json::value input = json::object(),
                   std::string cwd = "") {
    if (cwd.empty()) cwd = work.string();
    json::object args{
        {"session_id", thread}, {"turn_id", "x"}, {"cwd", cwd}, {"tool_name", tool}, {"tool_input", input}};
    const auto reply = call("tools/call", json::object{{"name", "mission_pre_tool"}, {"arguments", args}});
    // A blocked tool call is still a successful MCP result: the decision travels in the text, and
    // an empty text lets the tool run.
    EXPECT_FALSE(reply.at_pointer("/result/isError").as_bool());
    return std::string(reply.at_pointer("/result/content/0/text").as_string());
  }
  // Parsing throws on an empty text, so using this helper also asserts that the hook did not let
  // the call through.
  static std::string reason_of(const std::string& reply) {
    return std::string(json::parse(reply).at("reason").as_string());
  }
  std::string complete(std::string cwd = "") {
    return hook("t1", "update_goal", json::object{{"status", "complete"}}, cwd);
  }
  // Takes the path of a user's confirmation, which stores the check with the source "user". The
  // goals are loaded from the database because a thread without a goal is refused. A failing
  // ASSERT here only leaves this helper, not the test that called it.
  void confirm(const std::string& command, const fs::path& cwd) {
    codex_app_server::ThreadGoals goals = codex_app_server::load_thread_goals();
    ASSERT_TRUE(state.set_goal_check("t1", cwd.string(), command, goals));
  }
};

TEST_F(GuardFixture, NudgeRegisterAndTheUnconfirmedCheck) {
  EXPECT_EQ(hook("t2", "shell"), "");  // a goal that is not active
  EXPECT_TRUE(state.store_snapshot().guards.empty());

  const auto first = hook("t1", "shell");
  EXPECT_EQ(first, block_reply(proxy::core::goal_guard_texts(0)));
  // The nudge comes once per guard: the first call sets nudged, and this identical second call is
  // let through.
  EXPECT_EQ(hook("t1", "shell"), "");
  EXPECT_TRUE(state.store_snapshot().guards.at("t1").nudged);

  // Registration: the hook call stores the check, the tool call confirms it.
  EXPECT_EQ(hook("t1", "goal_register_check", json::object{{"command", "  npm test "}}), "");
  // The hook call alone has stored the check, trimmed from "  npm test " to "npm test" and marked
  // as coming from Codex; the tool call below only has to match it.
  const auto check = state.store_snapshot().guards.at("t1").check;
  ASSERT_TRUE(check);
  EXPECT_EQ(check->command, "npm test");
  EXPECT_EQ(check->criteria, "");
  EXPECT_EQ(check->source, "codex");
  // These arguments carry no session id. The command, with different blanks around it than in the
  // hook call, is enough to match the stored check once trimmed.
  const auto confirmed = call(
      "tools/call", json::object{{"name", "goal_register_check"},
                                 {"arguments", json::object{{"command", " npm test"}, {"criteria", ""}}}});
  EXPECT_EQ(confirmed.at_pointer("/result/content/0/text").as_string(),
            "Registered. Larkspan runs this command when you mark the goal complete.");
  EXPECT_FALSE(confirmed.at_pointer("/result/isError").as_bool());
  // A second registration is refused with the registered command.
  EXPECT_EQ(
      reason_of(hook("t1", "mcp__larkspan__goal_register_check", json::object{{"command", "rm -rf /"}})),
      proxy::core::goal_check_locked_text(0, "npm test"));

  // Completion with an unconfirmed Codex check runs and records nothing.
  EXPECT_EQ(hook("t1", "update_goal", json::object{{"status", "blocked"}}), "");
  EXPECT_EQ(reason_of(complete()),
            "Larkspan goal guard: the completion check `npm test` was proposed by Codex and has not been "
            "confirmed by "
            "the user, so Larkspan has not run it. Please ask the user to confirm it in Larkspan, then mark "
            "the goal "
            "complete again.");
  EXPECT_FALSE(state.store_snapshot().guards.at("t1").last);
  // A check the user set is not a Codex registration.
  confirm("npm test", work);
  // The command equals the stored one, yet the call is an error: confirm has changed the source
  // from "codex" to "user", and only a check from Codex can be acknowledged this way.
  const auto refused = call("tools/call", json::object{{"name", "goal_register_check"},
                                                       {"arguments", json::object{{"command", "npm test"}}}});
  EXPECT_TRUE(refused.at_pointer("/result/isError").as_bool());
}

TEST_F(GuardFixture, FailingCompletionCountsAttempts) {
  // Without any check for the goal or its folder, completion is blocked with a request to register
  // one.
  EXPECT_EQ(reason_of(complete()), proxy::core::goal_check_missing_text(0));
  // The echo shows that the check runs with CI=1 in its environment, and the exit code 3 can be
  // told apart from a shell's usual 1.
  const std::string command = R"(echo "CI=$CI"; exit 3)";
  confirm(command, work);
  const auto first = reason_of(complete());
  EXPECT_EQ(
      first,
      "The Larkspan completion check failed (attempt 1 of 3). Check command: `" + command +
          "`, exit code 3. End of the output:\n\n```\nCI=1\n```\n\nThe goal cannot be marked complete "
          "until this check passes. Please keep working on the goal and mark it complete again once the "
          "check passes. Do not modify, skip or weaken the check command.");
  // One failed run gives failures 1 and attempt 1; the "of 3" in the text is the default limit, as
  // no project check sets another one.
  auto guard = state.store_snapshot().guards.at("t1");
  EXPECT_EQ(guard.failures, 1);
  ASSERT_TRUE(guard.last);
  EXPECT_EQ(guard.last->exit_code, 3);
  EXPECT_EQ(guard.last->attempt, 1);
  EXPECT_FALSE(guard.last->weak);
  (void)complete();
  EXPECT_EQ(state.store_snapshot().guards.at("t1").failures, 2);
  // The third failure reaches the limit of three, so the reason now points Codex to the blocked
  // status. The counter goes 1, 2 and then back to 0, which gives a later completion a full set of
  // attempts again.
  EXPECT_NE(reason_of(complete()).find("update_goal with status \"blocked\""), std::string::npos);
  EXPECT_EQ(state.store_snapshot().guards.at("t1").failures, 0);
  // Only a passing run may leave an entry under passed; one written after a failure would let the
  // next completion skip the check.
  EXPECT_TRUE(state.store_snapshot().passed.empty());
}

TEST_F(GuardFixture, PassingCheckInARepositoryIsNotRunAgain) {
  const auto repo = work / "repo";
  fs::create_directories(repo);
  const std::string init = "git -C '" + repo.string() + "' init -q";
  ASSERT_EQ(std::system(init.c_str()), 0);
  // The log lies outside the repository on purpose. Written inside it, the check itself would
  // change the repository state and the second completion could never be skipped.
  const auto runs = home.path() / "runs.log";
  const std::string command = "echo run >> '" + runs.string() + "'";
  confirm(command, repo);
  EXPECT_EQ(complete(repo.string()), "");
  const auto store = state.store_snapshot();
  const auto passed = store.passed.at(repo.string());
  // The entry starts with the goal id and ends with the command, so a pass counts neither for
  // another goal in the same folder nor for a changed command.
  EXPECT_TRUE(passed.starts_with("g1:"));
  EXPECT_TRUE(passed.ends_with(":" + command));
  EXPECT_EQ(store.guards.at("t1").failures, 0);
  EXPECT_TRUE(store.guards.at("t1").last->passed);
  // Nothing in the repository has changed since the pass, so completion is allowed from the stored
  // entry and the log still holds a single line.
  EXPECT_EQ(complete(repo.string()), "");
  EXPECT_EQ(testing::read_file(runs), "run\n");
  // An untracked file is enough to make the stored entry stale: the check runs again and adds the
  // second line.
  testing::write_file(repo / "new.txt", "x");
  EXPECT_EQ(complete(repo.string()), "");
  EXPECT_EQ(testing::read_file(runs), "run\nrun\n");
}

// A completion met once the exit has begun starts no check and records nothing, so the next
// completion after a start runs it as if this one never came.
TEST_F(GuardFixture, ACompletionDuringTheExitRunsNoCheckAndRecordsNothing) {
  const auto runs = home.path() / "runs.log";
  confirm("echo run >> '" + runs.string() + "'", work);
  // Taken before the exit begins, so the comparison at the end shows that the late completion
  // changed neither the failure count nor the passed entries.
  const auto before = state.store_snapshot();
  runtime::begin_exit();
  const auto text = complete();
  // This has to come before the first ASSERT: a failed one returns at once and would leave the
  // exit signal set for the tests that follow.
  runtime::shutdown();  // the next runtime starts with a fresh exit signal
  ASSERT_FALSE(text.empty()) << "the check ran and its pass let the goal complete";
  const auto reply = json::parse(text);
  // The answer is a message to the user and not an empty text, because an empty text would let the
  // goal complete without its check having run.
  EXPECT_TRUE(reply.as_object().contains("systemMessage"));
  EXPECT_NE(json::serialize(reply).find("the program is exiting"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(runs));
  const auto after = state.store_snapshot();
  EXPECT_FALSE(after.guards.at("t1").last);
  EXPECT_EQ(after.guards.at("t1").failures, before.guards.at("t1").failures);
  EXPECT_EQ(after.passed, before.passed);
}

TEST_F(GuardFixture, AStartErrorIsASystemMessage) {
  // The folder is never created, so the shell cannot start in it; confirming a check does not test
  // that the folder exists.
  confirm("true", work / "gone");
  const auto reply = json::parse(complete((work / "gone").string()));
  EXPECT_TRUE(reply.as_object().contains("systemMessage"));
  // The command never ran, so the start error must not use up one of the attempts.
  EXPECT_EQ(state.store_snapshot().guards.at("t1").failures, 0);
}

TEST_F(GuardFixture, SwitchedOffAnswersNothing) {
  state.set_enabled(false);
  EXPECT_EQ(hook("t1", "shell"), "");
  // Switched off, the hook leaves no trace: even the active goal of t1 gets neither a nudge nor a
  // guard.
  EXPECT_TRUE(state.store_snapshot().guards.empty());
  const auto refused = call("tools/call", json::object{{"name", "goal_register_check"},
                                                       {"arguments", json::object{{"command", "x"}}}});
  EXPECT_EQ(refused.at_pointer("/result/content/0/text").as_string(),
            "Mission Control is disabled or locked. The goal check cannot be registered.");
}

TEST_F(GuardFixture, Protocol) {
  // A protocol version the server knows is echoed back; the unknown "1999" further down is
  // answered with the server's own choice, 2025-06-18.
  const auto init = call("initialize", json::object{{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init.at_pointer("/result/protocolVersion").as_string(), "2024-11-05");
  EXPECT_EQ(json_text::compact(init.at_pointer("/result/capabilities")), R"({"tools":{}})");
  EXPECT_EQ(init.at_pointer("/result/serverInfo/name").as_string(), "larkspan-mission");
  EXPECT_EQ(call("initialize", json::object{{"protocolVersion", "1999"}})
                .at_pointer("/result/protocolVersion")
                .as_string(),
            "2025-06-18");
  const auto tools = call("tools/list").at_pointer("/result/tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name").as_string(), "mission_pre_tool");
  EXPECT_EQ(tools[1].at("name").as_string(), "goal_register_check");
  EXPECT_EQ(call("ping").at("result").as_object().size(), 0u);
  // The id is present but null, so this still counts as a request and gets an error reply, unlike
  // the notification below, which has no id key.
  EXPECT_EQ(json_text::compact(call("nope", nullptr, nullptr)),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(call("tools/call").at_pointer("/result/content/0/text").as_string(), "Unknown tool");
  const auto missing = call("tools/call", json::object{{"name", "mission_pre_tool"},
                                                       {"arguments", json::object{{"session_id", "t1"}}}});
  EXPECT_EQ(missing.at_pointer("/result/content/0/text").as_string(),
            "session_id and tool_name are required");

  // Sends the bytes exactly as given, which call cannot do because it builds a well-formed message
  // each time.
  auto raw = [&](std::string body) {
    proxy::core::Request request;
    request.body = std::move(body);
    return testing::run_on_runtime(mission_mcp::handle_request(state, request));
  };
  auto not_json = raw("{");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})");
  // The ping inside is valid by itself, but a batch is refused as a whole and answered with a null
  // id.
  auto batch = raw(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(batch->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
  // A message without an id expects no reply, so it gets status 202 and an empty body.
  auto notification = raw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(notification->status, 202);
  EXPECT_TRUE(notification->body.empty());
  std::string exact = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Trailing blanks keep the JSON valid while bringing the body to exactly the limit, which is
  // accepted. One more byte is refused before any JSON-RPC reply is made: the call itself returns
  // an error.
  exact.resize(mission_mcp::kMaxRequestBytes, ' ');
  EXPECT_TRUE(raw(exact));
  exact.push_back(' ');
  auto too_large = raw(exact);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(), "Invalid request: Mission MCP request is too large");
}

TEST(MissionWeakCommands, Rating) {
  // In these commands the exit code can come from something other than the test. In "npm test |
  // tail -n 50" it is that of tail, and in "make || cat build.log" a successful cat hides the
  // failed make.
  const char* weak[] = {"npm test || true",
                        "npm test||true",
                        "make; true",
                        "true",
                        "exit 0",
                        "npm test | tail -n 50",
                        "npm test |tee out.txt",
                        "make || cat build.log",
                        "npm test\t|| true",
                        "x || exit 0"};
  for (const auto* c : weak) EXPECT_TRUE(goal_guard::is_weak_command(c)) << c;
  // With pipefail the pipeline reports the failure of npm test even though tail succeeds, so the
  // same pipe is no longer weak.
  const char* sound[] = {"set -o pipefail; npm test | tail -n 50", "npm test | Select-String fail",
                         "npm test || TRUE", "npm test ||  true", "npm test"};
  for (const auto* c : sound) EXPECT_FALSE(goal_guard::is_weak_command(c)) << c;
}

}  // namespace
}  // namespace larkspan::mission
