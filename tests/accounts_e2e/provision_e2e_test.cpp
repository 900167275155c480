// Provisioning by connection code against a loopback fake of the maker's console:
// the claim installs the official login and its receipt, makes "lk-dev-managed"
// Codex's current provider and takes Codex over; a turn then reaches the service's
// gateway with the provider key, signed by the claim's device key. Every refusal
// leaves the login, the receipt, the providers and the device keys as they were.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "accounts/connection_provision.hpp"
#include "accounts/connection_sources.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "claim_fixtures.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "fake_console.hpp"
#include "net/egress/binding.hpp"
#include "net/egress/shim.hpp"
#include "net/egress/status.hpp"
#include "net/egress/upstream_proxy.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/seat_deadline.hpp"
#include "settings/accessors.hpp"
#include "support/lock_waiters.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/takeover/provider_road.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/sync_worker.hpp"

namespace larkspan::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = codex_login_cache;
using namespace std::chrono_literals;

class Provisioning : public ::testing::Test {
 protected:
  Provisioning() {
    console.answer_parts.base_url = console.origin() + "/v1";
    EXPECT_TRUE(
        settings::set_lk_dev_origin_override(settings::OriginOverride{console.origin(), console.origin()}));
    accounts::install_connection_sources(road.takeover.db());
  }
  ~Provisioning() override {
    service_identity::auth_sync::set_provider_key_source({});
    net::egress::set_managed_connection_source({});
    service_identity::device_key::testing::reset();
  }

  AppResult<boost::json::value> claim(std::string code_text,
                                      std::optional<std::string> console_url = std::nullopt) {
    return run_on_runtime(accounts::provision_claim(
        road.takeover.service_ptr(), console_url.value_or(console.origin()), std::move(code_text)));
  }

  /// Everything a refusal must leave as it was.
  struct State {
    std::string auth, receipt, keys, current;
    bool managed_provider = false;
    bool operator==(const State&) const = default;
  };
  State state() {
    auto keys = service_identity::device_key::load_key_file();
    State s{
        read_file(auth_path()), read_file(vault::get_receipt_path()),
        keys ? record::to_compact(*keys) : "unreadable",
        database::dao::providers::get_current_provider_id(*road.takeover.db(), "codex").value().value_or("")};
    s.managed_provider =
        database::dao::providers::get_provider_by_id(*road.takeover.db(), "lk-dev-managed", "codex")
            .value()
            .has_value();
    return s;
  }
  fs::path home() { return road.takeover.codex_home().parent_path(); }
  fs::path auth_path() { return home() / ".codex" / "auth.json"; }

  MainRoadFixture road;
  ScopedEnv codex_home{"CODEX_HOME", (road.takeover.codex_home().parent_path() / ".codex").string()};
  FakeConsole console;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(Provisioning, ACodeConnectsCodexThroughTheService) {
  auto reply = claim("  " + console.code.text() + "\n");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(boost::json::serialize(*reply),
            R"({"providerId":"lk-dev-managed","officialAuthDisposition":"installed"})");

  // The receipt: compact, owner-only, naming the console.
  const std::string receipt = read_file(vault::get_receipt_path());
  EXPECT_EQ(receipt.find(' '), std::string::npos);
  EXPECT_NE(receipt.find(R"("controlPlaneOrigin":")" + console.origin() + R"(")"), std::string::npos)
      << receipt;
  EXPECT_EQ(mode_of(vault::get_receipt_path()), 0600u);
  EXPECT_EQ(mode_of(auth_path()), 0600u);
  EXPECT_EQ(vault::inspect_login_cache().value(), vault::LoginKind::ChatGpt);
  EXPECT_TRUE(vault::parse_codex_auth_json(read_file(auth_path())))
      << "the managed auth.json in its exact form";
  EXPECT_EQ(console.dispositions, std::vector<std::string>{"installed"});

  // "lk-dev-managed" is current and Codex is taken over; the connection loads.
  EXPECT_EQ(state().current, "lk-dev-managed");
  const std::string config = read_file(home() / ".codex" / "config.toml");
  const auto route = codex_config::get_model_provider_base_url(config);
  ASSERT_TRUE(route) << config;
  EXPECT_NE(route->find("127.0.0.1"), std::string::npos) << config;
  auto connection = service_identity::auth_sync::load_managed_connection();
  ASSERT_TRUE(connection) << connection.error().display();
  ASSERT_TRUE(*connection) << "no managed connection";
  EXPECT_EQ((*connection)->service_origin, console.origin());
  EXPECT_EQ((*connection)->credential, "sk-managed-provider");
  auto ended = service_identity::device_key::receipt_for_ended_connection(0);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->claim_id, console.code.claim_id());
  EXPECT_EQ(ended->credential_id, "cred-1");

  // A turn reaches the gateway with the provider key, signed by the claim's device key.
  const std::size_t before = console.mock.request_count();
  auto answer = post_responses(*route, R"({"model":"gpt-5","input":"hi","stream":true})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto seen = console.mock.requests();
  ASSERT_GT(seen.size(), before);
  const auto& turn = seen.back();
  EXPECT_EQ(turn.header("authorization").value_or(""), "Bearer sk-managed-provider");
  const auto signature =
      base64::decode(turn.header(service_identity::device_key::kSignatureHeader).value_or(""));
  const auto public_key = base64::decode(console.device_public_key);
  ASSERT_TRUE(signature && public_key);
  const std::string signed_text = service_identity::device_key::signing_text(
      turn.method, turn.target, turn.header(service_identity::device_key::kTimestampHeader).value_or(""),
      turn.header(service_identity::device_key::kNonceHeader).value_or(""), turn.body);
  EXPECT_TRUE(crypto::ed25519_verify(*public_key, signed_text, *signature));

  // The same code again changes nothing.
  const State after = state();
  auto again = claim(console.code.text());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "auth_receipt_not_newer: 这条连接码已在本机应用，请重新获取 Key");
  EXPECT_EQ(state(), after);
}

TEST_F(Provisioning, TheConsoleTunnelOfTheConnectionIsSignedByItsDeviceKey) {
  ASSERT_TRUE(claim(console.code.text()));
  auto receipt = vault::read_vault_record(vault::get_receipt_path());
  ASSERT_TRUE(receipt && *receipt);
  // The service binds the connection's OpenAI traffic to its console tunnel.
  struct ConsoleMode {
    std::optional<std::string> claim_id;
    std::string credential_id;
    ConsoleMode(std::optional<std::string> claim, std::string credential)
        : claim_id(std::move(claim)), credential_id(std::move(credential)) {
      net::egress::save_marker(claim_id, credential_id, net::egress::EgressBinding{});
    }
    ~ConsoleMode() { net::egress::save_marker(claim_id, credential_id, std::nullopt); }
  } console_mode((*receipt)->claim_id, (*receipt)->credential_id);
  auto route = net::egress::managed_tunnel_proxy();
  ASSERT_TRUE(route) << route.error().display();
  ASSERT_TRUE(route->tunnel) << "the binding is in console mode";

  // A client of the shim asks for a tunnel; the fake console answers no upgrade, and the
  // request it saw is what a console that checks signatures would see.
  auto shim = net::egress::ShimServer::start(net::egress::managed_tunnel_proxy);
  ASSERT_TRUE(shim) << shim.error().display();
  {
    RawClient client((*shim)->endpoint().port);
    client.send(
        fmt::format("CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic {}\r\n\r\n",
                    net::egress::basic_credentials((*shim)->endpoint().user, (*shim)->endpoint().password)));
    EXPECT_EQ(client.read_all(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  }
  (*shim)->stop();
  std::optional<SeenRequest> tunnel;
  for (const auto& seen : console.mock.requests()) {
    if (seen.target.starts_with("/desktop/v1/egress/tunnel")) tunnel = seen;
  }
  ASSERT_TRUE(tunnel) << "the tunnel request reached the console";
  EXPECT_EQ(tunnel->method, "GET");
  EXPECT_EQ(tunnel->target, "/desktop/v1/egress/tunnel?host=example.com&port=443");
  EXPECT_EQ(tunnel->header("authorization"), std::nullopt)
      << "over plain http the sync credential stays home";
  namespace key = service_identity::device_key;
  const auto signature = base64::decode(tunnel->header(key::kSignatureHeader).value_or(""));
  const auto timestamp = tunnel->header(key::kTimestampHeader);
  const auto nonce = tunnel->header(key::kNonceHeader);
  ASSERT_TRUE(signature && timestamp && nonce) << "the three device-signature headers";
  const auto public_key = base64::decode(console.device_public_key);
  ASSERT_TRUE(public_key);
  EXPECT_TRUE(crypto::ed25519_verify(
      *public_key, key::signing_text("GET", tunnel->target, *timestamp, *nonce, ""), *signature));
}

TEST_F(Provisioning, TheSeatsEndIsKeptForTheConnection) {
  // A seat that the service says has already ended: the connection is made, official
  // requests on its login are refused.
  console.answer_parts.seat_expires_at = "2026-01-01T00:00:00Z";
  auto reply = claim(console.code.text());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(service_identity::seat_deadline::seat_ended());
  const auto marker = boost::json::parse(read_file(service_identity::seat_deadline::marker_path()));
  EXPECT_EQ(marker.at("credentialId"), "cred-1");
  EXPECT_EQ(marker.at("seatExpiresAt"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(mode_of(service_identity::seat_deadline::marker_path()), 0600u);
}

TEST_F(Provisioning, RefusalsChangeNothing) {
  const State before = state();
  struct Case {
    std::string name;
    std::string code;
    std::function<void(FakeConsole&)> arrange;
    std::optional<std::string> console_url;
    std::string error_start;
  };
  const std::string good = console.code.text();
  const Case cases[] = {
      {"a malformed code", "VYQ3.abc", {}, {}, "配置与登录 Key 格式无效"},
      {"an older code", "VYQ2" + good.substr(4), {}, {}, "当前版本仅支持 VYQ3 设备连接码"},
      {"an untrusted console",
       good,
       {},
       std::string("https://console.example.net"),
       "lk_dev_console_untrusted: "},
      {"a refused claim",
       good,
       [](FakeConsole& c) { c.refusal = MockReply::json(404, R"({"error":{"code":"claim_not_found"}})"); },
       {},
       "lk_dev_claim_refused: claim_not_found"},
      {"an expired answer",
       good,
       [](FakeConsole& c) { c.answer_parts.expires_at = vault::format_utc_time(vault::utc_now() - 1s); },
       {},
       "lk_dev_config_expired: "},
      {"a private gateway",
       good,
       [](FakeConsole& c) { c.answer_parts.base_url = "https://10.0.0.1/v1"; },
       {},
       "url_private_address: "},
      // Numbers the resolver reads as the shared range and as loopback.
      {"a gateway in the shared range, written as a number",
       good,
       [](FakeConsole& c) { c.answer_parts.base_url = "https://1681915905/v1"; },
       {},
       "url_private_address: "},
      {"a loopback gateway in short form",
       good,
       [](FakeConsole& c) { c.answer_parts.base_url = "https://127.1/v1"; },
       {},
       "url_private_address: "},
      // Ports past 65535, which Boost.URL alone reads modulo 65536 (83540 as 18004).
      {"a gateway port of 65536",
       good,
       [](FakeConsole& c) { c.answer_parts.base_url = "https://gateway.example.com:65536/v1"; },
       {},
       "lk_dev_response_invalid: "},
      {"a gateway port of 83540",
       good,
       [](FakeConsole& c) { c.answer_parts.base_url = "https://gateway.example.com:83540/v1"; },
       {},
       "lk_dev_response_invalid: "},
      {"a gateway port of 149076",
       good,
       [](FakeConsole& c) { c.answer_parts.base_url = "https://gateway.example.com:149076/v1"; },
       {},
       "lk_dev_response_invalid: "},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(console.mutex);
      console.refusal.reset();
      console.answer_parts = {};
      console.answer_parts.base_url = console.origin() + "/v1";
      if (c.arrange) c.arrange(console);
    }
    auto reply = claim(c.code, c.console_url);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().display().starts_with(c.error_start))
        << c.name << ": " << reply.error().display();
    EXPECT_EQ(state(), before) << c.name;
  }
}

TEST_F(Provisioning, TheUsersOwnLoginIsKeptOrBackedUp) {
  const std::string own =
      R"({"auth_mode":"chatgpt","tokens":{"id_token":"a.b.c","access_token":"x","refresh_token":"r"}})";
  write_file(auth_path(), own);
  auto kept = claim(console.code.text());
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->at("officialAuthDisposition").as_string(), "preserved_existing");
  EXPECT_EQ(read_file(auth_path()), own);
  EXPECT_FALSE(fs::exists(vault::get_receipt_path()));

  console.code.claim_id_bytes[0] = '\x7f';  // a new code
  console.answer_parts.replace_existing = true;
  console.answer_parts.issuance_sequence = 2;
  auto replaced = claim(console.code.text());
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->at("officialAuthDisposition").as_string(), "installed");
  bool backed_up = false;
  for (const auto& entry : fs::directory_iterator(auth_path().parent_path())) {
    if (entry.path().filename().string().starts_with("auth.json.lk-dev-backup-")) {
      backed_up = read_file(entry.path()) == own && mode_of(entry.path()) == 0600u;
    }
  }
  EXPECT_TRUE(backed_up);
}

/// The requests of the workspace sync the console has seen (its desktop paths other than
/// the claim's own).
std::size_t sync_requests(const FakeConsole& console) {
  std::size_t count = 0;
  for (const auto& seen : console.mock.requests()) {
    count += seen.target.starts_with("/desktop/v1/") && !seen.target.starts_with("/desktop/v1/connections/");
  }
  return count;
}

/// A new code: another claim id, another credential, a later issue.
void next_code(FakeConsole& console, std::string credential_id) {
  std::lock_guard lock(console.mutex);
  ++console.code.claim_id_bytes[0];
  console.answer_parts.credential_id = std::move(credential_id);
  ++console.answer_parts.vault_revision;
  ++console.answer_parts.issuance_sequence;
}

// The service ends the connection (its channels answer 403 credential_revoked) and the
// workspace sync stops; the user claims a fresh code, and the sync, the workspace status
// and the exit binding are back for the new connection, also after a restart.
TEST_F(Provisioning, ANewClaimEndsTheVerdictOnTheConnectionBefore) {
  std::atomic<bool> revoked{true};
  console.desktop = [&revoked](const SeenRequest& seen) -> std::optional<MockReply> {
    if (!seen.target.starts_with("/desktop/v1/")) return std::nullopt;
    if (revoked) return MockReply::json(403, R"({"error":{"code":"credential_revoked"}})");
    return MockReply::json(404, "{}");
  };
  auto pass = [this] { return run_on_runtime(workspace::sync_pass(road.takeover.db())); };
  namespace key = service_identity::device_key;
  ASSERT_TRUE(claim(console.code.text()));
  EXPECT_EQ(pass(), workspace::SyncOutcome::ReconnectRequired);
  ASSERT_TRUE(fs::exists(key::reconnect_marker_path()));
  EXPECT_EQ(key::reconnect_required_state(), "credential_revoked");
  const std::size_t ended = sync_requests(console);
  EXPECT_EQ(pass(), workspace::SyncOutcome::ReconnectRequired);
  EXPECT_EQ(sync_requests(console), ended) << "no round on an ended connection";

  revoked = false;
  next_code(console, "cred-2");
  console.answer_parts.egress = boost::json::object{{"mode", "console"}};
  auto reply = claim(console.code.text());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(boost::json::serialize(*reply),
            R"({"providerId":"lk-dev-managed","officialAuthDisposition":"installed"})");
  EXPECT_FALSE(fs::exists(key::reconnect_marker_path())) << "the verdict went with its connection";
  EXPECT_EQ(key::reconnect_required_state(), std::nullopt);
  EXPECT_EQ(workspace::apply::workspace_status(config::get_app_config_dir()).reconnect_required,
            std::nullopt);
  ASSERT_TRUE(net::egress::current_binding()) << "the new connection's binding is in force";
  EXPECT_EQ(pass(), workspace::SyncOutcome::Synced);
  EXPECT_GT(sync_requests(console), ended) << "the sync reached the service again";

  // A restart: the caches forgotten, the sources installed again.
  key::testing::reset();
  service_identity::auth_sync::set_provider_key_source({});
  accounts::install_connection_sources(road.takeover.db());
  const std::size_t restarted = sync_requests(console);
  EXPECT_EQ(pass(), workspace::SyncOutcome::Synced);
  EXPECT_GT(sync_requests(console), restarted);
}

// The verdict belongs to the connection it names: a marker the service left for an earlier
// claim does not end the connection in use, while one for this claim does.
TEST_F(Provisioning, TheVerdictNamesItsConnection) {
  ASSERT_TRUE(claim(console.code.text()));
  namespace key = service_identity::device_key;
  key::mark_reconnect_required("device_binding_required");
  auto marker = key::read_reconnect_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->claim_id, console.code.claim_id());
  const std::string earlier =
      R"({"code":"credential_revoked","revoked":true,"markedAt":"2026-01-01T00:00:00Z","claimId":"AAAAAAAAAAAAAAAAAAAAAA"})";
  write_file(key::reconnect_marker_path(), earlier);
  EXPECT_EQ(key::reconnect_required_state(), std::nullopt) << "an earlier claim's marker";
  write_file(key::reconnect_marker_path(), R"({"code":"credential_revoked","revoked":true})");
  EXPECT_EQ(key::reconnect_required_state(), std::nullopt) << "a marker naming no claim";
}

/// The exit check's background refresh as start-up runs it, stopped with the test.
class RunningEgressRefresh {
 public:
  RunningEgressRefresh() {
    boost::asio::co_spawn(
        strand_, net::egress::refresh_task(),
        boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
  }
  ~RunningEgressRefresh() {
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    done_.get_future().wait();
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_ = boost::asio::make_strand(runtime::executor());
  boost::asio::cancellation_signal stop_;
  std::promise<void> done_;
};

// A code whose egress is an exit proxy is checked as soon as it is claimed, and a second
// code that moves the device to another exit is checked again at once. The exits here take
// no connection (a multicast address refuses TCP before anything leaves the machine): each
// check ends with its error and its time.
TEST_F(Provisioning, AClaimedExitIsCheckedAtOnce) {
  // The refresh's first pass finds no binding and clears what an earlier check left.
  net::egress::store_check_result({std::nullopt, std::string("failed"), net::egress::Clock::now()});
  RunningEgressRefresh refresh;
  ASSERT_TRUE(eventually([] { return net::egress::last_check_result().empty(); }, 20s));

  console.answer_parts.egress = boost::json::object{{"mode", "device"},
                                                    {"url", "http://224.0.0.1:9"},
                                                    {"serverExitIp", "192.0.2.7"},
                                                    {"display", "Exit A"}};
  ASSERT_TRUE(claim(console.code.text()));
  ASSERT_TRUE(eventually([] { return net::egress::last_check_result().checked_at.has_value(); }, 20s))
      << "the binding was not checked when it was claimed";
  const auto status = net::egress::official_egress_status();
  EXPECT_EQ(status.mode, net::egress::EgressMode::Device);
  EXPECT_EQ(status.display, "Exit A");
  EXPECT_TRUE(status.checked_at && status.error) << record::to_compact(status);
  const auto first = *net::egress::last_check_result().checked_at;

  next_code(console, "cred-2");
  console.answer_parts.egress = boost::json::object{{"mode", "device"},
                                                    {"url", "http://224.0.0.2:9"},
                                                    {"serverExitIp", "192.0.2.8"},
                                                    {"display", "Exit B"}};
  ASSERT_TRUE(claim(console.code.text()));
  EXPECT_TRUE(eventually([&] { return net::egress::last_check_result().checked_at > first; }, 20s))
      << "the moved binding was not checked when it was claimed";
  EXPECT_EQ(net::egress::official_egress_status().display, "Exit B");
}

// A claim under way when the exit begins (it is writing the connection into Codex's config.toml)
// is one step before the exit's restore: it ends whole, with the takeover it asks for, and the
// exit then gives Codex its own file, which names the claimed connection; nothing is left for the
// next start to put back but the takeover flag.
TEST_F(Provisioning, AClaimUnderWayWhenTheExitBeginsEndsWholeBeforeTheRestore) {
  auto& service = road.takeover.service();
  std::mutex& lock = codex_switch_mutex(service);
  std::atomic<bool> began{false};
  std::atomic<bool> exit_done{false};
  std::thread exiting;
  codex_config_write::detail::set_write_step_hook([&](std::string_view step) {
    if (step != "pending" || began.exchange(true)) return;
    exiting = std::thread([&] {
      providers::takeover::cleanup_before_exit(service);
      exit_done.store(true);
    });
    EXPECT_TRUE(wait_for_done_or_waiting([&] { return exit_done.load(); }, lock));
    EXPECT_TRUE(service.exiting());
  });
  auto reply = claim(console.code.text());
  if (exiting.joinable()) exiting.join();
  codex_config_write::detail::set_write_step_hook({});
  ASSERT_TRUE(began);
  ASSERT_TRUE(reply) << reply.error().display();

  EXPECT_EQ(state().current, "lk-dev-managed");
  const std::string config = read_file(home() / ".codex" / "config.toml");
  EXPECT_EQ(codex_config::get_model_provider_base_url(config), console.origin() + "/v1") << config;
  EXPECT_FALSE(*database::dao::proxy::get_live_backup(*road.takeover.db(), "codex"));
  EXPECT_TRUE(database::dao::proxy::get_app_proxy_config(*road.takeover.db(), "codex")->enabled);
}

}  // namespace
}  // namespace larkspan::testing
