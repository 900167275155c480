// The local voice API: a token-protected HTTP server on 127.0.0.1 through which local
// programs (and sharing's guest voice jobs) transcribe audio and start realtime calls.
// Started and stopped only by the voice commands; owns the server slot and sets the
// process-wide running flag. Never listens beyond loopback, never logs or stores the token.
//
// Routes: GET (and HEAD) "/healthz", POST "/v1/transcribe" (JSON or raw audio),
// POST "/v1/realtime/calls"; each needs "Authorization: Bearer {token}", checked from the
// request head before any body byte is kept. Bodies above 37,748,736 bytes get 413;
// connections and the body bytes held at once are capped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::voice::voice_api {

inline constexpr std::uint16_t kDefaultPort = 8760;
inline constexpr std::size_t kBodyLimit = 37'748'736;
/// Most connections open at once.
inline constexpr std::size_t kMaxOpenConnections = 64;
/// Most request body bytes held at once over all connections (four bodies at the limit);
/// a request that would go over is answered 503.
inline constexpr std::uint64_t kBodyBytesHeldLimit = 4ull * kBodyLimit;

struct VoiceApiStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
};

/// {"running", "port" (null when stopped), "token" (null when stopped)}.
boost::json::value to_json(const VoiceApiStatus& status);

/// Starts the server on 127.0.0.1 (8760 when no port is given, 0: a port the system
/// chooses). A running server's status is returned unchanged, whatever port was asked.
/// Errors: "无法监听 {address}。\n{cause}", "无法读取监听地址。\n{cause}".
boost::asio::awaitable<std::expected<VoiceApiStatus, std::string>> start_server(
    std::optional<std::uint16_t> port);
/// Stops the running server, if any; returns once its listener is closed (requests in
/// progress still finish). Always the stopped status.
boost::asio::awaitable<VoiceApiStatus> stop_server();
/// The status under the server slot's lock.
boost::asio::awaitable<VoiceApiStatus> status();
/// The last status the slot published, read without waiting (sharing's reader).
VoiceApiStatus published_status();

/// 64 lower-case hex characters: two random version-4 UUIDs without hyphens; none when
/// the system random source fails.
std::optional<std::string> new_token();

/// True when the Authorization header is printable ASCII (tabs allowed), starts with
/// exactly "Bearer " and the rest equals the token (compared over its whole length).
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);

}  // namespace larkspan::voice::voice_api
