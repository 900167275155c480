// The real Codex CLI as the workspace's app-server child: a delivered thread without a
// rollout becomes a named Codex thread whose opening turn the mock model answers, and a
// launch from a template starts its thread the same way and opens it in ChatGPT; an exit
// while that opening turn waits on the model leaves the launch and its thread for the next start.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "support/binary_child.hpp"
#include "support/codex_cli.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/launch_run.hpp"
#include "workspace/receive/app_server_child.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/sync_worker.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

namespace json = boost::json;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;
using larkspan::testing::write_file;

/// A complete Responses stream whose assistant message says "Hello team".
MockReply answer_stream() {
  // The same item is sent twice, once as a finished output item and again inside the completed
  // response.
  json::object item{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", "Hello team"}}}}};
  // A server-sent event is an event line and a data line; the blank line after them ends it.
  // serialize writes no raw line feeds, so the data stays on one line.
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return MockReply::sse({
      frame("response.created", json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      frame("response.completed",
            json::object{{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"status", "completed"},
                           {"output", json::array{item}},
                           {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}}}}),
  });
}

// Runs the installed Codex CLI against a mock model. The environment and config.toml lead Codex to
// the test's home and to the mock, so a test checks the real program's requests and files without
// a real model.
class WorkspaceCodex : public larkspan::testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    // Comes first, because the code below needs the home, the Codex folder and the config path.
    WorkspaceFixture::SetUp();
    codex = larkspan::testing::codex_cli_path();
    // Skipping returns from SetUp and the test body is not run, but TearDown still is, so it must
    // work with the environment never set.
    if (!codex)
      GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
    // The discovery finds the pinned CLI on PATH; Codex runs under the test's home.
    path_env.emplace("PATH", "/usr/bin:/bin:" + codex->parent_path().string());
    codex_env.emplace("CODEX_HOME", codex_home.string());
    home_env.emplace("HOME", home.path().string());
    log_env.emplace("RUST_LOG", "error");
    // The model's turns arrive as POST and each gets the complete answer; other requests find
    // nothing.
    model.set_handler([](const SeenRequest& seen) {
      return seen.method == "POST" ? answer_stream() : MockReply::json(404, "{}");
    });
    // The provider "mock" takes its address from the mock model, which is already built as a
    // member when SetUp runs.
    write_file(config_path(),
               fmt::format("model = \"gpt-test\"\nmodel_provider = \"mock\"\n\n[model_providers.mock]\n"
                           "name = \"Mock\"\nbase_url = \"{}/v1\"\nwire_api = \"responses\"\n",
                           model.base_url()));
  }
  void TearDown() override {
    // The opener and the ChatGPT control may hold callbacks that point to this fixture, so both
    // are dropped before it is destroyed.
    set_link_opener({});
    receive::set_chatgpt_control({});
    WorkspaceFixture::TearDown();
  }
  /// A running ChatGPT that quits and starts when asked; the links it is sent go to `links`.
  void stand_in_for_chatgpt() {
    using namespace std::chrono_literals;
    // Pauses of a millisecond keep the tests from sitting through real waits.
    set_show_pauses(ShowPauses{1ms, 2, 1ms});
    set_link_opener([this](const std::string& link) -> std::expected<void, std::string> {
      links.push_back(link);
      return {};
    });
    receive::ChatGptControl control;
    control.is_running = [this] { return chatgpt_running; };
    // exchange returns the old value while setting the new one: the first call gives true and
    // marks ChatGPT closed, and a second call gives false as there is nothing left to quit.
    control.quit = [this]() -> AppResult<bool> { return std::exchange(chatgpt_running, false); };
    control.launch = [this]() -> AppResult<void> {
      chatgpt_running = true;
      return {};
    };
    receive::set_chatgpt_control(std::move(control));
  }
  /// The model calls that carry the text.
  std::size_t model_calls_with(std::string_view text) const {
    std::size_t n = 0;
    // Searches the raw JSON body, so the text must be given as it looks there, with line feeds and
    // quotes escaped. A request counts once however often it holds the text.
    for (const auto& seen : model.requests()) n += seen.body.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::optional<std::filesystem::path> codex;
  MockUpstream model;
  std::vector<std::string> links;
  bool chatgpt_running = true;
  // Filled only when the CLI was found, and kept as members so that they last through the test and
  // its TearDown.
  std::optional<larkspan::testing::ScopedEnv> path_env, codex_env, home_env, log_env;
};

TEST_F(WorkspaceCodex, ADeliveredThreadWithoutRolloutBecomesACodexThread) {
  // There is no rollout, so no session file can be written as it stands; the title and the memory
  // become the opening turn of a new thread.
  json::object thread{{"id", "thr-2"}, {"title", "Kick-off"}, {"memory", "Say hello to the team."}};
  json::object delivery{{"id", "d2"},
                        {"kind", "thread"},
                        {"thread", thread},
                        {"project", json::object{{"id", "p1"}, {"name", "Team"}}}};
  const std::string body = json::serialize(json::object{{"deliveries", json::array{delivery}}});
  MockUpstream service;
  service.set_handler([&](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/deliveries") return MockReply::json(200, body);
    if (seen.target == "/desktop/v1/deliveries/d2/ack") return MockReply::json(200, "{}");
    return MockReply::json(404, "");
  });
  connect_to(service);
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::Synced);

  // The turn is the title, a blank line and the memory. The doubled backslashes stand for the two
  // characters that JSON writes for a line feed.
  EXPECT_GE(model_calls_with("Kick-off\\n\\nSay hello to the team."), 1u)
      << "the opening turn reached the model";
  // The thread was imported, then filed under its project in Codex's global state.
  const auto inbox = receive::load_inbox(data_dir);
  // The inbox remembers the service's id, while Codex's state below uses the id Codex gave the
  // thread.
  EXPECT_EQ(inbox.filed, std::vector<std::string>{"thr-2"});
  const auto state =
      json::parse(larkspan::testing::read_file(codex_home / ".codex-global-state.json")).as_object();
  const auto& assignments = state.at("thread-project-assignments").as_object();
  // Exactly one assignment, so the first entry taken below must be the delivered thread; on an
  // empty object it could not be read at all.
  ASSERT_EQ(assignments.size(), 1u) << json::serialize(state);
  const std::string codex_thread(assignments.begin()->key());
  EXPECT_NE(codex_thread, "thr-2") << "filed under Codex's own thread id";
  EXPECT_EQ(assignments.begin()->value().at("projectId"), "p1");
  // Codex knows the thread by its name.
  const auto index = larkspan::testing::read_file(codex_home / "session_index.jsonl");
  EXPECT_NE(index.find(codex_thread), std::string::npos) << index;
  EXPECT_NE(index.find("Kick-off"), std::string::npos) << index;
}

TEST_F(WorkspaceCodex, ALaunchFromATemplateStartsItsThreadInTheProjectFolder) {
  using namespace std::chrono_literals;
  const std::string folder = (home.path() / "projects" / "app").string();
  std::filesystem::create_directories(folder);
  stand_in_for_chatgpt();

  launch::LaunchRecord record;
  record.request.id = "l1";
  record.request.project_id = "p1";
  record.request.project_name = "App";
  record.request.open_mode = launch::LaunchOpenMode::NewThread;
  record.request.thread_template =
      launch::ThreadTemplate{" Standup ", " Summarize yesterday. ", " Be brief. "};
  // Requested a minute ago and valid for another hour, so the launch has not expired when it runs.
  record.request.requested_at = launch::Time{launch::Clock::now() - 60s};
  record.request.expires_at = launch::Time{launch::Clock::now() + 3600s};
  record.state = launch::LaunchState::Waiting;
  record.received_at = record.updated_at = launch::Time{launch::Clock::now() - 60s};
  launch::LaunchStore store;
  store.launches["l1"] = record;
  // The request only names the project id; this map gives the folder on this computer that belongs
  // to it.
  store.folders["p1"] = folder;
  // The run gets just the data folder and the launch id, so the record must be on disk before it
  // starts.
  ASSERT_TRUE(launch::save_launches(data_dir, store));

  auto opened = larkspan::testing::run_on_runtime(run_launch(data_dir, codex_home, "l1", true));
  ASSERT_TRUE(opened) << opened.error();
  // Read again from disk, to check what a later start would find and not only the returned value.
  const auto stored = launch::load_launches(data_dir).launches.at("l1");
  ASSERT_TRUE(stored.thread_id);
  EXPECT_EQ(stored.report->detail, "thread started from the template");
  // An assertion that ends the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links.back(), "codex://threads/" + *stored.thread_id);
  EXPECT_GE(model_calls_with("Summarize yesterday."), 1u);
  EXPECT_GE(model_calls_with("Be brief."), 1u) << "the template's developer instructions";
  // ChatGPT was restarted to place the thread under its project.
  const auto state =
      json::parse(larkspan::testing::read_file(codex_home / ".codex-global-state.json")).as_object();
  // The thread sits under its own id with the project of the launch request.
  EXPECT_EQ(state.at("thread-project-assignments").at(*stored.thread_id).at("projectId"), "p1");
}

// The program's exit while a launch's opening turn waits on the model (the gateway never
// answers): the run ends at once without an outcome. The launch stays pending with nothing
// reported, the Codex thread it started stays the launch's, and the next start opens the
// launch with that thread.
TEST_F(WorkspaceCodex, AnExitWhileTheOpeningTurnWaitsOnTheModelLeavesTheLaunchForTheNextStart) {
  using namespace std::chrono_literals;
  const std::string folder = (home.path() / "projects" / "app").string();
  std::filesystem::create_directories(folder);
  stand_in_for_chatgpt();
  // Atomic because the handler reads it while the test runs on, and the test clears it later to
  // let the model answer.
  std::atomic<bool> hold{true};
  model.set_handler([&](const SeenRequest& seen) {
    if (seen.method != "POST") return MockReply::json(404, "{}");
    if (!hold) return answer_stream();
    MockReply stalled;
    // Not even the head of a response is sent, so the opening turn stays open for as long as Codex
    // waits.
    stalled.stall_before_head = true;
    return stalled;
  });

  launch::LaunchRecord record;
  record.request.id = "L-hold";
  record.request.project_id = "p1";
  record.request.project_name = "App";
  record.request.open_mode = launch::LaunchOpenMode::NewThread;
  record.request.thread_template = launch::ThreadTemplate{"Standup", "Summarize yesterday.", ""};
  record.request.requested_at = launch::Time{launch::Clock::now() - 60s};
  record.request.expires_at = launch::Time{launch::Clock::now() + 3600s};
  record.state = launch::LaunchState::Waiting;
  // A report is seeded so that the comparison after the exit can show it unchanged; starting with
  // none would not tell a kept report from a lost one.
  record.report = launch::PendingReport{launch::LaunchReportStatus::QueuedUntilRestart,
                                        "waiting for the member to open it"};
  record.received_at = record.updated_at = launch::Time{launch::Clock::now() - 60s};
  launch::LaunchStore store;
  store.launches["L-hold"] = record;
  store.folders["p1"] = folder;
  ASSERT_TRUE(launch::save_launches(data_dir, store));

  // Started with a future and not through run_on_runtime, which waits for the result: the test has
  // to act while the run is still under way.
  auto opening = boost::asio::co_spawn(runtime::executor(), run_launch(data_dir, codex_home, "L-hold", true),
                                       boost::asio::use_future);
  // The exit must not begin before the turn has reached the model, or the run would be cut at an
  // earlier step. The long limit leaves time for the real CLI to start.
  ASSERT_TRUE(
      larkspan::testing::wait_until([&] { return model_calls_with("Summarize yesterday.") > 0; }, 120s))
      << "the opening turn never reached the model";
  runtime::begin_exit();
  // Only stores how the wait ended. The shutdown comes before the check, so the runtime is closed
  // down even if the assertion fails and ends the test.
  const auto ended = opening.wait_for(60s);
  runtime::shutdown();  // the next start's runtime has a fresh exit signal
  ASSERT_EQ(ended, std::future_status::ready) << "the exit waited for the opening turn";
  const auto cut = opening.get();
  // The run gives an error, and its text marks a cut by the exit, not a failed launch.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), receive::kExitCutText);
  // A copy, since the loaded store is gone after this statement and the thread id is compared
  // again after the second run.
  const auto left = launch::load_launches(data_dir).launches.at("L-hold");
  EXPECT_TRUE(launch::is_pending(left.state));
  EXPECT_FALSE(left.detail);
  EXPECT_EQ(left.report, record.report) << "no failure is reported";
  ASSERT_TRUE(left.thread_id) << "the thread thread/start made stays the launch's";
  // No link was sent, so ChatGPT was not asked to open a thread whose opening turn was cut.
  EXPECT_TRUE(links.empty());

  // Must be cleared before the second run, whose model calls would otherwise stall as well.
  hold = false;
  // The same launch id again: the run picks up the record and the thread id that the first one
  // left on disk.
  auto opened = larkspan::testing::run_on_runtime(run_launch(data_dir, codex_home, "L-hold", true));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->state, launch::LaunchState::Opened);
  ASSERT_FALSE(links.empty());
  // The id was read before this run, so a match shows that the earlier thread was opened and not a
  // second one.
  EXPECT_EQ(links.back(), "codex://threads/" + *left.thread_id);
}

}  // namespace
}  // namespace larkspan::workspace
