#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "database/database.hpp"
#include "database/request_writes.hpp"
#include "proxy/relay/response_processor.hpp"
#include "support/compressed_bodies.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "support/write_queue_hold.hpp"

namespace asio = boost::asio;
using namespace larkspan;
using namespace larkspan::proxy;
using namespace larkspan::proxy::relay;
using larkspan::testing::run_on_runtime;

namespace {

using larkspan::testing::gzip;

upstream::UpstreamResponse buffered(std::uint16_t status,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body) {
  upstream::BufferedForm form;
  form.status = status;
  for (auto& [n, v] : headers) form.headers.append(n, v);
  form.body = std::move(body);
  return upstream::UpstreamResponse(std::move(form));
}

upstream::UpstreamResponse streamed(std::vector<upstream::StreamItem> items, std::uint16_t status = 200) {
  upstream::StreamedForm form;
  form.status = status;
  form.headers.append("Content-Type", "text/event-stream; charset=utf-8");
  form.headers.append("Connection", "keep-alive");
  form.stream = upstream::stream_of(std::move(items));
  return upstream::UpstreamResponse(std::move(form));
}

upstream::UpstreamResponse streamed_from(upstream::BodyStreamPtr stream) {
  upstream::StreamedForm form;
  form.status = 200;
  form.headers.append("Content-Type", "text/event-stream");
  form.stream = std::move(stream);
  return upstream::UpstreamResponse(std::move(form));
}

/// A stream that sends its items and then ends, which it knows only once read again (an
/// upstream whose closing chunk comes on its own).
class EndOnReadStream final : public upstream::BodyStream {
 public:
  explicit EndOnReadStream(std::vector<std::string> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<upstream::StreamItem>> next() override {
    if (index_ < items_.size()) co_return upstream::StreamItem{items_[index_++]};
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> items_;
  std::size_t index_ = 0;
};

/// A stream that sends its items and then never ends.
class StallingStream final : public upstream::BodyStream {
 public:
  explicit StallingStream(std::vector<std::string> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<upstream::StreamItem>> next() override {
    if (index_ < items_.size()) co_return upstream::StreamItem{items_[index_++]};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> items_;
  std::size_t index_ = 0;
};

struct Drained {
  std::vector<std::string> chunks;
  bool aborted = false;
  bool ended_with_last = false;  // the end came marked on the last bytes, not pulled
};

/// Pulls the stream to its end as the server does; with `closing_written`, a clean end is
/// followed by the server's word that the closing chunk went out.
Drained drain(const std::shared_ptr<core::ReplyStream>& stream, bool closing_written = true) {
  return run_on_runtime([stream, closing_written]() -> asio::awaitable<Drained> {
    Drained out;
    for (;;) {
      auto chunk = co_await stream->next();
      if (chunk.abort) {
        out.aborted = true;
        break;
      }
      if (!chunk.data) {
        if (closing_written) stream->end_written();
        break;
      }
      out.chunks.push_back(std::move(*chunk.data));
      if (chunk.last) {
        out.ended_with_last = true;
        if (closing_written) stream->end_written();
        break;
      }
    }
    co_return out;
  }());
}

const char* kCompleted =
    R"(event: response.completed
data: {"type":"response.completed","response":{"id":"resp_42","model":"test-model-x","status":"completed","output":[{"type":"message"}],"usage":{"input_tokens":1200,"output_tokens":300,"input_tokens_details":{"cached_tokens":1000}}}})";

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened);
    db = *opened;
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec(
        "INSERT OR REPLACE INTO model_pricing VALUES ('test-model-x','X','1.25','10','0.125','0')"));
  }
  std::shared_ptr<UsageRecorder> recorder() {
    return std::make_shared<UsageRecorder>(db, [] { return true; });
  }
  RelayContext context() {
    RelayContext c;
    c.request_model = "test-model-x";
    c.provider_id = "p1";
    return c;
  }
  std::string query(const std::string& sql) {
    auto lock = db->lock();
    auto v = lock->query_text(sql);
    return v ? *v : "<none>";
  }
  std::int64_t rows() {
    auto lock = db->lock();
    return lock->query_int("SELECT COUNT(*) FROM proxy_request_logs").value_or(-1);
  }
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
};

}  // namespace

TEST(RelayHeaders, HopByHopAndLogText) {
  core::Headers h;
  h.append("Connection", "close, x-trace");
  h.append("X-Trace", "1");
  for (const char* name : {"keep-alive", "te", "trailer", "trailers", "upgrade", "proxy-connection"})
    h.append(name, "v");
  h.append("Content-Type", "application/json");
  strip_hop_by_hop(h);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.contains("content-type"));

  core::Headers l;
  l.append("set-cookie", "secret");
  l.append("x-ratelimit-remaining", "5");
  l.append("content-type", "text/plain");
  EXPECT_EQ(header_names_text(l), "[content-type=text/plain, set-cookie, x-ratelimit-remaining=5]");
}

TEST(RelayLimits, SmallestLimitRule) {
  EXPECT_EQ(stream_limit(0), 0u);
  EXPECT_EQ(stream_limit(60), 300u);
  EXPECT_EQ(stream_limit(300), 300u);
  EXPECT_EQ(stream_limit(301), 301u);
  EXPECT_EQ(whole_reply_limit(0).count(), 600);
}

TEST_F(RelayTest, GzipWholeReplyIsDecodedAndUnframed) {
  std::string body = R"({"id":"r","model":"m","usage":{"input_tokens":0,"output_tokens":0}})";
  auto reply = buffered(200,
                        {{"Content-Type", "application/json"},
                         {"Content-Encoding", "gzip"},
                         {"Content-Length", "99"},
                         {"Connection", "x-hop"},
                         {"X-Hop", "1"},
                         {"X-Kept", "1"}},
                        gzip(body));
  auto out = run_on_runtime(
      relay_response(std::move(reply), context(), recorder(), json_canonical::responses_descriptor()));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->body, body);
  EXPECT_FALSE(out->headers.contains("content-encoding"));
  EXPECT_FALSE(out->headers.contains("content-length"));
  EXPECT_FALSE(out->headers.contains("x-hop"));
  EXPECT_FALSE(out->headers.contains("connection"));
  EXPECT_TRUE(out->headers.contains("x-kept"));
}

TEST_F(RelayTest, StreamedReplyPassesEventForEventAndRecordsOneRow) {
  std::vector<upstream::StreamItem> items{
      std::string("event: response.created\ndata: {\"type\":\"response.created\",\"response\":{}}\n\n"),
      std::string("event: response.output_text.delta\ndata: "
                  "{\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n"),
      std::string(kCompleted) + "\n\n"};
  std::vector<std::string> expected;
  for (auto& i : items) expected.push_back(std::get<std::string>(i));
  auto rec = recorder();
  auto out =
      run_on_runtime(relay_response(streamed(items), context(), rec, json_canonical::responses_descriptor()));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->headers.contains("connection"));
  auto drained = drain(out->stream);
  EXPECT_FALSE(drained.aborted);
  EXPECT_EQ(drained.chunks, expected);
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(query("SELECT request_id || '|' || input_token_semantics || '|' || input_cost_usd || '|' || "
                  "output_cost_usd "
                  "|| '|' || cache_read_cost_usd || '|' || cache_creation_cost_usd || '|' || total_cost_usd "
                  "|| '|' || "
                  "cost_multiplier || '|' || is_streaming || '|' || (first_token_ms IS NOT NULL) FROM "
                  "proxy_request_logs"),
            "session:codex:p1:resp_42|1|0.00025|0.003|0.000125|0|0.003375|1|1|1");
  // The same reply recorded again adds no row.
  auto again =
      run_on_runtime(relay_response(streamed(items), context(), rec, json_canonical::responses_descriptor()));
  drain(again->stream);
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(rows(), 1);
}

// The work a stream hands to the request writes (working out its usage and queuing its row)
// runs once, also when the database refused the batch holding it (a full disk) and the batch
// is tried again: the row it queued is a write of its own.
TEST_F(RelayTest, WorkHandedToTheWritesRunsOnceWhenTheDatabaseRefusedItsBatch) {
  auto rec = recorder();
  larkspan::testing::LogCapture log;
  larkspan::testing::FullDisk disk(db);
  std::atomic<int> ran{0};
  {
    const auto release = larkspan::testing::hold_the_write_queue();
    database::WriteBundle rows;
    rec->queue_work([&ran] { ++ran; }, &rows);
    rows.add(db, larkspan::testing::FullDisk::write_needing_room());
    rows.hand_off();
    release->set_value();
  }
  EXPECT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
  EXPECT_EQ(ran.load(), 1);
  disk.make_room();
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(30)));
  larkspan::testing::wait_for_queued_writes(db);
  EXPECT_EQ(ran.load(), 1) << "the work ran again with its batch";
  auto lock = db->lock();
  EXPECT_EQ(lock->query_int("SELECT COUNT(*) FROM full_disk_rows").value_or(-1), 1);
}

// A stream's row carries the request's part (provider, app, the client's model, the model sent
// upstream when the events name none) as the request had it when the stream began.
TEST_F(RelayTest, StreamRowTakesTheRequestsModelsAndProvider) {
  const std::string completed =
      R"(event: response.completed
data: {"type":"response.completed","response":{"id":"resp_)";
  const std::string tail =
      R"(","status":"completed","output":[],"usage":{"input_tokens":10,"output_tokens":2}}})"
      "\n\n";
  struct Case {
    const char* id;
    std::optional<std::string> mapped;
    const char* expected;
  };
  for (const Case& c :
       {Case{"plain", std::nullopt, "p1|codex|client-model|client-model|1"},
        Case{"mapped", std::string("test-model-x"), "p1|codex|test-model-x|client-model|1"}}) {
    std::vector<upstream::StreamItem> items{completed + c.id + tail};
    auto rec = recorder();
    auto ctx = context();
    ctx.request_model = "client-model";
    ctx.mapped_model = c.mapped;
    auto out =
        run_on_runtime(relay_response(streamed(items), ctx, rec, json_canonical::responses_descriptor()));
    ASSERT_TRUE(out);
    // The request's context is gone before the stream is read, as it is once the handler returned.
    ctx = RelayContext{};
    drain(out->stream);
    ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(
        query(fmt::format("SELECT provider_id || '|' || app_type || '|' || model || '|' || request_model "
                          "|| '|' || is_streaming FROM proxy_request_logs WHERE request_id LIKE '%resp_{}'",
                          c.id)),
        c.expected)
        << c.id;
  }
}

// The turn-cost event announces a row that is stored: it is read once the batch holding the
// row committed, and a batch whose transaction a failure ends (a full disk at the commit is
// the same) loses the row and announces nothing.
TEST_F(RelayTest, ATurnCostIsAnnouncedOnlyOnceItsRowIsCommitted) {
  struct Case {
    const char* name;
    bool batch_fails;
    std::int64_t rows;
    std::size_t events;
  };
  const Case cases[] = {{"committed", false, 1, 1}, {"rolled back", true, 0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    EventRecorder events;
    auto rec = recorder();
    UsageHandover h;
    h.provider_id = "p1";
    h.app_type = "codex";
    h.upstream_model = h.reply_model = h.request_model = "test-model-x";
    h.turn.thread_id = "0190a5c3-1111-4222-8333-44445555666" + std::to_string(n++);
    h.turn.turn_id = "turn-1";
    h.turn.request_kind = "turn";
    usage::UsageTokens tokens;
    tokens.response_id = std::string("resp_") + c.name;
    tokens.input_tokens = 1200;
    tokens.output_tokens = 3000;  // 3 cents: past the notice's floor
    h.usage = tokens;
    h.status_code = 200;
    h.turn_end = usage::TurnEnd::Yes;
    const auto stored_before = rows();
    {
      auto release = larkspan::testing::hold_the_write_queue();
      rec->spawn_usage_record(h);
      if (c.batch_fails) {
        database::queue_write(db, [](database::Database& store) {
          auto lock = store.lock();
          (void)lock->exec("ROLLBACK");  // a failure that ends the batch's transaction
        });
      }
      release->set_value();
    }
    ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(rows() - stored_before, c.rows) << c.name;
    EXPECT_EQ(events.named("turn-cost").size(), c.events) << c.name;
  }
}

TEST_F(RelayTest, PriceAndMultiplierChangesReachTheNextRecord) {
  auto rec = recorder();
  auto record = [&](std::string_view id) {
    const auto body =
        fmt::format(R"({{"id":"{}","model":"test-model-x","usage":{{"input_tokens":1200,"output_tokens":300,)"
                    R"("input_tokens_details":{{"cached_tokens":1000}}}}}})",
                    id);
    auto out = run_on_runtime(relay_response(buffered(200, {{"Content-Type", "application/json"}}, body),
                                             context(), rec, json_canonical::responses_descriptor()));
    ASSERT_TRUE(out);
    ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  };
  auto costs = [&](std::string_view id) {
    return query(fmt::format(
        "SELECT output_cost_usd || '|' || cost_multiplier FROM proxy_request_logs WHERE request_id "
        "= 'session:codex:p1:{}'",
        id));
  };
  record("resp_1");
  record("resp_2");
  EXPECT_EQ(costs("resp_1"), "0.003|1");
  EXPECT_EQ(costs("resp_2"), costs("resp_1"));
  {
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec(
        "UPDATE model_pricing SET output_cost_per_million = '20' WHERE model_id = 'test-model-x'"));
    ASSERT_TRUE(lock->exec("UPDATE proxy_config SET default_cost_multiplier = '2' WHERE app_type = 'codex'"));
  }
  record("resp_3");
  const auto changed = costs("resp_3");
  EXPECT_TRUE(changed.ends_with("|2")) << changed;
  EXPECT_NE(changed.substr(0, changed.find('|')), "0.003") << changed;
}

// A client dispatches an event at its blank line: a last event the stream leaves without one
// is never seen, so the reply is not priced on it. A Responses stream whose response.completed
// is left open is a failed row without usage; a Chat Completions stream whose usage chunk is
// left open leaves no row. The same events closed are priced.
TEST_F(RelayTest, ALastEventLeftOpenCountsForNothing) {
  const std::string created = "data: {\"type\":\"response.created\",\"response\":{}}\n\n";
  const std::string chat_usage =
      R"(data: {"id":"c1","model":"test-model-x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1200,"completion_tokens":300}})";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool chat;
    const char* row;
  };
  const std::string failed = "502|The stream ended before the response completed|0|0";
  const Case cases[] = {
      {"completed without a line end", {created, kCompleted}, false, failed.c_str()},
      {"completed with one line end", {created, std::string(kCompleted) + "\n"}, false, failed.c_str()},
      {"completed with one CRLF", {created, std::string(kCompleted) + "\r\n"}, false, failed.c_str()},
      {"completed alone, in two reads",
       {std::string(kCompleted).substr(0, 40), std::string(kCompleted).substr(40)},
       false,
       failed.c_str()},
      {"completed and closed", {created, std::string(kCompleted) + "\n\n"}, false, "200||1200|0.003375"},
      {"chat usage without a line end", {chat_usage}, true, "<none>"},
      {"chat usage closed", {chat_usage + "\n\n"}, true, "200||1200|0.0045"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = db->lock();
      ASSERT_TRUE(lock->exec("DELETE FROM proxy_request_logs"));
    }
    std::vector<upstream::StreamItem> items(c.chunks.begin(), c.chunks.end());
    auto rec = recorder();
    const auto& descriptor =
        c.chat ? json_canonical::chat_descriptor() : json_canonical::responses_descriptor();
    auto out = run_on_runtime(relay_response(streamed(items), context(), rec, descriptor));
    ASSERT_TRUE(out);
    auto drained = drain(out->stream);
    // The client has the stream's bytes as they came, the open event too.
    std::string sent;
    for (const auto& chunk : drained.chunks) sent += chunk;
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    EXPECT_EQ(sent, all);
    ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(query("SELECT status_code || '|' || ifnull(error_message, '') || '|' || input_tokens || '|' || "
                    "total_cost_usd FROM proxy_request_logs"),
              c.row);
  }
}

// The client gets the upstream's bytes as they are, invalid ones included, in whole events,
// and the usage of an event cut across chunks, through a character, with an invalid byte in
// it, is still read.
TEST_F(RelayTest, UsageOfAnEventWithCutCharactersAndInvalidBytesIsRead) {
  std::string completed = kCompleted;
  const std::string plain = R"({"type":"message"})";
  completed.replace(completed.find(plain), plain.size(),
                    "{\"type\":\"message\",\"text\":\"\xE2\x82\xAC\xFF\"}");
  const std::string all = "data: {\"type\":\"response.created\",\"response\":{}}\n\n" + completed + "\n\n";
  const auto euro = all.find("\xE2\x82\xAC");
  std::vector<upstream::StreamItem> items{all.substr(0, euro + 1), all.substr(euro + 1, 1),
                                          all.substr(euro + 2)};
  auto rec = recorder();
  auto out =
      run_on_runtime(relay_response(streamed(items), context(), rec, json_canonical::responses_descriptor()));
  ASSERT_TRUE(out);
  auto drained = drain(out->stream);
  const auto created_end = all.find("\n\n") + 2;
  EXPECT_EQ(drained.chunks,
            (std::vector<std::string>{all.substr(0, created_end), "", all.substr(created_end)}));
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(query("SELECT status_code || '|' || total_cost_usd FROM proxy_request_logs"), "200|0.003375");
}

TEST_F(RelayTest, StreamEndingBeforeCompletionIsAFailedRow) {
  std::vector<upstream::StreamItem> items{
      std::string("data: {\"type\":\"response.created\",\"response\":{}}\n\n"),
      std::string("data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n")};
  auto rec = recorder();
  auto out =
      run_on_runtime(relay_response(streamed(items), context(), rec, json_canonical::responses_descriptor()));
  drain(out->stream);
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(
      query("SELECT status_code || '|' || error_message || '|' || is_streaming FROM proxy_request_logs"),
      "502|The stream ended before the response completed|1");
}

// What a stream's failed row says follows how the stream ended. A stream that stops before its
// response completed is the provider's failure (502), also when the upstream's stream broke; a
// stream whose client went away first (the server dropped its body, after the client watch saw
// it leave or without that) is the client's leave (499), unless the provider had already
// reported a failure; a stream the client leaves after the completed event is priced.
TEST_F(RelayTest, AStreamsEndDecidesWhoseFailureItsRowIs) {
  const std::string created = "data: {\"type\":\"response.created\",\"response\":{}}\n\n";
  const std::string delta = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n";
  const std::string failed_event =
      "data: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\"}}\n\n";
  enum class End { Drained, UpstreamBreaks, Dropped, AbandonedThenDropped };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    End end;
    const char* row;
  };
  const Case cases[] = {
      {"the stream stops early",
       {created, delta},
       End::Drained,
       "502|The stream ended before the response completed"},
      {"the upstream's stream breaks",
       {created, delta},
       End::UpstreamBreaks,
       "502|The stream ended before the response completed"},
      {"the client leaves mid-stream",
       {created, delta},
       End::Dropped,
       "499|The client went away while the response was being sent"},
      {"the watch sees the client leave",
       {created, delta},
       End::AbandonedThenDropped,
       "499|The client went away while the response was being sent"},
      {"the client leaves after a failure event",
       {created, failed_event},
       End::Dropped,
       "502|The upstream reported that the response failed"},
      {"the client leaves after the completed event",
       {created, std::string(kCompleted) + "\n\n"},
       End::Dropped,
       "200|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = db->lock();
      ASSERT_TRUE(lock->exec("DELETE FROM proxy_request_logs"));
    }
    auto rec = recorder();
    std::vector<upstream::StreamItem> items(c.chunks.begin(), c.chunks.end());
    upstream::UpstreamResponse reply = streamed(items);
    if (c.end == End::UpstreamBreaks) {
      items.emplace_back(upstream::StreamError{"connection reset"});
      reply = streamed(items);
    } else if (c.end != End::Drained) {
      reply = streamed_from(std::make_unique<StallingStream>(c.chunks));
    }
    auto out = run_on_runtime(
        relay_response(std::move(reply), context(), rec, json_canonical::responses_descriptor()));
    ASSERT_TRUE(out);
    if (c.end == End::Drained || c.end == End::UpstreamBreaks) {
      drain(out->stream);
    } else {
      // The server pulls what came, then lets the body go without its end.
      const auto pulls = c.chunks.size();
      run_on_runtime([](std::shared_ptr<core::ReplyStream> stream, std::size_t n) -> asio::awaitable<int> {
        for (std::size_t i = 0; i < n; ++i) co_await stream->next();
        co_return 0;
      }(out->stream, pulls));
      if (c.end == End::AbandonedThenDropped) out->stream->abandon();
    }
    out->stream.reset();
    ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(query("SELECT status_code || '|' || ifnull(error_message, '') FROM proxy_request_logs"), c.row);
  }
}

// A row's times are those of its reply's end, not of its write: with the write queue held
// (a writer working off a burst) for longer than the reply took, the row's latency stays within
// the reply's time and its creation time within the reply's second, for a priced stream, a
// failed stream, a stream its client left, and a whole reply.
TEST_F(RelayTest, ARowKeepsTheTimesOfItsRepliesEndWhileTheWriterIsBehind) {
  const std::string created = "data: {\"type\":\"response.created\",\"response\":{}}\n\n";
  enum class Kind { PricedStream, FailedStream, LeftStream, WholeReply };
  const std::pair<Kind, const char*> kinds[] = {{Kind::PricedStream, "priced stream"},
                                                {Kind::FailedStream, "failed stream"},
                                                {Kind::LeftStream, "stream the client left"},
                                                {Kind::WholeReply, "whole reply"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    {
      auto lock = db->lock();
      ASSERT_TRUE(lock->exec("DELETE FROM proxy_request_logs"));
    }
    auto rec = recorder();
    auto ctx = context();
    std::int64_t took_ms = 0;
    std::int64_t ended_second = 0;
    {
      auto release = larkspan::testing::hold_the_write_queue();
      ctx.start = std::chrono::steady_clock::now();
      upstream::UpstreamResponse reply =
          kind == Kind::PricedStream   ? streamed({created, std::string(kCompleted) + "\n\n"})
          : kind == Kind::FailedStream ? streamed({created})
          : kind == Kind::LeftStream
              ? streamed_from(std::make_unique<StallingStream>(std::vector{created}))
              : buffered(
                    200, {{"Content-Type", "application/json"}},
                    R"({"id":"resp_w","model":"test-model-x","usage":{"input_tokens":10,"output_tokens":2}})");
      auto out =
          run_on_runtime(relay_response(std::move(reply), ctx, rec, json_canonical::responses_descriptor()));
      ASSERT_TRUE(out);
      if (kind == Kind::LeftStream) {
        run_on_runtime([](std::shared_ptr<core::ReplyStream> stream) -> asio::awaitable<int> {
          co_await stream->next();
          co_return 0;
        }(out->stream));
      } else if (out->stream) {
        drain(out->stream);
      }
      out->stream.reset();
      took_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ctx.start)
              .count();
      ended_second = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
      // The writer is behind by more than the reply took, and by more than a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100 + took_ms));
      release->set_value();
    }
    ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
    ASSERT_EQ(rows(), 1);
    const auto latency = std::stoll(query("SELECT latency_ms || '' FROM proxy_request_logs"));
    const auto created_at = std::stoll(query("SELECT created_at || '' FROM proxy_request_logs"));
    EXPECT_LE(latency, took_ms);
    EXPECT_LE(created_at, ended_second);
    EXPECT_GE(created_at, ended_second - 1 - took_ms / 1000);
  }
}

TEST_F(RelayTest, UpstreamStreamErrorEndsTheBodyAbnormally) {
  std::vector<upstream::StreamItem> items{std::string("data: {\"type\":\"response.created\"}\n\n"),
                                          upstream::StreamError{"connection reset"}};
  auto out = run_on_runtime(
      relay_response(streamed(items), context(), recorder(), json_canonical::responses_descriptor()));
  auto drained = drain(out->stream);
  EXPECT_TRUE(drained.aborted);
  EXPECT_EQ(drained.chunks.size(), 1u);
}

TEST(StreamRelay, FirstByteAndIdleStallsEndTheBody) {
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> finished{0};
  auto collector = new_stream_collector(start, nullptr, [&](auto, auto) { ++finished; });
  auto first = stream_with_usage(std::make_unique<StallingStream>(std::vector<std::string>{}), "t", {},
                                 collector, 1, 1);
  auto a = drain(first);
  EXPECT_TRUE(a.aborted);
  EXPECT_TRUE(a.chunks.empty());
  EXPECT_EQ(finished.load(), 1);

  auto idle =
      stream_with_usage(std::make_unique<StallingStream>(std::vector<std::string>{"data: {}\n\n", "x"}), "t",
                        {}, nullptr, 0, 1);
  auto b = drain(idle);
  EXPECT_TRUE(b.aborted);
  // The start of an event the idle limit cut off never goes on (its bytes reset the limit).
  EXPECT_EQ(b.chunks, (std::vector<std::string>{"data: {}\n\n", ""}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(StreamRelay, DroppedStreamFinishesItsCollectorOnce) {
  std::promise<void> done;
  std::atomic<int> finished{0};
  auto collector = new_stream_collector(std::chrono::steady_clock::now(), nullptr, [&](auto events, auto) {
    if (++finished == 1) done.set_value();
  });
  {
    auto s =
        stream_with_usage(std::make_unique<StallingStream>(std::vector<std::string>{"data: {\"a\":1}\n\n"}),
                          "t", {}, collector, 0, 0);
    run_on_runtime([s]() -> asio::awaitable<int> {
      co_await s->next();
      co_return 0;
    }());
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(finished.load(), 1);
}

// A stream that ended cleanly leaves its usage until the server wrote the closing chunk; the
// usage is then worked out off the thread that writes the reply (the blocking pool, or the
// collector's own hand-off), once.
TEST(StreamRelay, UsageIsFinishedAfterTheClosingChunkOffTheWritingThread) {
  for (const bool own_hand_off : {false, true}) {
    std::promise<std::thread::id> finished_on;
    std::atomic<int> finished{0};
    std::atomic<int> handed{0};
    auto collector = new_stream_collector(std::chrono::steady_clock::now(), nullptr, [&](auto, auto) {
      if (++finished == 1) finished_on.set_value(std::this_thread::get_id());
    });
    if (own_hand_off) {
      collector->hand_off = [&handed](std::function<void()> finish) {
        ++handed;
        asio::post(runtime::blocking_pool(), std::move(finish));
      };
    }
    auto finish = finished_on.get_future();
    auto s = stream_with_usage(upstream::stream_of({std::string("data: {\"a\":1}\n\n")}), "t", {}, collector,
                               5, 5);
    auto d = drain(s, false);
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(finish.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    s->end_written();
    ASSERT_EQ(finish.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(finish.get(), std::this_thread::get_id());
    EXPECT_EQ(handed.load(), own_hand_off ? 1 : 0);
    s->end_written();
    s.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(finished.load(), 1);
  }
}

// The usage row of a stream is written once the closing chunk went out, not when the end was
// read; waiting for the recordings covers the hand-off.
TEST_F(RelayTest, StreamRowIsWrittenAfterTheClosingChunk) {
  std::vector<upstream::StreamItem> items{std::string(kCompleted) + "\n\n"};
  auto rec = recorder();
  auto out =
      run_on_runtime(relay_response(streamed(items), context(), rec, json_canonical::responses_descriptor()));
  ASSERT_TRUE(out);
  drain(out->stream, false);
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(rows(), 0);
  out->stream->end_written();
  ASSERT_TRUE(rec->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(rows(), 1);
}

TEST(StreamCollector, KeepsHeadAndTailAndFirstToken) {
  std::vector<boost::json::value> got;
  auto c =
      new_stream_collector(std::chrono::steady_clock::now(), nullptr,
                           [&](std::vector<boost::json::value> events, auto) { got = std::move(events); });
  for (int i = 0; i < 200; ++i) collect_event(*c, std::to_string(i));
  finish_collector(*c);
  finish_collector(*c);
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(got[15].as_int64(), 15);
  EXPECT_EQ(got[16].as_int64(), 136);
  EXPECT_EQ(got[79].as_int64(), 199);
  EXPECT_TRUE(
      carries_model_output(boost::json::parse(R"({"type":"response.output_text.delta","delta":"x"})")));
  EXPECT_FALSE(
      carries_model_output(boost::json::parse(R"({"type":"response.output_text.delta","delta":""})")));
  EXPECT_TRUE(carries_model_output(boost::json::parse(R"({"choices":[{"delta":{"content":"x"}}]})")));
}

// The collector tests an event for model output only when its text may hold some: for each
// event, the first output is noted exactly when the event's tree says it carries output, names
// spelt with escapes included; a text that is not JSON is neither noted nor kept.
TEST(StreamCollector, FirstOutputIsNotedExactlyWhenTheEventCarriesIt) {
  const std::vector<std::string> events = {
      R"({"type":"response.created","response":{"usage":null,"instructions":"a\nb"}})",
      R"({"type":"response.output_text.delta","delta":""})",
      R"({"type":"response.output_text.delta","delta":"x"})",
      R"({"type":"response.function_call_arguments.delta","delta":"{"})",
      R"({"type":"response.output_text.done","text":"x"})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
      R"({"choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
      R"({"\u0063hoices":[{"delta":{"content":"x"}}]})",
      R"({"type":"response.output_text.\u0064elta","delta":"x"})",
      R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
      R"({"choices":[{"delta":{"content":"x"}}])",
  };
  for (const auto& data : events) {
    std::vector<boost::json::value> kept;
    auto c = new_stream_collector(std::chrono::steady_clock::now(),
                                  json_canonical::responses_descriptor().is_usage_event,
                                  [&](std::vector<boost::json::value> got, auto) { kept = std::move(got); });
    handle_event_text(*c, "data: " + data + "\n");
    boost::system::error_code ec;
    const auto tree = boost::json::parse(data, ec);
    EXPECT_EQ(c->first_token_seen.load(), !ec && carries_model_output(tree)) << data;
    finish_collector(*c);
    const bool usage_word = json_canonical::responses_descriptor().is_usage_event(data);
    ASSERT_EQ(kept.size(), !ec && usage_word ? 1u : 0u) << data;
    if (!kept.empty()) {
      EXPECT_EQ(kept[0], tree) << data;
    }
  }
}

TEST(StreamRelay, ChunksPassUnchangedWithAndWithoutLimits) {
  const std::string a = "data: " + std::string(100, 'a') + "\n\n";
  std::vector<upstream::StreamItem> items{a, "data: " + std::string(100, 'b') + "\n\n"};
  auto s = stream_with_usage(upstream::stream_of(items), "t", {}, nullptr, 0, 0);
  auto d = drain(s);
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[0], a);
  auto s2 = stream_with_usage(upstream::stream_of(items), "t", {}, nullptr, 5, 5);
  auto d2 = drain(s2);
  ASSERT_EQ(d2.chunks.size(), 2u);
  EXPECT_EQ(d2.chunks[0], a);
  // A stream that knows its end with its last bytes marks them; one that learns it only from
  // a later read of its own ends with that read.
  EXPECT_TRUE(d.ended_with_last);
  EXPECT_TRUE(d2.ended_with_last);
  auto d3 = drain(stream_with_usage(
      std::make_unique<EndOnReadStream>(std::vector<std::string>{"data: a\n\n", "data: b\n\n"}), "t", {},
      nullptr, 5, 5));
  EXPECT_EQ(d3.chunks, (std::vector<std::string>{"data: a\n\n", "data: b\n\n"}));
  EXPECT_FALSE(d3.ended_with_last);
  // Bytes that end no event wait for their end; the stream's end gives them on as they came.
  auto d4 = drain(stream_with_usage(std::make_unique<EndOnReadStream>(std::vector<std::string>{"a", "b"}),
                                    "t", {}, nullptr, 5, 5));
  EXPECT_EQ(d4.chunks, (std::vector<std::string>{"", "", "ab"}));
  EXPECT_TRUE(d4.ended_with_last);
}
