// Requests to the maker's service through the forwarder: they carry the device
// signature, a clock-skew rejection is sent again exactly once with the service's
// clock, and a rejection that ends the device's connection reaches the client as
// the device text with the service's code.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <latch>

#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/upstream/upstream_body.hpp"
#include "service_identity/device_key.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::forward {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace key = larkspan::service_identity::device_key;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

// Far beyond the 300 seconds that answer() tolerates, so a request stamped with the local clock is
// refused, and far beyond the 5 seconds of slack in the tests, so the two clocks can't be mistaken
// for each other.
constexpr std::int64_t kServiceAhead = 7200;  // the service's clock runs two hours ahead

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the real forwarder against a loopback fake. prepare_key() picks the key, answer() verifies
// with its public half, and forward_once() sends one request and waits for its result. Settings
// and device keys outlive a single test, so they are reset on both sides of it.
class ServiceSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    key::testing::reset();
    ASSERT_TRUE(net::outbound_proxy::init_or_update(std::nullopt));
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    state = std::make_shared<server::ProxyState>();
    ForwardingServices services;
    // The signer has to be in place before install(), which takes the services by move.
    services.attempt.sign_request = &key::sign_forwarded_request;
    forwarding = install(*state, db, std::move(services));
    // The loopback fake is the service's API origin; the device holds a key for its token.
    ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", service.base_url()}));
    // Called from SetUp rather than a constructor, so a derived fixture's override is the one that
    // runs.
    prepare_key();
  }
  /// The device holds a key bound to the provider's token.
  virtual void prepare_key() {
    // The claim id must be the same in both calls, and the token must equal the apiKey in
    // service_provider(). The public key is read only after the claim is finished, so answer()
    // verifies with the key bound to that token.
    ASSERT_TRUE(key::create_claim_key("claim-1"));
    ASSERT_TRUE(key::finish_claim("claim-1", true, {"svc-token"}));
    public_key = key::public_key_for("svc-token").value();
  }
  void TearDown() override {
    // Detached recording tasks finish before the settings and the home go away.
    const std::ptrdiff_t threads = runtime::blocking_pool_threads();
    // Drains the pool by filling it. With 4 threads, 4 tasks are posted and each holds its thread,
    // so the latch reaches zero only when all 4 threads have left their earlier work. The tasks
    // share ownership of the latches because they may still be returning from them after TearDown
    // has ended.
    auto all_in = std::make_shared<std::latch>(threads);
    // Keeps each task on its thread until all have arrived. Without it one thread could run two of
    // the tasks and count for another that is still recording.
    auto release = std::make_shared<std::latch>(1);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      asio::post(runtime::blocking_pool(), [all_in, release] {
        all_in->count_down();
        release->wait();
      });
    }
    all_in->wait();
    release->count_down();
    key::testing::reset();
    settings::testing::reset_settings_store();
  }

  /// The fake service: checks the signature and its time against its own clock.
  MockReply answer(const SeenRequest& seen) {
    // Missing headers become defaults instead of ending the handler, so an unsigned request goes
    // through the same check. The "0" for the timestamp keeps it readable as a number.
    auto signature = base64::decode(seen.header(key::kSignatureHeader).value_or(""));
    auto raw_key = base64::decode(public_key);
    const std::string stamp = seen.header(key::kTimestampHeader).value_or("0");
    // The text is rebuilt from the request as it arrived, with its own stamp and nonce. Both
    // decoded values are tested first, since they are dereferenced in the call.
    const bool valid =
        signature && raw_key &&
        crypto::ed25519_verify(*raw_key,
                               key::signing_text(seen.method, seen.target, stamp,
                                                 seen.header(key::kNonceHeader).value_or(""), seen.body),
                               *signature);
    // The signature is judged before the time, so even a request with a stale stamp must be signed
    // correctly to get the clock answer.
    if (!valid) return MockReply::json(401, R"({"error":{"code":"device_signature_invalid"}})");
    const std::int64_t service_now = unix_now() + kServiceAhead;
    // With local time T the first stamp is 7200 seconds behind T + 7200 and is refused. The reply
    // names T + 7200, and a second request stamped with that is about 0 seconds off and is
    // accepted.
    if (std::llabs(std::stoll(stamp) - service_now) > 300) {
      auto reply = MockReply::json(401, R"({"error":{"code":"device_signature_expired","message":"clock"}})");
      reply.headers.emplace_back("X-LK-Server-Time", std::to_string(service_now));
      return reply;
    }
    return MockReply::responses_json("signed ok");
  }

  // Saves the provider on each call, so a test that forwards twice saves the same id again and
  // expects that to succeed. The doubled braces are format escapes for single ones in the JSON.
  app_config::Provider service_provider() {
    app_config::Provider p;
    p.id = "svc";
    p.name = "Service";
    p.settings_config =
        json::parse(fmt::format(R"({{"base_url":"{}/v1","apiKey":"svc-token"}})", service.base_url()));
    EXPECT_TRUE(database::dao::providers::save_provider(*db, "codex", p));
    return p;
  }

  // Blocks the calling thread until the coroutine is done, which keeps the context and the lambda
  // it refers to alive for the whole request.
  ProxyResult<std::string> forward_once() {
    ForwardContext c;
    c.state = state;
    c.forwarding = forwarding;
    c.non_streaming_budget = 60s;
    // With a single attempt allowed, a second request seen by the service is the clock correction
    // and not an ordinary retry.
    c.max_attempts = 1;
    auto run = [&]() -> asio::awaitable<ProxyResult<std::string>> {
      ForwardRequest r;
      r.headers.append("content-type", "application/json");
      r.providers = {upstream::prepare_provider(service_provider())};
      r.body = json::parse(R"({"model":"gpt-5","input":"hi"})");
      r.context = &c;
      r.path = "/v1/responses";
      auto outcome = co_await forward_request(std::move(r));
      if (!outcome) co_return std::unexpected(outcome.error().error);
      auto bytes = co_await upstream::collect_body(std::move(outcome->reply.response), 1 << 20);
      // A body that can't be collected within 1 MiB comes back as an empty string, not as an
      // error, so callers must look for the expected text.
      co_return bytes ? *bytes : std::string();
    };
    return asio::co_spawn(runtime::executor(), run(), asio::use_future).get();
  }

  // Members are destroyed in reverse order, so the forwarder, state and database handles here are
  // released before the fake service and the home that holds the database file.
  larkspan::testing::TempHome home;
  MockUpstream service;
  std::string public_key;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<server::ProxyState> state;
  std::shared_ptr<Forwarding> forwarding;
};

TEST_F(ServiceSignature, ClockSkewIsCorrectedAndSentAgainOnce) {
  service.set_handler([this](const SeenRequest& seen) { return answer(seen); });
  auto result = forward_once();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_NE(result->find("signed ok"), std::string::npos);
  ASSERT_EQ(service.request_count(), 2u);
  const auto seen = service.requests();
  const auto first = std::stoll(*seen[0].header(key::kTimestampHeader));
  const auto second = std::stoll(*seen[1].header(key::kTimestampHeader));
  // The first stamp follows the local clock and the second the service's. The 5 seconds allow for
  // the time the test itself takes.
  EXPECT_LE(std::llabs(first - unix_now()), 5);
  EXPECT_LE(std::llabs(second - (unix_now() + kServiceAhead)), 5);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer svc-token");
}

/// No connection was made: the token is bound to no key, and the device's own key signs.
class UnboundServiceSignature : public ServiceSignature {
 protected:
  void prepare_key() override {
    // No claim is made, yet a public key is available. The check after it shows that asking for
    // the key did not bind it to the token.
    public_key = key::public_key_for("svc-token").value();
    ASSERT_FALSE(key::bearer_has_device_key("Bearer svc-token"));
  }
};

TEST_F(UnboundServiceSignature, ClockSkewIsCorrectedAndSentAgainOnce) {
  service.set_handler([this](const SeenRequest& seen) { return answer(seen); });
  auto result = forward_once();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_NE(result->find("signed ok"), std::string::npos);
  ASSERT_EQ(service.request_count(), 2u);
  const auto seen = service.requests();
  EXPECT_LE(std::llabs(std::stoll(*seen[0].header(key::kTimestampHeader)) - unix_now()), 5);
  EXPECT_LE(std::llabs(std::stoll(*seen[1].header(key::kTimestampHeader)) - (unix_now() + kServiceAhead)), 5);
}

TEST_F(ServiceSignature, SecondSkewAnswerIsFinal) {
  // Refuses whatever the stamp, so even the corrected request fails. Exactly 2 requests then show
  // that the correction is not repeated, and the client gets the 401.
  service.set_handler([](const SeenRequest&) {
    auto reply = MockReply::json(401, R"({"error":{"code":"device_signature_expired"}})");
    reply.headers.emplace_back("X-LK-Server-Time", std::to_string(unix_now() + kServiceAhead));
    return reply;
  });
  auto result = forward_once();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 401);
  EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(ServiceSignature, RevokedCredentialBecomesTheDeviceText) {
  service.set_reply(MockReply::json(403, R"({"error":{"code":"credential_revoked","message":"raw"}})"));
  auto result = forward_once();
  ASSERT_FALSE(result);
  // Unlike clock skew, this rejection is not sent again.
  EXPECT_EQ(service.request_count(), 1u);
  ASSERT_TRUE(result.error().body);
  auto body = json::parse(*result.error().body);
  EXPECT_EQ(body.at("error").at("code"), "credential_revoked");
  EXPECT_EQ(body.at("error").at("type"), "invalid_request_error");
  EXPECT_NE(std::string(body.at("error").at("message").as_string()).find("larkspan.dev"), std::string::npos);
  // The code is also remembered outside the request, as state that the fixture's key reset must
  // clear for the next test.
  EXPECT_EQ(key::reconnect_required_state(), std::optional<std::string>("credential_revoked"));
}

// A revoked credential tells the user the service ended the connection; the other codes that end
// it tell them it is no longer accepted. Both ask for a new connection code.
TEST_F(ServiceSignature, TheDeviceTextSaysWhetherTheServiceEndedTheConnection) {
  // The messages are compared word for word, so the language must be fixed first.
  ASSERT_TRUE(settings::set_language("en"));
  struct Case {
    unsigned status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {403, "credential_revoked",
       "larkspan.dev has ended this device's connection (credential_revoked). Please open Larkspan and "
       "reconnect with a new connection code."},
      {401, "device_binding_required",
       "larkspan.dev no longer accepts this device's connection (device_binding_required). Please open "
       "Larkspan and reconnect with a new connection code."},
  };
  for (const auto& c : cases) {
    // The reply carries only a code, so the message compared below is the forwarder's own wording.
    service.set_reply(MockReply::json(c.status, fmt::format(R"({{"error":{{"code":"{}"}}}})", c.code)));
    auto result = forward_once();
    ASSERT_FALSE(result) << c.code;
    ASSERT_TRUE(result.error().body) << c.code;
    auto body = json::parse(*result.error().body);
    EXPECT_EQ(std::string(body.at("error").at("message").as_string()), c.message) << c.code;
    EXPECT_EQ(std::string(body.at("error").at("code").as_string()), c.code);
  }
}

TEST_F(ServiceSignature, OtherUpstreamsAreNeitherSignedNorRetried) {
  MockUpstream other;
  other.set_reply(MockReply::json(401, R"({"error":{"code":"device_signature_expired"}})"));
  auto p = service_provider();
  // Only this copy points at the other server. Token and error code match the service's, which
  // leaves the origin as the difference that decides about signing and resending.
  p.settings_config =
      json::parse(fmt::format(R"({{"base_url":"{}/v1","apiKey":"svc-token"}})", other.base_url()));
  ForwardContext c;
  c.state = state;
  c.forwarding = forwarding;
  c.non_streaming_budget = 60s;
  auto run = [&]() -> asio::awaitable<bool> {
    ForwardRequest r;
    r.providers = {upstream::prepare_provider(p)};
    r.body = json::parse(R"({"model":"gpt-5","input":"hi"})");
    r.context = &c;
    r.path = "/v1/responses";
    auto outcome = co_await forward_request(std::move(r));
    co_return outcome.has_value();
  };
  EXPECT_FALSE(asio::co_spawn(runtime::executor(), run(), asio::use_future).get());
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].header(key::kSignatureHeader));
}

// The origins in force are a setting: a change through the settings store decides whether the
// very next request to the same provider is signed.
TEST_F(ServiceSignature, EachRequestFollowsTheOriginOverrideInForceWhenItIsSent) {
  // Accepts requests without checking them, so unsigned ones succeed too and the signature header
  // alone tells the steps apart.
  service.set_reply(MockReply::responses_json("ok"));
  // Prepared once for all steps, so a change in signing can only come from the setting and not
  // from preparing the provider again.
  const auto provider = upstream::prepare_provider(service_provider());
  ForwardContext c;
  c.state = state;
  c.forwarding = forwarding;
  c.non_streaming_budget = 60s;
  c.max_attempts = 1;
  auto send = [&]() -> asio::awaitable<bool> {
    ForwardRequest r;
    r.headers.append("content-type", "application/json");
    r.providers = {provider};
    r.body = json::parse(R"({"model":"gpt-5","input":"hi"})");
    r.context = &c;
    r.path = "/v1/responses";
    auto outcome = co_await forward_request(std::move(r));
    co_return outcome.has_value();
  };
  struct Step {
    const char* label;
    std::optional<settings::OriginOverride> origins;
    bool signed_request;
  };
  const std::string own = service.base_url();
  // The service's address counts in either position of the override. Returning to the first value
  // at the end shows that the steps between leave nothing behind.
  const std::vector<Step> steps = {
      {"data plane overridden", settings::OriginOverride{"", own}, true},
      {"override removed", std::nullopt, false},
      {"control plane overridden", settings::OriginOverride{own, ""}, true},
      {"another origin overridden", settings::OriginOverride{"", "https://api.other.example"}, false},
      {"data plane overridden again", settings::OriginOverride{"", own}, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(settings::set_lk_dev_origin_override(steps[i].origins)) << steps[i].label;
    EXPECT_TRUE(asio::co_spawn(runtime::executor(), send(), asio::use_future).get()) << steps[i].label;
    // One request per step, with no resend, makes requests()[i] the one this step sent.
    ASSERT_EQ(service.request_count(), i + 1) << steps[i].label;
    EXPECT_EQ(service.requests()[i].header(key::kSignatureHeader).has_value(), steps[i].signed_request)
        << steps[i].label;
  }
}

}  // namespace
}  // namespace larkspan::proxy::forward
