// One credential request of the background sign-in refresh: where it goes (the vault
// receipt's control-plane origin, the managed connection's credential), the signed
// request with its re-check mark, and what the answer tells (the ChatGPT-login notice,
// workspace data). Called by the refresh worker only.
// Never logs a credential or an answer body; never follows an untrusted console link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "net/http_client/http_client.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::service_identity::credential_refresh {

/// The service path of the credential request, below the control-plane origin.
inline constexpr std::string_view kRefreshPath = "/desktop/v1/credentials/refresh";
/// Largest answer body accepted.
inline constexpr std::size_t kAnswerCap = 1'048'576;

/// Where one pass sends its request.
struct RefreshTarget {
  std::string url;                      // the refresh path on the control-plane origin
  std::string bearer;                   // the snapshot's sync key, else the connection credential
  std::string credential;               // the connection credential (selects the device key)
  std::uint64_t snapshot_revision = 0;  // the revision of the credential installed last
};

/// What a pass finds before it sends anything.
enum class Standing { NotConnected, ReconnectRequired, Connected };
struct Found {
  Standing standing = Standing::NotConnected;
  std::optional<RefreshTarget> target;  // set when connected
};

/// Reads the receipt, the managed connection and the reconnect marker (blocking).
/// A receipt or connection that cannot be read is the loader's error.
AppResult<Found> find_target();

/// The request body: the installed revision and, when marked, the credential-rejected mark.
std::string request_body(std::uint64_t snapshot_revision, bool credential_rejected);

/// What an answer of the service tells the device.
struct Answer {
  std::optional<auth_sync::LoginNotice> login_notice;  // none: a usable ChatGPT login
  bool workspace_data = false;                         // holds workspace keys
};
/// Reads a 2xx answer body: not a JSON object is an error. A notice whose console link
/// is off the service origins points at the console origin in force instead.
AppResult<Answer> read_answer(std::string_view body, bool workspace_data);

/// Sends the request (once more after a clock correction) and gives the body of a 2xx
/// answer; a transport failure, another status or an oversized body is an error text.
boost::asio::awaitable<AppResult<std::string>> send_refresh(http_client::Client client, RefreshTarget target,
                                                            bool credential_rejected);

}  // namespace larkspan::service_identity::credential_refresh
