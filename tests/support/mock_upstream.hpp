// A mock model provider on 127.0.0.1 with an ephemeral port, for tests and
// benchmarks of the outbound path. It records every request it sees and answers
// with what the test's handler returns: whole or streamed (chunked) bodies,
// delays, stalls, connection resets, any status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificate.hpp"

namespace larkspan::testing {

/// One request as the mock saw it (header names spelled as received).
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// First value of a header, ignoring case.
  std::optional<std::string> header(std::string_view name) const;
  /// Number of header lines under a name, ignoring case.
  std::size_t header_count(std::string_view name) const;
};

/// What the mock answers.
struct MockReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Body pieces. Streamed replies send each as one HTTP chunk.
  std::vector<std::string> chunks;
  bool streamed = false;
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_between_chunks{0};
  /// Send nothing at all, not even the head, until the proxy closes the connection.
  bool stall_before_head = false;
  /// Keep the connection open after the pieces, never ending the body, until the proxy closes it.
  bool stall_after_body = false;
  /// Reset the connection instead of answering (before the head).
  bool reset_before_head = false;
  /// Reset the connection after the pieces.
  bool reset_after_body = false;
  /// Streamed pieces go as they are, one write each: the test frames the HTTP chunks itself,
  /// the closing one included (several chunks in one write, the last with the closing one).
  bool raw_chunks = false;
  /// Called on the mock's thread before each piece is written, with the piece's index: a test
  /// holds a piece back there until its client has read what came before.
  std::function<void(std::size_t)> before_chunk{};
  /// A generated streamed body of this many bytes (benchmarks): SSE events of
  /// `generated_event_size` bytes each.
  std::size_t generated_bytes = 0;
  std::size_t generated_event_size = 4096;

  // Typical replies.
  static MockReply json(unsigned status, std::string body);
  static MockReply sse(std::vector<std::string> events);  // each an SSE frame text
  static MockReply html(unsigned status, std::string body);
  static MockReply responses_stream(std::string_view text = "Hello");
  static MockReply responses_json(std::string_view text = "Hello");
  static MockReply chat_stream(std::string_view text = "Hello");
  static MockReply chat_json(std::string_view text = "Hello");
  static MockReply anthropic_stream(std::string_view text = "Hello");
  static MockReply anthropic_json(std::string_view text = "Hello");
};

class MockUpstream {
 public:
  using Handler = std::function<MockReply(const SeenRequest&)>;

  /// Starts listening at once; answers `responses_stream()` until a handler is set.
  MockUpstream();
  /// The same over HTTPS with the given certificate.
  explicit MockUpstream(const TestCertificate& tls);
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:{port}" ("https://" when serving TLS)
  std::string base_url() const;

  void set_handler(Handler handler);
  void set_reply(MockReply reply);

  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;
  /// Number of TCP connections accepted so far.
  std::size_t connection_count() const;
  /// Number of connections still open (being served).
  std::size_t open_connection_count() const;
  /// Over HTTPS: the application protocols each TLS client offered (ALPN), one list per
  /// handshake, in order (empty for a client that offered none). The mock speaks HTTP/1.1.
  std::vector<std::vector<std::string>> offered_protocols() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace larkspan::testing
