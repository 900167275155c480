// The proxy stopped while clients stream through it: the takeover turned off (and on again), the
// provider switched, and the exit clean-up, each many times with streams and whole replies in
// flight. The program goes on (nothing escapes into std::terminate), every stop answers, and the
// proxy serves again after each takeover. Built and run under both sanitizers too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/dao/providers.hpp"
#include "database/request_writes.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kStreamed =
    R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kWhole = R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})";

/// A Responses stream that takes a while: many deltas a few milliseconds apart, then the end.
MockReply long_stream() {
  auto reply = main_road_answer_stream();
  std::vector<std::string> chunks;
  chunks.push_back(reply.chunks.front());
  const std::string delta = fmt::format("event: response.output_text.delta\ndata: {}\n\n",
                                        R"({"type":"response.output_text.delta","delta":"more "})");
  for (int i = 0; i < 40; ++i) chunks.push_back(delta);
  chunks.insert(chunks.end(), reply.chunks.begin() + 1, reply.chunks.end());
  reply.chunks = std::move(chunks);
  reply.delay_between_chunks = 10ms;
  return reply;
}

/// Clients that keep sending to the current route: `streaming` stream, `whole` send whole
/// requests, one after another. A stopped proxy refuses them until the route is served again.
/// The slowest request is kept: the time from its send to the end of its reply.
class Clients {
 public:
  Clients(std::string route, int streaming, int whole = 1) : route_(std::move(route)) {
    for (int i = 0; i < streaming + whole; ++i)
      threads_.emplace_back([this, i, whole] { loop(i < whole ? kWhole : kStreamed); });
  }
  ~Clients() { stop(); }

  void set_route(std::string route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }
  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int answered() const { return answered_.load(); }
  std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_ms_.load()); }

 private:
  void loop(std::string_view body) {
    while (!done_) {
      std::string url;
      {
        std::lock_guard lock(mutex_);
        url = route_ + "/responses";
      }
      const auto sent = std::chrono::steady_clock::now();
      const auto answer = raw_post(url, body, 4096, false, std::chrono::seconds(45));
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
              .count();
      if (answer.head.find(" 200 ") != std::string::npos) ++answered_;
      if (answer.connected && took > slowest_ms_.load()) slowest_ms_.store(took);
      if (!answer.connected) std::this_thread::sleep_for(5ms);
    }
  }

  std::mutex mutex_;
  std::string route_;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::atomic<std::int64_t> slowest_ms_{0};
  std::vector<std::thread> threads_;
};

/// The fixture's proxy with a second provider on the same mock, both answering long streams.
struct StreamingRoad {
  StreamingRoad() {
    mock.set_handler([](const SeenRequest& seen) {
      if (seen.body.find("\"stream\":true") != std::string::npos) return long_stream();
      return MockReply::responses_json("whole");
    });
    road.takeover.save_connection("First relay", mock.base_url() + "/v1", "sk-first");
    auto& db = *road.takeover.db();
    auto first = database::dao::providers::get_current_provider_id(db, "codex");
    EXPECT_TRUE(first && *first);
    first_id = first && *first ? **first : "";
    auto stored = database::dao::providers::get_provider_by_id(db, first_id, "codex");
    EXPECT_TRUE(stored && *stored);
    if (!stored || !*stored) return;
    app_config::Provider second = **stored;
    second.id = "second-relay";
    second.name = "Second relay";
    EXPECT_TRUE(providers::catalog::add_provider(road.takeover.service(), second));
    road.take_over();
  }

  /// Waits until new streams are open through the proxy: sent since the last stop, and most of
  /// the clients' connections to the provider still open (a stream takes a few hundred ms).
  bool streams_open() {
    const auto sent_before = mock.request_count();
    return eventually(
        [&] { return mock.request_count() >= sent_before + 8 && mock.open_connection_count() >= 8; }, 30s);
  }

  MockUpstream mock;
  MainRoadFixture road;
  std::string first_id;
};

TEST(ProxyStop, TakeoverOffAndProviderSwitchWhileStreamsRunLeaveTheProgramRunning) {
  StreamingRoad s;
  Clients clients(s.road.route_url(), 16);
  auto& service = s.road.takeover.service();
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(s.streams_open()) << "round " << round;
    if (round % 3 == 2) {
      // A provider switch with streams in flight: they go on, new ones reach the other provider.
      const std::string target = round % 2 == 0 ? "second-relay" : s.first_id;
      auto switched = providers::catalog::switch_provider(service, target);
      ASSERT_TRUE(switched) << switched.error().display();
      continue;
    }
    auto off = s.road.takeover.invoke("set_proxy_takeover_for_app",
                                      json::object{{"appType", "codex"}, {"enabled", false}});
    ASSERT_TRUE(off.ok) << "round " << round << ": " << off.error_text();
    EXPECT_FALSE(providers::takeover::is_server_running(service));
    s.road.take_over();
    clients.set_route(s.road.route_url());
  }
  ASSERT_TRUE(s.streams_open());
  clients.stop();
  EXPECT_GT(clients.answered(), 0);
  wait_for_queued_writes(s.road.takeover.db());
}

/// A provider's answer in the dialect its path asks for, streamed or whole, a little later
/// and with its connection closed after it: every request opens an upstream connection.
MockReply answer_in_its_dialect(const SeenRequest& seen) {
  const bool streamed = seen.body.find("\"stream\":true") != std::string::npos;
  MockReply reply;
  if (seen.target.ends_with("/chat/completions")) {
    reply = streamed ? MockReply::chat_stream("hi") : MockReply::chat_json("hi");
  } else if (seen.target.ends_with("/messages")) {
    reply = streamed ? MockReply::anthropic_stream("hi") : MockReply::anthropic_json("hi");
  } else {
    reply = streamed ? main_road_answer_stream() : MockReply::responses_json("whole");
  }
  reply.delay_before_head = 10ms;
  reply.delay_between_chunks = 10ms;
  reply.headers.emplace_back("Connection", "close");
  return reply;
}

TEST(ProxyStop, TogglesAndFormatSwitchesUnderLoadKeepEveryRequestWithinItsProvidersTime) {
  // The takeover turned off and on and the provider switched between a Responses, a Chat
  // Completions and an Anthropic Messages connection while 24 clients send, half of them
  // streaming: each reply takes its provider a few hundred milliseconds, and so it does through
  // the proxy, however the stops and new connections fall.
  // The program's own outbound client, pooled connections and all.
  ASSERT_TRUE(net::outbound_proxy::init_or_update(std::nullopt));
  MockUpstream responses;
  MockUpstream chat;
  MockUpstream anthropic;
  for (auto* provider : {&responses, &chat, &anthropic}) provider->set_handler(answer_in_its_dialect);
  MainRoadFixture road;
  road.takeover.save_connection("Relay", responses.base_url() + "/v1", "sk-relay");
  road.take_over();
  Clients clients(road.route_url(), 12, 12);
  constexpr int kRounds = 36;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(eventually([&] { return clients.answered() > 0; }, 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * (round % 5)));
    switch (round % 4) {
      case 0:
        road.takeover.save_connection("Relay", chat.base_url() + "/v1", "sk-relay", "openai_chat");
        break;
      case 1:
        road.takeover.save_connection("Relay", anthropic.base_url() + "/v1", "sk-relay", "anthropic");
        break;
      default: {
        road.takeover.save_connection("Relay", responses.base_url() + "/v1", "sk-relay");
        auto off = road.takeover.invoke("set_proxy_takeover_for_app",
                                        json::object{{"appType", "codex"}, {"enabled", false}});
        ASSERT_TRUE(off.ok) << "round " << round << ": " << off.error_text();
        road.take_over();
        clients.set_route(road.route_url());
      }
    }
  }
  clients.stop();
  EXPECT_GT(clients.answered(), 0);
  // Far below the upstream connect limit (30 s), the wait of a request whose watch was lost.
  EXPECT_LT(clients.slowest(), 10s);
  wait_for_queued_writes(road.takeover.db());
}

TEST(ProxyStop, ExitCleanUpWhileStreamsRunStopsTheProxyAndPutsCodexBack) {
  constexpr int kQuits = 6;
  for (int quit = 0; quit < kQuits; ++quit) {
    StreamingRoad s;
    Clients clients(s.road.route_url(), 16);
    ASSERT_TRUE(s.streams_open()) << "quit " << quit;
    auto& service = s.road.takeover.service();
    providers::takeover::cleanup_before_exit(service);
    EXPECT_FALSE(providers::takeover::is_server_running(service));
    EXPECT_FALSE(providers::takeover::config_points_at_takeover(s.road.takeover.config()))
        << s.road.takeover.config();
    clients.stop();
    // The rows of the replies the stop let finish are in before the next round's home is set.
    wait_for_queued_writes(s.road.takeover.db());
  }
}

TEST(ProxyStop, ExitCleanUpLeavesNoHealthRowOfTheLastReplies) {
  // Replies answered while the write queue is behind: their health rows are still queued when
  // the exit clears the table, and none of them may land after it.
  MockUpstream mock;
  mock.set_reply(MockReply::responses_json("whole"));
  MainRoadFixture road;
  road.takeover.save_connection("Relay", mock.base_url() + "/v1", "sk-health");
  road.take_over();
  const auto release = hold_the_write_queue();
  for (int i = 0; i < 4; ++i) {
    const auto answer = raw_post(road.route_url() + "/responses", kWhole);
    ASSERT_NE(answer.head.find(" 200 "), std::string::npos) << answer.head;
  }
  providers::takeover::cleanup_before_exit(road.takeover.service());
  release->set_value();
  wait_for_queued_writes(road.takeover.db());
  EXPECT_EQ(road.count("SELECT COUNT(*) FROM provider_health"), 0);
}

}  // namespace
}  // namespace larkspan::testing
