/*
 * Opens WebSocket connections to a fake relay on the loopback interface, directly or through an
 * HTTP CONNECT proxy, and checks both success and the shape of failures. A failure carries a text,
 * and a status only when the server gave an HTTP refusal. The relay's behaviour is set before it
 * is built, and its record of requests shows what arrived.
 */
#include "net/egress/websocket_connect.hpp"

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "support/loopback_proxies.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::net::egress {
namespace {

using remote::testing::FakeRelay;
using remote::testing::RelayBehaviour;

// Runs the coroutine on the runtime and waits for its result, so the tests can stay sequential.
// The header offers two subprotocols, while the last field names the one the server has to select.
std::expected<std::unique_ptr<WebSocket>, WsConnectError> connect(std::string url,
                                                                  std::optional<std::string> proxy) {
  WebSocketRequest request{std::move(url), {{"Sec-WebSocket-Protocol", "lks1, auth.x"}}, "lks1"};
  return larkspan::testing::run_on_runtime(connect_websocket_target(std::move(request), std::move(proxy)));
}

TEST(WebSocketConnect, OpensThroughACONNECTProxyAndReportsRejections) {
  FakeRelay relay;
  larkspan::testing::LoopbackProxy proxy(larkspan::testing::LoopbackProxy::Kind::HttpConnect);
  // Dropping the first 4 characters removes "http" and keeps "://host:port", so the prefix "ws"
  // makes a WebSocket URL of the relay's endpoint.
  const std::string ws_url = "ws" + relay.endpoint().substr(4) + "/api/remote/host?room=r";
  auto through = connect(ws_url, proxy.url());
  ASSERT_TRUE(through) << through.error().text;
  EXPECT_EQ(proxy.tunnel_count(), 1u);
  EXPECT_EQ(relay.requests().at(0).target, "/api/remote/host?room=r");
  EXPECT_EQ(relay.requests().at(0).protocol, "lks1, auth.x");
  auto direct = connect(ws_url, std::nullopt);
  ASSERT_TRUE(direct);
  // The count is still 1 from the first connection, which shows that the direct one did not go
  // through the proxy.
  EXPECT_EQ(proxy.tunnel_count(), 1u);

  auto wrong = connect("https://127.0.0.1:1/", std::nullopt);
  ASSERT_FALSE(wrong);
  // No HTTP answer was involved, so the status stays empty and the text alone tells the cause.
  EXPECT_FALSE(wrong.error().status);
  EXPECT_EQ(wrong.error().text, "Invalid WebSocket scheme");
  // A port past 65535 is the URL's own fault: nothing is connected (Boost.URL alone
  // reads ":80800" as 15264).
  for (const std::string port : {"65536", "80800", "149076"}) {
    // Kept to 16 bits, 65536 would become 0 and 149076 would become 18004, so a wrapped port could
    // reach an unrelated service. The message repeats the port as it was written.
    auto past = connect("ws://127.0.0.1:" + port + "/", std::nullopt);
    ASSERT_FALSE(past) << port;
    EXPECT_FALSE(past.error().status);
    EXPECT_EQ(past.error().text, "port out of range: " + port);
  }

  RelayBehaviour refuse;
  refuse.reject_status = 401;
  // The refusal's body becomes the error text, but only its first 256 bytes: 1000 come in and 256
  // are kept.
  refuse.reject_body = std::string(1000, 'u');
  FakeRelay refusing(refuse);
  auto rejected = connect("ws" + refusing.endpoint().substr(4) + "/", std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().status, 401u);
  EXPECT_EQ(rejected.error().text, std::string(256, 'u'));
}

// Answers that are no upgrade and no HTTP refusal: no status (so no "HTTP {status}" text),
// and an upgrade that does not select the asked subprotocol fails.
TEST(WebSocketConnect, NoHttpAnswerOrAnotherSubprotocolIsAFailureWithoutStatus) {
  // In answer_bytes an empty string and nullopt differ: the empty string is a raw answer of no
  // bytes, while nullopt leaves the relay to its normal upgrade, where the subprotocol column
  // takes effect.
  const struct {
    const char* label;
    std::optional<std::string> answer_bytes;
    std::string subprotocol;
    const char* text;  // empty: any failure text
  } cases[] = {
      {"closed at once", std::string(), "lks1", ""},
      {"garbage", std::string("\x16\x03\x01 not http at all\r\n\r\n"), "lks1", ""},
      {"no subprotocol selected", std::nullopt, "",
       "The server did not select the WebSocket subprotocol lks1"},
      {"another subprotocol", std::nullopt, "chat",
       "The server did not select the WebSocket subprotocol lks1"},
  };
  for (const auto& c : cases) {
    RelayBehaviour behaviour;
    behaviour.answer_bytes = c.answer_bytes;
    behaviour.subprotocol = c.subprotocol;
    FakeRelay relay(behaviour);
    auto outcome = connect("ws" + relay.endpoint().substr(4) + "/", std::nullopt);
    ASSERT_FALSE(outcome) << c.label;
    // The status is dereferenced only when the check fails, since gtest evaluates the streamed
    // message only then, and in that case a status is present.
    EXPECT_FALSE(outcome.error().status) << c.label << ": " << *outcome.error().status;
    EXPECT_FALSE(outcome.error().text.empty()) << c.label;
    if (*c.text != '\0') {
      EXPECT_EQ(outcome.error().text, c.text) << c.label;
    }
  }
}

}  // namespace
}  // namespace larkspan::net::egress
