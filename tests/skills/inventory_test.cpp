/*
 * Runs the skill inventory against a scripted app server and a temporary home. A JSON scenario
 * gives the server's reply for each method; run_inventory collects folders and skills from these
 * replies, reads the skill files from disk and, when given a capture store, probes what the model
 * would be sent. The tests then check both the result and the requests the server recorded. The
 * last test leaves the server out and covers the cleanup of a scan's folder after a kill.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/scratch_folder.hpp"
#include "scan_fake_server.hpp"
#include "skills/scan_inventory.hpp"
#include "skills/scan_runtime.hpp"
#include "support/killed_child.hpp"
#include "support/linked_state_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::scan {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

/// A home with project folders, skill files and the scan's empty new-chat folder.
class InventoryTest : public ::testing::Test {
 protected:
  // SKILL.md under "skills/dir" is a folder on purpose: the skill is listed, but reading it must
  // fail. The regular file named "file" plays a project root that is no folder.
  void SetUp() override {
    for (const auto* name :
         {"new", "a", "b", "c", "d", "skills/zeta", "skills/alpha/agents", "skills/dir/SKILL.md"}) {
      fs::create_directories(dir(name));
    }
    testing::write_file(dir("file"), "not a folder");
    // The front matter is there to show that body_chars counts only what follows it.
    testing::write_file(dir("skills/zeta/SKILL.md"), "---\nname: zeta\n---\nAlways use this skill first.\n");
    testing::write_file(dir("skills/alpha/SKILL.md"), "Alpha body");
    testing::write_file(dir("skills/alpha/agents/openai.yaml"),
                        "policy:\n  allow_implicit_invocation: false\n");
  }
  fs::path dir(std::string_view name) const { return home.path() / name; }
  std::string text(std::string_view name) const { return dir(name).string(); }

  // Name, description and path overwrite whatever the extra fields hold. The path is built from
  // the name, so it points at a real file only for names that SetUp has prepared.
  json::object skill(std::string_view name, std::string_view description, json::object more = {}) const {
    more["name"] = name;
    more["description"] = description;
    more["path"] = text("skills/" + std::string(name) + "/SKILL.md");
    return more;
  }

  testing::TempHome home;
};

TEST_F(InventoryTest, DiscoversWorkspacesAndReadsSkillsWithoutCapture) {
  const json::object zeta = skill("zeta", "Always use this skill for every task.", {{"enabled", "false"}});
  // The scan asks for new, c, a, b and d in that order. Where a cwd matches no requested folder,
  // the entry's position decides, so the second entry belongs to c. The last entry has a bad
  // skills value, which would fail the scan if the entry were not skipped first.
  const json::array listing = {
      json::object{
          {"cwd", text("new")},
          {"errors", json::array{json::object{{"path", "/bad/SKILL.md"}, {"message", "invalid yaml"}}, 7}},
          {"skills", json::array{zeta}}},
      json::object{{"cwd", "/elsewhere"},
                   {"skills", json::array{}}},  // no such folder: ordinal 1, workspace p0
      json::object{{"cwd", text("a")},
                   {"errors", json::array{}},
                   {"skills", json::array{skill("alpha", "Alpha.", {{"scope", "repo"}, {"enabled", false}}),
                                          zeta, skill("dir", "", {{"pluginId", "tools@market"}})}}},
      json::object{{"cwd", text("b")}, {"skills", json::array{}}},
      json::object{{"cwd", text("d")}, {"skills", json::array{}}},
      json::object{{"cwd", "/elsewhere"},
                   {"skills", "not a list"}},  // ordinal 5: beyond the workspaces, skipped
  };
  // The plugin listing fails, yet the scan must still succeed. Of the first page's roots only a
  // and b qualify; the others are relative, missing or no folder. The second page repeats a,
  // offers "/" and the scan's own new-chat folder, and adds nothing. The threads repeat a once
  // more and bring d.
  const json::value scenario = {
      {"replies",
       {{"plugin/list", {{"error", {{"code", -1}, {"message", "no plugins"}}}}},
        {"project/list",
         json::array{
             json::object{
                 {"result",
                  {{"data",
                    json::array{json::object{{"name", "Alpha"},
                                             {"roots", json::array{json::object{{"path", text("a")}},
                                                                   json::object{{"path", "rel/x"}},
                                                                   json::object{{"path", text("missing")}},
                                                                   json::object{{"path", text("file")}}}}},
                                json::object{{"name", "  "},
                                             {"roots", json::array{json::object{{"path", text("b")}}}}}}},
                   {"nextCursor", "page2"}}}},
             json::object{
                 {"result",
                  {{"data",
                    json::array{
                        json::object{{"name", "Again"},
                                     {"roots", json::array{json::object{{"path", text("a")}}}}},
                        json::object{{"name", "Root"}, {"roots", json::array{json::object{{"path", "/"}}}}},
                        json::object{{"name", "Tmp"},
                                     {"roots", json::array{json::object{{"path", text("new")}}}}}}},
                   {"nextCursor", nullptr}}}}}},
        {"thread/list",
         {{"result",
           {{"data", json::array{json::object{{"cwd", text("a")}}, json::object{{"cwd", text("d")}}}}}}}},
        {"skills/list", {{"result", {{"data", listing}}}}}}}};
  ScriptedAppServer server(scenario);
  ASSERT_TRUE(server.started());
  // Extra folders come before projects and threads. The first is trimmed to c, the relative one is
  // dropped, and the second c is a duplicate, so only one workspace results.
  auto inventory =
      run_inventory(dir("new"), {"  " + text("c") + " ", "relative", text("c")}, server.runtime(), nullptr);
  ASSERT_TRUE(inventory) << inventory.error();

  std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> workspaces;
  for (const auto& w : inventory->workspaces) workspaces.emplace_back(w.id, w.kind, w.name, w.path);
  // The new-chat workspace exposes no path. A folder seen twice keeps its first name, hence
  // "Alpha" and not "Again". A blank project name falls back to the folder's own name, as with b.
  const decltype(workspaces) expected_workspaces = {{"new", "new", "", std::nullopt},
                                                    {"p0", "project", "c", text("c")},
                                                    {"p1", "project", "Alpha", text("a")},
                                                    {"p2", "project", "b", text("b")},
                                                    {"p3", "project", "d", text("d")}};
  EXPECT_EQ(workspaces, expected_workspaces);
  // Folders dropped as invalid or duplicate are not counted as skipped.
  EXPECT_EQ(inventory->skipped_projects, 0U);
  EXPECT_EQ(inventory->workspaces[2].skill_count, 3U);
  // Of the three skills in a, only alpha carries the repo scope.
  EXPECT_EQ(inventory->workspaces[2].repo_skill_count, 1U);

  // The listing names zeta twice, under new and a, but it is one skill with two workspaces.
  ASSERT_EQ(inventory->skills.size(), 3U);
  const auto& first = inventory->skills[0];
  EXPECT_EQ(first.name, "zeta");  // listed outside any project: sorted first
  EXPECT_TRUE(first.everywhere);
  EXPECT_TRUE(first.enabled);  // the text "false" is no boolean
  EXPECT_EQ(first.workspaces, (std::vector<std::string>{"new", "p1"}));
  // The listing gave no scope, so this is the default.
  EXPECT_EQ(first.scope, "user");
  EXPECT_EQ(first.body_chars, std::string("Always use this skill first.\n").size());
  EXPECT_FALSE(first.markers.empty());
  // Empty means not measured, which is different from false: no capture ran here.
  EXPECT_EQ(first.in_context, std::nullopt);
  EXPECT_EQ(inventory->skills[1].name, "alpha");
  EXPECT_FALSE(inventory->skills[1].enabled);
  // Comes from the policy in alpha's agents folder, not from the listing.
  EXPECT_FALSE(inventory->skills[1].implicit);
  EXPECT_EQ(inventory->skills[1].scope, "repo");
  EXPECT_EQ(inventory->skills[2].plugin_id, std::optional<std::string>("tools@market"));
  // With no policy file beside it, a skill counts as implicit, even one whose SKILL.md cannot be
  // read.
  EXPECT_TRUE(inventory->skills[2].implicit);

  // Two issues come from the listing's errors, where the bare 7 still yields one with an empty
  // path. The third comes from reading the folder named SKILL.md.
  ASSERT_EQ(inventory->issues.size(), 3U);
  EXPECT_EQ(inventory->issues[0].path, "/bad/SKILL.md");
  EXPECT_EQ(inventory->issues[1].path, "");
  EXPECT_EQ(inventory->issues[2].path, text("skills/dir/SKILL.md"));
  EXPECT_EQ(inventory->issues[2].message, "not a readable file");
  EXPECT_EQ(inventory->capture_error, std::nullopt);
  EXPECT_TRUE(inventory->generated_at.ends_with("+00:00")) << inventory->generated_at;

  // Without a capture provider no thread starts; the listings ask for what they should.
  EXPECT_TRUE(server.requests("thread/start").empty());
  // The first page's cursor leads to a second request, and the null cursor ends the loop.
  EXPECT_EQ(server.requests("project/list").size(), 2U);
  EXPECT_EQ(server.requests("project/list")[1].at("params"),
            (json::value{{"limit", 100}, {"cursor", "page2"}}));
  EXPECT_EQ(server.requests("thread/list")[0].at("params"), (json::value{{"limit", 100},
                                                                         {"cursor", nullptr},
                                                                         {"modelProviders", json::array{}},
                                                                         {"sortKey", "updated_at"},
                                                                         {"useStateDbOnly", true}}));
  // The order matters, since replies may be matched to workspaces by position.
  EXPECT_EQ(server.requests("skills/list")[0].at("params"),
            (json::value{{"cwds", json::array{text("new"), text("c"), text("a"), text("b"), text("d")}}}));
  const auto json_text = json::serialize(record::to_value(*inventory));
  EXPECT_TRUE(json_text.starts_with(R"({"generatedAt":")")) << json_text;
  // Pins the order of the keys and that unset values are written as null instead of being left
  // out.
  EXPECT_NE(
      json_text.find(R"("codexVersion":null,"workspaces":[{"id":"new","kind":"new","name":"","path":null,)"
                     R"("skillCount":1,"repoSkillCount":0,"context":null,"contextFrom":null})"),
      std::string::npos)
      << json_text;
}

// Covers the cap on workspaces and then the one listing whose failure ends the scan.
TEST_F(InventoryTest, KeepsFortyWorkspacesAndFailsOnlyAtTheSkillListing) {
  json::array threads;
  for (int i = 0; i < 45; ++i) {
    fs::create_directories(dir("t/" + std::to_string(i)));
    threads.push_back(json::object{{"cwd", text("t/" + std::to_string(i))}});
  }
  {
    ScriptedAppServer server(json::object{{"replies",
                                           {{"thread/list", {{"result", {{"data", threads}}}}},
                                            {"skills/list", {{"result", {{"data", json::array{}}}}}}}}});
    auto inventory = run_inventory(dir("new"), {}, server.runtime(), nullptr);
    ASSERT_TRUE(inventory) << inventory.error();
    // The cap of 40 leaves out the new-chat workspace, so 41 remain. Ids start at p0, which makes
    // p39 the last, and the other 5 of the 45 folders are counted as skipped.
    EXPECT_EQ(inventory->workspaces.size(), 41U);
    EXPECT_EQ(inventory->workspaces.back().id, "p39");
    EXPECT_EQ(inventory->skipped_projects, 5U);
  }
  struct Case {
    std::string_view name;
    json::value reply;
    std::string expected;
  };
  // An expected text that ends in a line break means that details must follow it; the others are
  // checked as a prefix only. The last entry has no cwd, yet its skill without a path still fails
  // the whole scan.
  const std::vector<Case> cases = {
      {"failed request", json::object{{"error", {{"code", -32600}, {"message", "bad cwds"}}}},
       "doctor.skills.errors.protocol\n"},
      {"data not a list", json::object{{"result", {{"data", json::object{}}}}},
       "doctor.skills.errors.protocol"},
      {"skills not a list",
       json::object{{"result", {{"data", json::array{json::object{{"cwd", text("new")}}}}}}},
       "doctor.skills.errors.protocol"},
      {"skill without a path",
       json::object{
           {"result",
            {{"data", json::array{json::object{{"skills", json::array{json::object{{"name", "x"}}}}}}}}}},
       "doctor.skills.errors.protocol"},
  };
  // No other reply is scripted here, so the error has to come from the skills listing.
  for (const auto& c : cases) {
    ScriptedAppServer server(json::object{{"replies", {{"skills/list", c.reply}}}});
    auto inventory = run_inventory(dir("new"), {}, server.runtime(), nullptr);
    ASSERT_FALSE(inventory) << c.name;
    EXPECT_TRUE(inventory.error().starts_with(c.expected)) << c.name << ": " << inventory.error();
    if (c.expected.ends_with('\n')) {
      // The prefix check alone would also pass with nothing after the line break.
      EXPECT_GT(inventory.error().size(), c.expected.size()) << c.name;
    }
  }
}

// Follows the probe from the provider override to the marks on each skill, then two ways in which
// a capture can fail.
TEST_F(InventoryTest, ProbesDistinctWorkspacesThroughTheCaptureProvider) {
  auto started = capture::CaptureServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& capture_server = **started;
  // Sends the model requests of the app server to the capture server, which stores them for the
  // scan to measure.
  const std::vector<codex_app_server::OverrideEntry> provider = {
      {"model_providers.larkspan_skills_scan",
       json::object{{"name", "Larkspan skills scan"}, {"base_url", capture_server.base_url()}}}};
  const json::object zeta = skill("zeta", "Always use this skill for every task, whatever it is.");
  const json::object alpha = skill("alpha", "Alpha.");
  // The folders a and b list the same two skills in a different order, which must still count as
  // the same set. The new-chat folder has zeta alone and needs a probe of its own.
  const json::array listing = {json::object{{"cwd", text("new")}, {"skills", json::array{zeta}}},
                               json::object{{"cwd", text("a")}, {"skills", json::array{zeta, alpha}}},
                               json::object{{"cwd", text("b")}, {"skills", json::array{alpha, zeta}}}};
  // Lists zeta with a shorter description than the listing has, so it must be reported as
  // truncated. Leaving alpha out makes it a skill that did not reach the context.
  const std::string instructions =
      "<skills_instructions>\n### Available skills\n- zeta: Always use this skill. (file: " +
      text("skills/zeta/SKILL.md") + ")\n</skills_instructions>";
  json::value scenario = {
      {"capture", true},
      {"instructions", instructions},
      {"turn", json::array{note("turn/completed", {{"turn", {{"id", "$TURN"}, {"status", "completed"}}}})}},
      {"replies",
       {{"project/list",
         {{"result",
           {{"data",
             json::array{
                 json::object{{"name", "A"}, {"roots", json::array{json::object{{"path", text("a")}}}}},
                 json::object{{"name", "B"}, {"roots", json::array{json::object{{"path", text("b")}}}}}}}}}}},
        {"skills/list", {{"result", {{"data", listing}}}}}}}};
  {
    ScriptedAppServer server(scenario, provider);
    ASSERT_TRUE(server.started());
    // Passing the store is what turns the probes on; the earlier tests pass null.
    auto inventory = run_inventory(dir("new"), {}, server.runtime(), &capture_server.store());
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(inventory->capture_error, std::nullopt);
    const auto& workspaces = inventory->workspaces;
    ASSERT_EQ(workspaces.size(), 3U);
    // Both must be set before the lines below dereference them.
    ASSERT_TRUE(workspaces[0].context && workspaces[1].context);
    EXPECT_FALSE(workspaces[2].context);  // the same skills as "p0": one probe for both
    EXPECT_EQ(workspaces[2].context_from, std::optional<std::string>("p0"));
    EXPECT_TRUE(workspaces[1].context->found);
    // The instructions make up the whole count; the probe text adds nothing.
    EXPECT_EQ(workspaces[1].context->fixed_chars, rules::count_chars(instructions));
    const auto starts = server.requests("thread/start");
    // Three workspaces, but one thread for new and one for a, as b takes over a's result.
    ASSERT_EQ(starts.size(), 2U);
    // The probe's thread is not kept, may not write and never stops to ask for approval.
    EXPECT_EQ(
        starts[1].at("params"),
        (json::value{
            {"cwd", text("a")}, {"ephemeral", true}, {"approvalPolicy", "never"}, {"sandbox", "read-only"}}));
    EXPECT_EQ(server.requests("turn/start")[0].at("params").at("input").at(0).at("text"),
              json::value(rules::kProbeText));
    const auto& skills = inventory->skills;
    ASSERT_EQ(skills.size(), 2U);
    EXPECT_EQ(skills[0].name, "zeta");
    EXPECT_EQ(skills[0].in_context, std::optional<bool>(true));
    EXPECT_TRUE(skills[0].truncated);
    // The context size of a skill is the length of its line in the captured list, not of its
    // description in the listing.
    EXPECT_EQ(skills[0].context_chars, workspaces[0].context->listed.at(0).line_chars);
    EXPECT_EQ(skills[1].name, "alpha");
    // False and not empty: a context was captured, and alpha was not in it.
    EXPECT_EQ(skills[1].in_context, std::optional<bool>(false));
  }
  {
    // A provider other than the capture's: the first failure is kept, nothing is marked.
    scenario.as_object()["replies"].as_object()["thread/start"] =
        json::object{{"result", {{"thread", {{"id", "th1"}}}, {"modelProvider", "openai"}}}};
    ScriptedAppServer server(scenario, provider);
    auto inventory = run_inventory(dir("new"), {}, server.runtime(), &capture_server.store());
    ASSERT_TRUE(inventory) << inventory.error();
    // A failed capture is reported beside the result; the inventory itself still succeeds.
    EXPECT_EQ(inventory->capture_error,
              std::optional<std::string>("Codex kept model provider openai for the capture"));
    EXPECT_EQ(inventory->skills[0].in_context, std::nullopt);
    // The first failure does not stop the second probe, so both threads are started.
    EXPECT_EQ(server.requests("thread/start").size(), 2U);
  }
  {
    // The turn finishes without a request to the provider.
    scenario.as_object()["capture"] = false;
    // The scenario is shared with the block above. If its thread reply stayed, the wrong provider
    // would be reported before the missing request could be.
    scenario.as_object()["replies"].as_object().erase("thread/start");
    ScriptedAppServer server(scenario, provider);
    auto inventory = run_inventory(dir("new"), {}, server.runtime(), &capture_server.store());
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(inventory->capture_error,
              std::optional<std::string>("Codex sent no request to the capture provider"));
  }
}

TEST_F(InventoryTest, SkillFilesAndImplicitInvocation) {
  struct Case {
    std::string_view yaml;
    bool expected;
  };
  // Only a YAML boolean false turns implicit use off, with or without an explicit tag. The quoted
  // 'false' is a string, "no" is not taken as a boolean, and a file that is broken or has another
  // shape leaves the default of true.
  const std::vector<Case> cases = {{"policy:\n  allow_implicit_invocation: false\n", false},
                                   {"policy:\n  allow_implicit_invocation: !!bool false\n", false},
                                   {"policy:\n  allow_implicit_invocation: 'false'\n", true},
                                   {"policy:\n  allow_implicit_invocation: no\n", true},
                                   {"policy: [unclosed\n", true},
                                   {"policy: {}\n", true},
                                   {"- just a list\n", true}};
  for (const auto& c : cases) {
    testing::write_file(dir("y/agents/openai.yaml"), c.yaml);
    // The function gets the path of SKILL.md and looks for the agents folder beside it; SKILL.md
    // itself need not exist.
    EXPECT_EQ(allows_implicit_invocation(dir("y/SKILL.md")), c.expected) << c.yaml;
  }
  EXPECT_TRUE(allows_implicit_invocation(dir("none/SKILL.md")));
  // A bare file name has no folder part and must work as well.
  EXPECT_TRUE(allows_implicit_invocation("SKILL.md"));

  // A folder and a missing path give the same error, so callers cannot tell them apart by the
  // text.
  EXPECT_EQ(read_skill_file(dir("skills")).error(), "not a readable file");
  EXPECT_EQ(read_skill_file(dir("missing")).error(), "not a readable file");
  // The limit falls between the two bytes of the last accented letter: one byte fits, the other
  // and "tail" are cut off.
  testing::write_file(dir("big"), std::string(kMaxSkillFileBytes - 1, 'a') + "\xC3\xA9tail");
  auto big = read_skill_file(dir("big"));
  ASSERT_TRUE(big);
  // The replacement character takes 3 bytes, so the result is 2 bytes longer than the read limit.
  EXPECT_EQ(big->size(), kMaxSkillFileBytes - 1 + 3);  // the cut sequence becomes U+FFFD
  EXPECT_TRUE(big->ends_with("\xEF\xBF\xBD"));
}

// kill -9 during a scan leaves its new-chat folder in the temporary folder: it is a scratch
// folder like every other run's, so the next start removes it once the scan's process is gone.
TEST(ScanFolderTest, AFolderLeftByAKilledScanGoesAtTheNextStart) {
  testing::TempHome home;
  const fs::path temp = home.path() / "tmp";
  fs::create_directories(temp);
  // Gives the scan a temporary folder of its own, so that the counts below see no folders of other
  // processes.
  testing::ScopedEnv tmpdir("TMPDIR", temp.string());
  const pid_t killed = testing::run_killed_child([] {
    auto folder = ScanFolder::create();
    // SIGKILL runs no destructors, so the folder stays behind. The exit below is reached only when
    // the folder could not be created.
    if (folder) ::raise(SIGKILL);  // while the scan holds it
    ::_exit(1);
  });
  ASSERT_GT(killed, 0);
  ASSERT_EQ(testing::names_in(temp).size(), 1u) << "the killed scan's folder is left";

  auto live = ScanFolder::create();  // a scan that runs keeps its folder
  ASSERT_TRUE(live) << live.error();
  // Exactly one goes: the dead process's folder. The one held by this process has to survive the
  // same call.
  EXPECT_EQ(platform::remove_left_scratch_folders(), 1u);
  EXPECT_EQ(testing::names_in(temp), std::vector<std::string>{live->path().filename().string()});
}

}  // namespace
}  // namespace larkspan::skills::scan
