// A provider's breaker half-open, and the client of its one probe leaves while the provider has
// not answered yet: the probe's permit goes back with the request, so the next request probes
// the provider again at once (it is not sent to the next provider until a stale permit is taken
// over 900 s later). The real proxy, taken over for Codex, in front of two mock providers in the
// failover queue; whole and streamed requests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/catalog/provider_service.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace probe_leave {
namespace {

using namespace std::chrono_literals;

/// The request-log text of a request whose client went away before its reply's head.
constexpr std::string_view kClientLeftRow = "The client went away before the response was sent";

/// Provider A (first in the queue) and provider B behind it, the breakers opening after two
/// failures and half-opening 3 s later.
struct TwoProviders {
  TwoProviders() {
    f.takeover.save_connection("Relay A", a.base_url() + "/v1", "sk-a");
    auto& db = *f.takeover.db();
    auto first = database::dao::providers::get_current_provider_id(db, "codex");
    EXPECT_TRUE(first && *first);
    if (!first || !*first) return;
    a_id = **first;
    auto stored = database::dao::providers::get_provider_by_id(db, a_id, "codex");
    EXPECT_TRUE(stored && *stored);
    if (!stored || !*stored) return;
    app_config::Provider second = **stored;
    second.id = "relay-b";
    second.name = "Relay B";
    std::string config(second.settings_config.at("config").as_string());
    const auto at = config.find(a.base_url());
    EXPECT_NE(at, std::string::npos) << config;
    if (at == std::string::npos) return;
    config.replace(at, a.base_url().size(), b.base_url());
    second.settings_config.as_object()["config"] = config;
    EXPECT_TRUE(providers::catalog::add_provider(f.takeover.service(), second));
    EXPECT_TRUE(database::dao::providers::add_to_failover_queue(db, "codex", a_id));
    EXPECT_TRUE(database::dao::providers::add_to_failover_queue(db, "codex", second.id));
    auto app = database::dao::proxy::get_app_proxy_config(db, "codex");
    EXPECT_TRUE(app);
    if (!app) return;
    app->auto_failover_enabled = true;
    app->circuit_failure_threshold = 2;
    app->circuit_timeout_seconds = 3;
    EXPECT_TRUE(database::dao::proxy::update_app_proxy_config(db, *app));
    f.take_over();
  }

  MockUpstream a;
  MockUpstream b;
  MainRoadFixture f;
  std::string a_id;
};

struct Turn {
  const char* name;
  bool stream;
};

std::string turn_body(const Turn& turn) {
  return fmt::format(R"({{"model":"gpt-test","stream":{},"input":[{{"role":"user","content":"hi"}}]}})",
                     turn.stream);
}

MockReply answer(const Turn& turn, std::string_view text) {
  return turn.stream ? main_road_answer_stream(text) : MockReply::responses_json(text);
}

TEST(ProbeLeave, AProbeWhoseClientLeavesGivesItsPermitBackAndTheNextRequestProbesAgain) {
  for (const Turn turn : {Turn{"whole", false}, Turn{"streamed", true}}) {
    SCOPED_TRACE(turn.name);
    TwoProviders road;
    ASSERT_FALSE(road.a_id.empty());
    // Each failure closes its connection (the outbound client would keep it for the next
    // request), so that what stays open at A is the probe's alone.
    auto down = MockReply::json(500, R"({"error":{"message":"down"}})");
    down.headers.emplace_back("Connection", "close");
    road.a.set_reply(std::move(down));
    road.b.set_reply(answer(turn, "from B"));
    const std::string route = road.f.route_url();
    const std::string body = turn_body(turn);

    // Two failures of A, each request served by B: A's breaker opens.
    for (int i = 0; i < 2; ++i) {
      const auto served = post_responses(route, body);
      ASSERT_EQ(served.status, 200) << served.body;
      EXPECT_NE(served.body.find("from B"), std::string::npos) << served.body;
    }
    ASSERT_EQ(road.a.request_count(), 2u);
    ASSERT_EQ(road.b.request_count(), 2u);

    // Past the open time the next request is A's probe. A takes it and says nothing; its
    // client gives up after a second.
    std::this_thread::sleep_for(3200ms);
    MockReply silent;
    silent.stall_before_head = true;
    road.a.set_reply(silent);
    const auto left = raw_post(route + "/responses", body, 4096, false, 1s);
    ASSERT_TRUE(left.connected);
    EXPECT_EQ(left.bytes, 0u) << left.head;
    ASSERT_EQ(road.a.request_count(), 3u) << "the probe went to A";
    EXPECT_EQ(road.b.request_count(), 2u);
    // The proxy ends A's request with its client, and the request leaves its row.
    ASSERT_TRUE(eventually([&] { return road.a.open_connection_count() == 0; }));
    ASSERT_TRUE(eventually([&] {
      return road.f.count(fmt::format("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 499 AND "
                                      "error_message = '{}'",
                                      kClientLeftRow)) == 1;
    }));

    // The probe's permit is back: the next request probes A again, and A answers it.
    road.a.set_reply(answer(turn, "from A"));
    const auto probed = post_responses(route, body);
    ASSERT_EQ(probed.status, 200) << probed.body;
    EXPECT_NE(probed.body.find("from A"), std::string::npos) << probed.body;
    EXPECT_EQ(road.a.request_count(), 4u);
    EXPECT_EQ(road.b.request_count(), 2u) << "the request went to B: A's permit is still held";
  }
}

}  // namespace
}  // namespace probe_leave
}  // namespace larkspan::testing
