// Restore paths of Codex's live configuration without a usable backup, the user's model
// kept across a restore, MCP merge order, the proxy address and the server stop.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/redact.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace svc = providers::takeover;

// Codex's file as a takeover leaves it: a loopback base_url whose path carries a route token (the
// prefix plus 64 characters) and the placeholder as bearer token. The leading comment and the
// model stand for the user's own content, so a test can tell a clean-up in place from a rewrite.
std::string takeover_text() {
  const std::string token = std::string(redact::kRouteTokenPrefix) + std::string(64, 'c');
  return "# mine\nmodel_provider = \"custom\"\nmodel = \"m\"\n\n[model_providers.custom]\nname = \"X\"\n"
         "base_url = \"http://127.0.0.1:9/u/" +
         token + "/v1\"\nexperimental_bearer_token = \"FHJLX_BVRKMKC\"\n";
}

// Writing this backup back would put the placeholder into a file that has none, so the restore
// must pass over it, still report success and leave the live text byte for byte.
TEST(Restore, BackupWithPlaceholderIsSkippedAndACleanLiveFileIsLeftAlone) {
  TakeoverFixture f;
  f.write_config("model = \"o3\"\n");
  json::object snapshot{{"config", "experimental_bearer_token = \"FHJLX_BVRKMKC\"\n"},
                        {"configExisted", true}};
  ASSERT_TRUE(proxy_dao::save_live_backup(*f.db(), "codex", json::serialize(snapshot)));
  ASSERT_TRUE(svc::restore_live_config(f.service()));
  EXPECT_EQ(f.config(), "model = \"o3\"\n");
  // The dereference unwraps the DAO's result; what is checked is whether a row is still there.
  EXPECT_TRUE(*proxy_dao::get_live_backup(*f.db(), "codex"));  // left in place for the caller
}

TEST(Restore, NoBackupAndNoProviderClearsThePlaceholders) {
  TakeoverFixture f;
  f.write_config(takeover_text());
  // Guards the test itself: without a file recognised as taken over, the checks after the restore
  // would prove nothing.
  ASSERT_TRUE(svc::is_live_taken_over());
  auto restored = svc::restore_live_config(f.service());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_FALSE(svc::is_live_taken_over()) << f.config();
  EXPECT_NE(f.config().find("# mine"), std::string::npos);
  EXPECT_EQ(f.config().find("FHJLX_BVRKMKC"), std::string::npos);
}

// With no backup the current provider is the next source, but its stored key is the placeholder
// itself. Writing it out would leave Codex taken over, so the restore has to fall through to
// clearing the live file.
TEST(Restore, NoBackupAndAProviderWithPlaceholderSkipsTheStoreAndClears) {
  TakeoverFixture f;
  app_config::Provider p;
  p.id = "p";
  p.name = "P";
  p.category = "custom";
  p.settings_config =
      json::object{{"auth", json::object{{"OPENAI_API_KEY", "FHJLX_BVRKMKC"}}}, {"config", ""}};
  ASSERT_TRUE(database::dao::providers::save_provider(*f.db(), "codex", p));
  ASSERT_TRUE(database::dao::providers::set_current_provider(*f.db(), "codex", "p"));
  f.write_config(takeover_text());
  ASSERT_TRUE(svc::restore_live_config(f.service()));
  EXPECT_FALSE(svc::is_live_taken_over()) << f.config();
}

TEST(Restore, KeepsTheModelTheUserPickedOfTheSameProvider) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  auto text = f.config();
  auto pos = text.find("model = \"gpt-test\"");
  ASSERT_NE(pos, std::string::npos) << text;
  // 18 is the length of the text searched for, model = "gpt-test" with its quotes; the replacement
  // is two characters longer. A change to the old name must change this count too.
  text.replace(pos, 18, "model = \"gpt-picked\"");
  f.write_config(text);
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}}).ok);
  EXPECT_NE(f.config().find("model = \"gpt-picked\""), std::string::npos) << f.config();
}

// The merge edits target in place. Both sides define b and the target's "tb" wins; a exists only
// in base and goes after the target's own tables, giving b, c, a.
TEST(Restore, McpMergeKeepsTargetEntriesAndAppendsTheBaseOnes) {
  json::value target =
      json::object{{"config", "[mcp_servers.b]\ncommand = \"tb\"\n\n[mcp_servers.c]\ncommand = \"tc\"\n"}};
  json::value base =
      json::object{{"config", "[mcp_servers.a]\ncommand = \"ba\"\n\n[mcp_servers.b]\ncommand = \"bb\"\n"}};
  ASSERT_TRUE(svc::merge_mcp_servers_on_restore(target, base));
  const std::string text(target.as_object().at("config").as_string());
  EXPECT_NE(text.find("\"tb\""), std::string::npos);
  EXPECT_EQ(text.find("\"bb\""), std::string::npos);
  EXPECT_LT(text.find("mcp_servers.c"), text.find("mcp_servers.a")) << text;
  // A target that is no JSON object comes back as an error result, not as an exception.
  json::value not_object = json::array{};
  EXPECT_EQ(svc::merge_mcp_servers_on_restore(not_object, base).error().display(),
            "TOML 应用备份必须是 JSON 对象");
}

// A fixed port gives an address with no server running. Port 0 leaves the choice to the system at
// bind time, so the address exists only once the server has started, and must then show the bound
// port instead of the stored 0.
TEST(ProxyAddress, BracketsIpv6AndRefusesPortZeroWithoutServer) {
  TakeoverFixture f;
  auto global = proxy_dao::get_global_proxy_config(*f.db());
  global->listen_address = "::1";
  global->listen_port = 15721;
  ASSERT_TRUE(proxy_dao::update_global_proxy_config(*f.db(), *global));
  EXPECT_EQ(*svc::build_takeover_base_url(f.service()), "http://[::1]:15721");
  global->listen_address = "127.0.0.1";
  global->listen_port = 0;
  ASSERT_TRUE(proxy_dao::update_global_proxy_config(*f.db(), *global));
  EXPECT_EQ(svc::build_takeover_base_url(f.service()).error().display(),
            "代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址");
  ASSERT_TRUE(svc::ensure_server_started(f.service()));
  auto running = svc::build_takeover_base_url(f.service());
  ASSERT_TRUE(running);
  EXPECT_NE(*running, "http://127.0.0.1:0");
  ASSERT_TRUE(svc::stop_proxy_server(f.service()));
  // A second stop is an error, not a silent success, so callers that may stop twice must expect
  // it.
  EXPECT_EQ(svc::stop_proxy_server(f.service()).error().display(), "代理服务器未运行");
  EXPECT_FALSE(proxy_dao::get_global_proxy_config(*f.db())->proxy_enabled);
}

// The text looks taken over, but this fixture never turned a takeover on. The off command must
// then keep the file as it is, whereas a direct restore_live_config clears the same text.
TEST(Restore, TurningOffWhenNotTakenOverChangesNothing) {
  TakeoverFixture f;
  f.write_config(takeover_text());
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}}).ok);
  EXPECT_EQ(f.config(), takeover_text());
}

}  // namespace
}  // namespace larkspan::testing
