// Access-log costs. Writer: rows per second (insert plus completion) into a real SQLite
// file, capture off (no bodies) and on (128 KB request and response texts). Layer: the work
// one request adds on the request path (arrival, reply head, a 200-event streamed body pulled
// through the tap) with capture off and on, against the same body pulled without the layer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "database/database.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/access_log/writer.hpp"
#include "proxy/server/access_log_layer.hpp"

namespace {

namespace al = larkspan::proxy::access_log;
namespace http = larkspan::proxy::http;

std::shared_ptr<larkspan::database::Database> fresh_database() {
  char pattern[] = "/tmp/lk-bench-access-XXXXXX";
  const char* dir = mkdtemp(pattern);
  auto db = larkspan::database::open_database_at(std::filesystem::path(dir) / "lk-dev.db");
  if (!db) std::abort();
  return *db;
}

void BM_WriterRows(benchmark::State& state) {
  const bool capture = state.range(0) != 0;
  auto db = fresh_database();
  auto writer = al::AccessLogWriter::create(db);
  const std::string body(capture ? 131'072 : 0, 'b');
  std::uint64_t n = 0;
  for (auto _ : state) {
    al::AccessLogEntry entry;
    entry.request_id = fmt::format("r-{}", n++);
    entry.method = "POST";
    entry.path = "/v1/responses";
    entry.auth_source = "path";
    entry.status_code = 200;
    if (capture) entry.request_body = body;
    writer->send_event(std::move(entry));
    al::AccessCompletion done;
    done.request_id = fmt::format("r-{}", n - 1);
    done.total_ms = 10;
    done.response_bytes = 1000;
    done.completed = true;
    if (capture) done.response_body = body;
    writer->send_event(std::move(done));
    // Keep the queue within its bound: this measures the database, not dropping.
    while (writer->written() + 1024 < 2 * n) std::this_thread::yield();
  }
  while (writer->written() < 2 * n) std::this_thread::yield();
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterRows)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

class Events final : public http::ReplyStream {
 public:
  explicit Events(const std::deque<std::string>* events) : events_(events) {}
  boost::asio::awaitable<Chunk> next() override {
    if (at_ < events_->size()) co_return Chunk{(*events_)[at_++]};
    co_return Chunk{};
  }

 private:
  const std::deque<std::string>* events_;
  std::size_t at_ = 0;
};

const std::deque<std::string>& stream_events() {
  static const std::deque<std::string> events = [] {
    std::deque<std::string> e;
    e.push_back("event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n");
    for (int i = 0; i < 200; ++i) {
      e.push_back(fmt::format("event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"delta\":\"word {} \"}}\n\n", i));
    }
    e.push_back("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"status\":\"completed\"}}\n\n");
    return e;
  }();
  return events;
}

void pull_all(std::shared_ptr<http::ReplyStream> stream) {
  boost::asio::co_spawn(
      larkspan::runtime::executor(),
      [stream]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto chunk = co_await stream->next();
          if (!chunk.data || chunk.abort) break;
        }
      },
      boost::asio::use_future)
      .get();
}

void BM_RequestPath(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0: no layer, 1: capture off, 2: capture on
  al::capture_bodies_flag().store(mode == 2);
  auto db = fresh_database();
  auto writer = al::AccessLogWriter::create(db);
  auto layer = larkspan::proxy::server::make_access_log_layer(writer);
  for (auto _ : state) {
    http::Request request;
    request.method = "POST";
    request.path = "/u/token/v1/responses";
    request.headers.append("user-agent", "codex_exec/0.1");
    request.headers.append("x-codex-turn-id", "turn-1");
    http::Reply reply;
    reply.headers.set("content-type", "text/event-stream");
    reply.stream = std::make_shared<Events>(&stream_events());
    if (mode != 0) {
      layer->begin(request);
      layer->finish(request, reply);
    }
    pull_all(std::move(reply.stream));
  }
  al::capture_bodies_flag().store(false);
}
BENCHMARK(BM_RequestPath)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
