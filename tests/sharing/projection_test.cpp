// The native projection against a scripted app-server child: the start in both modes
// (overrides, token, login), branch threads (resume, fork, busy, archived, follow-up
// failures), projected and full-access turns, and the paged thread snapshot.
#include "sharing/projection.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kThread = "thread-0000-branch";

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_env.emplace("FAKE_SCRIPT", (home.path() / "script.json").string());
    log_env.emplace("FAKE_LOG", (home.path() / "log.jsonl").string());
    script(json::object{});
  }

  void script(const json::object& answers) {
    testing::write_file(home.path() / "script.json", json::serialize(answers));
    std::error_code ignored;
    fs::remove(home.path() / "log.jsonl", ignored);
  }

  std::unique_ptr<NativeProjection> started(bool full_access,
                                            std::optional<std::string> model = std::nullopt) {
    auto projection =
        std::make_unique<NativeProjection>(fs::path(LK_FAKE_PROJECTION_APP_SERVER), std::move(model));
    auto start = projection->start(full_access);
    EXPECT_TRUE(start) << (start ? "" : start.error().message);
    return projection;
  }

  std::vector<json::object> log() {
    std::vector<json::object> entries;
    std::istringstream lines(testing::read_file(home.path() / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) entries.push_back(json::parse(line).as_object());
    }
    return entries;
  }
  /// The requests after the last start, in order.
  std::vector<json::object> requests() {
    std::vector<json::object> out;
    for (auto& entry : log()) {
      if (entry.contains("start"))
        out.clear();
      else if (entry.at("method") != "initialized")
        out.push_back(entry);
    }
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.emplace_back(request.at("method").as_string());
    return out;
  }
  std::vector<json::object> starts() {
    std::vector<json::object> out;
    for (auto& entry : log()) {
      if (entry.contains("start")) out.push_back(entry);
    }
    return out;
  }

  testing::TempHome home;
  std::optional<testing::ScopedEnv> script_env;
  std::optional<testing::ScopedEnv> log_env;
};

std::vector<std::string> override_args(std::vector<std::pair<std::string, json::value>> pairs) {
  std::vector<std::string> args;
  for (auto& [key, value] : pairs) {
    args.emplace_back("-c");
    args.push_back(key + "=" + codex_app_server::render_override_value(value));
  }
  return args;
}

std::vector<std::string> args_of(const json::object& start) {
  std::vector<std::string> args;
  for (const auto& arg : start.at("start").as_array()) args.emplace_back(arg.as_string());
  return args;
}

json::object error_answer(json::value code, std::string message) {
  return json::object{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

TEST_F(ProjectionTest, ProjectionModeWithCodexDefaultProvider) {
  auto projection = started(false);
  EXPECT_EQ(projection->provider(), "openai");
  EXPECT_EQ(projection->model(), "gpt-5.6-sol");
  ASSERT_NE(projection->server_port(), 0);
  const auto runs = starts();
  ASSERT_EQ(runs.size(), 2U);
  // The first child only reads Codex's configuration.
  EXPECT_EQ(args_of(runs[0]), override_args({{"features.plugins", false}, {"analytics.enabled", false}}));
  const std::string base = "http://127.0.0.1:" + std::to_string(projection->server_port());
  EXPECT_EQ(args_of(runs[1]), override_args({{"openai_base_url", json::value(base)},
                                             {"cli_auth_credentials_store", "ephemeral"},
                                             {"model_provider", "openai"},
                                             {"model", "gpt-5.6-sol"},
                                             {"approval_policy", "never"},
                                             {"sandbox_mode", "read-only"},
                                             {"web_search", "disabled"},
                                             {"mcp_servers", json::object{}},
                                             {"features.shell_tool", false},
                                             {"features.unified_exec", false},
                                             {"features.apps", false},
                                             {"features.remote_control", false},
                                             {"features.plugins", false},
                                             {"analytics.enabled", false}}));
  const std::string token(runs[1].at("token").as_string());
  ASSERT_EQ(token.size(), 64U);
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token[44], '4');
  EXPECT_TRUE(runs[0].at("token").is_null());
  EXPECT_EQ(json::serialize(requests().at(0)),
            json::serialize(json::object{{"method", "account/login/start"},
                                         {"params", {{"type", "apiKey"}, {"apiKey", token}}}}));

  // A restart gets a new child, token and port; stop on a stopped projection does nothing.
  const auto first_port = projection->server_port();
  ASSERT_TRUE(projection->start(false));
  EXPECT_NE(starts().back().at("token"), json::value(token));
  EXPECT_NE(projection->server_port(), first_port);
  projection->stop();
  projection->stop();
  EXPECT_EQ(projection->runtime(), nullptr);
  EXPECT_EQ(projection->project_answer({}).error().message, "Native projection is not started");
}

TEST_F(ProjectionTest, CustomProviderNamesAndFullAccess) {
  script({{"config/read",
           json::array{json::object{{"result", {{"config", {{"model_provider", "relay-1"}}}}}}}}});
  auto full = started(true);
  EXPECT_EQ(full->model(), "");
  EXPECT_EQ(full->server_port(), 0);
  EXPECT_EQ(args_of(starts().back()), override_args({{"approval_policy", "never"},
                                                     {"sandbox_mode", "danger-full-access"},
                                                     {"features.plugins", false},
                                                     {"analytics.enabled", false}}));
  auto projected = started(false, std::string("owner-model"));
  const std::string base = "http://127.0.0.1:" + std::to_string(projected->server_port());
  const auto args = args_of(starts().back());
  ASSERT_GE(args.size(), 4U);
  EXPECT_EQ(args[1], "model_providers.relay-1=" + codex_app_server::render_override_value(json::object{
                                                      {"name", "Larkspan guest text"},
                                                      {"base_url", base},
                                                      {"wire_api", "responses"},
                                                      {"requires_openai_auth", false},
                                                      {"supports_websockets", false},
                                                      {"env_key", "LARKSPAN_SHARING_PROJECTION_TOKEN"}}));
  EXPECT_EQ(args[3], "model_provider=\"relay-1\"");
  EXPECT_EQ(args[5], "model=\"owner-model\"");
  EXPECT_TRUE(requests().empty());  // no login for a provider of its own

  for (std::string_view bad : {"bad.name", "two words", ""}) {
    for (bool mode : {false, true}) {
      script(
          {{"config/read", json::array{json::object{{"result", {{"config", {{"model_provider", bad}}}}}}}}});
      NativeProjection projection(fs::path(LK_FAKE_PROJECTION_APP_SERVER), std::nullopt);
      auto start = projection.start(mode);
      ASSERT_FALSE(start) << bad;
      EXPECT_EQ(start.error().message, "Native provider name cannot be overridden safely");
      EXPECT_EQ(starts().size(), 1U) << "no projection child starts";
    }
  }
}

TEST_F(ProjectionTest, BranchThreads) {
  const json::object forked{{"result", {{"thread", {{"id", "thread-new-0001"}, {"projectId", "p1"}}}}}};
  const json::object busy = error_answer(-32000, "thread x already has an active writer");

  // Resuming the branch.
  auto projection = started(false);
  ProjectionThreadRequest resume;
  resume.resume_thread_id = std::string(kThread);
  resume.last_turn_id = "turn-9";
  EXPECT_EQ(projection->projection_thread(resume), std::string(kThread));
  EXPECT_EQ(json::serialize(requests().back().at("params")),
            json::serialize(json::object{{"threadId", kThread},
                                         {"excludeTurns", true},
                                         {"modelProvider", "openai"},
                                         {"approvalPolicy", "never"},
                                         {"sandbox", "read-only"},
                                         {"model", "gpt-5.6-sol"}}));

  // A busy branch is forked without the fork point when asked, refused otherwise.
  script({{"thread/resume", json::array{busy}}, {"thread/fork", json::array{forked}}});
  projection = started(false);
  auto refused = projection->projection_thread(resume);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SharingErrorKind::BranchBusy);
  resume.fork_when_branch_busy = true;
  resume.name = "Title · 分支 2";
  resume.project_id = "p1";
  resume.cwd = "/work/p";
  EXPECT_EQ(projection->projection_thread(resume), "thread-new-0001");
  EXPECT_EQ(projection->current_thread(), "thread-new-0001");
  auto seen = requests();
  EXPECT_EQ(methods(), (std::vector<std::string>{"account/login/start", "thread/resume", "thread/resume",
                                                 "thread/fork", "thread/goal/clear", "thread/name/set"}));
  EXPECT_EQ(json::serialize(seen[3].at("params")),
            json::serialize(json::object{{"threadId", kThread},
                                         {"excludeTurns", true},
                                         {"ephemeral", false},
                                         {"deferGoalContinuation", true},
                                         {"modelProvider", "openai"},
                                         {"approvalPolicy", "never"},
                                         {"sandbox", "read-only"},
                                         {"threadSource", "larkspan_sharing"},
                                         {"runtimeWorkspaceRoots", json::array{}},
                                         {"model", "gpt-5.6-sol"},
                                         {"cwd", "/work/p"}}));

  // An archived source is unarchived for the fork and archived again; a failed re-archive only warns.
  script({{"thread/fork", json::array{error_answer(3, "session abc is archived"), forked}},
          {"thread/archive", json::array{error_answer(5, "nope")}}});
  projection = started(false);
  ProjectionThreadRequest fork;
  fork.source_thread_id = "thread-source-0001";
  fork.project_id = "p2";
  EXPECT_EQ(projection->projection_thread(fork), "thread-new-0001");
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"account/login/start", "thread/fork", "thread/unarchive", "thread/fork",
                                      "thread/archive", "thread/goal/clear", "thread/metadata/update"}));

  struct Failure {
    json::object answers;
    std::string_view error;
    std::vector<std::string> tail;
  };
  const Failure failures[] = {
      {{{"thread/fork", json::array{json::object{{"result", json::object{}}}}}},
       "Native thread/fork failed (missing thread)",
       {"thread/fork"}},
      {{{"thread/fork", json::array{forked}}, {"thread/name/set", json::array{error_answer(7, "bad name")}}},
       "Native thread/name/set failed (7)",
       {"thread/fork", "thread/goal/clear", "thread/name/set", "thread/archive"}},
      {{{"thread/fork", json::array{json::object{{"error", {{"message", "x"}}}}}}},
       "Native thread/fork failed (undefined)",
       {"thread/fork"}},
  };
  fork.name = "named";
  fork.project_id = "p1";  // equal to the fork's own project: no metadata update
  for (const auto& c : failures) {
    script(c.answers);
    projection = started(false);
    auto outcome = projection->projection_thread(fork);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
    auto all = methods();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), c.tail) << c.error;
  }
  ProjectionThreadRequest nothing;
  EXPECT_EQ(projection->projection_thread(nothing).error().message,
            "Native sharing requires a source thread to fork");
}

json::object completed_note(std::string_view thread, std::string_view status,
                            std::string_view turn = "turn-1") {
  return json::object{{"method", "turn/completed"},
                      {"params", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", status}}}}}};
}

TEST_F(ProjectionTest, ProjectedTurns) {
  script({{"after:turn/start",
           json::array{completed_note("thread-other", "failed"), completed_note(kThread, "completed")}}});
  auto projection = started(false);
  ProjectionThreadRequest resume;
  resume.resume_thread_id = std::string(kThread);
  ASSERT_TRUE(projection->projection_thread(resume));
  ProjectAnswerRequest turn;
  turn.guest_text = "guest asks";
  turn.answer_text = "the answer";
  turn.thread = resume;
  turn.client_user_message_id = "job-1";
  EXPECT_EQ(projection->project_answer(turn), std::string(kThread));
  // The branch is already prepared: nothing is sent before the turn.
  auto seen = requests();
  EXPECT_EQ(methods(), (std::vector<std::string>{"account/login/start", "thread/resume", "turn/start"}));
  EXPECT_EQ(json::serialize(seen.back().at("params")),
            json::serialize(json::object{
                {"threadId", kThread},
                {"input", json::array{json::object{
                              {"type", "text"}, {"text", "guest asks"}, {"text_elements", json::array{}}}}},
                {"environments", json::array{}},
                {"runtimeWorkspaceRoots", json::array{}},
                {"clientUserMessageId", "job-1"}}));
  // The answer slot is free again for the next turn.
  EXPECT_EQ(projection->project_answer(turn), std::string(kThread));

  StopSignal stopped;
  stopped.set();
  turn.stop = stopped;
  EXPECT_EQ(projection->project_answer(turn).error().message, "Native projection stopped");
  EXPECT_EQ(methods().back(), "turn/start");  // no third turn
  EXPECT_EQ(methods().size(), 4U);
  EXPECT_EQ(projection->run_projection_turn({}).error().message,
            "Native full access is not enabled for this runtime");

  script({{"after:turn/start", json::array{completed_note(kThread, "failed")}}});
  projection = started(false);
  turn.stop.reset();
  EXPECT_EQ(projection->project_answer(turn).error().message, "Native projection turn failed");

  // A stop while "turn/start" is still unanswered ends the turn then, not when that request's
  // own 30 s limit passes.
  script({{"turn/start", json::array{json::object{{"silent", true}}}}});
  projection = started(false);
  turn.stop = deadline_signal(StopSignal(), std::chrono::milliseconds(300));
  EXPECT_EQ(projection->project_answer(turn).error().message, "Native projection stopped");
  EXPECT_EQ(methods().back(), "turn/start");
  turn.stop.reset();
}

TEST_F(ProjectionTest, FullAccessTurns) {
  const json::object started_turn{{"result", {{"turn", {{"id", "turn-1"}}}}}};
  json::array notes{
      json::object{{"method", "thread/tokenUsage/updated"},
                   {"params",
                    {{"threadId", kThread},
                     {"turnId", "turn-1"},
                     {"tokenUsage", {{"last", {{"inputTokens", 11}, {"outputTokens", 4}}}}}}}},
      json::object{{"method", "item/completed"},
                   {"params",
                    {{"threadId", kThread},
                     {"turnId", "turn-0"},
                     {"item", {{"type", "agentMessage"}, {"text", "old turn"}}}}}},
      json::object{{"method", "item/completed"},
                   {"params",
                    {{"threadId", kThread},
                     {"turnId", "turn-1"},
                     {"item", {{"type", "agentMessage"}, {"phase", "commentary"}, {"text", "thinking"}}}}}},
      json::object{{"method", "item/completed"},
                   {"params",
                    {{"threadId", kThread},
                     {"turnId", "turn-1"},
                     {"item", {{"type", "agentMessage"}, {"text", "Part one"}}}}}},
      json::object{{"method", "item/completed"},
                   {"params",
                    {{"threadId", kThread},
                     {"turnId", "turn-1"},
                     {"item", {{"type", "agentMessage"}, {"text", "Part two"}}}}}},
      completed_note(kThread, "completed")};
  script({{"turn/start", json::array{started_turn}}, {"after:turn/start", notes}});
  auto projection = started(true);
  FullAccessTurnRequest turn;
  turn.guest_text = "do it";
  turn.thread.resume_thread_id = std::string(kThread);
  auto outcome = projection->run_projection_turn(turn);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Part one\n\nPart two");
  ASSERT_TRUE(outcome->usage);
  EXPECT_EQ(outcome->usage->input_tokens, 11U);
  EXPECT_EQ(outcome->usage->output_tokens, 4U);
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "turn/start"}));
  EXPECT_EQ(json::serialize(requests().back().at("params").at("sandboxPolicy")),
            R"({"type":"dangerFullAccess"})");

  // Only the completion: the turn list is read once; no text anywhere gives the notice.
  script({{"turn/start", json::array{started_turn}},
          {"after:turn/start", json::array{completed_note(kThread, "completed")}},
          {"thread/turns/list",
           json::array{json::object{
               {"result",
                {{"data", json::array{json::object{{"id", "turn-1"}, {"items", json::array{}}}}}}}}}}});
  projection = started(true);
  outcome = projection->run_projection_turn(turn);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text, "本轮已在分享者的电脑上完成。\n没有文字回复。");
  EXPECT_FALSE(outcome->usage);
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "turn/start", "thread/turns/list"}));

  struct Failed {
    json::object turn;
    std::string_view error;
  };
  const Failed failed[] = {
      {{{"id", "turn-1"}, {"status", "failed"}, {"error", {{"message", "quota"}}}},
       "Native turn failed: quota"},
      {{{"id", "turn-1"}, {"status", "failed"}}, "Native turn failed"},
      {{{"id", "turn-1"}, {"status", "interrupted"}}, "Native turn was interrupted"},
  };
  for (const auto& c : failed) {
    script({{"turn/start", json::array{started_turn}},
            {"after:turn/start",
             json::array{json::object{{"method", "turn/completed"},
                                      {"params", {{"threadId", kThread}, {"turn", c.turn}}}}}}});
    projection = started(true);
    EXPECT_EQ(projection->run_projection_turn(turn).error().message, c.error);
  }

  // A stop while the turn runs interrupts it once.
  script({{"turn/start", json::array{started_turn}}});
  projection = started(true);
  StopSignal stop = deadline_signal(StopSignal(), std::chrono::milliseconds(300));
  turn.stop = stop;
  EXPECT_EQ(projection->run_projection_turn(turn).error().message, "Native turn stopped");
  EXPECT_EQ(json::serialize(requests().back()),
            json::serialize(json::object{{"method", "turn/interrupt"},
                                         {"params", {{"threadId", kThread}, {"turnId", "turn-1"}}}}));
}

TEST_F(ProjectionTest, SnapshotReadsEveryPage) {
  script(
      {{"thread/read", json::array{json::object{{"result", {{"thread", {{"id", "t1"}, {"name", "n"}}}}}}}},
       {"thread/turns/list",
        json::array{json::object{
                        {"result", {{"data", json::array{json::object{{"id", "a"}}}}, {"nextCursor", "c1"}}}},
                    json::object{{"result",
                                  {{"data", json::array{json::object{{"id", "b"}}}}, {"nextCursor", false}}}},
                    json::object{{"result", {{"data", json::array{json::object{{"id", "never"}}}}}}}}}});
  auto projection = started(true);
  auto snapshot = thread_snapshot(*projection->runtime(), "t1");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(json::serialize(*snapshot), R"({"id":"t1","name":"n","turns":[{"id":"a"},{"id":"b"}]})");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(json::serialize(seen[1].at("params")),
            R"({"threadId":"t1","cursor":null,"limit":20,"itemsView":"full","sortDirection":"asc"})");
  EXPECT_EQ(seen[2].at("params").at("cursor"), "c1");
}

}  // namespace
}  // namespace larkspan::sharing
