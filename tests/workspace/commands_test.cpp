// The workspace commands as the feature registers them: the status and early-sync
// commands, the host-workspace lookup and the administration commands, against a
// loopback fake of the service.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "commands/command_table.hpp"
#include "platform/opener.hpp"
#include "support/managed_connection.hpp"
#include "workspace/admin/admin.hpp"
#include "workspace/admin/admin_records.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

class WorkspaceCommands : public larkspan::testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    context.table = &table;
    context.database = db;
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  commands::CommandOutcome call(std::string_view name, std::string_view payload = "{}") {
    return commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
  }
  commands::CommandTable table;
  commands::FeatureContext context;
};

constexpr std::string_view kNotConnected =
    R"({"code":"not_connected","message":"Larkspan is not connected through lkdev"})";

TEST_F(WorkspaceCommands, NotConnected) {
  disconnect();
  for (std::string_view name : {"workspace_overview", "workspace_credits"}) {
    auto outcome = call(name);
    ASSERT_TRUE(outcome.ok) << name << outcome.error_text();
    EXPECT_TRUE(outcome.value.is_null()) << name;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"workspace_invitations", "{}"},
      {"workspace_invitation_create", R"({"maxUses":5,"expiresInDays":7})"},
      {"workspace_invitation_create", R"({"maxUses":0,"expiresInDays":7})"},
      {"workspace_credits_checkout", R"({"packId":"small"})"},
      {"workspace_invitation_revoke", R"({"id":"i1"})"},
  };
  for (const auto& [name, payload] : refused) {
    auto outcome = call(name, payload);
    ASSERT_FALSE(outcome.ok) << name;
    EXPECT_EQ(outcome.error_text(), kNotConnected) << name << " " << payload;
  }
  auto status = call("workspace_sync_now");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(
      boost::json::serialize(status.value),
      R"({"configured":false,"workspace":false,"channelCount":0,"projectCount":0,"pendingDeliveries":0,"pendingReclaim":false})");
  EXPECT_TRUE(call("workspace_status").ok);
}

TEST_F(WorkspaceCommands, HostWorkspaceLookup) {
  MockUpstream service;
  ASSERT_TRUE(
      settings::set_lk_dev_origin_override(settings::OriginOverride{service.base_url(), service.base_url()}));
  service.set_reply(MockReply::json(
      200, R"({"workspaceId":"w1","workspaceName":"Team","loginOrigin":"https://192.168.1.5/login"})"));
  auto found = call("host_workspace_lookup", R"({"hostname":"  HTTPS://Team.Example.COM:8443/login "})");
  ASSERT_TRUE(found.ok) << found.error_text();
  EXPECT_EQ(boost::json::serialize(found.value),
            R"({"hostname":"team.example.com","workspaceId":"w1","workspaceName":"Team"})");
  ASSERT_EQ(service.request_count(), 1u);
  const auto seen = service.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/desktop/v1/host-workspace?hostname=team.example.com");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("cache-control"), "no-store");
  EXPECT_FALSE(seen.header("authorization"));

  for (std::string_view typed : {"localhost", "intranet"}) {
    auto refused =
        call("host_workspace_lookup", std::string(R"({"hostname":")") + std::string(typed) + "\"}");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_text(), "error_hostname_invalid");
  }
  EXPECT_EQ(service.request_count(), 1u) << "refused names are not sent";
  service.set_reply(MockReply::json(404, "{}"));
  EXPECT_EQ(call("host_workspace_lookup", R"({"hostname":"team.example.com"})").error_text(),
            "error_host_workspace_unavailable");
  service.set_reply(MockReply::json(500, "{}"));
  EXPECT_EQ(call("host_workspace_lookup", R"({"hostname":"team.example.com"})").error_text(),
            "workspace request failed: HTTP 500");
  EXPECT_FALSE(call("host_workspace_lookup", "{}").ok) << "a missing argument is refused";
}

TEST_F(WorkspaceCommands, InvitationsAndCheckout) {
  MockUpstream service;
  connect_to(service);
  std::string link = "https://console.example.com/join?invite=lkw-abc123";
  std::string checkout_url = "https://checkout.stripe.com/c/pay/cs_test";
  service.set_handler([&](const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/workspace/invitations" && seen.method == "POST")
      return MockReply::json(200, R"({"invitation":{"id":"i1"},"code":"lkw-abc123","link":")" + link + "\"}");
    if (seen.target == "/desktop/v1/workspace/credits/checkout")
      return MockReply::json(200, R"({"url":")" + checkout_url + "\"}");
    if (seen.target == "/desktop/v1/workspace/invitations/a%2Fb")
      return MockReply::json(404, R"({"error":{"code":"INVITATION_NOT_FOUND"}})");
    return MockReply::json(404, "");
  });

  auto created = call("workspace_invitation_create", R"({"maxUses":5,"expiresInDays":7})");
  ASSERT_TRUE(created.ok) << created.error_text();
  EXPECT_EQ(created.value.at("code"), "lkw-abc123");
  EXPECT_EQ(created.value.at("invitation").at("status"), "");
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests().back().body, R"({"maxUses":5,"expiresInDays":7})");
  EXPECT_EQ(service.requests().back().header("content-type"), "application/json");

  auto limits = call("workspace_invitation_create", R"({"maxUses":0,"expiresInDays":7})");
  EXPECT_EQ(
      limits.error_text(),
      R"({"code":"invalid_limits","message":"An invitation allows 1 to 1000 uses and lasts 1 to 30 days"})");
  EXPECT_EQ(service.request_count(), 1u) << "out-of-range limits are not sent";

  // A link for another token, or with a port that is no number: never handed on.
  for (const char* other : {"https://console.example.com/join?invite=lkw-other",
                            "https://join.example.com:abc/w?invite=lkw-abc123"}) {
    link = other;
    EXPECT_EQ(
        call("workspace_invitation_create", R"({"maxUses":5,"expiresInDays":7})").error_text(),
        R"({"code":"server","message":"Console returned an invitation link that could not be verified"})")
        << other;
  }

  EXPECT_TRUE(call("workspace_invitations").value.is_null()) << "not offered: nothing to show";
  EXPECT_EQ(call("workspace_invitation_revoke", R"({"id":" a/b "})").error_text(),
            R"({"code":"not_found","message":"HTTP 404"})");
  EXPECT_EQ(
      call("workspace_invitation_revoke", R"({"id":"other"})").error_text(),
      R"({"code":"unsupported","message":"This Console does not offer Workspace administration to the App yet"})");

  // The opener records what it was asked to open.
  const auto opened = home.path() / "opened.txt";
  const auto opener = home.path() / "opener.sh";
  larkspan::testing::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ::setenv(platform::kOpenerVariable, opener.c_str(), 1);
  for (std::string bad : {"http://checkout.stripe.com/c/pay", "https://evil.example.com/c/pay",
                          "https://user@checkout.stripe.com/c", "https://checkout.stripe.com:8443/c"}) {
    checkout_url = bad;
    EXPECT_EQ(call("workspace_credits_checkout", R"({"packId":"small"})").error_text(),
              R"({"code":"server","message":"Console returned an invalid Stripe checkout URL"})")
        << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(opened)) << "no opener call for a refused URL";
  EXPECT_EQ(call("workspace_credits_checkout", R"({"packId":" small"})").error_text(),
            R"({"code":"pack_unavailable","message":"Please select an available credit pack"})");
  checkout_url = "https://checkout.stripe.com/c/pay/cs_test#frag";
  auto checkout = call("workspace_credits_checkout", R"({"packId":"small"})");
  ASSERT_TRUE(checkout.ok) << checkout.error_text();
  EXPECT_TRUE(checkout.value.is_null());
  EXPECT_EQ(larkspan::testing::read_file(opened), checkout_url);
  ::unsetenv(platform::kOpenerVariable);
}

TEST_F(WorkspaceCommands, LoginRecheckAnswersWithTheStatusTheRefreshLeft) {
  MockUpstream service;
  larkspan::testing::connect_managed(service.base_url());
  service_identity::auth_sync::start_refresh_worker(
      std::make_shared<service_identity::auth_sync::RefreshControl>());
  auto& finished = service_identity::auth_sync::passes_finished();
  while (finished.get() < 1 || finished.get() < service_identity::auth_sync::passes_started().load())
    finished.wait_change(finished.get(), std::chrono::milliseconds(100));
  const std::string console = service.base_url() + "/chatgpt";
  service.set_reply(MockReply::json(
      200, R"({"chatgptLoginRequired":{"signInBy":"member","consoleUrl":")" + console + R"("}})"));
  const auto seen = service.request_count();
  const auto begun = std::chrono::steady_clock::now();
  auto outcome = call("chatgpt_login_recheck");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), seen + 1);
  EXPECT_EQ(boost::json::parse(requests.back().body).at("credentialRejected"), boost::json::value(true));
  ASSERT_TRUE(outcome.value.is_object());
  const auto* login = outcome.value.as_object().if_contains("chatgptLoginRequired");
  ASSERT_TRUE(login) << boost::json::serialize(outcome.value);
  EXPECT_EQ(boost::json::serialize(*login), R"({"signInBy":"member","consoleUrl":")" + console + R"("})");

  // Signed in again: the next re-check finds the login usable.
  service.set_reply(MockReply::json(200, "{}"));
  outcome = call("chatgpt_login_recheck");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_FALSE(outcome.value.as_object().contains("chatgptLoginRequired"));
  larkspan::testing::disconnect_managed();
}

TEST(WorkspaceAdmin, AnswersMapToCodes) {
  struct Case {
    unsigned status;
    std::string body;
    std::string code;  // "" = not offered
    std::string message;
  };
  const std::vector<Case> cases{
      {404, "", "", ""},
      {404, R"({"error":{"code":"INVITATION_NOT_FOUND"}})", "not_found", "HTTP 404"},
      {501, R"({"error":{"code":"SOMETHING"}})", "server", "HTTP 501"},
      {409, R"({"error":{"code":" SEAT_LIMIT_REACHED ","message":"full"}})", "seat_limit", "full"},
      {409, R"({"error":{"code":"seat_limit_reached"}})", "server", "HTTP 409"},
      {403, R"({"code":"WORKSPACE_ADMIN_REQUIRED"})", "admin_required", "HTTP 403"},
      {403, R"({"code":"credential_revoked"})", "reconnect_required", "HTTP 403"},
      {403, R"({"code":"device_signature_expired"})", "server", "HTTP 403"},
      {500, R"({"message":"   "})", "server", "HTTP 500"},
      {500, R"({"message":")" + std::string(200, 'm') + "\"}", "server", std::string(160, 'm')},
  };
  for (const auto& c : cases) {
    auto mapped = admin::map_admin_error(static_cast<std::uint16_t>(c.status), c.body);
    if (c.code.empty()) {
      ASSERT_TRUE(mapped) << c.body;
      EXPECT_FALSE(*mapped);
      continue;
    }
    ASSERT_FALSE(mapped) << c.body;
    EXPECT_EQ(mapped.error().code, c.code) << c.body;
    EXPECT_EQ(mapped.error().message, c.message) << c.body;
  }
}

TEST(WorkspaceAdmin, RecordsAreReadStrictly) {
  auto overview = admin::decode_answer<admin::WorkspaceOverview>(
      R"({"workspace":{"id":"w"},"member":{},"account":{},"invitations":{},"extra":[1,{"a":2}]})");
  ASSERT_TRUE(overview);
  EXPECT_EQ(record::to_compact(*overview),
            R"({"workspace":{"id":"w","name":"","kind":"","plan":"","status":"","seatLimit":0,"seatCount":0,)"
            R"("planExpiresAt":null},"member":{"role":"","joinedAt":null},"account":{"email":null,)"
            R"("displayName":null,"verified":false},"invitations":{"allowed":false,"reason":null}})");
  for (std::string body :
       {R"({"workspace":{"id":"w"},"member":{},"account":{}})",
        R"({"workspace":{},"member":{},"account":{},"invitations":{}})",
        R"({"workspace":{"id":"w","name":null},"member":{},"account":{},"invitations":{}})",
        R"({"workspace":{"id":"w","id":"x"},"member":{},"account":{},"invitations":{}})"}) {
    auto refused = admin::decode_answer<admin::WorkspaceOverview>(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().message, "Console returned an unexpected response");
  }
  for (std::string uses : {"-1", "4294967296", "5.0"})
    EXPECT_FALSE(
        admin::decode_answer<admin::InvitationList>(R"({"invitations":[{"id":"i","maxUses":)" + uses + "}]}"))
        << uses;
  auto negative =
      admin::decode_answer<admin::InvitationList>(R"({"invitations":[{"id":"i","revision":-3}]})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->invitations[0].revision, -3);
  EXPECT_TRUE(admin::decode_answer<admin::InvitationList>("{}"));
  EXPECT_FALSE(admin::decode_answer<admin::InvitationList>(R"({"invitations":null})"));
  EXPECT_FALSE(admin::decode_answer<admin::WorkspaceCredits>(
      R"({"workspaceId":"w","workspaceName":"n","enabled":true,"canPurchase":true,"owner":true,"balance":12.5,)"
      R"("creditsPerUsd":100,"packs":[],"orders":[]})"));
  auto credits = admin::decode_answer<admin::WorkspaceCredits>(
      R"({"workspaceId":"w","workspaceName":"n","enabled":true,"canPurchase":true,"owner":true,"balance":-250,)"
      R"("creditsPerUsd":100,"packs":[{"id":"p","name":"P","credits":5}],"orders":[]})");
  ASSERT_TRUE(credits);
  EXPECT_NE(record::to_compact(*credits).find(R"("currency":null,"unitAmount":null)"), std::string::npos);
}

TEST(WorkspaceAdmin, LinksAndTokens) {
  EXPECT_FALSE(admin::is_valid_link_token("lkw-", "lkw-"));
  EXPECT_FALSE(admin::is_valid_link_token("lkw-" + std::string(125, 'a'), "lkw-"));
  EXPECT_TRUE(admin::is_valid_link_token("lkw-" + std::string(124, 'a'), "lkw-"));
  EXPECT_FALSE(admin::is_valid_link_token("lkw-a.b", "lkw-"));
  EXPECT_FALSE(admin::is_valid_link_token("lkw-a+b", "lkw-"));
  EXPECT_TRUE(admin::verify_invitation_link("lkw-x", "http://localhost:1234/j?invite=lkw-x"));
  EXPECT_TRUE(admin::verify_invitation_link("lkw-x", "https://any.example.com/j?invite=lkw-x#f"));
  EXPECT_TRUE(admin::verify_invitation_link("lkw-x", "https://join.example.com:65535/w?invite=lkw-x"));
  for (std::string link :
       {"http://example.com/j?invite=lkw-x", "ftp://h/j?invite=lkw-x",
        "https://u:p@h.example.com/j?invite=lkw-x", "https://h.example.com/j?a=1&invite=lkw-x",
        "https://h.example.com/j?invite=lkw-x&a=1", "https://join.example.com:abc/w?invite=lkw-x",
        "https://join.example.com:65536/w?invite=lkw-x", "https://join.example.com:80800/w?invite=lkw-x",
        "http://localhost:8a/j?invite=lkw-x", "https://join.example.com:-1/w?invite=lkw-x"})
    EXPECT_FALSE(admin::verify_invitation_link("lkw-x", link)) << link;
  EXPECT_EQ(admin::invitation_path(" a/b ").value_or(""), "/desktop/v1/workspace/invitations/a%2Fb");
  EXPECT_FALSE(admin::invitation_path(std::string(65, 'a')));
  EXPECT_FALSE(admin::invitation_path("   "));
}

}  // namespace
}  // namespace larkspan::workspace
