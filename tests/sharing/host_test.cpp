// The sharing connection, the host and its commands against a loopback fake share
// service, over a real database with a custom Codex provider.
#include "sharing/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <thread>

#include "base/support/crypto.hpp"
#include "codex/live/live_provider.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "commands/judge_probe.hpp"
#include "commands/voice_api_state.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "providers/takeover/sharing_stop_hook.hpp"
#include "proxy/core/notices.hpp"
#include "settings/accessors.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/connection.hpp"
#include "sharing/control.hpp"
#include "sharing/dns.hpp"
#include "sharing/feature.hpp"
#include "sharing/job_requests.hpp"
#include "support/mock_upstream.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::MockReply;
using testing::MockUpstream;
using testing::SeenRequest;

constexpr std::string_view kKeyA = "sk-test-0123456789abcdef";
constexpr std::string_view kKeyB = "sk-other-0123456789abcdef";

/// The owner id that names a connection's folder.
std::string crypto_owner(const std::string& identity) { return crypto::sha256_hex(identity); }

TEST(SharingIdentity, ConnectionIds) {
  auto provider = [](std::string base, std::string key) {
    app_config::Provider p;
    p.id = "custom";
    json::object settings;
    if (!base.empty()) settings["base_url"] = base;
    if (!key.empty()) settings["apiKey"] = key;
    p.settings_config = settings;
    return p;
  };
  // A fixed vector: the URL normalised (host lower-cased, default port and trailing "/" gone),
  // the key trimmed.
  EXPECT_EQ(connection_id(provider("https://API.Example.com:443/v1/", "  sk-test-0123456789abcdef  ")),
            "lks1.681ead62c396ab6539df662a850f2cb8804a1e719335b583797dfb49325e7bad");
  EXPECT_EQ(connection_id(provider("https://api.example.com/v1", "sk-test-0123456789abcdef")),
            connection_id(provider("https://api.example.com/v1//", "sk-test-0123456789abcdef ")));
  EXPECT_NE(connection_id(provider("https://api.example.com/v1", "sk-test-0123456789abcdef")),
            connection_id(provider("https://api.example.com/v2", "sk-test-0123456789abcdef")));
  EXPECT_FALSE(connection_id(provider("", "sk-test-0123456789abcdef")));
  EXPECT_FALSE(connection_id(provider("not a url", "sk-test-0123456789abcdef")));
  EXPECT_FALSE(connection_id(provider("https://api.example.com", "")));
  EXPECT_FALSE(connection_id(provider("https://api.example.com", "  short-key-15ch  ")));
  EXPECT_TRUE(connection_id(provider("https://api.example.com", "key-of-16-bytes!")));
  auto official = provider("https://api.example.com", "sk-test-0123456789abcdef");
  official.category = "official";
  EXPECT_FALSE(connection_id(official));
}

class SharingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_env.emplace("LARKSPAN_SHARING_CONFIG", (home.path() / "sharing" / "config.json").string());
    BuildSettings settings;
    settings.default_origin = service.base_url();
    settings.retired_origin = "https://retired.invalid";
    settings.resolvers = {};
    build.emplace(settings);
    dns::reset_cache_for_tests();
    dns::set_lookup_for_tests(
        []() -> boost::asio::awaitable<std::optional<dns::DohLookup>> { co_return std::nullopt; });
    service.set_handler([this](const SeenRequest& seen) { return answer(seen); });
    // Providers are stored as the program stores them (a custom connection keeps its key).
    database::Collaborators collaborators;
    collaborators.sanitize_codex_settings = [](const json::value& s, const std::optional<std::string>& c) {
      return codex_live::sanitize_provider_settings(s,
                                                    c ? std::optional<std::string_view>(*c) : std::nullopt);
    };
    auto opened = database::open_database_at(home.path() / "lk-dev.db", collaborators);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
    context.table = &table;
    context.database = db;
    auto feature = sharing::feature();
    ASSERT_TRUE(feature.register_commands(table, context));
    for (auto& step : feature.start) {
      if (step.at == commands::StartPoint::ProxyService) step.run(context);
    }
    proxy::notices::clear();
  }
  void TearDown() override {
    signal_stop();
    set_pause_scale_for_tests({});
    dns::set_lookup_for_tests({});
    (void)settings::set_sharing_auto_start(false);
  }

  MockReply answer(const SeenRequest& seen) {
    std::lock_guard lock(mutex);
    if (seen.target.starts_with("/api/owner/jobs/next")) {
      if (poll_status != 200) return MockReply::json(poll_status.load(), R"({"error":"down"})");
      if (!jobs.empty()) {
        auto job = jobs.front();
        jobs.erase(jobs.begin());
        return MockReply::json(200, json::serialize(json::object{{"job", job}}));
      }
      return MockReply::json(200, R"({"job":null})");
    }
    if (seen.target == "/api/owner/online") return MockReply::json(online_status.load(), "{}");
    if (seen.target == "/api/owner/shares" && seen.method == "GET") return MockReply::json(200, shares_reply);
    if (seen.target.starts_with("/api/owner/shares/") && seen.target.ends_with("/moderation")) {
      return MockReply::json(404, R"({"error":"Not found"})");
    }
    return MockReply::json(200, "{}");
  }

  void save_provider(std::string id, std::string key, bool current = true) {
    app_config::Provider p;
    p.id = id;
    p.name = id;
    p.category = "custom";
    p.settings_config =
        json::object{{"auth", json::object{{"OPENAI_API_KEY", key}}},
                     {"config",
                      "model_provider = \"relay\"\n\n[model_providers.relay]\nname = \"relay\"\n"
                      "base_url = \"https://relay.example.com/v1\"\nwire_api = \"responses\"\n"}};
    ASSERT_TRUE(database::dao::providers::save_provider(*db, "codex", p));
    if (current) {
      ASSERT_TRUE(database::dao::providers::set_current_provider(*db, "codex", id));
    }
  }

  json::value call(std::string_view name, std::string_view payload = "{}", bool* ok = nullptr) {
    auto outcome = commands::invoke_and_wait(table, name, commands::Payload(json::parse(payload)));
    if (ok)
      *ok = outcome.ok;
    else
      EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error_text();
    return outcome.value;
  }
  std::vector<SeenRequest> requests_to(std::string_view prefix) {
    std::vector<SeenRequest> out;
    for (auto& r : service.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !done()) std::this_thread::sleep_for(10ms);
    return done();
  }
  std::filesystem::path root() const { return home.path() / "sharing"; }

  testing::TempHome home;
  std::optional<testing::ScopedEnv> config_env;
  MockUpstream service;
  std::optional<BuildSettingsOverride> build;
  std::shared_ptr<database::Database> db;
  commands::CommandTable table;
  commands::FeatureContext context;
  std::mutex mutex;
  std::atomic<unsigned> online_status{200};
  std::atomic<unsigned> poll_status{200};
  std::vector<json::value> jobs;
  std::string shares_reply = R"({"shares":[]})";
};

TEST_F(SharingHostTest, StatusWithoutProvider) {
  EXPECT_EQ(
      json::serialize(call("sharing_status")),
      R"({"configured":false,"origin":"","identity":"","running":false,"degraded":false,"autoStart":false})");
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(SharingHostTest, ConnectionFileIsCreatedPrivateAndReloadsUnchanged) {
  save_provider("relay-a", std::string(kKeyA));
  auto status = call("sharing_status").as_object();
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["origin"], json::value(service.base_url()));
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  const auto file = root() / "connections" / crypto_owner(identity) / "config.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto first = testing::read_file(file);
  auto object = json::parse(first).as_object();
  EXPECT_EQ(object["ownerToken"], json::value(identity));
  EXPECT_EQ(object["origin"], json::value(service.base_url()));
  EXPECT_EQ(status["identity"], object["hostId"]);
  EXPECT_TRUE(is_host_id(std::string(object["hostId"].as_string())));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  call("sharing_status");
  EXPECT_EQ(testing::read_file(file), first);

  // A truncated file is set aside and recreated with a new host id.
  testing::write_file(file, first.substr(0, first.size() / 2));
  auto again = call("sharing_status").as_object();
  EXPECT_EQ(again["configured"], true);
  EXPECT_NE(again["identity"], status["identity"]);
  std::size_t corrupt = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) ++corrupt;
  }
  EXPECT_EQ(corrupt, 1U);

  // A valid file that fails a check is not renamed; the load fails instead.
  auto changed = json::parse(testing::read_file(file)).as_object();
  changed["hostId"] = "ABCDEF01-2345-6789-abcd-ef0123456789";
  testing::write_file(file, json::serialize(changed));
  auto invalid = call("sharing_status").as_object();
  EXPECT_EQ(invalid["configured"], false);
  EXPECT_EQ(invalid["error"], "Sharing connection configuration is invalid");
}

// A connection's origin is read as a browser reads it and kept in its ASCII form; a port past
// 65535 makes the file invalid instead of sending requests to the port it would wrap to.
TEST_F(SharingHostTest, ConnectionOriginsFollowTheUrlRules) {
  save_provider("relay-a", std::string(kKeyA));
  ASSERT_EQ(call("sharing_status").as_object()["configured"], true);
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  const auto file = root() / "connections" / crypto_owner(identity) / "config.json";
  auto stored = json::parse(testing::read_file(file)).as_object();
  const struct {
    const char* origin;
    const char* shown;  // empty: refused
  } cases[] = {
      {"https://example.com:99999", ""},
      {"https://example.com:65536/", ""},
      {"https:share.example.com", "https://share.example.com"},
      {"https://B\u00FCcher.example:8443/", "https://xn--bcher-kva.example:8443"},
  };
  for (const auto& c : cases) {
    stored["origin"] = c.origin;
    testing::write_file(file, json::serialize(stored));
    auto status = call("sharing_status").as_object();
    if (*c.shown == '\0') {
      EXPECT_EQ(status["configured"], false) << c.origin;
      EXPECT_EQ(status["error"], "Sharing origin must be an HTTPS origin") << c.origin;
    } else {
      EXPECT_EQ(status["configured"], true) << c.origin;
      EXPECT_EQ(status["origin"], c.shown) << c.origin;
    }
  }
}

TEST_F(SharingHostTest, LegacyRootFileIsClaimedOnce) {
  testing::write_file(root() / "config.json",
                      json::serialize(json::object{{"origin", "https://legacy.example.com"},
                                                   {"ownerToken", "service-issued-token-0123456789"}}));
  save_provider("relay-a", std::string(kKeyA));
  auto status = call("sharing_status").as_object();
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  EXPECT_EQ(status["origin"], "https://legacy.example.com");
  EXPECT_EQ(status["identity"], json::value(crypto_owner(identity)));
  EXPECT_EQ(testing::read_file(root() / "legacy-connection.json"),
            json::serialize(json::object{{"ownerId", crypto_owner(identity)}}));
  // Another connection gets a file of its own.
  save_provider("relay-b", std::string(kKeyB));
  auto other = call("sharing_status").as_object();
  EXPECT_EQ(other["origin"], json::value(service.base_url()));
  EXPECT_NE(other["identity"], status["identity"]);
}

TEST_F(SharingHostTest, RetiredRootFileMovesIntoTheConnectionFile) {
  testing::write_file(root() / "config.json",
                      R"({"origin":"https://retired.invalid","ownerToken":"service-issued-token-0123456789",)"
                      R"("codexPath":"/opt/codex","model":"m1","gateway":{"url":"https://gw.example.com"}})");
  for (const char* name : {"links.json", "state.json", "legacy-connection.json"})
    testing::write_file(root() / name, "{}");
  save_provider("relay-a", std::string(kKeyA));
  auto status = call("sharing_status").as_object();
  EXPECT_EQ(status["configured"], true);
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  auto file = json::parse(testing::read_file(root() / "connections" / crypto_owner(identity) / "config.json"))
                  .as_object();
  std::vector<std::string> keys;
  for (const auto& member : file) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"origin", "ownerToken", "hostId", "codexPath", "model", "gateway"}));
  EXPECT_EQ(file["origin"], json::value(service.base_url()));
  for (const char* name : {"config.json", "links.json", "state.json", "legacy-connection.json"}) {
    EXPECT_FALSE(std::filesystem::exists(root() / name)) << name;
  }
}

TEST_F(SharingHostTest, StartAndStopWithFences) {
  bool ok = false;
  auto refused = call("sharing_start", "{}", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(refused, "请先连接模型服务，然后刷新分享页面。");

  save_provider("relay-a", std::string(kKeyA));
  EXPECT_EQ(json::serialize(call("sharing_start")), R"({"running":true,"cloudResumed":true})");
  auto online = requests_to("/api/owner/online");
  ASSERT_EQ(online.size(), 1U);
  EXPECT_EQ(online[0].method, "POST");
  EXPECT_EQ(online[0].body, "{}");
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  EXPECT_EQ(online[0].header("authorization"), "Bearer " + identity);
  EXPECT_EQ(online[0].header("content-type"), "application/json");
  EXPECT_EQ(online[0].header("x-larkspan-capabilities"), "moderation-v1");
  auto status = call("sharing_status").as_object();
  EXPECT_EQ(online[0].header("x-larkspan-host"), std::string(status["identity"].as_string()));
  EXPECT_EQ(status["running"], true);
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/next?voiceApiRunning=false").empty(); }));
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/heartbeat").empty(); }));
  EXPECT_EQ(requests_to("/api/owner/heartbeat")[0].body, R"({"voiceApiRunning":false})");
  EXPECT_EQ(json::serialize(call("sharing_start")), R"({"running":true})");
  EXPECT_EQ(requests_to("/api/owner/online").size(), 1U);

  EXPECT_EQ(json::serialize(call("sharing_stop")), R"({"running":false,"cloudFenced":true})");
  EXPECT_EQ(requests_to("/api/owner/offline").size(), 1U);
  EXPECT_EQ(call("sharing_status").as_object()["running"], false);
  EXPECT_EQ(json::serialize(call("sharing_stop")), R"({"running":false,"cloudFenced":true})");
  EXPECT_EQ(requests_to("/api/owner/offline").size(), 1U);

  online_status = 404;
  EXPECT_EQ(json::serialize(call("sharing_start")), R"({"running":true,"cloudResumed":false})");
  call("sharing_stop");
  online_status = 500;
  auto failed = call("sharing_start", "{}", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(failed, "Sharing service returned HTTP 500");
  EXPECT_EQ(call("sharing_status").as_object()["running"], false);
}

TEST_F(SharingHostTest, FailedPollsBackOffAndRaiseOneNotice) {
  save_provider("relay-a", std::string(kKeyA));
  poll_status = 503;
  const auto started = std::chrono::steady_clock::now();
  call("sharing_start");
  ASSERT_TRUE(wait_for([&] { return requests_to("/api/owner/jobs/next").size() >= 3; }, 15s));
  const auto third = std::chrono::steady_clock::now() - started;
  // Pauses of 1.5 s and 3 s separate the first three polls.
  EXPECT_GE(third, 4400ms);
  EXPECT_LT(third, 7000ms);
  ASSERT_TRUE(wait_for([&] { return call("sharing_status").as_object()["degraded"] == true; }, 3s));
  std::size_t raised = 0;
  for (const auto& notice : proxy::notices::snapshot()) {
    if (notice.kind == "sharing_cloud_unreachable") {
      ++raised;
      EXPECT_EQ(notice.detail, "3 consecutive polling failures");
    }
  }
  EXPECT_EQ(raised, 1U);
  poll_status = 200;
  // The third failure pauses 6 s before the fourth poll, which succeeds.
  ASSERT_TRUE(wait_for([&] { return requests_to("/api/owner/jobs/next").size() >= 4; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10400ms);
  ASSERT_TRUE(wait_for([&] { return call("sharing_status").as_object()["degraded"] == false; }, 3s));
}

TEST_F(SharingHostTest, ListRevokeAndModerationAgainstTheService) {
  bool ok = true;
  EXPECT_TRUE(
      std::string(call("sharing_list", "{}", &ok).as_string()).starts_with("Sharing is not configured at "));
  EXPECT_FALSE(ok);
  save_provider("relay-a", std::string(kKeyA));
  call("sharing_status");
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  const auto links = root() / "connections" / crypto_owner(identity) / "links.json";
  testing::write_file(
      links, R"({"share-old1":{"url":"u1"},"share-new1":{"url":"https://local/new","sourceMessages":[1]}})");
  shares_reply =
      R"({"shares":[{"id":"share-old1","revoked":true},{"id":"share-new1","url":"https://svc/new"}]})";
  EXPECT_EQ(
      json::serialize(call("sharing_list")),
      R"({"shares":[{"id":"share-old1","revoked":true},{"id":"share-new1","url":"https://local/new"}]})");
  EXPECT_EQ(testing::read_file(links), R"({"share-new1":{"url":"https://local/new"}})");

  EXPECT_EQ(call("sharing_revoke", R"({"input":{"shareId":"short"}})", &ok), "Invalid share ID");
  EXPECT_TRUE(requests_to("/api/owner/shares/").empty());
  call("sharing_revoke", R"({"input":{"shareId":"share-new1"}})");
  EXPECT_EQ(requests_to("/api/owner/shares/share-new1")[0].method, "DELETE");
  EXPECT_EQ(testing::read_file(links), "{}");

  EXPECT_EQ(call("sharing_moderation", R"({"input":{"shareId":"share-new1"}})", &ok),
            "sharing:moderation_unsupported");
  EXPECT_FALSE(ok);
  EXPECT_EQ(call("sharing_set_message_hidden",
                 R"({"input":{"shareId":"share-new1","messageId":"x","hidden":true}})", &ok),
            "Invalid message moderation request");
}

TEST(SharingPollPauses, Series) {
  using Cycle = PollPauses::Cycle;
  PollPauses pauses;
  std::vector<long> failed;
  for (int i = 0; i < 7; ++i) failed.push_back(pauses.next(Cycle::Failed).count());
  EXPECT_EQ(failed, (std::vector<long>{1500, 3000, 6000, 12000, 24000, 30000, 30000}));
  std::vector<long> quiet;
  for (int i = 0; i < 5; ++i) quiet.push_back(pauses.next(Cycle::Quiet).count());
  EXPECT_EQ(quiet, (std::vector<long>{1500, 3000, 6000, 10000, 10000}));
  EXPECT_EQ(pauses.next(Cycle::Failed).count(), 1500);  // a quiet cycle reset the failure series
  EXPECT_EQ(pauses.next(Cycle::Quiet).count(), 1500);   // a failed cycle reset the idle series
  EXPECT_EQ(pauses.next(Cycle::Worked).count(), 1500);
}

TEST_F(SharingHostTest, RealtimeJobIsRefusedAndPublished) {
  save_provider("relay-a", std::string(kKeyA));
  jobs.push_back(
      json::object{{"id", "job-rt-1"}, {"kind", "realtime"}, {"leaseToken", "L1"}, {"sdp", "offer"}});
  call("sharing_start");
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/job-rt-1/complete").empty(); }));
  auto body = json::parse(requests_to("/api/owner/jobs/job-rt-1/complete")[0].body).as_object();
  EXPECT_EQ(body["leaseToken"], "L1");
  EXPECT_EQ(body["error"], "Live voice is disabled while content moderation is enforced.");
  EXPECT_EQ(body["errorKind"], "voice_not_enabled");
  auto status = call("sharing_status").as_object();
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  const auto state_file = root() / "connections" / crypto_owner(identity) / "state.json";
  ASSERT_TRUE(wait_for([&] { return testing::read_file(state_file).find("job-rt-1") == std::string::npos; }));
}

TEST_F(SharingHostTest, TranscribeJobWithStoppedVoiceApi) {
  save_provider("relay-a", std::string(kKeyA));
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  testing::write_file(root() / "connections" / crypto_owner(identity) / "links.json",
                      R"({"share-0001":{"voiceEnabled":true}})");
  jobs.push_back(json::object{
      {"id", "job-v-1"}, {"kind", "transcribe"}, {"shareId", "share-0001"}, {"audioBase64", "AAAA"}});
  call("sharing_start");
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/job-v-1/complete").empty(); }));
  auto body = json::parse(requests_to("/api/owner/jobs/job-v-1/complete")[0].body).as_object();
  EXPECT_EQ(body["errorKind"], "voice_api_stopped");
  EXPECT_EQ(body["error"], "The host's local voice HTTP API is stopped.");
}

TEST_F(SharingHostTest, FullAccessGuardAndTheVoiceFlag) {
  save_provider("relay-a", std::string(kKeyA));
  const auto identity =
      *connection_id(*database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value());
  call("sharing_status");
  const auto folder = root() / "connections" / crypto_owner(identity);
  testing::write_file(folder / "links.json",
                      R"({"share-0001":{"fullAccess":true,"forkSourceThreadId":"thread-start-0001"}})");
  // A Codex path that cannot start: a turn that passed the guard fails at the projection's start.
  auto file = json::parse(testing::read_file(folder / "config.json")).as_object();
  file["codexPath"] = (home.path() / "no-codex").string();
  testing::write_file(folder / "config.json", json::serialize(file));
  std::mutex risk_mutex;
  std::optional<double> risk;
  commands::judge_probe::set_sharing_guard_probe(
      [&](std::string text, std::string question) -> boost::asio::awaitable<std::optional<double>> {
        EXPECT_EQ(text, "delete everything");
        EXPECT_EQ(question, std::string(kGuardQuestion));
        std::lock_guard lock(risk_mutex);
        co_return risk;
      });
  call("sharing_start");
  auto run = [&](std::string id, std::optional<double> answer) {
    {
      std::lock_guard lock(risk_mutex);
      risk = answer;
    }
    {
      std::lock_guard lock(mutex);
      jobs.push_back(json::object{{"id", id}, {"shareId", "share-0001"}, {"message", "delete everything"}});
    }
    EXPECT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/" + id + "/complete").empty(); }, 15s))
        << id;
    return json::parse(requests_to("/api/owner/jobs/" + id + "/complete")[0].body).as_object();
  };
  auto no_score = run("job-g-1", std::nullopt);
  EXPECT_TRUE(std::string(no_score["text"].as_string()).starts_with("请求未执行，安全检查尚无结论。"));
  EXPECT_FALSE(no_score.contains("error"));
  auto declined = run("job-g-2", 0.7);
  EXPECT_TRUE(std::string(declined["text"].as_string()).starts_with("请求未执行，超出分享范围。"));
  auto passed = run("job-g-3", 0.69);
  EXPECT_TRUE(std::string(passed["error"].as_string()).starts_with("Native runtime failed to start"))
      << passed["error"];

  commands::voice_api::running_flag() = true;
  const auto before = requests_to("/api/owner/jobs/next?voiceApiRunning=true").size();
  EXPECT_TRUE(wait_for(
      [&] { return requests_to("/api/owner/jobs/next?voiceApiRunning=true").size() > before; }, 15s));
  commands::voice_api::running_flag() = false;
  call("sharing_stop");
  commands::judge_probe::set_sharing_guard_probe({});
}

TEST_F(SharingHostTest, ConnectionChangeStopsTheHostWithoutFence) {
  save_provider("relay-a", std::string(kKeyA));
  save_provider("relay-same", std::string(kKeyA) + "  ", false);
  save_provider("relay-b", std::string(kKeyB), false);
  call("sharing_start");
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/heartbeat").empty(); }));
  // The same normalised base URL and trimmed key keep the host.
  auto same = database::dao::providers::get_provider_by_id(*db, "relay-same", "codex").value();
  ASSERT_TRUE(providers::takeover::stop_sharing_on_connection_change(*same));
  EXPECT_TRUE(host_task_running());
  auto other = database::dao::providers::get_provider_by_id(*db, "relay-b", "codex").value();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(providers::takeover::stop_sharing_on_connection_change(*other));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5500ms);
  EXPECT_FALSE(host_task_running());
  EXPECT_TRUE(requests_to("/api/owner/offline").empty());
  // A request already on the wire may still arrive; nothing new is sent afterwards.
  std::this_thread::sleep_for(500ms);
  const auto seen = service.request_count();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(service.request_count(), seen);
  ASSERT_TRUE(database::dao::providers::set_current_provider(*db, "codex", "relay-b"));
  auto status = call("sharing_status").as_object();
  const auto identity_b = *connection_id(*other);
  auto file_b =
      json::parse(testing::read_file(root() / "connections" / crypto_owner(identity_b) / "config.json"));
  EXPECT_EQ(status["identity"], file_b.as_object()["hostId"]);
}

TEST_F(SharingHostTest, AutoStartAtLaunchAndExitWithinBound) {
  save_provider("relay-a", std::string(kKeyA));
  EXPECT_EQ(call("sharing_auto_start_set", R"({"enabled":true})"), true);
  EXPECT_TRUE(settings::get_sharing_auto_start());
  auto feature = sharing::feature();
  for (auto& step : feature.start) {
    if (step.at == commands::StartPoint::BackgroundTasks) step.run(context);
  }
  ASSERT_TRUE(wait_for([&] { return host_task_running(); }));
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/heartbeat").empty(); }));
  const auto before = std::chrono::steady_clock::now();
  feature.exit(context);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5500ms);
  EXPECT_FALSE(host_task_running());
  EXPECT_TRUE(requests_to("/api/owner/offline").empty());
}

}  // namespace
}  // namespace larkspan::sharing
