// The proxy's HTTP request and reply values, independent of the socket layer.
// Handlers, middlewares and the forwarder exchange these; the server turns them
// into wire messages. Never holds a socket, never logs a header value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/support/headers.hpp"

namespace larkspan::proxy::core {

/// HTTP headers in arrival order, keeping the sender's name spelling (the
/// program's one header type, shared with the outbound client).
using Headers = ::larkspan::Headers;

/// True when two header names are equal without regard to ASCII case.
inline bool name_equals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

/// Values attached to a request or a reply by type (one value per type), the
/// way layers pass records along without knowing each other.
class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    items_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  /// Shares an existing object (for records several holders update).
  template <typename T>
  void insert_shared(std::shared_ptr<T> value) {
    items_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  T* get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <typename T>
  std::shared_ptr<T> get_shared() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <typename T>
  bool contains() const {
    return items_.contains(std::type_index(typeid(T)));
  }
  template <typename T>
  void remove() {
    items_.erase(std::type_index(typeid(T)));
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

/// One request as the routes see it: the path has the route-token prefix
/// already removed and no query; `target` keeps what the client sent after
/// that removal (path and query).
struct Request {
  std::string method;      // upper case, as sent ("GET", "POST", ...)
  std::string target;      // path and query, token prefix removed
  std::string path;        // path only
  std::string query;       // without "?", empty when none
  bool has_query = false;  // the client sent a "?" (possibly empty query)
  unsigned version = 11;   // 10 or 11
  Headers headers;
  std::string body;  // the raw body bytes as received (may be encoded)
  Extensions extensions;
  std::string remote_address;  // peer IP text
  std::uint16_t remote_port = 0;
};

/// A streamed reply body. The server pulls chunks on the connection's
/// executor until the end; when the client goes away the stream is dropped,
/// which must free what it holds.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;

  /// One pull: bytes (possibly empty), the end (`data` empty), or a broken
  /// stream (`abort`), after which the connection closes without a clean end.
  struct Chunk {
    std::optional<std::string> data;
    bool abort = false;
    /// With `abort`: why the stream broke, when the stream knows ("Streaming response timed
    /// out (idle timeout, 300s)"), and whether a time limit passed. With the `last` bytes of a
    /// stream that was cut (`cut`): why it was.
    std::optional<std::string> failure{};
    bool timed_out = false;
    /// With `data`: these are the body's last bytes, the end is not pulled (the server
    /// writes them with the closing chunk).
    bool last = false;
  };
  virtual boost::asio::awaitable<Chunk> next() = 0;
  /// The server wrote the closing chunk after the end was pulled: work that waits until the
  /// client has the whole body (usage records, log entries) is handed off here. Not called
  /// when the stream broke or the client left; dropping the stream finishes that work then.
  virtual void end_written() {}
  /// The client is gone: a pull in progress ends soon with an empty chunk, after which the
  /// server drops the stream (so what it waits on is let go now, not at its next bytes). A
  /// stream that cannot end a pull early ignores it.
  virtual void abandon() {}
  /// The server stops and cuts the stream: a pull in progress ends soon, and the stream ends
  /// with its format's failure event saying `failure` as its last bytes (`failure` set on that
  /// chunk), which its records take for its end. False for a stream that has no such event
  /// (the server then ends its connection as it is).
  virtual bool cut(std::string_view failure) {
    (void)failure;
    return false;
  }
};

/// The reply a handler gives.
struct Reply {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  /// When set, the body is streamed (chunked) from here and `body` is ignored.
  std::shared_ptr<ReplyStream> stream;
  Extensions extensions;
};

/// A JSON reply ("application/json"), text written by json_text::compact.
Reply json_reply(std::uint16_t status, const boost::json::value& body);
/// A plain-text reply ("text/plain; charset=utf-8").
Reply text_reply(std::uint16_t status, std::string body);

/// The access log's error summary of an error reply (a reply extension).
struct ResponseErrorSummary {
  std::string text;
};

}  // namespace larkspan::proxy::core
