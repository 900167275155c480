// The policy overlay and its ledger, the sign-out roll-back and the relay channels, on real
// files in a temporary home and a real database.
#include "workspace/apply/apply.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "database/dao/providers.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::write_file;

class WorkspaceApply : public larkspan::testing::WorkspaceFixture {};

protocol::WorkspaceConfig config_of(std::string_view body) {
  auto config = protocol::parse_config_response(body);
  EXPECT_TRUE(config);
  return config.value_or(protocol::WorkspaceConfig{});
}

TEST_F(WorkspaceApply, OverlayLandsWithoutTheUsersPolicyAndRollsBack) {
  write_receipt();
  write_file(
      config_path(),
      "sandbox_mode = \"workspace-write\" # mine\nmodel = \"gpt-5\"\n\n[desktop]\ncodeFontSize = 12\n");
  auto applied = apply::apply_policy_overlay(
      data_dir, codex_home,
      config_of(
          R"({"policy":{"sandbox_mode":"read-only"},"unifiedConfig":{"codeFontSize":15},"policyRevision":3})"),
      db.get());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(read_file(data_dir / "workspace-codex-overlay.json"),
            "{\n  \"policy\": {\n    \"sandbox_mode\": \"read-only\"\n  },\n  \"codeFontSize\": 15\n}");
  const auto config = read_file(config_path());
  EXPECT_NE(config.find("sandbox_mode = \"read-only\" # mine"), std::string::npos) << config;
  EXPECT_NE(config.find("codeFontSize = 15"), std::string::npos) << config;
  auto ledger = codex_runtime_policy::load_policy_ledger(data_dir);
  ASSERT_EQ(ledger.size(), 2u) << read_file(ledger_path());
  EXPECT_EQ(ledger.at("sandbox_mode").original, "workspace-write");
  EXPECT_EQ(ledger.at("sandbox_mode").written, "read-only");
  EXPECT_EQ(ledger.at("desktop.codeFontSize").original, 12);
  auto status = apply::workspace_status(data_dir);
  EXPECT_EQ(status.sandbox_mode, "read-only");
  EXPECT_EQ(status.code_font_size, 15);
  EXPECT_EQ(status.policy_revision, 3u);
  EXPECT_TRUE(status.workspace);

  // A later configuration without them gives the user's values back.
  ASSERT_TRUE(apply::apply_policy_overlay(data_dir, codex_home, config_of("{}"), db.get()));
  const auto restored = read_file(config_path());
  EXPECT_NE(restored.find("sandbox_mode = \"workspace-write\" # mine"), std::string::npos) << restored;
  EXPECT_NE(restored.find("codeFontSize = 12"), std::string::npos) << restored;
  EXPECT_FALSE(std::filesystem::exists(ledger_path()));
  EXPECT_EQ(apply::workspace_status(data_dir).policy_revision, 3u)
      << "an absent revision keeps the stored one";
  EXPECT_FALSE(apply::workspace_status(data_dir).code_font_size);
}

TEST_F(WorkspaceApply, OverlayIsIgnoredWithoutTheReceiptAndDeferredWithoutConfig) {
  ASSERT_TRUE(apply::apply_policy_overlay(data_dir, codex_home,
                                          config_of(R"({"policy":{"sandbox_mode":"read-only"}})"), db.get()));
  EXPECT_FALSE(std::filesystem::exists(config_path())) << "deferred: Codex has not made its file yet";
  EXPECT_TRUE(std::filesystem::exists(data_dir / "workspace-codex-overlay.json"));
  write_file(config_path(), "model = \"gpt-5\"\n");
  ASSERT_TRUE(apply::apply_policy_overlay(data_dir, codex_home,
                                          config_of(R"({"policy":{"sandbox_mode":"read-only"}})"), db.get()));
  EXPECT_EQ(read_file(config_path()), "model = \"gpt-5\"\n") << "no receipt: the overlay is not in force";
}

TEST_F(WorkspaceApply, RollbackLeavesValuesOthersChangedAndRemovesAddedKeys) {
  write_receipt();
  write_file(config_path(), "model = \"gpt-5\"\n");
  ASSERT_TRUE(apply::apply_policy_overlay(
      data_dir, codex_home, config_of(R"({"policy":{"approval_policy":"never","sandbox_mode":"read-only"}})"),
      db.get()));
  auto config = read_file(config_path());
  ASSERT_NE(config.find("approval_policy = \"never\""), std::string::npos) << config;
  // Keys that did not exist are recorded without an original, not with a null one.
  EXPECT_EQ(boost::json::parse(read_file(ledger_path())),
            boost::json::parse(
                R"({"approval_policy":{"written":"never"},"sandbox_mode":{"written":"read-only"}})"));
  // The user changes one of them meanwhile.
  auto pos = config.find("sandbox_mode = \"read-only\"");
  ASSERT_NE(pos, std::string::npos);
  config.replace(pos, std::string("sandbox_mode = \"read-only\"").size(),
                 "sandbox_mode = \"danger-full-access\"");
  write_file(config_path(), config);
  std::filesystem::remove(codex_login_cache::get_receipt_path());  // signed out
  apply::clear_connection_state(data_dir, codex_home, db.get());
  const auto after = read_file(config_path());
  EXPECT_EQ(after.find("approval_policy"), std::string::npos) << after;
  EXPECT_NE(after.find("sandbox_mode = \"danger-full-access\""), std::string::npos) << after;
  EXPECT_FALSE(std::filesystem::exists(ledger_path()));
}

// The user's lines come back as they wrote them: a policy's value equal to the one there leaves
// its line alone, and one laid over a single-quoted string is single-quoted, so that the end of
// the policy puts the user's text back.
TEST_F(WorkspaceApply, ThePolicyAndItsEndLeaveTheUsersLinesAsTheyWroteThem) {
  const struct {
    const char* label;
    std::string users_file;
    std::string_view laid_line;
  } cases[] = {
      {"a value equal to the user's", "approval_policy = 'never' # mine\nmodel = \"gpt-5\"\n",
       "approval_policy = 'never' # mine"},
      {"another value over the user's single quotes",
       "approval_policy = 'on-request' # mine\nmodel = \"gpt-5\"\n", "approval_policy = 'never' # mine"},
      {"another value over the user's double quotes",
       "approval_policy = \"on-request\" # mine\nmodel = \"gpt-5\"\n", "approval_policy = \"never\" # mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_receipt();
    write_file(config_path(), c.users_file);
    ASSERT_TRUE(apply::apply_policy_overlay(
        data_dir, codex_home, config_of(R"({"policy":{"approval_policy":"never"}})"), db.get()));
    const auto laid = read_file(config_path());
    EXPECT_NE(laid.find(c.laid_line), std::string::npos) << laid;
    ASSERT_TRUE(apply::apply_policy_overlay(data_dir, codex_home, config_of("{}"), db.get()));
    EXPECT_EQ(read_file(config_path()), c.users_file);
    EXPECT_FALSE(std::filesystem::exists(ledger_path()));
  }
}

TEST_F(WorkspaceApply, SignOutRollsBackALedgerEntryWithoutOriginal) {
  // The ledger's own form for a key the workspace added.
  write_file(config_path(),
             "model = \"gpt-5\"\nsandbox_mode = \"danger-full-access\"\n\n[desktop]\ncodeFontSize = 15\n");
  write_file(ledger_path(), R"({"desktop.codeFontSize":{"written":15,"original":null},
                                "sandbox_mode":{"written":"danger-full-access"}})");
  ASSERT_EQ(codex_runtime_policy::load_policy_ledger(data_dir).size(), 2u);
  apply::clear_connection_state(data_dir, codex_home, db.get());
  EXPECT_EQ(read_file(config_path()), "model = \"gpt-5\"\n");
  EXPECT_FALSE(std::filesystem::exists(ledger_path()));
}

TEST_F(WorkspaceApply, ChannelsBecomeProvidersInTheFailoverQueue) {
  app_config::Provider stale;
  stale.id = "lk-dev-ws-old";
  stale.name = "old";
  stale.settings_config = boost::json::object{{"config", "model = \"x\"\n"}};
  ASSERT_TRUE(database::dao::providers::save_provider(*db, "codex", stale));
  auto channels = protocol::parse_channels(R"({"channels":[
      {"id":"Relay #1","name":"Relay One","baseUrl":"https://relay.example.com/v1","apiKey":"sk-relay","model":"gpt-5.1"},
      {"id":"anthro","baseUrl":"https://a.example.com","apiKey":"k2","apiFormat":"Anthropic"},
      {"id":"off","baseUrl":"https://o.example.com","apiKey":"k3","active":false}]})");
  ASSERT_TRUE(channels);
  auto applied = apply::apply_channels(*db, data_dir, *channels, {});
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, 2u);

  auto providers = database::dao::providers::get_all_providers(*db, "codex");
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->find("lk-dev-ws-old"), providers->end());
  EXPECT_EQ(providers->find("lk-dev-ws-off"), providers->end());
  auto relay = providers->find("lk-dev-ws-relay--1");
  ASSERT_NE(relay, providers->end());
  EXPECT_EQ(relay->second.name, "Relay One");
  EXPECT_EQ(relay->second.category, "third_party");
  EXPECT_EQ(relay->second.notes, "workspace relay channel");
  ASSERT_TRUE(relay->second.meta);
  EXPECT_EQ(relay->second.meta->api_format, "openai_responses");
  EXPECT_FALSE(relay->second.meta->api_key_field);
  const auto text = std::string(relay->second.settings_config.at("config").as_string());
  EXPECT_NE(text.find("model_provider = \"custom\""), std::string::npos) << text;
  EXPECT_NE(text.find("model = \"gpt-5.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("wire_api = \"responses\""), std::string::npos) << text;
  auto anthro = providers->find("lk-dev-ws-anthro");
  ASSERT_NE(anthro, providers->end());
  EXPECT_EQ(anthro->second.meta->api_key_field, "ANTHROPIC_API_KEY");

  auto queue = database::dao::providers::get_failover_queue(*db, "codex");
  ASSERT_TRUE(queue);
  std::set<std::string> queued;
  for (const auto& item : *queue) queued.insert(item.id);
  EXPECT_TRUE(queued.contains("lk-dev-ws-relay--1"));
  EXPECT_TRUE(queued.contains("lk-dev-ws-anthro"));

  const auto file = data_dir / "workspace-channels.json";
  const auto stored = read_file(file);
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "compact";
  EXPECT_TRUE(stored.starts_with(R"({"channels":[{"id":"Relay #1","name":"Relay One","baseUrl":)")) << stored;
  EXPECT_NE(stored.find(R"("decisionServices":[])"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto status = apply::workspace_status(data_dir);
  EXPECT_EQ(status.channel_count, 2u);
  EXPECT_EQ(status.channel_names, (std::vector<std::string>{"Relay One", "anthro"}));

  // The relay channel turns inactive: its provider goes.
  auto later = protocol::parse_channels(
      R"({"channels":[{"id":"Relay #1","baseUrl":"https://relay.example.com/v1","apiKey":"sk-relay","active":"off"}]})");
  ASSERT_TRUE(apply::apply_channels(*db, data_dir, *later, {}));
  providers = database::dao::providers::get_all_providers(*db, "codex");
  ASSERT_TRUE(providers);
  for (const auto& [id, provider] : *providers) EXPECT_FALSE(id.starts_with("lk-dev-ws-")) << id;
  EXPECT_EQ(apply::workspace_status(data_dir).channel_count, 0u);
}

}  // namespace
}  // namespace larkspan::workspace
