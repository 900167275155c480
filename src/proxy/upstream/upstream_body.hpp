// An upstream reply in one of its three body forms (Client, Buffered, Streamed)
// and the helpers every reply path uses on it: one uniform body stream, the whole
// body under a size limit, the content type. Produced by the upstream attempt,
// consumed by the reply handlers and the relay. Never logs a body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/http_client/http_client.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::upstream {

using HeaderMap = ::larkspan::http_client::Headers;

/// One item of a body stream: bytes, or an error carrying a text.
struct StreamError {
  std::string text;
};
using StreamItem = std::variant<std::string, StreamError>;

/// A body stream: `next()` gives the next item, or none at the end.
/// Streams are used by one task at a time and may move between threads.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
  /// True when `interrupt()` ends a read in progress, so a reader can time its reads
  /// with one timer for the whole stream instead of racing a timer against each read.
  virtual bool interruptible() const { return false; }
  /// Ends the read in progress, and every later one, with an error.
  virtual void interrupt() {}
  /// True when the bytes last handed over were the stream's last: the next read gives the
  /// end at once, so a reader can finish with them.
  virtual bool ended() const { return false; }
  /// True when `next()` completes at once (an item or the end is at hand): a reader need not
  /// time that read.
  virtual bool at_hand() const { return false; }
};
using BodyStreamPtr = std::unique_ptr<BodyStream>;

/// A reply of the outbound client whose body still streams from it.
struct ClientForm {
  ::larkspan::http_client::Response response;
};
/// A reply already read whole.
struct BufferedForm {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};
/// A reply whose first items were already read; the stream replays them first.
struct StreamedForm {
  std::uint16_t status = 0;
  HeaderMap headers;
  BodyStreamPtr stream;
};

class UpstreamResponse {
 public:
  using Form = std::variant<ClientForm, BufferedForm, StreamedForm>;

  UpstreamResponse() : form_(BufferedForm{}) {}
  explicit UpstreamResponse(Form form) : form_(std::move(form)) {}
  UpstreamResponse(UpstreamResponse&&) noexcept = default;
  UpstreamResponse& operator=(UpstreamResponse&&) noexcept = default;

  std::uint16_t status() const;
  const HeaderMap& headers() const;
  HeaderMap& headers();
  bool is_client() const { return std::holds_alternative<ClientForm>(form_); }
  bool is_buffered() const { return std::holds_alternative<BufferedForm>(form_); }
  bool is_streamed() const { return std::holds_alternative<StreamedForm>(form_); }
  Form& form() { return form_; }
  const Form& form() const { return form_; }

 private:
  Form form_;
};

/// The body as a uniform stream (status and headers are dropped).
BodyStreamPtr into_body_stream(UpstreamResponse response);

/// The whole body, at most `limit` bytes: `UpstreamBodyTooLarge` beyond it,
/// `ForwardFailed` "Failed to read response body: {error}" on a stream error.
boost::asio::awaitable<ProxyResult<std::string>> collect_body(UpstreamResponse response, std::size_t limit);

/// The first "content-type" value when every byte is a tab or visible ASCII.
std::optional<std::string> content_type(const UpstreamResponse& response);
/// The content type contains "text/event-stream" (exact bytes).
bool is_event_stream(const UpstreamResponse& response);
/// The media type (before ";", trimmed, lower case) is application/json or ends with "+json".
bool is_json_content_type(const UpstreamResponse& response);
/// The same tests on a header map.
std::optional<std::string> content_type_of(const HeaderMap& headers);
bool is_json_content_type_of(const HeaderMap& headers);

/// `Streamed` form: the kept items first, then every item of `rest`.
UpstreamResponse streamed_with_prefix(std::uint16_t status, HeaderMap headers, std::vector<StreamItem> prefix,
                                      BodyStreamPtr rest);
UpstreamResponse streamed_with_first(std::uint16_t status, HeaderMap headers, std::string first,
                                     BodyStreamPtr rest);

/// A stream over fixed items (tests and replays).
BodyStreamPtr stream_of(std::vector<StreamItem> items);

}  // namespace larkspan::proxy::upstream
