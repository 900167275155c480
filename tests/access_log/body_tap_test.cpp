// What the access log keeps of a response body: counted bytes, completion, and
// the summarised event stream.
#include "proxy/access_log/body_tap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <deque>
#include <tuple>

#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "database/database.hpp"
#include "proxy/core/notices.hpp"
#include "support/sse_client.hpp"
#include "support/temp_home.hpp"
#include "wait_until.hpp"

namespace larkspan::proxy::access_log {
namespace {

namespace json = boost::json;

// The type goes both on the event line and into the JSON, and the blank line at the end closes the
// event. The object is taken by value, so adding the type leaves the caller's copy alone.
std::string event(std::string_view type, json::object data) {
  data["type"] = type;
  return fmt::format("event: {}\ndata: {}\n\n", type, json_text::compact(data));
}

std::string delta(int i) {
  return event("response.output_text.delta", {{"delta", fmt::format("piece {} ", i)}});
}

// Builds a complete stream of 2 start events, 1 added item, 50 deltas and the final event. The
// stored text must count the starts and the deltas, keep the item event, and replace the bulky
// parts of the final response with notes on what was left out.
TEST(AccessLogSseCapture, FinishedStreamKeepsStructureAndStripsRepeatsOfTheRequest) {
  SseCapture c;
  std::string stream = event("response.created", {{"response", json::object{{"id", "r1"}}}}) +
                       event("response.in_progress", {{"response", json::object{{"id", "r1"}}}}) +
                       event("response.output_item.added", {{"item", json::object{{"type", "message"}}}});
  for (int i = 0; i < 50; ++i) stream += delta(i);
  // The sizes differ so that each note can be traced to its field: 3000 bytes of instructions, 1
  // tool, 2048 bytes of encrypted content.
  json::object response{{"id", "r1"},
                        {"instructions", std::string(3000, 'I')},
                        {"tools", json::array{json::object{{"name", "shell"}}}},
                        {"output", json::array{json::object{{"type", "reasoning"},
                                                            {"encrypted_content", std::string(2048, 'E')}}}}};
  stream += event("response.completed", {{"response", response}});
  // Fed in awkward pieces, one terminator written as CR LF.
  stream.replace(stream.find("\n\n"), 2, "\n\r\n");
  // Steps of 7 bytes cut through field names, JSON and line ends alike, so the capture has to
  // carry partial lines from one feed to the next. The last piece may be shorter, as substr stops
  // at the end of the text.
  for (std::size_t at = 0; at < stream.size(); at += 7) c.feed(std::string_view(stream).substr(at, 7));
  auto text = c.stored_text();
  ASSERT_TRUE(text);
  // Summary lines begin with a colon, which marks a comment in an event stream, so a reader of the
  // stored text skips them and still finds the events.
  EXPECT_TRUE(text->starts_with(": Larkspan 摘要：\n: 省略 50 个增量事件"));
  EXPECT_NE(text->find(": 开始或进行中：2 个"), std::string::npos);
  EXPECT_NE(text->find("response.output_item.added"), std::string::npos);
  EXPECT_EQ(text->find("output_text.delta"), std::string::npos);
  EXPECT_NE(text->find("与请求相同，已省略 3000 字节。"), std::string::npos);
  EXPECT_NE(text->find("与请求相同，已省略 1 个工具。"), std::string::npos);
  EXPECT_NE(text->find("已省略 2048 字节加密内容"), std::string::npos);
  // A note alone would not prove that the text is gone, so a run of the repeated letter is
  // searched for too.
  EXPECT_EQ(text->find("IIII"), std::string::npos);
}

// The capture reads a stream's events whichever line ends it uses: the same summary and the
// same final event, also with the stream fed in pieces that split a CR LF.
TEST(AccessLogSseCapture, EveryLineEndGivesTheSameSummary) {
  std::string lf = event("response.created", {{"response", json::object{{"id", "r1"}}}});
  for (int i = 0; i < 3; ++i) lf += delta(i);
  lf += event("response.completed",
              {{"response", json::object{{"id", "r1"}, {"instructions", std::string(100, 'I')}}}});
  // Reduces a capture to what must not depend on line ends or piece sizes: the delta count, the
  // start count and the final event.
  auto capture = [](const std::string& stream, std::size_t piece) {
    SseCapture c;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      c.feed(std::string_view(stream).substr(at, piece));
    return std::make_tuple(c.delta_count, c.start_count, c.final_event.value_or("<none>"));
  };
  // The reference is the LF stream fed whole. It is checked against fixed numbers first (3 deltas,
  // 1 start, 100 bytes left out), since otherwise every variant could agree on the same wrong
  // result.
  const auto expected = capture(lf, lf.size());
  EXPECT_EQ(std::get<0>(expected), 3u);
  EXPECT_EQ(std::get<1>(expected), 1u);
  EXPECT_NE(std::get<2>(expected).find("与请求相同，已省略 100 字节。"), std::string::npos);
  for (const std::string line_end : {"\n", "\r\n", "\r"}) {
    const std::string stream = larkspan::testing::with_line_ends({lf}, line_end).front();
    // One byte at a time splits every CR LF pair, the whole stream at once splits none, and 7 puts
    // the cuts at shifting places.
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}})
      EXPECT_EQ(capture(stream, piece), expected)
          << "line end " << json_text::compact(json::value(line_end)) << ", pieces of " << piece;
  }
}

// Each delta is a little over 30000 bytes. Of the five, the first 3 are counted as omitted and the
// last 2, about 60000 bytes together, are kept. No final event is fed, so the summary also has to
// say that the end did not arrive.
TEST(AccessLogSseCapture, CutOffStreamKeepsTheLastDeltas) {
  SseCapture c;
  c.feed(event("response.output_item.added", {{"item", json::object{{"type", "message"}}}}));
  const std::string big_delta = event("response.output_text.delta", {{"delta", std::string(30000, 'd')}});
  for (int i = 0; i < 5; ++i) c.feed(big_delta);
  auto text = c.stored_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(": 省略 3 个增量事件"), std::string::npos);
  EXPECT_NE(text->find(": 未收到结束事件，连接可能已中断。"), std::string::npos);
  EXPECT_NE(text->find("保留最后 2 个增量事件"), std::string::npos);
}

// With no deltas and no start events there is nothing to summarise, and the text opens with the
// event itself instead of a colon line. A capture that was fed nothing gives no text at all, not
// an empty string.
TEST(AccessLogSseCapture, PlainStreamHasNoSummary) {
  SseCapture c;
  c.feed(event("response.output_item.done", {{"item", json::object{{"type", "message"}}}}));
  auto text = c.stored_text();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("event: response.output_item.done\n"));
  SseCapture empty;
  EXPECT_FALSE(empty.stored_text());
}

/// A body of fixed pieces, then the end or a break.
class Pieces final : public core::ReplyStream {
 public:
  Pieces(std::deque<std::string> pieces, bool abort) : pieces_(std::move(pieces)), abort_(abort) {}
  boost::asio::awaitable<Chunk> next() override {
    if (!pieces_.empty()) {
      Chunk c{.data = std::move(pieces_.front())};
      pieces_.pop_front();
      co_return c;
    }
    // A chunk without data is the end, and the flag tells a clean end from a break. Further pulls
    // repeat the same answer.
    co_return Chunk{.data = std::nullopt, .abort = abort_};
  }

 private:
  std::deque<std::string> pieces_;
  bool abort_;
};

/// Drains `n` pulls of the stream on the runtime.
void pull(const std::shared_ptr<core::ReplyStream>& s, int n) {
  // The test thread blocks on the future until the coroutine is done, so on return exactly n pulls
  // have been made. An exception thrown inside is rethrown here.
  boost::asio::co_spawn(
      runtime::executor(),
      [s, n]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < n; ++i) (void)co_await s->next();
      },
      boost::asio::use_future)
      .get();
}

/// A real database file under a temporary home, with the access-log writer on it.
class AccessLogBodyTap : public ::testing::Test {
 protected:
  // A failed assertion in this step keeps the test body from running, so the tests can use the
  // database and the writer without checking them.
  void SetUp() override {
    auto opened = database::open_database_at(home_.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened.has_value());
    db = *opened;
    writer = AccessLogWriter::create(db);
  }

  // Declared first and so destroyed last: the fixture lets go of the writer and the database
  // before the temporary home.
  testing::TempHome home_;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<AccessLogWriter> writer;
};

TEST_F(AccessLogBodyTap, CompletionStatesFollowHowTheBodyEnded) {
  struct Case {
    const char* id;
    bool abort;
    int pulls;
    // The expected column value: true for a clean end, false for a break or a body left partway,
    // and empty for NULL when nothing was ever pulled.
    std::optional<bool> completed;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"ended", false, 3, true, 6},
      {"failed", true, 3, false, 6},
      {"left-mid-body", false, 1, false, 3},
      {"never-asked", false, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    AccessLogEntry entry;
    entry.request_id = c.id;
    entry.method = "POST";
    entry.path = "/v1/responses";
    entry.auth_source = "path";
    // The row goes to the writer before the tap exists; the tap then sends the completion for the
    // same request id as a second event.
    writer->send_event(entry);
    TapSetup setup;
    setup.request_id = c.id;
    setup.start = std::chrono::steady_clock::now();
    setup.writer = writer;
    setup.capture = true;
    auto tap = new_body_tap(setup, std::make_shared<Pieces>(std::deque<std::string>{"abc", "def"}, c.abort));
    // The body has two pieces, so 3 pulls reach its end or break, 1 stops after "abc" (3 bytes),
    // and 0 leaves it untouched.
    pull(tap, c.pulls);
    tap.reset();  // a finished tap sends nothing more; an unfinished one sends its completion now
  }
  // The writer works apart from this thread, so its count is awaited before reading. Four cases
  // with a row and a completion each make 8; the body that was never asked for sends a completion
  // too.
  ASSERT_TRUE(wait_until([&] { return writer->written() == 8; }));
  for (const auto& c : cases) {
    // The statement is declared after the lock and so is destroyed before it at the end of each
    // turn.
    auto lock = db->lock("test");
    auto stmt = lock->prepare(
        "SELECT completed, response_bytes, response_body FROM proxy_access_logs WHERE request_id = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(std::string(c.id)));
    ASSERT_TRUE(stmt->step().value_or(false)) << c.id;
    // Two levels: the outer value says that the column could be read, the inner one is empty when
    // the column is NULL.
    auto completed = stmt->column_opt_int(0);
    ASSERT_TRUE(completed);
    if (c.completed) {
      EXPECT_EQ(*completed, std::optional<std::int64_t>(*c.completed ? 1 : 0)) << c.id;
    } else {
      EXPECT_FALSE(*completed) << c.id;
    }
    // No case expects -1, so a failed read shows up as a mismatch.
    EXPECT_EQ(stmt->column_int(1).value_or(-1), c.bytes) << c.id;
  }
}

/// Writes what a server writes of a streamed body: each piece, the closing chunk with the
/// last one when the body marks it so, and then tells the body its end is written.
void write_all(const std::shared_ptr<core::ReplyStream>& s) {
  boost::asio::co_spawn(
      runtime::executor(),
      [s]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto chunk = co_await s->next();
          // After a chunk marked last, the stream is not asked again, so the tap does not get to
          // see a chunk without data. The call after the loop is how it learns that the body was
          // written to its end.
          if (chunk.abort || !chunk.data || chunk.last) break;
        }
        s->end_written();
      },
      boost::asio::use_future)
      .get();
}

/// The last piece of a stream comes marked as its last: the closing chunk goes with it.
class MarkedPieces final : public core::ReplyStream {
 public:
  explicit MarkedPieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<Chunk> next() override {
    if (pieces_.empty()) co_return Chunk{};
    Chunk c{.data = std::move(pieces_.front())};
    pieces_.pop_front();
    // Set after the removal, so it is true for the final piece alone; a single-piece body is
    // marked on its first chunk.
    c.last = pieces_.empty();
    co_return c;
  }

 private:
  std::deque<std::string> pieces_;
};

// A stream whose row has not gone by its end (its closing chunk went with its first bytes) is
// written once, complete; a longer one, or one whose body is kept, has its row and then the
// row's completion.
TEST_F(AccessLogBodyTap, AStreamEndedWithItsFirstBytesIsWrittenInOneRow) {
  struct Case {
    const char* id;
    std::deque<std::string> pieces;
    bool capture;
    // How many events the writer should count for the case: 1 when the row goes out already
    // complete, 2 when the completion follows it. "data: 1" and its two line ends make 9 bytes,
    // two such pieces 18.
    std::uint64_t events;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"one-piece", {"data: 1\n\n"}, false, 1, 9},
      {"two-pieces", {"data: 1\n\n", "data: 2\n\n"}, false, 2, 18},
      {"one-piece-kept", {"data: 1\n\n"}, true, 2, 9},
  };
  // A running total, because the cases share one writer: the awaited counts are 1, 3 and 5.
  std::uint64_t events = 0;
  for (const auto& c : cases) {
    AccessLogEntry entry;
    entry.request_id = c.id;
    entry.method = "POST";
    entry.path = "/v1/responses";
    entry.auth_source = "path";
    TapSetup setup;
    setup.request_id = c.id;
    setup.start = std::chrono::steady_clock::now();
    setup.writer = writer;
    setup.is_event_stream = true;
    setup.capture = c.capture;
    // Unlike in the test above, the entry is handed to the tap and not sent first, which lets the
    // tap hold the row back until it knows whether the stream has already ended.
    write_all(new_body_tap(setup, std::make_shared<MarkedPieces>(c.pieces), std::move(entry)));
    events += c.events;
    ASSERT_TRUE(wait_until([&] { return writer->written() == events; })) << c.id;
    auto lock = db->lock("test");
    // The last column is a yes or no: 1 when a total time was stored, whatever its length, so the
    // check does not depend on timing.
    auto stmt = lock->prepare(
        "SELECT completed, response_bytes, total_ms IS NOT NULL FROM proxy_access_logs WHERE request_id = "
        "?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(std::string(c.id)));
    ASSERT_TRUE(stmt->step().value_or(false)) << c.id;
    EXPECT_EQ(stmt->column_int(0).value_or(-1), 1) << c.id;
    EXPECT_EQ(stmt->column_int(1).value_or(-1), c.bytes) << c.id;
    EXPECT_EQ(stmt->column_int(2).value_or(-1), 1) << c.id;
  }
}

/// Two pieces, then a break with the stream's own failure text.
class FailingWith final : public core::ReplyStream {
 public:
  FailingWith(std::optional<std::string> failure, bool timed_out)
      : failure_(std::move(failure)), timed_out_(timed_out) {}
  boost::asio::awaitable<Chunk> next() override {
    // Calls 1 and 2 give "abc"; the third and any later one give the break.
    if (sent_++ < 2) co_return Chunk{.data = std::string("abc")};
    Chunk broken{.data = std::nullopt, .abort = true};
    broken.failure = failure_;
    broken.timed_out = timed_out_;
    co_return broken;
  }

 private:
  std::optional<std::string> failure_;
  bool timed_out_;
  int sent_ = 0;
};

// A broken stream stores and notifies its own text: a passed time limit (or a text that says
// "timed out") is a "stream_timeout", anything else a "stream_error".
TEST_F(AccessLogBodyTap, ABrokenStreamKeepsItsOwnText) {
  struct Case {
    const char* id;
    std::optional<std::string> failure;
    bool timed_out;
    const char* kind;
    // The text expected both in the row and in the notice's detail.
    const char* stored;
  };
  // "said" leaves the flag false, so its text alone must make it a timeout. "silent" brings no
  // text, which shows the fallback wording.
  const Case cases[] = {
      {"idle", "Streaming response timed out (idle timeout, 300s)", true, "stream_timeout",
       "Streaming response timed out (idle timeout, 300s)"},
      {"said", "upstream read timed out", false, "stream_timeout", "upstream read timed out"},
      {"reset", "Upstream stream error: connection reset", false, "stream_error",
       "Upstream stream error: connection reset"},
      {"silent", std::nullopt, false, "stream_error", "response stream ended before its end"},
  };
  for (const auto& c : cases) {
    // Notices are shared by the whole process, so what an earlier case or test raised must go
    // before exactly one can be expected.
    notices::clear();
    AccessLogEntry entry;
    entry.request_id = c.id;
    entry.method = "POST";
    entry.path = "/v1/responses";
    entry.auth_source = "path";
    writer->send_event(entry);
    TapSetup setup;
    setup.request_id = c.id;
    setup.start = std::chrono::steady_clock::now();
    setup.writer = writer;
    setup.capture = true;
    auto tap = new_body_tap(setup, std::make_shared<FailingWith>(c.failure, c.timed_out));
    pull(tap, 3);
    tap.reset();
    // Read without waiting, unlike the rows: the notice must already be there once the pulls are
    // done and the tap is released.
    const auto raised = notices::snapshot();
    ASSERT_EQ(raised.size(), 1u) << c.id;
    EXPECT_EQ(raised[0].kind, c.kind) << c.id;
    EXPECT_EQ(raised[0].severity, notices::NoticeSeverity::Error) << c.id;
    EXPECT_EQ(raised[0].detail, std::optional<std::string>(c.stored)) << c.id;
  }
  notices::clear();
  ASSERT_TRUE(wait_until([&] { return writer->written() == 2 * std::size(cases); }));
  for (const auto& c : cases) {
    auto lock = db->lock("test");
    auto stmt = lock->prepare("SELECT completed, error_message FROM proxy_access_logs WHERE request_id = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(std::string(c.id)));
    ASSERT_TRUE(stmt->step().value_or(false)) << c.id;
    // A failed read and a NULL both fall back to empty here, and neither equals the expected 0.
    EXPECT_EQ(stmt->column_opt_int(0).value_or(std::nullopt), std::optional<std::int64_t>(0)) << c.id;
    EXPECT_EQ(stmt->column_opt_text(1).value_or(std::nullopt), std::optional<std::string>(c.stored)) << c.id;
  }
}

}  // namespace
}  // namespace larkspan::proxy::access_log
