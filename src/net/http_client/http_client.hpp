// The outbound HTTP client: libcurl's multi-socket interface driven by the
// shared Asio runtime, one strand per client, no thread per request.
// Used by the upstream attempt and every other outbound request of the program.
// Never follows redirects, never takes a proxy from the environment on its own,
// and never writes a URL's user-info or query into an error text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/headers.hpp"
#include "base/support/stage_trace.hpp"

namespace larkspan::http_client {

using Duration = std::chrono::milliseconds;

/// Header lines in order (the program's one header type).
using Headers = ::larkspan::Headers;

/// How a client picks a proxy.
enum class ProxyMode {
  None,      // always direct
  Explicit,  // `proxy_url` for every request (minus `no_proxy`)
  System,    // the proxy environment variables, read by this module
};

/// An extra CA file read ahead of time (`read_ca_file`): its PEM text, or the text of the
/// failure a client build reports for it.
using CaFileRead = std::expected<std::string, std::string>;

/// Settings of one client. Defaults are those of the global outbound client.
struct ClientOptions {
  Duration connect_timeout{std::chrono::seconds(30)};
  /// Whole request: connect, send and the reply body to its end.
  std::optional<Duration> total_timeout;
  /// Longest wait for the next piece of the reply, counted again after each read.
  std::optional<Duration> read_timeout;
  std::optional<Duration> tcp_keepalive{std::chrono::seconds(60)};
  bool http1_only = false;
  ProxyMode proxy_mode = ProxyMode::None;
  /// "http://", "https://", "socks5://" or "socks5h://" URL (Explicit mode).
  std::string proxy_url;
  /// Comma-separated hosts that bypass the explicit proxy.
  std::string no_proxy;
  /// Extra trust anchors (PEM) added to the system store.
  std::optional<std::string> extra_ca_file;
  /// `extra_ca_file` read already: the build takes the anchors (or the failure) from here
  /// and opens no file.
  std::shared_ptr<const CaFileRead> extra_ca_read;
  /// Connections only to public addresses (`is_public_address`), decided on the address
  /// each socket is opened for, so every redirect hop and every name lookup is covered;
  /// the explicit proxy's own address stays reachable. A refused connection fails the
  /// request as a connect failure.
  bool public_peers_only = false;
  /// Host pins: "host:port" -> addresses the connection must use.
  std::vector<std::pair<std::string, std::vector<std::string>>> resolve;
  /// Idle connections kept for reuse.
  long max_idle_connections = 10;
  /// Reply bytes buffered ahead of a slow reader before the transfer pauses.
  std::size_t max_buffered_bytes = 1 << 20;
  /// Executor whose io_context runs the client; the shared runtime when unset.
  std::optional<boost::asio::any_io_executor> executor;
};

/// One request. GET and HEAD send no body.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  /// When set, the body sent instead of `body`: bytes the caller shares, never copied.
  std::shared_ptr<const std::string> shared_body;
  /// Per-request limits; unset fields take the client's.
  std::optional<Duration> total_timeout;
  std::optional<Duration> read_timeout;
  /// Limit from the start of the request to the complete reply head.
  std::optional<Duration> head_timeout;
  /// The request's stage trace (tracing on): the transfer marks its start, send and first byte.
  std::shared_ptr<stage_trace::Trace> trace;
  /// The header values carry a secret: the transfer overwrites its copies of them (the
  /// request's and the header lines handed to curl) before it lets them go.
  bool wipe_headers = false;

  /// The bytes sent as the body.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : body; }
};

enum class ErrorKind {
  Timeout,      // a time limit passed
  HeadTimeout,  // the request's `head_timeout` passed before the reply head arrived
  Connect,      // the connection (or the proxy, or the name lookup) failed
  Cancelled,    // the caller gave up
  Protocol,     // any other failure of the exchange
  InvalidRequest,
};

/// The description of a reply whose head the client could not take: a header line (or the
/// head) past the most the client reads of it.
inline constexpr std::string_view kReplyHeadersTooLargeText = "the provider's reply headers are too large";

/// A transport failure: its kind and the client's own description.
struct TransportError {
  ErrorKind kind = ErrorKind::Protocol;
  std::string message;

  /// Any time limit, the head limit included.
  bool is_timeout() const { return kind == ErrorKind::Timeout || kind == ErrorKind::HeadTimeout; }
  bool is_connect() const { return kind == ErrorKind::Connect; }
};

class Transfer;

/// A reply whose head arrived; the body streams through `next()`.
/// Dropping it cancels the transfer and frees its connection.
class Response {
 public:
  Response() = default;
  explicit Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, Headers headers);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }

  /// The next piece of the body: bytes, `std::nullopt` at the end, or an error. The bytes of
  /// one read of the connection come in one piece.
  boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next();

  /// True once the piece last handed over ended the body cleanly: the transfer was over when
  /// it came, and `next()` gives the end at once.
  bool ended() const;

  /// True when `next()` completes at once, without waiting or a trip through the executor: a
  /// piece, the end or an error is at hand (on the transfer's own thread only).
  bool ready() const;

  /// Reads the rest of the body, at most `limit` bytes (more is an error).
  boost::asio::awaitable<std::expected<std::string, TransportError>> read_all(std::size_t limit);

  /// Stops the transfer now; later reads report `Cancelled`.
  void cancel();

 private:
  std::shared_ptr<Transfer> transfer_;
  std::uint16_t status_ = 0;
  Headers headers_;
};

class Engine;

/// A cheap, shareable client handle. Requests of one client share its
/// connections (HTTP/1.1 keep-alive and HTTP/2 multiplexing).
class Client {
 public:
  /// Builds a client; a bad option (proxy URL, CA file) gives an error whose text names it.
  static AppResult<Client> build(ClientOptions options);

  /// Sends the request and waits for the reply head. Any status is a success;
  /// only transport failures are errors.
  boost::asio::awaitable<std::expected<Response, TransportError>> send(Request request) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

/// Reads a CA file for `ClientOptions::extra_ca_read` (blocking: a file read).
CaFileRead read_ca_file(const std::string& path);

/// The proxy the environment names for `url` ("HTTPS_PROXY"/"https_proxy" for
/// https, "HTTP_PROXY"/"http_proxy" for http, then "ALL_PROXY"/"all_proxy"),
/// unless "NO_PROXY"/"no_proxy" excludes the host. Empty values are skipped.
std::optional<std::string> system_proxy_for(std::string_view url);

/// True when `host` matches an entry of a comma-separated no-proxy list.
bool no_proxy_matches(std::string_view list, std::string_view host);

/// Display form of a URL for texts and logs: scheme, host and explicit port
/// only; never user-info, path or query. Unparsable text: at most 20 bytes then "...".
std::string redact_url(std::string_view url);

}  // namespace larkspan::http_client
