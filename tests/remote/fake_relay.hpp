// A loopback relay for remote-control tests: accepts the host's WebSocket upgrade
// (or refuses it, or stays silent), records the request, carries binary frames both
// ways, closes with a chosen code, answers the room API's DELETE, and in raw mode
// reads the host's frames without answering pings. Runs on its own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkspan::remote::testing {

struct RelayBehaviour {
  unsigned reject_status = 0;  // refuse the upgrade with this status
  std::string reject_body;
  bool silent = false;  // accept TCP, never answer
  bool raw = false;     // after the upgrade, read raw frames and never answer pings
  unsigned delete_status = 204;
  std::optional<std::string> answer_bytes{};  // write these bytes instead of an answer and close
  std::string subprotocol = "lks1";           // the subprotocol the upgrade selects ("": none)
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string protocol;
  std::string authorization;
  long at_ms = 0;  // after the relay started
};

class FakeRelay {
 public:
  explicit FakeRelay(RelayBehaviour behaviour = {});
  ~FakeRelay();

  std::string endpoint() const;
  std::vector<RecordedRequest> requests() const;
  int upgrades() const;

  void send(std::string frame);
  void send_text(std::string text);
  void close(std::uint16_t code);
  /// The next binary message from the host.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Raw mode: (opcode, milliseconds after the upgrade) of every frame the host sent.
  std::vector<std::pair<int, long>> raw_frames() const;
  /// True once the host's connection has ended.
  bool wait_closed(std::chrono::milliseconds timeout);

  struct State;

 private:
  void wait_upgraded();

  boost::asio::io_context io_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace larkspan::remote::testing
