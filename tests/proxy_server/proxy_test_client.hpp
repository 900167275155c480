// A small blocking HTTP/1.1 client for the proxy server tests (loopback only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkspan::testing {

struct TestReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;
  std::optional<std::string> header(std::string_view name) const;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
  std::string body;
  bool send_content_length = true;
};

/// One keep-alive connection to 127.0.0.1:port.
class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port);
  ~TestConnection();
  TestReply send(const TestRequest& request);
  /// Writes raw bytes.
  void write_raw(std::string_view bytes);
  /// Reads one reply.
  TestReply read_reply(bool head_request = false);
  /// Reads only the head of a reply (a stream that does not end) and gives its status.
  int read_reply_head_status();
  /// True when the server closed the connection within `wait`; what it sent before is dropped.
  bool closed_by_server(std::chrono::milliseconds wait);
  /// True when the server sent something (or closed) within `wait`; reads nothing.
  bool answered_within(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

/// One request on a fresh connection.
TestReply send_once(std::uint16_t port, const TestRequest& request);

}  // namespace larkspan::testing
