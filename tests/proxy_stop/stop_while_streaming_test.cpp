// The proxy stopped while clients stream through it: the takeover turned off (and on again), the
// provider switched, and the exit clean-up, each many times with streams and whole replies in
// flight. The program goes on (nothing escapes into std::terminate), every stop answers, and the
// proxy serves again after each takeover. Built and run under both sanitizers too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/dao/providers.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/main_road_fixture.hpp"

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

/// Clients that keep sending to the current route: most stream, one sends whole requests one
/// after another. A stopped proxy refuses them until the route is served again.
class Clients {
 public:
  Clients(std::string route, int streaming) : route_(std::move(route)) {
    for (int i = 0; i <= streaming; ++i)
      threads_.emplace_back([this, i] { loop(i == 0 ? kWhole : kStreamed); });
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

 private:
  void loop(std::string_view body) {
    while (!done_) {
      std::string url;
      {
        std::lock_guard lock(mutex_);
        url = route_ + "/responses";
      }
      const auto answer = raw_post(url, body, 4096, false, std::chrono::seconds(30));
      if (answer.head.find(" 200 ") != std::string::npos) ++answered_;
      if (!answer.connected) std::this_thread::sleep_for(5ms);
    }
  }

  std::mutex mutex_;
  std::string route_;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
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
  }
}

}  // namespace
}  // namespace larkspan::testing
