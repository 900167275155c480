// The times a request's rows hold, end to end: the real proxy on loopback, taken over for Codex,
// in front of a mock Responses, Chat Completions or Anthropic Messages provider, with a real
// database file. The rows are written by the database's write queue, which a burst of requests
// keeps busy; a row's times are those of its request, whatever the queue's delay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/takeover/provider_road.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTimedStreamTurn =
    R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kTimedWholeTurn =
    R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})";

/// A Chat Completions stream that reports its usage before [DONE].
MockReply chat_stream_reporting_usage() {
  return MockReply::sse({
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello"}}]})"
      "\n\n",
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\n",
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-test","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"
      "\n\n",
      "data: [DONE]\n\n",
  });
}

struct TimedRoad {
  const char* name;
  const char* api_format;
  MockReply (*stream)();
  MockReply (*whole)();
};

std::int64_t wall_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Codex sends a turn while the write queue works off other rows (held here for longer than the
// turn takes, and for more than a second past its answer). The turn's request-log row has the
// latency of the turn as the proxy saw it, and was dated by the reply's end; its access-log row
// arrived after the turn was sent and lasted as long as the turn: none of the queue's held
// time is in them. They are bounded by the held time, not by the client's own clock to the
// millisecond: the proxy takes a reply's end just after its last write, which a busy machine
// may put a little past the moment the client had it. So for a relayed stream, a
// converted Chat or Anthropic stream, the whole replies of all three and a provider's refusal.
TEST(RowTimesEndToEnd, ARowHasItsRequestsTimesWhileTheWriteQueueIsBehind) {
  const TimedRoad roads[] = {
      {"relayed Responses", "openai_responses", [] { return MockReply::responses_stream(); },
       [] { return MockReply::responses_json(); }},
      {"converted Chat", "openai_chat", chat_stream_reporting_usage, [] { return MockReply::chat_json(); }},
      {"converted Anthropic", "anthropic", [] { return MockReply::anthropic_stream(); },
       [] { return MockReply::anthropic_json(); }},
  };
  struct Turn {
    const char* name;
    std::string_view body;
    bool refused;  // the provider refuses it
  };
  const Turn turns[] = {{"stream", kTimedStreamTurn, false},
                        {"whole reply", kTimedWholeTurn, false},
                        {"refused", kTimedWholeTurn, true}};
  for (const auto& road : roads) {
    MainRoadFixture f;
    MockUpstream mock;
    const auto route = connect_provider(f, mock, {"Mock provider", road.api_format, "sk-row-times"});
    for (const auto& turn : turns) {
      SCOPED_TRACE(fmt::format("{} provider, {}", road.name, turn.name));
      mock.set_reply(turn.refused                    ? MockReply::json(400, R"({"error":{"message":"no"}})")
                     : turn.body == kTimedStreamTurn ? road.stream()
                                                     : road.whole());
      wait_for_queued_writes(f.takeover.db());
      ASSERT_TRUE(f.takeover.db());
      {
        auto lock = f.takeover.db()->lock();
        ASSERT_TRUE(lock->exec("DELETE FROM proxy_request_logs"));
        ASSERT_TRUE(lock->exec("DELETE FROM proxy_access_logs"));
      }
      std::chrono::system_clock::time_point sent;
      // The queue is held for 1.1 s past the answer. A row's time taken where the rows are
      // written has all of it; the row's own time may run past the client's answer by a few
      // milliseconds, never by half of it.
      constexpr std::int64_t kHeldPastTheAnswerMs = 1100;
      std::int64_t bound_ms = 0;
      std::chrono::system_clock::time_point let_go;
      {
        const auto release = hold_the_write_queue();
        sent = std::chrono::system_clock::now();
        const auto started = std::chrono::steady_clock::now();
        const auto answer = post_responses(route, std::string(turn.body));
        const auto client_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        EXPECT_EQ(answer.status, turn.refused ? 400 : 200) << answer.body;
        bound_ms = client_ms + kHeldPastTheAnswerMs / 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHeldPastTheAnswerMs + client_ms));
        let_go = std::chrono::system_clock::now();
        release->set_value();
      }
      ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }))
          << f.text("SELECT group_concat(status_code, ',') FROM proxy_request_logs");
      ASSERT_TRUE(eventually(
          [&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE total_ms IS NOT NULL") == 1; }));
      const auto latency = f.count("SELECT latency_ms FROM proxy_request_logs");
      const auto created_at = f.count("SELECT created_at FROM proxy_request_logs");
      EXPECT_LT(latency, bound_ms) << "the row's latency has the write queue's delay in it";
      EXPECT_GE(created_at, wall_ms(sent) / 1000);
      // The queue was let go more than a second after the answer: a row dated when it was
      // written has the second of the let-go or a later one.
      EXPECT_LT(created_at, wall_ms(let_go) / 1000) << "the row was dated when it was written";
      const auto arrived_ms = f.count("SELECT created_at_ms FROM proxy_access_logs");
      EXPECT_GE(arrived_ms, wall_ms(sent));
      EXPECT_LT(arrived_ms, wall_ms(let_go));
      EXPECT_LT(f.count("SELECT total_ms FROM proxy_access_logs"), bound_ms)
          << "the row's time has the write queue's delay in it";
    }
  }
}

}  // namespace
}  // namespace larkspan::testing
