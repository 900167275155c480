// Access-log costs.
// - Writer: rows per second (insert plus completion of one entry) into a real SQLite file,
//   capture off (no bodies) and on (128 KB request and response texts).
// - Layer: the work the access-log layer adds to one request (arrival, reply head, a
//   202-event streamed body pulled through its tap), capture off and on, against the same
//   body pulled without the layer.
// - Round trip: the real proxy server on loopback answering a Responses request (the body
//   read, parsed and captured as the model routes do) with a 202-event stream, one client
//   on a keep-alive connection; without the access log, with it, and with body capture on.
//   The difference between the first two is the proxy's added latency of the access log.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "database/database.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/access_log/writer.hpp"
#include "proxy/server/access_log_layer.hpp"
#include "proxy/server/proxy_server.hpp"
#include "proxy/server/request_intake.hpp"

namespace {

namespace al = larkspan::proxy::access_log;
namespace core = larkspan::proxy::core;
namespace server = larkspan::proxy::server;
namespace asio = boost::asio;
namespace beast = boost::beast;

/// The folders the runs made, removed when the program ends.
std::vector<std::filesystem::path>& made_folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

/// A private home for the settings and a fresh database file in it.
std::shared_ptr<larkspan::database::Database> fresh_database() {
  char pattern[] = "/tmp/lk-bench-access-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) std::abort();
  made_folders().emplace_back(dir);
  ::setenv("LARKSPAN_TEST_HOME", dir, 1);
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
    entry.request_id = fmt::format("r-{}", n);
    entry.method = "POST";
    entry.path = "/v1/responses";
    entry.auth_source = "path";
    entry.status_code = 200;
    if (capture) entry.request_body = body;
    writer->send_event(std::move(entry));
    al::AccessCompletion done;
    done.request_id = fmt::format("r-{}", n);
    done.total_ms = 10;
    done.response_bytes = 1000;
    done.completed = true;
    if (capture) done.response_body = body;
    writer->send_event(std::move(done));
    ++n;
    // Keep the queue well within its room: this measures the database, not a backlog.
    while (writer->written() + 1024 < 2 * n) std::this_thread::yield();
  }
  while (writer->written() < 2 * n) std::this_thread::yield();
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterRows)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// A streamed Responses reply: created, 200 text deltas, completed.
const std::deque<std::string>& stream_events() {
  static const std::deque<std::string> events = [] {
    std::deque<std::string> e;
    e.push_back(
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n");
    for (int i = 0; i < 200; ++i) {
      e.push_back(
          fmt::format("event: response.output_text.delta\ndata: "
                      "{{\"type\":\"response.output_text.delta\",\"delta\":\"word {} \"}}\n\n",
                      i));
    }
    e.push_back(
        "event: response.completed\ndata: "
        "{\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"status\":"
        "\"completed\"}}\n\n");
    return e;
  }();
  return events;
}

class Events final : public core::ReplyStream {
 public:
  boost::asio::awaitable<Chunk> next() override {
    const auto& events = stream_events();
    if (at_ < events.size()) co_return Chunk{events[at_++]};
    co_return Chunk{};
  }

 private:
  std::size_t at_ = 0;
};

void pull_all(std::shared_ptr<core::ReplyStream> stream) {
  asio::co_spawn(
      larkspan::runtime::executor(),
      [stream]() -> asio::awaitable<void> {
        for (;;) {
          auto chunk = co_await stream->next();
          if (!chunk.data || chunk.abort) break;
        }
      },
      asio::use_future)
      .get();
}

void BM_LayerWork(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0: no layer, 1: capture off, 2: capture on
  auto db = fresh_database();
  al::capture_bodies_flag().store(mode == 2);
  auto writer = al::AccessLogWriter::create(db);
  auto layer = server::make_access_log_layer(writer);
  for (auto _ : state) {
    core::Request request;
    request.method = "POST";
    request.path = "/u/token/v1/responses";
    request.headers.append("user-agent", "codex_exec/0.1");
    request.headers.append("x-codex-turn-id", "turn-1");
    if (mode != 0) layer->begin(request);
    core::Reply reply;
    reply.headers.set("content-type", "text/event-stream");
    reply.stream = std::make_shared<Events>();
    if (mode != 0) layer->finish(request, reply);
    pull_all(std::move(reply.stream));
  }
  al::capture_bodies_flag().store(false);
}
BENCHMARK(BM_LayerWork)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

/// The request body: the real 40 KB Codex request (LK_BENCH_REQUEST, else the fixture found at
/// configure time), or a small one when neither is there.
const std::string& request_body() {
  static const std::string body = [] {
    const char* configured = std::getenv("LK_BENCH_REQUEST");
    std::ifstream file(configured ? configured : LK_CODEX_REQUEST_FIXTURE);
    if (file) return std::string(std::istreambuf_iterator<char>(file), {});
    return std::string(R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})");
  }();
  return body;
}

/// A Responses route as the model routes begin: the body read, decoded, parsed (and captured
/// when capture is on); then the streamed reply.
asio::awaitable<core::Reply> stream_handler(std::shared_ptr<server::ProxyState>, core::Request& request) {
  auto body = larkspan::proxy::server::read_json_body(request);
  core::Reply reply;
  if (!body) {
    reply.status = 400;
    co_return reply;
  }
  reply.headers.set("content-type", "text/event-stream");
  reply.stream = std::make_shared<Events>();
  co_return reply;
}

void BM_ProxyRoundTrip(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0: no access log, 1: capture off, 2: capture on
  auto db = fresh_database();
  al::capture_bodies_flag().store(mode == 2);
  const std::string token = "lkdev_rtk_" + std::string(64, 'a');
  auto routes = server::RouteTable::standard();
  routes.set_handler(server::RouteName::Responses, stream_handler);
  server::ProxyServerConfig config;
  config.listen_address = "127.0.0.1";
  config.listen_port = 0;
  auto proxy = server::ProxyServer::create(config, nullptr, token, std::move(routes));
  std::shared_ptr<al::AccessLogWriter> writer;
  if (mode != 0) writer = server::install_access_log(*proxy->state(), db);
  auto started = proxy->start();
  if (!started) {
    state.SkipWithError("the proxy did not start");
    return;
  }

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), started->port});
  beast::http::request<beast::http::string_body> request{beast::http::verb::post,
                                                         "/u/" + token + "/v1/responses", 11};
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::content_type, "application/json");
  request.set(beast::http::field::user_agent, "codex_exec/0.177.3");
  request.keep_alive(true);
  request.body() = request_body();
  request.prepare_payload();
  beast::flat_buffer buffer;
  std::uint64_t requests = 0;
  for (auto _ : state) {
    beast::http::write(socket, request);
    beast::http::response<beast::http::string_body> reply;
    beast::http::read(socket, buffer, reply);
    if (reply.result_int() != 200) {
      state.SkipWithError("the proxy did not answer 200");
      break;
    }
    ++requests;
  }
  socket.close();
  if (writer) {
    // Every row inserted and completed before the next run measures anything.
    while (writer->written() < 2 * requests) std::this_thread::yield();
  }
  (void)proxy->shutdown();
  al::capture_bodies_flag().store(false);
}
BENCHMARK(BM_ProxyRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The access lines go to a file, as in the program, not to the terminal.
  char pattern[] = "/tmp/lk-bench-access-log-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return 1;
  made_folders().emplace_back(dir);
  spdlog::set_default_logger(spdlog::basic_logger_mt("bench", std::string(dir) + "/larkspan.log"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  spdlog::shutdown();
  std::error_code ec;
  for (const auto& folder : made_folders()) std::filesystem::remove_all(folder, ec);
  return 0;
}
