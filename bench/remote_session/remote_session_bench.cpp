// Seals and opens 256 KiB session segments on one thread and prints MB/s for each
// direction; then times requests to a fake Codex app-server, once written straight
// to the child and once through the loopback relay, the encrypted session and the
// host's bridge, and prints the median of each and the difference.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "codex/cli/child_process.hpp"
#include "fake_relay.hpp"
#include "phone_client.hpp"
#include "remote/relay.hpp"
#include "remote/session.hpp"

namespace {

using namespace larkspan;
using namespace larkspan::remote;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times 400 seals, then 400 opens, of one segment size with one key, all on the calling thread.
void throughput() {
  constexpr int kSegments = 400;
  auto key = *remote::crypto::new_pairing_secret();
  const auto aead = remote::crypto::aead_key(key);
  const std::string plain(session::kSegmentSize, 'x');
  std::array<std::uint8_t, 12> nonce{};
  std::string sealed;
  // Takes in something from each result and is tested after the timing, so the compiler cannot
  // drop the loops as unused work.
  std::size_t check = 0;
  auto start = Clock::now();
  for (int i = 0; i < kSegments; ++i) {
    sealed = aead.seal(nonce, "header-bytes-17..", plain);
    check += static_cast<unsigned char>(sealed.back());
  }
  const double seal_s = seconds_since(start);
  start = Clock::now();
  for (int i = 0; i < kSegments; ++i) {
    // Opens the segment left by the last seal each time, so both directions handle the same amount
    // of data.
    auto opened = aead.open(nonce, "header-bytes-17..", sealed);
    if (!opened) std::puts("open failed");
    check += opened ? opened->size() : 0;
  }
  const double open_s = seconds_since(start);
  // Decimal megabytes: 400 segments of 262,144 bytes are 104.8576 MB.
  const double mb = kSegments * session::kSegmentSize / 1e6;
  if (check == 0) std::puts("");
  fmt::print("seal 256 KiB segments: {:.0f} MB/s per core\nopen 256 KiB segments: {:.0f} MB/s per core\n",
             mb / seal_s, mb / open_s);
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. For an
// even count it picks the upper middle: of 200 values, the one at index 100.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The baseline: one request at a time over the child's pipes, each reply awaited before the next
// request. Times are in milliseconds.
std::vector<double> direct_round_trips(int count) {
  codex_cli::SpawnOptions options;
  options.program = LK_FAKE_CODEX_APP_SERVER;
  options.args = {"app-server", "--stdio"};
  options.stdin_mode = codex_cli::Stdio::Pipe;
  auto child = *codex_cli::ChildProcess::spawn(options);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  // Outlives the single call, because one read can bring part of a line or several. After "a\nb"
  // the call returns "a" and keeps "b" for the next one.
  std::string pending;
  auto read_line = [&] {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buffer[8192];
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      // End of output or a read error gives an empty string, which looks the same to the caller as
      // an empty line.
      if (n <= 0) return std::string();
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  // Both opening lines must be consumed first. Otherwise the first request would be paired with
  // the banner, and every later one with an earlier line than its own reply.
  read_line();  // banner
  read_line();  // empty line
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    // The closing newline ends the request, since the exchange goes line by line. Doubled braces
    // are fmt's escape: for i = 3 the text ends in "params":{}}.
    const std::string line = fmt::format(R"({{"id":{},"method":"thread/list","params":{{}}}})", i) + "\n";
    const auto start = Clock::now();
    codex_cli::write_all(in.get(), line);
    read_line();
    times.push_back(seconds_since(start) * 1e3);
  }
  return times;
}

// Plays both the relay and the phone in this process, while the host's side runs as a coroutine on
// the shared runtime.
std::vector<double> relay_round_trips(int count) {
  testing::FakeRelay relay;
  auto context = relay::build_host_context(
      {relay.endpoint(), LK_FAKE_CODEX_APP_SERVER, "/nonexistent", *remote::crypto::new_pairing_secret()});
  // Points the host at the fake app-server, so the run does not depend on an installed Codex.
  context->codex_locator = []() -> std::expected<std::filesystem::path, std::string> {
    return std::filesystem::path(LK_FAKE_CODEX_APP_SERVER);
  };
  auto stop = std::make_shared<relay::StopToken>();
  // The strand keeps the connection's handlers from running at the same time on the shared
  // executor; the future lets this thread wait for its end.
  auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                    relay::run_relay_connection(context, stop), boost::asio::use_future);
  while (!context->status->connected.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  relay::ClientId id{};
  testing::PhoneClient phone(context->pre_shared_key);
  // The handshake has a fixed order: the phone's hello, the host's answer, then the phone's
  // finish. Requests are sealed only after that.
  relay.send(relay::relay_frame(1, id, phone.hello("bench")));
  // The payload starts after 17 leading bytes of the frame, which are cut off before the phone
  // reads it.
  phone.accept_host_hello(relay.receive()->substr(17));
  relay.send(relay::relay_frame(1, id, phone.finish()));
  // Keeps the child's start out of the first measured round trip.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the child starts
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    // Sealed before the clock starts, so the phone's sealing is not measured, while opening the
    // reply is. One message may fill several frames.
    auto frames =
        phone.seal(boost::json::parse(fmt::format(R"({{"id":{},"method":"thread/list","params":{{}}}})", i)));
    const auto start = Clock::now();
    for (auto& frame : frames) relay.send(relay::relay_frame(1, id, frame));
    std::optional<boost::json::value> reply;
    // A frame need not complete a message, so frames are read until the phone has a whole reply.
    while (!reply) {
      auto frame = relay.receive();
      if (!frame) return times;
      reply = phone.open(frame->substr(17));
    }
    times.push_back(seconds_since(start) * 1e3);
  }
  // The stop must come before the wait, because the future is ready only once the connection
  // coroutine has returned. Waiting also keeps the local relay alive until then.
  stop->stop();
  done.wait();
  return times;
}

}  // namespace

int main() {
  throughput();
  constexpr int kRounds = 200;
  const double direct = median(direct_round_trips(kRounds));
  const double relayed = median(relay_round_trips(kRounds));
  fmt::print("app-server round trip, direct: {:.3f} ms (median of {})\n", direct, kRounds);
  fmt::print("app-server round trip, through relay and session: {:.3f} ms\n", relayed);
  // The difference of two medians, not the median of paired differences: 0.30 ms relayed and 0.05
  // ms direct give 0.25 ms.
  fmt::print("added latency: {:.3f} ms\n", relayed - direct);
  // Comes last, since the relay run needs the runtime's executor.
  runtime::shutdown();
  return 0;
}
