// The wipe at the end of a membership and the removal of workspace projects from Codex's
// global state, with ChatGPT closed and running.
#include <boost/json/parse.hpp>

#include "database/dao/providers.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::write_file;

class WorkspaceWipe : public larkspan::testing::WorkspaceFixture {
 protected:
  void TearDown() override {
    receive::set_chatgpt_control({});
    WorkspaceFixture::TearDown();
  }
  std::filesystem::path state_path() const { return codex_home / ".codex-global-state.json"; }
  // Mixes three kinds of projects: "p1" is applied now, "p0" is a removal still open from earlier,
  // and "keep" does not come from the workspace and must survive.
  void lay_down_workspace() {
    workspace_state::PersistedState state;
    state.configured = true;
    state.workspace = true;
    state.applied_project_ids = {"p1"};
    state.pending_project_removals = {"p0"};
    ASSERT_TRUE(workspace_state::save_state(data_dir, state));
    // The number 7 in the order list and the assignment "t3" without a projectId match no project
    // id. The removal has to pass over such entries and keep them.
    write_file(
        state_path(),
        R"({"local-projects":{"p0":{"source":"lk-dev-workspace"},"keep":{"name":"Mine"},)"
        R"("p1":{"source":"lk-dev-workspace"}},"project-order":["p0","keep",7,"p1"],)"
        R"("thread-project-assignments":{"t1":{"projectId":"p1"},"t2":{"projectId":"keep"},"t3":{}}})");
    write_file(apply::workspace_extension_dir(codex_home) / "resources" / "doc.md", "text");
    write_file(data_dir / "workspace-inbox.json", "{}");
    write_file(data_dir / "workspace-channels.json", R"({"channels":[],"decisionServices":[]})");
    write_file(data_dir / "workspace-codex-overlay.json", R"({"policy":{}})");
    write_file(data_dir / "workspace-reclaim-uploaded", "");
    app_config::Provider relay;
    relay.id = "lk-dev-ws-relay";
    relay.name = "relay";
    relay.settings_config = boost::json::object{{"config", "model = \"x\"\n"}};
    ASSERT_TRUE(database::dao::providers::save_provider(*db, "codex", relay));
  }
};

TEST_F(WorkspaceWipe, WipeRemovesEverythingTheWorkspaceBrought) {
  lay_down_workspace();
  // Shows that the marker was there, so that its absence after the wipe means something.
  EXPECT_TRUE(apply::reclaim_marker_exists(data_dir));
  ASSERT_TRUE(apply::clear_connection_files(*db, data_dir, codex_home));
  auto state = boost::json::parse(read_file(state_path())).as_object();
  // Both workspace projects are gone, the applied one as well as the one that was only pending.
  EXPECT_EQ(state.at("local-projects"), boost::json::parse(R"({"keep":{"name":"Mine"}})"));
  EXPECT_EQ(state.at("project-order"), boost::json::parse(R"(["keep",7])"));
  EXPECT_EQ(state.at("thread-project-assignments"),
            boost::json::parse(R"({"t2":{"projectId":"keep"},"t3":{}})"));
  for (const char* name : {"workspace-inbox.json", "workspace-channels.json", "workspace-codex-overlay.json",
                           "workspace-reclaim-uploaded"})
    EXPECT_FALSE(std::filesystem::exists(data_dir / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(apply::workspace_extension_dir(codex_home)));
  auto providers = database::dao::providers::get_all_providers(*db, "codex");
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->find("lk-dev-ws-relay"), providers->end());
  auto fresh = workspace_state::load_state(data_dir);
  EXPECT_FALSE(fresh.configured);
  EXPECT_TRUE(fresh.applied_project_ids.empty());
  EXPECT_TRUE(fresh.pending_project_removals.empty());
  // The seeded state had no sync time, so this one was set by the wipe.
  EXPECT_TRUE(fresh.last_sync_at);
}

TEST_F(WorkspaceWipe, ProjectsWaitWhileChatGptRunsOrTheRemovalFails) {
  lay_down_workspace();
  // The first callback reports a running ChatGPT; the other two stay empty.
  receive::set_chatgpt_control({[] { return true; }, {}, {}});
  const auto before = read_file(state_path());
  ASSERT_TRUE(apply::clear_connection_files(*db, data_dir, codex_home));
  EXPECT_EQ(read_file(state_path()), before);
  // The ids already waiting and the applied ones are joined into one list, "p0" before "p1".
  EXPECT_EQ(workspace_state::load_state(data_dir).pending_project_removals,
            (std::vector<std::string>{"p0", "p1"}));
  apply::retry_pending_project_removals(data_dir, codex_home);
  EXPECT_EQ(read_file(state_path()), before) << "still running";

  receive::set_chatgpt_control({});
  write_file(state_path(), "[]");  // a removal that cannot be made keeps the ids
  apply::retry_pending_project_removals(data_dir, codex_home);
  EXPECT_EQ(workspace_state::load_state(data_dir).pending_project_removals.size(), 2u);
  // Only "p0" is present here. An id that is not found counts as removed, so "p1" leaves the
  // pending list too.
  write_file(state_path(), R"({"local-projects":{"a":1,"p0":2,"c":3}})");
  apply::retry_pending_project_removals(data_dir, codex_home);
  EXPECT_TRUE(workspace_state::load_state(data_dir).pending_project_removals.empty());
  auto state = boost::json::parse(read_file(state_path())).as_object();
  // Taking out an entry from the middle leaves the first project first.
  EXPECT_EQ(state.at("local-projects").as_object().begin()->key(), "a");
}

// With ChatGPT closed the removal is made then and there: a wipe keeps no project for later,
// even when the removal from Codex's global state failed.
TEST_F(WorkspaceWipe, AWipeWithChatGptClosedKeepsNoProjectsWhateverTheRemovalGave) {
  lay_down_workspace();
  write_file(state_path(), "[]");  // not an object: the removal fails
  ASSERT_TRUE(apply::clear_connection_files(*db, data_dir, codex_home));
  // The content that could not be used is left as it was, not replaced by an empty object.
  EXPECT_EQ(read_file(state_path()), "[]");
  EXPECT_TRUE(workspace_state::load_state(data_dir).pending_project_removals.empty());
  EXPECT_TRUE(workspace_state::load_state(data_dir).last_sync_at);
}

TEST_F(WorkspaceWipe, RemovalEdges) {
  // With no ids there is nothing to do: the call succeeds and creates no file.
  EXPECT_TRUE(apply::remove_projects_from_codex(codex_home, {}));
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  // A missing state file is treated as an empty object, and the result is written out even though
  // "x" was not in it.
  EXPECT_TRUE(apply::remove_projects_from_codex(codex_home, {"x"}));
  EXPECT_EQ(boost::json::parse(read_file(state_path())), boost::json::parse("{}"));
  write_file(state_path(), R"({"local-projects":{"a":1,"b":2,"c":3}})");
  EXPECT_TRUE(apply::remove_projects_from_codex(codex_home, {"a"}));
  auto local = boost::json::parse(read_file(state_path())).at("local-projects").as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : local) keys.emplace_back(key);
  // Removing "a" from a, b, c gives c, b: erase in boost::json moves the last entry into the gap
  // and does not shift the others. Code that relies on the order of projects must allow for this.
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "b"}));
}

}  // namespace
}  // namespace larkspan::workspace
