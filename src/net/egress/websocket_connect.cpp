#include "net/egress/websocket_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/support/crypto_primitives.hpp"
#include "base/support/text.hpp"
#include "base/support/url_normalize.hpp"
#include "base/support/url_port.hpp"
#include "net/egress/proxy_hop.hpp"
#include "net/egress/upstream_proxy.hpp"

namespace larkspan::net::egress {
namespace {

namespace websocket = boost::beast::websocket;
constexpr auto kWsConnectTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::size_t kRejectionBodyLimit = 256;

/// The upgrade's header values, which may carry a credential: overwritten when the last
/// holder (the call or the stream's decorator) lets them go.
struct UpgradeHeaders {
  std::vector<std::pair<std::string, std::string>> entries;
  ~UpgradeHeaders() {
    for (auto& entry : entries) larkspan::crypto::wipe(entry.second);
  }
};

std::unexpected<WsConnectError> ws_connect_failure(std::string text) {
  return std::unexpected(WsConnectError{std::nullopt, std::move(text)});
}

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, WsConnectError>> connect_websocket_target(
    WebSocketRequest request, std::optional<std::string> proxy_url) {
  auto headers = std::make_shared<UpgradeHeaders>();
  headers->entries = std::move(request.headers);
  auto parsed = url_normalize::parse(request.url);
  if (!parsed) co_return ws_connect_failure(parsed.error().display());
  const boost::urls::url url = std::move(*parsed);
  auto host = url_host_text(url);
  if (!host || host->empty()) co_return ws_connect_failure("Missing WebSocket host");
  const std::string scheme = text::ascii_lower(url.scheme());
  if (scheme != "wss" && scheme != "ws") co_return ws_connect_failure("Invalid WebSocket scheme");
  const bool tls = scheme == "wss";
  // A ":" with no digits after it writes no port: the scheme's default applies.
  auto written_port = url_port::written_or(url, tls ? 443 : 80);
  if (!written_port) co_return ws_connect_failure(written_port.error().display());
  const std::uint16_t port = *written_port;

  // Named values only inside co_await expressions: g++ 12 may destroy temporaries there twice.
  auto connect_op = connect_target(*host, port, std::move(proxy_url), 0);
  auto connection = co_await std::move(connect_op);
  if (!connection) co_return ws_connect_failure(connection.error().display());
  if (!connection->leftover.empty()) co_return ws_connect_failure("Unexpected proxy handshake bytes");
  BoxedStream stream = std::move(connection->stream);
  if (tls) {
    auto tls_op = tls_connect(std::move(stream), *host);
    auto session = co_await std::move(tls_op);
    if (!session) co_return ws_connect_failure(session.error().display());
    stream = std::move(*session);
  }

  auto ws = std::make_unique<WebSocket>(std::move(stream));
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& upgrade) {
    for (const auto& [name, value] : headers->entries) upgrade.set(name, value);
  }));
  websocket::response_type answer;
  const std::string authority(url.encoded_host_and_port());
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  auto [ec] = co_await ws->async_handshake(answer, authority, target, kWsConnectTuple);
  // The stream keeps no copy of the headers past the upgrade.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (ec) {
    // Only a parsed answer has a status: a connection closed at once or bytes that are
    // no HTTP leave the default one in place.
    const unsigned status = answer.result_int();
    if (ec == websocket::error::upgrade_declined && status != 0 && status != 101) {
      const std::string& body = answer.body();
      co_return std::unexpected(
          WsConnectError{status, text::lossy_utf8(std::string_view(body).substr(0, kRejectionBodyLimit))});
    }
    co_return ws_connect_failure(ec.message());
  }
  if (!request.subprotocol.empty()) {
    const auto selected =
        text::trim(std::string_view(answer[boost::beast::http::field::sec_websocket_protocol]));
    if (selected != request.subprotocol)
      co_return ws_connect_failure("The server did not select the WebSocket subprotocol " +
                                   request.subprotocol);
  }
  co_return ws;
}

}  // namespace larkspan::net::egress
