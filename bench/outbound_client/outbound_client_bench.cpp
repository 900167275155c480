// Benchmark of the outbound client (not a test):
//  1. throughput of one 100 MiB SSE body streamed from the mock upstream, against
//     a plain blocking socket reading the same reply in the same run;
//  2. concurrent slow SSE streams on one client thread: the CPU that thread uses,
//     and the streams one core would sustain at that cost.
// Usage: bench_outbound_client [MiB] [streams...]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "net/http_client/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace asio = boost::asio;
namespace hc = larkspan::http_client;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread alone, so both readings of a pair must come from the thread that
// runs the io_context. Work on other threads is left out.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// The same reply read with a blocking socket: the floor any client pays.
double raw_socket_seconds(std::uint16_t port, std::size_t expect_at_least) {
  // Reads until the peer closes, so the result covers the whole reply from sending the request to
  // the end of the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Connection: close is what ends the read loop below; on a connection kept alive, recv would
  // block after the reply. The content length of 2 is the body {}.
  const std::string req =
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  // The clock starts after connect, so setting up the connection is not part of this figure.
  auto start = Clock::now();
  ::send(fd, req.data(), req.size(), 0);
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero is the peer's close and a negative value an error. Both end the loop, and the size
    // check below reports a reply that was cut short.
    if (n <= 0) break;
    // Response headers count too, so the total may exceed the body size; the check is only a lower
    // bound.
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (total < expect_at_least) fmt::print("  (raw read only {} bytes)\n", total);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void throughput(std::size_t mib) {
  MockUpstream mock;
  MockReply big;
  // A shift by 20 turns MiB into bytes: 100 becomes 104,857,600.
  big.generated_bytes = mib << 20;
  big.generated_event_size = 4096;
  mock.set_reply(big);

  asio::io_context io(1);
  // The client gets the executor of this io_context, which runs on the calling thread; that is the
  // thread whose CPU time is read.
  auto client = *hc::Client::build([&] {
    hc::ClientOptions o;
    o.executor = io.get_executor();
    return o;
  }());
  std::size_t received = 0, pieces = 0;
  double cpu = 0;
  auto start = Clock::now();
  // The coroutine holds references to locals of this function. That works because io.run() below
  // returns only once it has finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        hc::Request r;
        r.method = "POST";
        r.url = mock.base_url() + "/v1/responses";
        r.headers.append("content-type", "application/json");
        r.body = "{}";
        auto response = co_await client.send(std::move(r));
        if (!response) co_return;
        for (;;) {
          auto item = co_await response->next();
          // An error and the normal end of the body both leave the loop, so a broken transfer
          // shows up as a smaller MiB figure.
          if (!item || !*item) break;
          received += (*item)->size();
          ++pieces;
        }
      },
      asio::detached);
  // Read just around io.run(), so building the client and the later raw read add nothing to the
  // CPU figure.
  const double cpu0 = thread_cpu_seconds();
  io.run();
  cpu = thread_cpu_seconds() - cpu0;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Runs after the client is done, so the two transfers do not compete for the machine.
  const double raw = raw_socket_seconds(mock.port(), mib << 20);
  fmt::print(
      "throughput: {} MiB SSE in {:.3f} s = {:.0f} MiB/s through the client ({} pieces, client thread CPU "
      "{:.3f} s)\n",
      received >> 20, secs, static_cast<double>(received) / (1 << 20) / secs, pieces, cpu);
  // A ratio of 2.00 means the client took twice as long as the plain socket, for example 0.50 s
  // against 0.25 s.
  fmt::print(
      "            plain blocking socket, same reply: {:.3f} s = {:.0f} MiB/s; client/raw time ratio "
      "{:.2f}\n",
      raw, static_cast<double>(mib) / raw, secs / raw);
}

// Opens all streams at once on one io_context, so the measured thread carries the client side of
// every stream.
void streams(std::size_t count) {
  constexpr int kEvents = 40;
  constexpr auto kGap = std::chrono::milliseconds(50);
  MockUpstream mock;
  MockReply slow;
  slow.headers = {{"Content-Type", "text/event-stream"}};
  slow.streamed = true;
  for (int i = 0; i < kEvents; ++i) {
    slow.chunks.push_back(
        fmt::format("event: response.output_text.delta\ndata: "
                    "{{\"type\":\"response.output_text.delta\",\"delta\":\"token {}\"}}\n\n",
                    i));
  }
  slow.delay_between_chunks = kGap;
  mock.set_reply(slow);

  asio::io_context io(1);
  auto client = *hc::Client::build([&] {
    hc::ClientOptions o;
    o.executor = io.get_executor();
    // Room for one idle connection per stream.
    o.max_idle_connections = static_cast<long>(count);
    return o;
  }());
  std::atomic<std::size_t> done{0}, failed{0}, events{0};
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          hc::Request r;
          r.method = "POST";
          r.url = mock.base_url() + "/v1/responses";
          r.headers.append("content-type", "application/json");
          r.body = R"({"stream":true})";
          // Far above the 50 ms between chunks, so only a stalled stream runs into it.
          r.read_timeout = std::chrono::seconds(10);
          auto response = co_await client.send(std::move(r));
          if (!response) {
            ++failed;
            co_return;
          }
          for (;;) {
            auto item = co_await response->next();
            // An error counts as failed, while an empty item is the regular end of the body. Each
            // stream adds to exactly one of done and failed, so together they make up count.
            if (!item) {
              ++failed;
              co_return;
            }
            if (!*item) break;
            events += 1;
          }
          ++done;
        },
        asio::detached);
  }
  auto start = Clock::now();
  const double cpu0 = thread_cpu_seconds();
  io.run();
  const double cpu = thread_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // 40 events at 50 ms each give 2.00 s; wall time beyond that is delay added by the load.
  const double ideal = kEvents * std::chrono::duration<double>(kGap).count();
  // Share of one core in use: 0.1 s of CPU over 2 s of wall time is 0.05. With 500 streams that
  // gives 500 / 0.05 = 10,000 streams per core. A load of zero prints 0 instead of dividing by it.
  const double load = cpu / wall;
  fmt::print(
      "streams: {:5} concurrent, {} done, {} failed, wall {:.2f} s (ideal {:.2f} s), client thread CPU "
      "{:.3f} s = {:.1f}% of one core"
      " -> about {:.0f} such streams per core\n",
      count, done.load(), failed.load(), wall, ideal, cpu, load * 100, load > 0 ? count / load : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft descriptor limit to the hard one, which needs no privilege. Each stream holds
  // a socket, and 2,000 of them exceed a common soft limit of 1,024.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  throughput(mib);
  std::vector<std::size_t> counts;
  // Stream counts start at the second argument, so the MiB value must be given before them.
  // Without any, the four defaults run.
  for (int i = 2; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {100, 500, 1000, 2000};
  for (auto n : counts) streams(n);
  return 0;
}
