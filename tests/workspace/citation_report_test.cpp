// The team-memory citation report of a sync round: the batch posted as built, settled
// when the service took or refused it for good, kept when the path is not offered or
// the upload failed; the round succeeds in every case.
#include "commands/citation_reporter.hpp"
#include "support/run_on_runtime.hpp"
#include "workspace/sync_worker.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

constexpr std::string_view kBody =
    R"({"schemaVersion":1,"batchId":"b-7","entries":[{"path":"team/a.md","count":2}]})";

class WorkspaceCitations : public larkspan::testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    commands::citation_reporter::Reporter reporter;
    reporter.build = [this](const database::Database&, const std::filesystem::path& data,
                            const std::filesystem::path& codex, std::int64_t)
        -> std::expected<std::optional<commands::citation_reporter::ReadyBatch>, std::string> {
      EXPECT_EQ(data, data_dir);
      EXPECT_EQ(codex, codex_home);
      if (!batch_ready) return std::nullopt;
      return commands::citation_reporter::ReadyBatch{"b-7", 1, std::string(kBody)};
    };
    reporter.settle = [this](const std::filesystem::path&, const std::string& id,
                             std::int64_t) -> std::expected<void, std::string> {
      settled.push_back(id);
      return {};
    };
    commands::citation_reporter::set_reporter(std::move(reporter));
  }
  void TearDown() override {
    commands::citation_reporter::set_reporter({});
    WorkspaceFixture::TearDown();
  }
  bool batch_ready = true;
  std::vector<std::string> settled;
};

TEST_F(WorkspaceCitations, TheAnswerDecidesWhetherTheBatchIsSettled) {
  struct Case {
    unsigned status;
    bool settles;
  };
  for (const auto& c : {Case{200, true}, Case{202, true}, Case{400, true}, Case{413, true}, Case{422, true},
                        Case{404, false}, Case{501, false}, Case{500, false}, Case{401, false}}) {
    SCOPED_TRACE(c.status);
    settled.clear();
    MockUpstream service;
    service.set_handler([&](const SeenRequest& seen) {
      if (seen.target == "/desktop/v1/team-memory/citations") return MockReply::json(c.status, "{}");
      return MockReply::json(404, "");
    });
    connect_to(service);
    const auto outcome = larkspan::testing::run_on_runtime(sync_pass(db));
    EXPECT_EQ(outcome, SyncOutcome::Synced);
    std::vector<SeenRequest> posts = service.requests();
    std::erase_if(posts,
                  [](const SeenRequest& seen) { return seen.target != "/desktop/v1/team-memory/citations"; });
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body, kBody);
    EXPECT_EQ(posts[0].header("content-type").value_or(""), "application/json");
    EXPECT_EQ(settled, c.settles ? std::vector<std::string>{"b-7"} : std::vector<std::string>{});
  }
}

TEST_F(WorkspaceCitations, NothingToReportSendsNothing) {
  batch_ready = false;
  MockUpstream service;
  service.set_reply(MockReply::json(404, ""));
  connect_to(service);
  EXPECT_EQ(larkspan::testing::run_on_runtime(sync_pass(db)), SyncOutcome::Synced);
  for (const auto& seen : service.requests()) EXPECT_NE(seen.target, "/desktop/v1/team-memory/citations");
  EXPECT_TRUE(settled.empty());
}

}  // namespace
}  // namespace larkspan::workspace
