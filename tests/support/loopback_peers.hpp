// Loopback peers for tests of outbound code: a scripted peer that answers one
// connection step by step and keeps what it received, an echo server, and an
// HTTP target that records each request head and answers a fixed reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspan::testing {

/// One step of a scripted conversation.
struct PeerStep {
  enum class Kind { ReadExact, ReadHead, Send, Close } kind;
  std::size_t count = 0;  // ReadExact
  std::string bytes;      // Send
  static PeerStep read(std::size_t n) { return {Kind::ReadExact, n, {}}; }
  static PeerStep read_head() { return {Kind::ReadHead, 0, {}}; }
  static PeerStep send(std::string b) { return {Kind::Send, 0, std::move(b)}; }
  static PeerStep close() { return {Kind::Close, 0, {}}; }
};

/// Serves the script to the first connection, then reads until the client closes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<PeerStep> script);
  ~ScriptedPeer();
  std::uint16_t port() const { return port_; }
  /// Every byte received, once the conversation ended (waits for it).
  std::string received();

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::string received_;
};

/// A TCP server that sends back every byte it receives, one thread per connection.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Answers each connection's first request head with `reply` and records the head
/// with whatever followed it in the same reads.
class HeadRecorder {
 public:
  explicit HeadRecorder(std::string reply);
  ~HeadRecorder();
  std::uint16_t port() const;
  /// Waits for the n-th (1-based) recorded head.
  std::string head(std::size_t n = 1);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// An HTTP/1.1 server that keeps its connections open and answers every request on them with
/// the raw bytes `reply` gives for it: the written pieces in order, each a write of its own
/// (a short pause before every piece after the first), so a test can send what no sound
/// server sends. `reply` takes the 1-based number of the request among all the server saw
/// and the request's head.
class KeepAlivePeer {
 public:
  using Reply = std::function<std::vector<std::string>(std::size_t number, const std::string& head)>;
  explicit KeepAlivePeer(Reply reply);
  ~KeepAlivePeer();
  std::uint16_t port() const;
  /// Requests read so far (whole: head and body).
  std::size_t request_count() const;
  /// Connections accepted so far.
  std::size_t connection_count() const;
  /// Pieces written so far.
  std::size_t pieces_sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// A listener that takes one connection and never answers it: the peer of a request that waits
/// for its reply (or its TLS handshake) for as long as the test likes.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::uint16_t port() const { return port_; }
  /// Takes the first connection; false when none came within `limit`.
  bool take_connection(std::chrono::milliseconds limit);
  /// Whether the client closed the connection within `limit` (what it sent is dropped).
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A blocking loopback client for the shim.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  void send(const std::string& bytes);
  /// Reads until `n` bytes arrived or the peer closed.
  std::string read(std::size_t n);
  /// Reads until the peer closes.
  std::string read_all();
  void shutdown_write();

 private:
  int fd_ = -1;
};

}  // namespace larkspan::testing
