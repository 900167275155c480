// The workspace service client: turns a small request description into one signed
// request to the maker's desktop API, reads the answer with its size cap, retries once
// after a clock correction, and maps the status to a body, "not offered" or an error text.
// Called by the sync round, the host-workspace lookup and workspace administration.
// Holds no state between requests; never logs a credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/support/app_error.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::workspace::service {

using service_identity::auth_sync::ManagedConnection;

/// Largest answer body accepted (a body of exactly this size passes).
inline constexpr std::size_t kAnswerCap = 4'194'304;
/// Time limit of one request.
inline constexpr std::chrono::seconds kRequestLimit{20};

/// One request below the connection's origin.
struct ServiceRequest {
  std::string path;
  std::optional<std::pair<std::string, std::string>> query;
  std::optional<std::string> body;
  std::string method = "GET";  // "PUT", "POST", "DELETE"; anything else is sent as GET
  bool authenticated = true;
};

/// The raw answer.
struct ServiceResponse {
  std::string body;
  std::uint16_t status = 0;
};

/// A mapped answer: the body, or none when the service does not offer the path (404, 501).
using Answer = AppResult<std::optional<std::string>>;

/// Sends one request (at most one more after a clock correction).
boost::asio::awaitable<AppResult<ServiceResponse>> send_request(ManagedConnection connection,
                                                                ServiceRequest request);
/// 2xx: the body; 404/501: not offered; 401/403 and others: the error texts.
Answer check_response_status(const ServiceResponse& response);

/// GET, authenticated, mapped.
boost::asio::awaitable<Answer> get_json(ManagedConnection connection, std::string path);
/// PUT with a JSON body; "not offered" also counts as success.
boost::asio::awaitable<AppResult<void>> put_json(ManagedConnection connection, std::string path,
                                                 std::string body);
/// PUT with a JSON body; "not offered" is "the console did not accept the upload to {path}".
boost::asio::awaitable<AppResult<void>> put_json_required(ManagedConnection connection, std::string path,
                                                          std::string body);
/// POST "/desktop/v1/commands/{id}/complete", mapped.
boost::asio::awaitable<Answer> complete_command(ManagedConnection connection, std::string id,
                                                std::string body);
/// The same; "not offered" is "the console no longer has command {id}; nothing was wiped".
boost::asio::awaitable<AppResult<void>> complete_reclaim_command(ManagedConnection connection, std::string id,
                                                                 std::string body);
/// One authenticated request with a body; the status handed back raw.
boost::asio::awaitable<AppResult<ServiceResponse>> send_json_body(ManagedConnection connection,
                                                                  std::string method, std::string path,
                                                                  std::string body);

/// Keeps ASCII letters, digits, "-", "." and "_"; every other byte becomes "%XX".
std::string encode_path_segment(std::string_view text);
/// The service's message of an error body (`error.message`, else `message`), first
/// 160 characters, trimmed; none when empty or not JSON.
std::optional<std::string> service_error_message(std::string_view body);
/// The control-plane origin without trailing slashes, for requests made before a
/// connection exists. Empty: "lkdev control plane origin is not configured".
AppResult<std::string> host_workspace_control_plane();

}  // namespace larkspan::workspace::service
