// The takeover of Codex's configuration driven through the commands: on, off, what Codex
// added meanwhile, restore paths, the provider switch under takeover and its refusals.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <functional>

#include "base/support/event_bus.hpp"
#include "base/support/redact.hpp"
#include "codex/config/codex_config.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/settings.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "providers/takeover/quorvel_entry.hpp"
#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/takeover/takeover_ends.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace svc = providers::takeover;

constexpr std::string_view kUserConfig =
    "# my own settings\n"
    "approval_policy = \"on-request\"  # keep me\n"
    "model = \"o3\"\n"
    "\n"
    "[projects.\"/work/a\"]\n"
    "trust_level = \"trusted\"\n";

json::object takeover_args(std::string_view app, bool enabled) {
  json::object args;
  args["appType"] = app;
  args["enabled"] = enabled;
  return args;
}

bool port_open(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::optional<std::string> live_base_url(const std::string& text) {
  return codex_config::get_model_provider_base_url(text);
}

TEST(Takeover, OnWritesTheTakeoverFormAndOffRestoresWithCodexAdditions) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  const std::string original = f.config();

  auto on = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true));
  ASSERT_TRUE(on.ok) << on.error_text();
  ASSERT_TRUE(svc::is_server_running(f.service()));
  const auto port = svc::get_server_status(f.service()).port;
  EXPECT_TRUE(port_open(port));

  auto backup = proxy_dao::get_live_backup(*f.db(), "codex");
  ASSERT_TRUE(backup && *backup);
  EXPECT_NE((*backup)->original_config.find("relay.example.com"), std::string::npos);
  auto row = proxy_dao::get_app_proxy_config(*f.db(), "codex");
  EXPECT_TRUE(row->enabled);

  const std::string taken = f.config();
  auto url = live_base_url(taken);
  ASSERT_TRUE(url);
  EXPECT_TRUE(svc::is_takeover_url(*url)) << *url;
  EXPECT_NE(taken.find("# my own settings\n"), std::string::npos);
  EXPECT_NE(taken.find("approval_policy = \"on-request\"  # keep me\n"), std::string::npos);
  EXPECT_EQ(taken.find("sk-relay-secret"), std::string::npos);
  EXPECT_TRUE(svc::is_live_taken_over());

  // The status record sees the takeover and the route.
  auto status = f.invoke("get_proxy_takeover_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_TRUE(status.value.as_object().at("codex").as_bool());
  EXPECT_TRUE(status.value.as_object().at("codex_route_ready").as_bool());

  // Codex writes a project trust entry and an MCP server of the user's while taken over.
  f.write_config(
      taken +
      "\n[projects.\"/work/b\"]\ntrust_level = \"trusted\"\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n");
  {
    auto lock = f.db()->lock();
    ASSERT_TRUE(
        lock->exec("INSERT INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
                   "updated_at) VALUES ('custom-codex-connection', 'codex', 1, 0, '2026-01-01T00:00:00Z')"));
  }

  auto off = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false));
  ASSERT_TRUE(off.ok) << off.error_text();
  const std::string restored = f.config();
  EXPECT_NE(restored.find("relay.example.com"), std::string::npos);
  EXPECT_NE(restored.find("# my own settings\n"), std::string::npos);
  EXPECT_NE(restored.find("/work/b"), std::string::npos);
  EXPECT_NE(restored.find("[mcp_servers.docs]"), std::string::npos);
  EXPECT_FALSE(svc::is_live_taken_over());
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_FALSE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);
  {
    auto lock = f.db()->lock();
    EXPECT_EQ(*lock->query_int("SELECT COUNT(*) FROM provider_health WHERE app_type = 'codex'"), 0);
  }
  EXPECT_FALSE(svc::is_server_running(f.service()));
  EXPECT_FALSE(port_open(port));
  (void)original;
}

// Notes of the user's after the provider table the program writes, at the end of config.toml:
// a save that changes the connection's address keeps them after the table, and turning the
// takeover on and off gives the user's file back byte for byte.
TEST(Takeover, UserNotesAfterTheProviderTableSurviveSavesAndTheTakeover) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  const std::string table_end = "experimental_bearer_token = \"sk-relay-secret\"\n";
  ASSERT_TRUE(f.config().ends_with(table_end)) << f.config();
  const std::string notes = "\n# keep me: my notes\n";
  f.write_config(f.config() + notes);

  f.save_connection("My relay", "https://relay2.example.com/v1", "sk-relay-secret");
  const std::string saved = f.config();
  EXPECT_NE(saved.find("\"https://relay2.example.com/v1\""), std::string::npos) << saved;
  EXPECT_TRUE(saved.ends_with(table_end + notes)) << saved;

  auto on = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true));
  ASSERT_TRUE(on.ok) << on.error_text();
  const std::string taken = f.config();
  EXPECT_TRUE(svc::is_takeover_url(live_base_url(taken).value_or(""))) << taken;
  EXPECT_NE(taken.find("\"FHJLX_BVRKMKC\"\n" + notes), std::string::npos) << taken;
  auto off = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false));
  ASSERT_TRUE(off.ok) << off.error_text();
  EXPECT_EQ(f.config(), saved);
}

// Without config.toml the takeover form comes from the provider's settings, so it names the
// provider Codex goes through; a live file with the proxy's URL only at the top level (which
// Codex does not read) is not called ready.
TEST(Takeover, ReadyOnlyWhenTheProviderCodexUsesGoesThroughTheProxy) {
  TakeoverFixture f;
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false)).ok);
  std::filesystem::remove(f.config_path());
  auto on = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true));
  ASSERT_TRUE(on.ok) << on.error_text();
  const auto taken = f.config();
  auto doc = codex_config::parse_document(taken);
  ASSERT_TRUE(doc) << taken;
  const auto id = doc->get_string({"model_provider"});
  ASSERT_TRUE(id) << taken;
  const auto url = doc->get_string({"model_providers", *id, "base_url"});
  ASSERT_TRUE(url) << taken;
  EXPECT_TRUE(svc::is_takeover_url(*url)) << taken;
  EXPECT_FALSE(doc->contains({"base_url"})) << taken;
  auto status = f.invoke("get_proxy_takeover_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_TRUE(status.value.as_object().at("codex_route_ready").as_bool());

  f.write_config("base_url = \"" + *url +
                 "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"FHJLX_BVRKMKC\"\n");
  status = f.invoke("get_proxy_takeover_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_TRUE(status.value.as_object().at("codex").as_bool());
  EXPECT_FALSE(status.value.as_object().at("codex_route_ready").as_bool());
}

// A keep-alive connection opened while taken over is closed by the proxy once the takeover is
// turned off: it must not go on serving with the old route token.
TEST(Takeover, OffClosesKeepAliveConnectionsOpenedBefore) {
  TakeoverFixture f;
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  const auto port = svc::get_server_status(f.service()).port;
  const auto url = live_base_url(f.config());
  ASSERT_TRUE(url);
  const auto path = boost::urls::parse_uri(*url)->path();  // /u/<token>/v1

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string token_prefix(path);  // /u/<token>: the health route sits beside /v1
  if (token_prefix.ends_with("/v1")) token_prefix.resize(token_prefix.size() - 3);
  const std::string request =
      "GET " + token_prefix + "/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> reply;
  boost::beast::http::read(socket, buffer, reply);
  ASSERT_EQ(reply.result_int(), 200u);
  ASSERT_TRUE(reply.keep_alive());

  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false)).ok);
  pollfd readable{socket.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 2000), 1) << "the connection is still open";
  char byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(socket.read_some(boost::asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

TEST(Takeover, OnlyTheExactKindCodexIsAccepted) {
  TakeoverFixture f;
  auto out = f.invoke("set_proxy_takeover_for_app", takeover_args("Codex", true));
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error_text(), "Larkspan 请求转发仅支持 Codex。");
  EXPECT_FALSE(svc::is_server_running(f.service()));
}

TEST(Takeover, WithoutCurrentProviderRollsBackToTheUntouchedFile) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  auto out = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true));
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error_text(), "Codex 当前供应商不存在，无法接管 Live 配置");
  EXPECT_EQ(f.config(), kUserConfig);
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_FALSE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);
}

// Every takeover switch asks the tray to show the state at once, a failed one too: it may
// have changed part of the state before it failed.
TEST(Takeover, EverySwitchAsksTheTrayToRefreshFailedOnesToo) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  std::atomic<int> refreshes{0};
  f.service().attach_shell([&refreshes] { ++refreshes; });
  ASSERT_FALSE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  EXPECT_GE(refreshes.load(), 1) << "after a failed switch";
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  for (const bool enabled : {true, false}) {
    const int before = refreshes.load();
    auto switched = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", enabled));
    ASSERT_TRUE(switched.ok) << switched.error_text();
    EXPECT_GT(refreshes.load(), before) << enabled;
  }
}

TEST(Takeover, SaveThenTakeoverUsesTheSavedConnection) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  auto info = f.invoke("custom_codex_connection_info");
  ASSERT_TRUE(info.ok) << info.error_text();
  const auto& o = info.value.as_object();
  EXPECT_EQ(o.at("baseUrl").as_string(), "https://relay.example.com/v1");
  EXPECT_TRUE(o.at("hasApiKey").as_bool());
  EXPECT_TRUE(o.at("routingEnabled").as_bool());
  EXPECT_EQ(json::serialize(info.value).find("sk-one"), std::string::npos);

  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  EXPECT_EQ(settings::get_current_provider_codex(), "custom-codex-connection");
  const auto targets = svc::get_server_status(f.service()).active_targets;
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].provider_id, "custom-codex-connection");
}

TEST(Takeover, SaveRefusesBadInputAndKeepsTheKeyWhenBlankLater) {
  TakeoverFixture f;
  const std::string huge(10 * 1024 * 1024, 'n');
  const std::string long_url = "https://x.example.com/" + std::string(3000, 'p');
  struct Case {
    std::string name;
    std::string url;
    std::string key;
    std::string model;
    const char* format;
    std::string error;
  } cases[] = {
      {"n", "ftp://x.example.com", "k", "m", "openai_chat", "baseUrl must be an http(s) URL"},
      {"n", "https://user:pw@x.example.com", "k", "m", "openai_chat",
       "baseUrl must not carry a user name or password"},
      {"n", "https://x.example.com:83538/v1", "k", "m", "openai_chat",
       "baseUrl must name a port from 0 to 65535"},
      {"n", "http://127.0.0.1:65536", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      // A port that is no number: the URL library alone would read "8a" as port 8 and path "a/v1".
      {"n", "http://127.0.0.1:8a/v1", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      {"n", "http://127.0.0.1:-1/v1", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      {"n", "http://127.0.0.1:+80/v1", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      {"n", "http://127.0.0.1:80:80/v1", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      {"n", "http://[::1]:8a/v1", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      {"n", "http://127.0.0.1:8a", "k", "m", "openai_chat", "baseUrl must name a port from 0 to 65535"},
      {"n", "https://x.example.com/v1#frag", "k", "m", "openai_chat",
       "baseUrl must not carry a fragment (\"#frag\")"},
      {"n", "https://x.example.com", "k", "m", "gemini",
       "apiFormat must be one of openai_responses, openai_chat, anthropic"},
      {"n", "https://x.example.com", " ", "m", "openai_chat", "apiKey must not be blank"},
      {huge, "https://x.example.com", "k", "m", "openai_chat", "name is too long (at most 256 bytes)"},
      {"n", long_url, "k", "m", "openai_chat", "baseUrl is too long (at most 2048 bytes)"},
      {"n", "https://x.example.com", std::string(9000, 'k'), "m", "openai_chat",
       "apiKey is too long (at most 8192 bytes)"},
      {"n", "https://x.example.com", "k", std::string(300, 'm'), "openai_chat",
       "model is too long (at most 256 bytes)"},
      // Texts bound for config.toml with control characters in them.
      {std::string("Relay\0x", 7), "https://x.example.com", "k", "m", "openai_chat",
       "name must not contain control characters"},
      {"n", "https://x.example.com", "sk-\x01", "m", "openai_chat",
       "apiKey must not contain control characters"},
      {"n", "https://x.example.com", "k", "gpt\u0085", "openai_chat",
       "model must not contain control characters"},
  };
  for (const auto& c : cases) {
    json::object args{{"name", c.name},   {"baseUrl", c.url},      {"apiKey", c.key},
                      {"model", c.model}, {"apiFormat", c.format}, {"routingEnabled", false}};
    auto out = f.invoke("save_custom_codex_connection", args);
    EXPECT_FALSE(out.ok) << c.error;
    EXPECT_EQ(out.error_text(), c.error);
    EXPECT_EQ(out.error_text().find("pw"), std::string::npos);
    // The connection test refuses an address the save refuses, with the same text.
    if (c.error.starts_with("baseUrl must")) {
      json::object tried{{"baseUrl", c.url}, {"apiKey", c.key}, {"model", c.model}, {"apiFormat", c.format}};
      EXPECT_EQ(f.invoke("test_custom_codex_connection", tried).error_text(), c.error) << c.url;
    }
  }
  EXPECT_EQ(f.config().find("nnnn"), std::string::npos) << "nothing reached config.toml";
  json::object too_long{{"baseUrl", long_url}, {"apiKey", "k"}, {"model", "m"}, {"apiFormat", "openai_chat"}};
  EXPECT_EQ(f.invoke("test_custom_codex_connection", too_long).error_text(),
            "baseUrl is too long (at most 2048 bytes)");
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-first");
  f.save_connection("Relay 2", "https://relay2.example.com/v1", "");
  auto provider = database::dao::providers::get_provider_by_id(*f.db(), "custom-codex-connection", "codex");
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ((*provider)->name, "Relay 2");
  const auto text = std::string((*provider)->settings_config.as_object().at("config").as_string());
  EXPECT_EQ(codex_config::get_provider_bearer_token(text), "sk-first");
}

TEST(Takeover, OfficialProviderOtherThanTheBuiltInIsRefusedWhileTakenOver) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  app_config::Provider official;
  official.id = "other-official";
  official.name = "Other";
  official.category = "official";
  official.settings_config = json::object{{"config", ""}};
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), official));
  auto switched = providers::catalog::switch_provider(f.service(), "other-official");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().code, "switch.official_blocked_by_proxy");
  EXPECT_EQ(settings::get_current_provider_codex(), "custom-codex-connection");
}

// Taking over while the current provider is an official one other than the built-in
// account tells the user interface, naming the provider.
TEST(Takeover, AnOfficialProviderOtherThanTheBuiltInIsAnnouncedWhenTakenOver) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  app_config::Provider official;
  official.id = "other-official";
  official.name = "Other official";
  official.category = "official";
  official.settings_config = json::object{{"config", "model = \"gpt-5\"\n"}};
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), official));
  ASSERT_TRUE(providers::catalog::switch_provider(f.service(), "other-official"));
  EventRecorder events;
  auto on = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true));
  ASSERT_TRUE(on.ok) << on.error_text();
  const auto warned = events.named("proxy-official-warning");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(json::serialize(warned[0].payload), R"({"appType":"codex","providerName":"Other official"})");

  // The built-in official account is no cause for a warning.
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false)).ok);
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  EventRecorder again;
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  EXPECT_TRUE(again.named("proxy-official-warning").empty());
}

TEST(Takeover, HotSwitchChangesLiveSettingsDatabaseAndBackupTogether) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  const auto second =
      custom_responses_provider("second", "Second", "sk-two", "m2", "https://second.example.com/v1");
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), second));
  auto switched = providers::catalog::switch_provider(f.service(), "second");
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(settings::get_current_provider_codex(), "second");
  EXPECT_EQ(*database::dao::providers::get_current_provider_id(*f.db(), "codex"), "second");
  EXPECT_TRUE(svc::is_takeover_url(*live_base_url(f.config())));
  auto backup = proxy_dao::get_live_backup(*f.db(), "codex");
  EXPECT_NE((*backup)->original_config.find("second.example.com"), std::string::npos);
  EXPECT_EQ(svc::get_server_status(f.service()).active_targets.at(0).provider_id, "second");

  // Ending the takeover now gives Codex the second provider, with the user's own lines.
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false)).ok);
  const auto restored = f.config();
  EXPECT_NE(restored.find("second.example.com"), std::string::npos);
  EXPECT_NE(restored.find("# my own settings"), std::string::npos);
}

// A connection switched to while Codex is taken over leaves for the restore at exit the
// file that saving the same connection outside it writes, in every format: an Anthropic one
// with web search marked off as the program's own.
TEST(Takeover, TheRestoreAfterASwitchWritesWhatTheConnectionsOwnSaveWrites) {
  for (const std::string_view format : {"openai_responses", "openai_chat", "anthropic"}) {
    SCOPED_TRACE(format);
    std::string saved_outside;
    {
      TakeoverFixture f;
      f.write_config(kUserConfig);
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one", format);
      saved_outside = f.config();
    }
    TakeoverFixture f;
    f.write_config(kUserConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one", format);
    // A connection that needs the proxy's conversion keeps the takeover on: the exit restores.
    svc::cleanup_before_exit(f.service());
    EXPECT_FALSE(svc::is_live_taken_over());
    EXPECT_EQ(f.config(), saved_outside);
  }
}

// The judge's entry is the program's own: it follows in the live file and never reaches the
// backup, so no end of the takeover (the off, the quit, the start after a kill) leaves it in
// the user's file.
TEST(Takeover, JudgeEntryFollowsInTheLiveConfigurationOnly) {
  for (const auto& end : the_ends_of_a_takeover()) {
    SCOPED_TRACE(end.label);
    TakeoverFixture f;
    f.write_config(kUserConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    const auto users_file = f.config();
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
    auto backup_text = [&] { return (*proxy_dao::get_live_backup(*f.db(), "codex"))->original_config; };
    for (const bool wanted : {true, false, true}) {
      auto updated = providers::takeover::update_live_quorvel_entry(f.service(), [wanted] { return wanted; });
      ASSERT_TRUE(updated) << updated.error().display();
      EXPECT_EQ(f.config().find("/quorvel/mcp") != std::string::npos, wanted) << f.config();
      EXPECT_EQ(backup_text().find("larkspan-quorvel"), std::string::npos) << backup_text();
    }
    // A save in between carries the user's changes into the backup, none of the program's.
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    EXPECT_EQ(backup_text().find("larkspan-quorvel"), std::string::npos) << backup_text();
    std::optional<svc::ProxyService> next;
    auto& ended = end.end(f, next);
    if (end.taken_over_after) svc::cleanup_before_exit(ended);
    EXPECT_EQ(f.config(), users_file);
  }
}

TEST(Takeover, HotSwitchThatFailsWritingChangesNothing) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  const auto live_before = f.config();
  const auto backup_before = (*proxy_dao::get_live_backup(*f.db(), "codex"))->original_config;
  app_config::Provider broken;
  broken.id = "broken";
  broken.name = "Broken";
  broken.category = "custom";
  broken.settings_config = json::object{{"config", "model_provider = \"custom\"\n"}};
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), broken));
  // Codex's config.toml becomes a folder: every write must fail.
  std::filesystem::remove(f.config_path());
  std::filesystem::create_directory(f.config_path());
  auto switched = providers::catalog::switch_provider(f.service(), "broken");
  EXPECT_FALSE(switched);
  EXPECT_EQ(settings::get_current_provider_codex(), "custom-codex-connection");
  EXPECT_EQ(*database::dao::providers::get_current_provider_id(*f.db(), "codex"), "custom-codex-connection");
  EXPECT_EQ((*proxy_dao::get_live_backup(*f.db(), "codex"))->original_config, backup_before);
  std::filesystem::remove(f.config_path());
  write_file(f.config_path(), live_before);
}

// A save of the current connection while taken over builds the backup and the takeover form
// once: the hot switch to it afterwards finds nothing left to change, whatever the save changed
// and whatever Codex wrote into the file before it. The running server routes to it by its new
// name.
TEST(Takeover, ASaveOfTheCurrentConnectionWhileTakenOverLeavesNothingForTheSwitchToChange) {
  struct SaveCase {
    std::string_view label;
    std::string_view name;
    std::string_view url;
    std::string_view format;
    std::string_view model;
    std::string_view codex_adds;
  };
  constexpr SaveCase kSaves[] = {
      {"same connection again", "Relay", "https://relay.example.com/v1", "openai_responses", "gpt-test", ""},
      {"new name and model", "Relay two", "https://relay.example.com/v1", "openai_responses", "gpt-other",
       ""},
      {"new address, chat format", "Relay", "https://other.example.com/v1", "openai_chat", "gpt-test", ""},
      {"anthropic format", "Relay", "https://relay.example.com/v1", "anthropic", "claude-x", ""},
      {"after Codex trusted a project", "Relay", "https://relay.example.com/v1", "openai_responses",
       "gpt-new", "\n[projects.\"/work/b\"]\ntrust_level = \"trusted\"\n"},
  };
  for (const auto& save : kSaves) {
    SCOPED_TRACE(save.label);
    TakeoverFixture f;
    f.write_config(kUserConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
    if (!save.codex_adds.empty()) f.write_config(f.config() + std::string(save.codex_adds));
    f.save_connection(save.name, save.url, "sk-two", save.format, save.model);
    const std::string live = f.config();
    const std::string backup = (*proxy_dao::get_live_backup(*f.db(), "codex"))->original_config;
    EXPECT_NE(backup.find(save.model), std::string::npos) << backup;
    const auto targets = svc::get_server_status(f.service()).active_targets;
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].provider_id, "custom-codex-connection");
    EXPECT_EQ(targets[0].provider_name, save.name);

    auto switched = providers::catalog::switch_provider(f.service(), "custom-codex-connection");
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(f.config(), live);
    EXPECT_EQ((*proxy_dao::get_live_backup(*f.db(), "codex"))->original_config, backup);
    EXPECT_EQ(settings::get_current_provider_codex(), "custom-codex-connection");
    EXPECT_EQ(*database::dao::providers::get_current_provider_id(*f.db(), "codex"),
              "custom-codex-connection");
  }
}

// A stored backup the switch cannot read fails the switch, and its undo keeps that backup as it
// was: the user's file may still be got back from it by hand, and it is theirs.
TEST(Takeover, AHotSwitchOverABackupThatDoesNotReadKeepsThatBackup) {
  constexpr std::string_view kUnreadable[] = {"not a snapshot", R"({"config":"model = \"o3\"\n)"};
  for (const auto stored : kUnreadable) {
    SCOPED_TRACE(stored);
    TakeoverFixture f;
    f.write_config(kUserConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
    ASSERT_TRUE(providers::catalog::add_provider(
        f.service(),
        custom_responses_provider("second", "Second", "sk-two", "m2", "https://second.example.com/v1")));
    {
      auto lock = f.db()->lock();
      auto set = lock->prepare("UPDATE proxy_live_backup SET original_config = ?1 WHERE app_type = 'codex'");
      ASSERT_TRUE(set);
      ASSERT_TRUE(set->bind_all_borrowed(stored));
      ASSERT_TRUE(set->run());
    }
    EXPECT_FALSE(providers::catalog::switch_provider(f.service(), "second"));
    EXPECT_EQ(*database::dao::providers::get_current_provider_id(*f.db(), "codex"),
              "custom-codex-connection");
    auto backup = proxy_dao::get_live_backup(*f.db(), "codex");
    ASSERT_TRUE(backup && *backup) << "the backup was deleted";
    EXPECT_EQ((*backup)->original_config, stored);
  }
}

TEST(Takeover, StartUpRecoveryRestoresTheBackupAndTakesOverAgain) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  // A crash: the server is gone, the flag, the backup and the taken-over file stay.
  ASSERT_TRUE(svc::stop_proxy_server(f.service()));
  providers::takeover::ProxyService fresh(f.db());
  svc::recover_after_abnormal_exit(fresh);
  EXPECT_TRUE(svc::is_server_running(fresh));
  EXPECT_TRUE(svc::is_live_taken_over());
  auto backup = proxy_dao::get_live_backup(*f.db(), "codex");
  ASSERT_TRUE(backup && *backup);
  EXPECT_NE((*backup)->original_config.find("# my own settings"), std::string::npos);
  EXPECT_EQ((*backup)->original_config.find(std::string(redact::kRouteTokenPrefix)), std::string::npos);
  {
    auto lock = f.db()->lock();
    ASSERT_TRUE(
        lock->exec("INSERT INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
                   "updated_at) VALUES ('custom-codex-connection', 'codex', 0, 3, '2026-01-01T00:00:00Z')"));
  }
  svc::cleanup_before_exit(fresh);
  EXPECT_FALSE(svc::is_server_running(fresh));
  EXPECT_FALSE(svc::is_live_taken_over());
  {
    // The exit leaves no health row behind: the next start judges providers afresh.
    auto lock = f.db()->lock();
    EXPECT_EQ(*lock->query_int("SELECT COUNT(*) FROM provider_health"), 0);
  }
  EXPECT_NE(f.config().find("# my own settings"), std::string::npos);
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_TRUE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);  // kept for the next start
}

// Once the exit has begun, the user's switch is refused either way: Codex's file, the backup, the
// flag and the server stay as the exit's clean-up left them.
TEST(Takeover, NoSwitchBeginsOnceTheExitHasBegun) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    TakeoverFixture f;
    f.write_config(kUserConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    if (!enabled) {
      ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
    }
    svc::cleanup_before_exit(f.service());
    const std::string after_exit = f.config();
    const bool flag = proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled;

    auto refused = f.invoke("set_proxy_takeover_for_app", takeover_args("codex", enabled));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_text(), "应用正在退出，拒绝切换代理接管（避免覆盖刚恢复的 Live 配置）");
    EXPECT_EQ(f.config(), after_exit);
    EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
    EXPECT_EQ(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled, flag);
    EXPECT_FALSE(svc::is_server_running(f.service()));
  }
}

// A start whose exit begins before its recovery does: nothing is restored or taken over (the exit's
// clean-up has Codex's file), and the flag stays, so the next start recovers as it would have.
TEST(Takeover, AStartRecoveryThatTheExitPrecedesLeavesEverythingForTheNextStart) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  const std::string own = f.config();
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  ASSERT_TRUE(svc::stop_proxy_server(f.service()));  // a crash while taken over
  const std::string taken = f.config();

  providers::takeover::ProxyService exiting(f.db());
  exiting.set_exiting();
  svc::recover_after_abnormal_exit(exiting);
  EXPECT_FALSE(svc::is_server_running(exiting));
  EXPECT_EQ(f.config(), taken);
  EXPECT_TRUE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_TRUE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);

  providers::takeover::ProxyService next(f.db());
  svc::recover_after_abnormal_exit(next);
  EXPECT_TRUE(svc::is_server_running(next));
  EXPECT_TRUE(svc::is_live_taken_over());
  svc::cleanup_before_exit(next);
  EXPECT_EQ(f.config(), own);
}

TEST(Takeover, ExitRestoreThatFailsKeepsTheBackupForTheNextStart) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  const auto taken = f.config();
  std::filesystem::remove(f.config_path());
  std::filesystem::create_directory(f.config_path());
  svc::cleanup_before_exit(f.service());
  EXPECT_TRUE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_TRUE(svc::is_server_running(f.service()));  // the failed restore does not stop it
  ASSERT_TRUE(svc::stop_proxy_server(f.service()));  // the process ends
  std::filesystem::remove(f.config_path());
  write_file(f.config_path(), taken);
  providers::takeover::ProxyService next(f.db());
  svc::recover_after_abnormal_exit(next);
  ASSERT_TRUE(svc::stop_proxy_server(next));
  providers::takeover::ProxyService last(f.db());
  svc::cleanup_before_exit(last);
  EXPECT_NE(f.config().find("# my own settings"), std::string::npos);
}

// The start after a quit while taken over finds the flag set and no backup: the quit gave Codex
// its file back and removed the backup on purpose, so taking over again is no anomaly. So is the
// start after a crash, whose recovery restores from the backup and removes it. Only a backup that
// is really gone (Codex's file still taken over without one) is told in the warning line.
TEST(Takeover, TheStartWarnsOfAMissingBackupOnlyWhenOneShouldBeThere) {
  constexpr std::string_view kWarning = "codex 标记为已接管，但 backup=";
  const struct {
    const char* label;
    std::function<void(TakeoverFixture&)> end;
    bool warns;
  } cases[] = {
      {"a quit", [](TakeoverFixture& f) { svc::cleanup_before_exit(f.service()); }, false},
      {"a crash", [](TakeoverFixture& f) { ASSERT_TRUE(svc::stop_proxy_server(f.service())); }, false},
      {"a crash after the backup row vanished",
       [](TakeoverFixture& f) {
         ASSERT_TRUE(svc::stop_proxy_server(f.service()));
         ASSERT_TRUE(proxy_dao::delete_live_backup(*f.db(), "codex"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TakeoverFixture f;
    f.write_config(kUserConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
    c.end(f);
    providers::takeover::ProxyService next(f.db());
    LogCapture log;
    svc::recover_after_abnormal_exit(next);
    EXPECT_EQ(log.contains(kWarning), c.warns) << log.text();
    if (c.warns) {
      EXPECT_TRUE(log.contains("backup=false live_matches_current_proxy=false")) << log.text();
    }
    EXPECT_TRUE(log.contains("✓ 已恢复 codex 的代理接管状态")) << log.text();
    EXPECT_TRUE(svc::is_live_taken_over());
    EXPECT_TRUE(*proxy_dao::get_live_backup(*f.db(), "codex"));
    ASSERT_TRUE(svc::stop_proxy_server(next));
  }
}

TEST(Takeover, RestoreWithoutBackupClearsThePlaceholdersOrRebuildsFromTheStore) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", true)).ok);
  ASSERT_TRUE(proxy_dao::delete_live_backup(*f.db(), "codex"));
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args("codex", false)).ok);
  EXPECT_FALSE(svc::is_live_taken_over());
  EXPECT_NE(f.config().find("relay.example.com"), std::string::npos);
}

TEST(RouteToken, IsCreatedOnceAndRegeneratedOnlyWhenMalformed) {
  TakeoverFixture f;
  auto first = svc::load_or_create_route_token(*f.db());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 74u);
  EXPECT_TRUE(first->starts_with(redact::kRouteTokenPrefix));
  EXPECT_EQ(first->substr(10).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*first)[10 + 12], '4');
  EXPECT_EQ(*svc::load_or_create_route_token(*f.db()), *first);
  std::string upper = std::string(redact::kRouteTokenPrefix) + std::string(64, 'A');
  ASSERT_TRUE(database::dao::settings::set_setting(*f.db(), "local_proxy_auth_token", upper));
  EXPECT_EQ(*svc::load_or_create_route_token(*f.db()), upper);
  ASSERT_TRUE(database::dao::settings::set_setting(*f.db(), "local_proxy_auth_token", upper.substr(0, 73)));
  EXPECT_NE(*svc::load_or_create_route_token(*f.db()), upper.substr(0, 73));
}

TEST(Markers, UrlTestsAndTakeoverMarkers) {
  const std::string token = std::string(redact::kRouteTokenPrefix) + std::string(64, 'a');
  const std::string url = "http://127.0.0.1:15721/u/" + token + "/v1";
  EXPECT_TRUE(svc::is_takeover_url(url + "//"));
  EXPECT_FALSE(svc::is_takeover_url("https://127.0.0.1:15721/u/" + token + "/v1"));
  EXPECT_FALSE(svc::is_takeover_url("http://127.0.0.1:15721/u/" + token + "/mcp"));
  EXPECT_FALSE(svc::is_takeover_url("http://127.0.0.2:15721/u/" + token + "/v1"));
  EXPECT_TRUE(svc::is_loopback_http_url("http://[::]/x"));
  EXPECT_FALSE(svc::is_loopback_http_url("http://localhostx:1"));
  EXPECT_EQ(svc::join_takeover_url("http://127.0.0.1:1//", "t"), "http://127.0.0.1:1/u/t/v1");
  EXPECT_EQ(svc::redact_route_token("a /u/x/v1 /u/y/v1"), "a /u/<redacted>/v1 /u/y/v1");

  json::object auth_marker{{"auth", json::object{{"OPENAI_API_KEY", "FHJLX_BVRKMKC"}}}, {"config", 1}};
  EXPECT_TRUE(svc::is_taken_over_config(auth_marker));
  EXPECT_FALSE(svc::is_taken_over_config(json::object{{"config", 1}}));
  EXPECT_TRUE(svc::is_taken_over_config(json::object{{"config", "base_url = \"" + url + "\"\n"}}));
  EXPECT_TRUE(svc::is_taken_over_config(json::object{
      {"config",
       "model_provider = \"c\"\n[model_providers.c]\nhttp_headers = { \"X-Lk-Dev-Token\" = \"v\" }\n"}}));
  EXPECT_TRUE(
      svc::is_taken_over_config(json::object{{"config", "experimental_bearer_token = \"FHJLX_BVRKMKC\"\n"}}));
  EXPECT_FALSE(svc::is_taken_over_config(json::object{{"config", "model = \"o3\"\n"}}));
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

namespace json = boost::json;

TEST(FailoverSwitch, SwitchesUnderTakeoverAnnouncesItAndIsRefusedOnceExiting) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  app_config::Provider second;
  second.id = "second";
  second.name = "Second";
  second.category = "custom";
  second.settings_config = json::object{
      {"config",
       "model_provider = \"custom\"\nmodel = \"m2\"\n\n[model_providers.custom]\nname = \"Second\"\n"
       "base_url = \"https://second.example.com/v1\"\n"}};
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), second));
  EventRecorder events;
  auto switched = providers::takeover::switch_provider_for_failover(f.service(), "codex", "second");
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_TRUE(*switched);
  auto pushed = events.named("provider-switched");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(json::serialize(pushed[0].payload),
            R"({"appType":"codex","providerId":"second","source":"failover"})");
  EXPECT_EQ(settings::get_current_provider_codex(), "second");

  const auto before = f.config();
  f.service().set_exiting();
  auto refused =
      providers::takeover::switch_provider_for_failover(f.service(), "codex", "custom-codex-connection");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "应用正在退出，拒绝热切换（避免覆盖刚恢复的 Live 配置）");
  EXPECT_EQ(f.config(), before);
  EXPECT_EQ(settings::get_current_provider_codex(), "second");
}

TEST(ProviderSwitch, FailedWriteOutsideTakeoverPutsSettingsAndDatabaseBack) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  app_config::Provider second;
  second.id = "second";
  second.name = "Second";
  second.category = "custom";
  second.settings_config = json::object{{"config", "model = \"m2\"\n"}};
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), second));
  const auto before = f.config();
  std::filesystem::remove(f.config_path());
  std::filesystem::create_directory(f.config_path());
  auto switched = providers::catalog::switch_provider(f.service(), "second");
  EXPECT_FALSE(switched);
  EXPECT_EQ(settings::get_current_provider_codex(), "custom-codex-connection");
  EXPECT_EQ(*database::dao::providers::get_current_provider_id(*f.db(), "codex"), "custom-codex-connection");
  std::filesystem::remove(f.config_path());
  write_file(f.config_path(), before);
}

}  // namespace
}  // namespace larkspan::testing
