// The inbox merged into Codex's global state by `workspace_receive_apply`, and the status
// summary of what is still on its way.
#include "workspace/receive/receive.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "commands/command_table.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::write_file;

class WorkspaceReceive : public larkspan::testing::WorkspaceFixture {
 protected:
  std::filesystem::path state_path() const { return codex_home / ".codex-global-state.json"; }
  void queue_sample() {
    receive::Inbox inbox;
    inbox.projects["p1"] = receive::InboxProject{"p1", "Team Project", {"/srv/team"}};
    receive::InboxThread ready;
    ready.id = "t1";
    ready.project_id = "p1";
    ready.title = "Kick-off";
    ready.codex_thread_id = "codex-t1";
    ready.opening_turn_done = true;
    inbox.threads["t1"] = ready;
    receive::InboxThread waiting;
    waiting.id = "t2";
    waiting.retry_round = 1;
    inbox.threads["t2"] = waiting;
    ASSERT_TRUE(receive::save_inbox(data_dir, inbox));
  }
};

TEST_F(WorkspaceReceive, AnApplyThatFailsItselfSaysItDidNotComplete) {
  commands::CommandTable table;
  commands::FeatureContext context;
  context.table = &table;
  ASSERT_TRUE(feature().register_commands(table, context));
  queue_sample();
  receive::ChatGptControl control;
  control.is_running = [] { return true; };
  control.quit = []() -> AppResult<bool> { throw std::runtime_error("the process list cannot be read"); };
  receive::set_chatgpt_control(std::move(control));
  auto outcome =
      commands::invoke_and_wait(table, "workspace_receive_apply", commands::Payload(boost::json::object()));
  receive::set_chatgpt_control({});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error_text(), "Applying workspace content did not complete.");
  EXPECT_FALSE(receive::load_inbox(data_dir).projects.empty()) << "nothing was merged";
}

// An inbox that cannot be saved is told and the import goes on: the delivery is applied and
// acknowledged with its thread marked done, not held back for the next round.
TEST_F(WorkspaceReceive, AnInboxThatCannotBeSavedDoesNotHoldTheImportBack) {
  // A folder with something in it where the inbox file belongs: the replacement is refused.
  write_file(data_dir / receive::kInboxFileName / "blocker", "x");
  protocol::WorkspaceDelivery delivery;
  delivery.id = "d1";
  delivery.revision = "r1";
  delivery.threads.push_back(
      protocol::DeliveredThread{"thr-1", "Kick-off", std::nullopt, std::nullopt, "Notes"});
  auto applied = apply::import_thread_sessions(data_dir, codex_home, {delivery});
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, std::vector<std::string>{"d1"});
  const auto state = workspace_state::load_state(data_dir);
  EXPECT_EQ(state.applied_thread_ids, std::vector<std::string>{"thr-1"});
  EXPECT_EQ(state.applied_deliveries.at("d1"), "r1");
  EXPECT_EQ(state.pending_deliveries, 0u);
}

TEST_F(WorkspaceReceive, ReceiveApplyMergesTheInboxIntoCodexState) {
  commands::CommandTable table;
  commands::FeatureContext context;
  context.table = &table;
  ASSERT_TRUE(feature().register_commands(table, context));
  queue_sample();
  const std::string original =
      R"({"other":{"keep":true},"local-projects":{"x":{"name":"Team Project"}},"project-order":["x"]})";
  write_file(state_path(), original);

  auto outcome =
      commands::invoke_and_wait(table, "workspace_receive_apply", commands::Payload(boost::json::object()));
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(
      boost::json::serialize(outcome.value),
      R"({"projects":["Team Project"],"threads":["Kick-off"],"warnings":["A different project named \"Team Project\" already exists in Codex"],"restarted":false})");
  EXPECT_EQ(read_file(codex_home / ".codex-global-state.json.lk-dev-bak"), original);
  auto state = boost::json::parse(read_file(state_path())).as_object();
  EXPECT_EQ(state.begin()->key(), "other") << "other keys keep their place";
  EXPECT_EQ(state.at("other"), boost::json::parse(R"({"keep":true})"));
  const auto& entry = state.at("local-projects").at("p1").as_object();
  EXPECT_EQ(entry.at("source"), "lk-dev-workspace");
  EXPECT_EQ(entry.at("rootPaths"), boost::json::parse(R"(["/srv/team"])"));
  EXPECT_EQ(state.at("project-order"), boost::json::parse(R"(["x","p1"])"));
  EXPECT_EQ(state.at("thread-project-assignments"),
            boost::json::parse(R"({"codex-t1":{"projectKind":"local","projectId":"p1"}})"));

  auto inbox = receive::load_inbox(data_dir);
  EXPECT_TRUE(inbox.projects.empty());
  EXPECT_EQ(inbox.filed, std::vector<std::string>{"t1"});
  EXPECT_EQ(inbox.awaiting_import, std::vector<std::string>{"p1"});
  auto status = apply::workspace_status(data_dir);
  ASSERT_TRUE(status.receive);
  EXPECT_EQ(status.receive->awaiting_import, std::vector<std::string>{"Team Project"});
  EXPECT_EQ(status.receive->preparing, 1u);
  EXPECT_EQ(status.receive->ids, std::vector<std::string>{"thread:t2"});

  // Codex publishes its own id for the project: the summary lets it go.
  state["app-server-project-id-by-legacy-project-id-by-host"] =
      boost::json::parse(R"({"local":{"p1":"srv-1"}})");
  write_file(state_path(), boost::json::serialize(state));
  status = apply::workspace_status(data_dir);
  ASSERT_TRUE(status.receive) << "t2 is still preparing";
  EXPECT_TRUE(status.receive->awaiting_import.empty());
  EXPECT_TRUE(receive::load_inbox(data_dir).awaiting_import.empty()) << "the pruned inbox is saved";
}

TEST_F(WorkspaceReceive, MergeEdges) {
  EXPECT_EQ(receive::merge_projects_into_codex_state(data_dir, codex_home)->projects.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state_path())) << "nothing to merge: nothing written";
  write_file(state_path(), "[]");
  queue_sample();
  auto refused = receive::merge_projects_into_codex_state(data_dir, codex_home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Codex state is not a JSON object");
  EXPECT_EQ(receive::load_inbox(data_dir).projects.size(), 1u) << "the inbox is left as it was";

  write_file(state_path(),
             R"({"local-projects":{"p1":{"name":"Old","createdAt":-5,"rootPaths":["/old"],"extra":1,)"
             R"("source":"lk-dev-workspace"}}})");
  auto merged = receive::merge_projects_into_codex_state(data_dir, codex_home);
  ASSERT_TRUE(merged) << merged.error().display();
  auto state = boost::json::parse(read_file(state_path())).as_object();
  const auto& entry = state.at("local-projects").at("p1").as_object();
  EXPECT_EQ(entry.at("createdAt"), -5);
  EXPECT_FALSE(entry.contains("extra"));
}

// A delivered project under the id of one of the user's own Codex projects: the user's entry,
// its place and its threads stay through the merge and through the wipe that ends the membership.
TEST_F(WorkspaceReceive, TheUsersOwnProjectUnderADeliveredIdIsNeverReplacedNorWiped) {
  queue_sample();
  const std::string mine = R"({"id":"p1","name":"Mine","rootPaths":["/home/me/mine"],"createdAt":1})";
  write_file(state_path(),
             R"({"local-projects":{"p1":)" + mine +
                 R"(},"project-order":["p1"],)"
                 R"("thread-project-assignments":{"my-thread":{"projectKind":"local","projectId":"p1"}}})");
  auto merged = receive::merge_projects_into_codex_state(data_dir, codex_home);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->projects.empty());
  EXPECT_EQ(merged->warnings,
            (std::vector<std::string>{
                "\"Team Project\" was not added: a project of your own in Codex has the same id",
                "\"Kick-off\" stays outside a project: its project is not in Codex"}));
  auto state = boost::json::parse(read_file(state_path())).as_object();
  EXPECT_EQ(state.at("local-projects").at("p1"), boost::json::parse(mine));
  EXPECT_EQ(state.at("project-order"), boost::json::parse(R"(["p1"])"));
  EXPECT_EQ(state.at("thread-project-assignments"),
            boost::json::parse(R"({"my-thread":{"projectKind":"local","projectId":"p1"}})"));
  EXPECT_TRUE(receive::load_inbox(data_dir).awaiting_import.empty());

  // The membership ends with p1 among the applied projects: the user's project stays.
  workspace_state::PersistedState applied;
  applied.applied_project_ids = {"p1"};
  ASSERT_TRUE(workspace_state::save_state(data_dir, applied));
  ASSERT_TRUE(apply::clear_connection_files(*db, data_dir, codex_home));
  EXPECT_EQ(boost::json::parse(read_file(state_path())), state);
}

TEST_F(WorkspaceReceive, TheFiledListStaysBoundedAndKeepsWhatThisMergeFiled) {
  queue_sample();
  auto inbox = receive::load_inbox(data_dir);
  for (std::size_t i = 0; i < receive::kFiledLimit; ++i) inbox.filed.push_back(fmt::format("f{:05}", i));
  ASSERT_TRUE(receive::save_inbox(data_dir, inbox));
  ASSERT_TRUE(receive::merge_projects_into_codex_state(data_dir, codex_home));
  const auto filed = receive::load_inbox(data_dir).filed;
  EXPECT_EQ(filed.size(), receive::kFiledLimit);
  EXPECT_TRUE(std::binary_search(filed.begin(), filed.end(), "t1"));
  EXPECT_FALSE(std::binary_search(filed.begin(), filed.end(), "f00000"));
}

TEST_F(WorkspaceReceive, DeliveredProjectsAreQueuedUnlessCodexHasThem) {
  write_file(state_path(),
             R"({"local-projects":{"same":{"name":"Same","rootPaths":["/a"],"createdAt":1,"updatedAt":2},)"
             R"("frac":{"name":"Frac","createdAt":1.5,"updatedAt":2}}})");
  receive::queue_delivered_projects(data_dir, codex_home,
                                    {{"same", "Same", {"/a"}}, {"frac", "Frac", {}}, {"new", "New", {}}});
  auto inbox = receive::load_inbox(data_dir);
  EXPECT_FALSE(inbox.projects.contains("same"));
  EXPECT_TRUE(inbox.projects.contains("frac"));
  EXPECT_TRUE(inbox.projects.contains("new"));
}

}  // namespace
}  // namespace larkspan::workspace
