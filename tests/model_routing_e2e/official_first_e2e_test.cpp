// Official first on the real proxy: a new thread of a managed connection whose
// model the official catalogue lists goes to the ChatGPT back end (a loopback
// fake) with this computer's login while the quota allows, and stays on the
// connection when the client does not present that login.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "model_routing_e2e/managed_road.hpp"
#include "official_quota/official_first.hpp"
#include "official_quota/official_quota.hpp"
#include "providers/main_road/main_road.hpp"
#include "proxy/endpoints/mirror_cache.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace oq = official_quota;

class OfficialFirstE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
    proxy::official_first::reset_for_tests();
  }
  void TearDown() override {
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
    proxy::official_first::reset_for_tests();
  }

  oq::TrackerScope quota_scope;  // a fresh quota for each test

  static std::filesystem::path local_auth_file(ManagedRoad& road) {
    return road.road.takeover.codex_home() / "auth.json";
  }

  /// The official catalogue's ChatGPT back end is `chatgpt`, and this computer is logged in
  /// there as acct-1 (access token tok-local).
  static void sign_in_locally(ManagedRoad& road, const MockUpstream& chatgpt) {
    settings::CatalogHostsSettings hosts;
    hosts.chatgpt_origin = chatgpt.base_url();
    ASSERT_TRUE(settings::set_catalog_hosts(hosts));
    const auto auth = local_auth_file(road);
    write_file(auth,
               R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-local","account_id":"acct-1"}})");
    ::chmod(auth.c_str(), 0600);
  }

  /// Official first on, this computer logged in as acct-1 with plenty of quota left.
  static void allow_official_quota() {
    oq::QuotaSettings settings;
    settings.official_first = true;
    oq::set_settings(settings);
    oq::set_refresh_starter([] {});
    oq::LoginProbe probe;
    probe.login_usable = [] { return true; };
    probe.account_id = [] { return AppResult<std::optional<std::string>>(std::string("acct-1")); };
    probe.plan_type = [] { return std::optional<std::string>("plus"); };
    oq::set_login_probe(probe);
    const auto now = oq::now_unix_secs();
    oq::QuotaReading reading;
    reading.short_window = oq::QuotaWindowReading{300, now + 3600, 10};
    reading.weekly = oq::QuotaWindowReading{10080, now + 86400, 10};
    auto state = oq::lock_state();
    state->account_id = "acct-1";
    oq::apply_reading(*state, reading, now);
  }
};

TEST_F(OfficialFirstE2E, NewThreadStartsOnTheOfficialAccountOnlyWithThisComputersLogin) {
  ManagedRoad road;
  road.connect();
  MockUpstream chatgpt;
  chatgpt.set_reply(main_road_answer_stream("Official says hello"));
  ASSERT_NO_FATAL_FAILURE(sign_in_locally(road, chatgpt));
  const auto auth = local_auth_file(road);
  providers::main_road::install(road.road.takeover.service_ptr(),
                                proxy::official_first::hooks(road.road.takeover.db()));
  allow_official_quota();
  road.take_over();
  // The catalogue served for the connection lists gpt-5 as an official model.
  ASSERT_EQ(http_request("GET", road.route_url() + "/models").status, 200);

  auto ask = [&](std::string thread, std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"},
                                                                {"x-codex-thread-id", std::move(thread)}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return http_request("POST", road.route_url() + "/responses", std::move(headers),
                        R"({"model":"gpt-5","stream":true,"input":[{"role":"user","content":"hi"}]})");
  };

  // Without Authorization the request came with the route token: it goes with this
  // computer's login.
  auto without = ask("thread-no-auth", {});
  ASSERT_EQ(without.status, 200) << without.body;
  EXPECT_NE(without.body.find("Official says hello"), std::string::npos) << without.body;
  ASSERT_EQ(chatgpt.request_count(), 1u);
  EXPECT_EQ(chatgpt.requests()[0].header("authorization"), "Bearer tok-local");
  EXPECT_EQ(chatgpt.requests()[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_TRUE(road.model_requests().empty()) << "the connection is not asked";

  // Another login's bearer is a foreign client: it stays on the connection.
  {
    LogCapture log;
    auto foreign = ask("thread-foreign", {{"Authorization", "Bearer someone-else"}});
    ASSERT_EQ(foreign.status, 200) << foreign.body;
    EXPECT_TRUE(
        log.contains("[OfficialFirst] thread thread-foreign cannot use the official login (ForeignClient)"))
        << log.text();
  }
  EXPECT_EQ(chatgpt.request_count(), 1u);
  ASSERT_EQ(road.model_requests().size(), 1u);
  EXPECT_EQ(road.model_requests()[0].header("authorization"),
            std::string("Bearer ") + std::string(kGatewayKey));
  EXPECT_FALSE(oq::lock_state()->auth_blocked);

  // This computer's login: the new thread starts on the official account.
  auto official = ask("thread-official", {{"Authorization", "Bearer tok-local"}});
  ASSERT_EQ(official.status, 200) << official.body;
  EXPECT_NE(official.body.find("Official says hello"), std::string::npos) << official.body;
  ASSERT_EQ(chatgpt.request_count(), 2u);
  const auto seen = chatgpt.requests()[1];
  EXPECT_EQ(seen.target, "/backend-api/codex/responses");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok-local");
  EXPECT_EQ(seen.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(json::parse(seen.body).at("model"), "gpt-5");
  EXPECT_EQ(road.model_requests().size(), 1u) << "the connection is not asked";

  // No usable local login: the Auth block marks the sign-in failure and the connection answers.
  std::filesystem::remove(auth);
  {
    LogCapture log;
    auto no_login = ask("thread-no-login", {});
    ASSERT_EQ(no_login.status, 200) << no_login.body;
    EXPECT_TRUE(log.contains("[OfficialFirst] thread thread-no-login cannot use the official login (Auth)"))
        << log.text();
  }
  EXPECT_EQ(chatgpt.request_count(), 2u);
  EXPECT_EQ(road.model_requests().size(), 2u);
  EXPECT_TRUE(oq::lock_state()->auth_blocked);
  oq::lock_state()->auth_blocked = false;
}

// The judge's task routing may move a turn to an official model; Official first still decides on
// the model Codex named, so a turn the judge routed stays on the connection.
TEST_F(OfficialFirstE2E, ATurnTheJudgeRoutedIsDecidedOnTheModelCodexNamed) {
  ManagedRoad road;
  road.connect();
  MockUpstream chatgpt;
  chatgpt.set_reply(main_road_answer_stream("Official says hello"));
  ASSERT_NO_FATAL_FAILURE(sign_in_locally(road, chatgpt));
  // The judge's hook, as the judge plugs it in: it picks gpt-5 for "quorvel-auto".
  proxy::endpoints::QuorvelRoutingHooks routing;
  routing.route = [](const proxy::endpoints::RoutingTurn&,
                     json::value& body) -> boost::asio::awaitable<proxy::ProxyResult<bool>> {
    auto& model = body.as_object()["model"];
    if (model != "quorvel-auto") co_return false;
    model = "gpt-5";
    co_return true;
  };
  providers::main_road::install(road.road.takeover.service_ptr(),
                                proxy::official_first::hooks(road.road.takeover.db()),
                                std::make_shared<const proxy::endpoints::QuorvelRoutingHooks>(routing));
  allow_official_quota();
  road.take_over();
  ASSERT_EQ(http_request("GET", road.route_url() + "/models").status, 200);

  auto routed =
      http_request("POST", road.route_url() + "/responses",
                   {{"content-type", "application/json"},
                    {"x-codex-thread-id", "thread-judged"},
                    {"Authorization", "Bearer tok-local"}},
                   R"({"model":"quorvel-auto","stream":true,"input":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(routed.status, 200) << routed.body;
  EXPECT_EQ(chatgpt.request_count(), 0u) << "the official account is not asked";
  ASSERT_EQ(road.model_requests().size(), 1u);
  EXPECT_EQ(json::parse(road.model_requests()[0].body).at("model"), "gpt-5");
}

// The official account's failed attempts count against it like any provider's, but the
// database holds no provider for it: no health row is written for it and no failed write is
// warned about on every attempt. Its failures are kept in memory; the turn goes on on the
// connection.
TEST_F(OfficialFirstE2E, AFailedOfficialAttemptIsCountedWithoutAFailingHealthWrite) {
  ManagedRoad road;
  road.connect();
  MockUpstream chatgpt;
  chatgpt.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  ASSERT_NO_FATAL_FAILURE(sign_in_locally(road, chatgpt));
  providers::main_road::install(road.road.takeover.service_ptr(),
                                proxy::official_first::hooks(road.road.takeover.db()));
  allow_official_quota();
  road.take_over();
  ASSERT_EQ(http_request("GET", road.route_url() + "/models").status, 200);

  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    auto answer = http_request("POST", road.route_url() + "/responses",
                               {{"content-type", "application/json"},
                                {"x-codex-thread-id", "thread-official-" + std::to_string(i)},
                                {"Authorization", "Bearer tok-local"}},
                               R"({"model":"gpt-5","stream":true,"input":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  EXPECT_EQ(chatgpt.request_count(), 3u);
  EXPECT_EQ(road.model_requests().size(), 3u) << "each turn went on on the connection";
  // Every row the turns left is written: the failed writes would have been warned about by then.
  wait_for_queued_writes(road.road.takeover.db());
  EXPECT_FALSE(log.contains("记录 Provider 健康状态失败")) << log.text();
  EXPECT_FALSE(log.contains("FOREIGN KEY")) << log.text();
  EXPECT_EQ(road.road.count("SELECT COUNT(*) FROM provider_health WHERE provider_id = 'codex-official'"), 0);
}

}  // namespace
}  // namespace larkspan::testing
