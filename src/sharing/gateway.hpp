// The model gateway of ordinary shares: where guest turns are answered (an explicit
// gateway of the sharing connection, or the model provider Codex is configured with), the
// request in the Responses or Chat Completions dialect, the URL rule, and the reading of
// the streamed reply with its limits and texts. Called by guest jobs; never logs a key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_client/http_client.hpp"
#include "sharing/connection.hpp"
#include "sharing/errors.hpp"
#include "sharing/job_result.hpp"
#include "sharing/stop_signal.hpp"

namespace larkspan::sharing::gateway {

inline constexpr std::size_t kReplyLimit = 2'097'152;
inline constexpr std::size_t kMessageLimit = 8'000;

struct GatewayConnection {
  std::string url;
  std::string model;
  std::optional<std::string> bearer_token;
  std::map<std::string, std::string> headers;
  bool chat = false;
};

/// The answer of one turn (as received) and its token counts.
struct TurnAnswer {
  std::string text;
  std::optional<Usage> usage;
};

/// What a streamed reply has said so far.
struct StreamState {
  std::string delta_text;
  std::optional<std::string> final_text;
  std::optional<Usage> usage;
  bool done = false;
};

/// The gateway of a connection: its explicit gateway, else Codex's provider (blocking:
/// starts and stops a Codex app-server).
SharingResult<GatewayConnection> gateway_from_codex_config(const SharingConfig& config);
/// The gateway that a "config/read" reply names (no explicit gateway).
SharingResult<GatewayConnection> gateway_from_config_reply(const SharingConfig& config,
                                                           const boost::json::value& reply);
/// The explicit gateway of the sharing configuration.
GatewayConnection explicit_gateway(const SharingConfig& config, const GatewaySettings& settings);

/// The local proxy's takeover base URL: 127.0.0.1 or [::1], path "/u/<64 hex>/v1".
bool is_local_proxy_route(std::string_view url);
/// The request URL: the base with the dialect's path.
SharingResult<std::string> check_gateway_url(std::string_view url, bool chat);
/// The Responses-form body of a guest job.
SharingResult<boost::json::object> build_turn_request(const boost::json::value& job, std::string_view model);
/// The Chat Completions form of a Responses-form body.
boost::json::object chat_body(boost::json::object body);
SharingResult<void> apply_event(StreamState& state, const boost::json::value& event);
SharingResult<TurnAnswer> parse_stream(std::string_view text);

/// One guest turn through the gateway (90 s for the whole exchange).
boost::asio::awaitable<SharingResult<TurnAnswer>> run_turn(GatewayConnection connection,
                                                           boost::json::value job, http_client::Client client,
                                                           std::optional<StopSignal> stop);

}  // namespace larkspan::sharing::gateway
