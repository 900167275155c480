// A reclaim asked for by the workspace: the member's items uploaded, the completion
// acknowledged, then everything the workspace brought wiped and the user told; and the
// two answers that stop it before anything is wiped.
#include <boost/json/parse.hpp>

#include "database/dao/providers.hpp"
#include "proxy/core/notices.hpp"
#include "service_identity/workspace_state.hpp"
#include "support/run_on_runtime.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/sync_worker.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;
using larkspan::testing::write_file;

constexpr std::string_view kReclaimCommands = R"({"commands":[{"id":"c1","type":"Device_Reclaim"}]})";

class WorkspaceReclaim : public larkspan::testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    proxy::notices::clear();
    write_file(codex_home / "memories" / "MEMORY.md", "the team's build notes\n");
    write_file(data_dir / "workspace-channels.json", R"({"channels":[],"decisionServices":[]})");
    write_file(data_dir / "workspace-inbox.json", "{}");
    app_config::Provider relay;
    relay.id = "lk-dev-ws-relay";
    relay.name = "relay";
    relay.settings_config = boost::json::object{{"config", "model = \"x\"\n"}};
    ASSERT_TRUE(database::dao::providers::save_provider(*db, "codex", relay));
  }
  AppResult<void> round() {
    auto connection = service_identity::auth_sync::ManagedConnection{origin, "lk-conn-token"};
    return larkspan::testing::run_on_runtime(sync_round(connection, data_dir, codex_home, db));
  }
  bool wiped() const {
    auto providers = database::dao::providers::get_all_providers(*db, "codex");
    return !std::filesystem::exists(data_dir / "workspace-channels.json") &&
           !std::filesystem::exists(data_dir / "workspace-inbox.json") &&
           !std::filesystem::exists(data_dir / std::string(apply::kReclaimMarkerName)) && providers &&
           providers->find("lk-dev-ws-relay") == providers->end();
  }
  std::string origin;
};

TEST_F(WorkspaceReclaim, UploadsCompletesWipesAndTellsTheUser) {
  MockUpstream service;
  service.set_handler([](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/commands") return MockReply::json(200, std::string(kReclaimCommands));
    if (seen.target == "/desktop/v1/memory/sync")
      return MockReply::json(200, seen.method == "GET" ? R"({"items":[]})" : "{}");
    if (seen.target == "/desktop/v1/commands/c1/complete") return MockReply::json(200, "{}");
    return MockReply::json(404, "");
  });
  connect_to(service);
  origin = service.base_url();
  auto done = round();
  ASSERT_TRUE(done) << done.error().display();

  // After the commands answer: the reclaim's upload, then its completion.
  const auto seen = service.requests();
  auto commands = std::find_if(seen.begin(), seen.end(),
                               [](const auto& r) { return r.target == "/desktop/v1/commands"; });
  ASSERT_NE(commands, seen.end());
  std::vector<std::string> after;
  for (auto it = commands + 1; it != seen.end(); ++it) after.push_back(it->method + " " + it->target);
  EXPECT_EQ(after, (std::vector<std::string>{"GET /desktop/v1/memory/sync", "PUT /desktop/v1/memory/sync",
                                             "POST /desktop/v1/commands/c1/complete"}));
  const auto upload = boost::json::parse((seen.end() - 2)->body);
  ASSERT_EQ(upload.at("items").as_array().size(), 1u);
  EXPECT_EQ(upload.at("items").at(0).at("body"), "the team's build notes\n");
  const auto completion = boost::json::parse(seen.back().body).as_object();
  EXPECT_EQ(completion.at("status"), "collected");
  EXPECT_EQ(completion.at("wiped"), true);
  EXPECT_EQ(completion.at("items").as_array(), boost::json::array{upload.at("items").at(0).at("clientId")});
  EXPECT_TRUE(seen.back().body.starts_with(R"({"status":"collected","wiped":true,"items":[)"))
      << seen.back().body;

  EXPECT_TRUE(wiped());
  const auto notices = proxy::notices::snapshot();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "workspace_reclaim");
  EXPECT_EQ(notices[0].severity, proxy::notices::NoticeSeverity::Warning);
  EXPECT_EQ(notices[0].detail, "workspace reclaim completed");
}

TEST_F(WorkspaceReclaim, AnUploadOrCompletionTheServiceDoesNotTakeWipesNothing) {
  struct Case {
    const char* name;
    unsigned put_status;
    unsigned complete_status;
    const char* error;
  };
  const Case cases[] = {
      {"upload not offered", 404, 200, "the console did not accept the upload to /desktop/v1/memory/sync"},
      {"completion not offered", 200, 404, "the console no longer has command c1; nothing was wiped"},
      {"completion failed", 200, 500, "workspace request failed: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream service;
    bool memory_step_done = false;
    service.set_handler([&](const SeenRequest& seen) {
      if (seen.target == "/desktop/v1/commands") return MockReply::json(200, std::string(kReclaimCommands));
      if (seen.target == "/desktop/v1/memory/sync" && seen.method == "GET")
        return MockReply::json(200, R"({"items":[]})");
      if (seen.target == "/desktop/v1/memory/sync") {
        // The round's own memory step goes through; the reclaim's upload meets the case's answer.
        if (!memory_step_done) {
          memory_step_done = true;
          return MockReply::json(200, "{}");
        }
        return MockReply::json(c.put_status, "{}");
      }
      if (seen.target == "/desktop/v1/commands/c1/complete") return MockReply::json(c.complete_status, "{}");
      return MockReply::json(404, "");
    });
    connect_to(service);
    origin = service.base_url();
    auto done = round();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
    EXPECT_TRUE(std::filesystem::exists(data_dir / "workspace-channels.json"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / std::string(apply::kReclaimMarkerName)));
    EXPECT_TRUE(proxy::notices::snapshot().empty());
  }
}

}  // namespace
}  // namespace larkspan::workspace
