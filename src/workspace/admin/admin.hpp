// Workspace administration for owners and administrators: the connection checks, one
// signed request per command, the mapping of the service's answers to coded errors, the
// checks of invitation links and checkout pages, and the seven command bodies.
// Called by the workspace feature's commands. Changes nothing locally; opens a checkout
// page only after it passed its check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::workspace::admin {

using service_identity::auth_sync::ManagedConnection;

/// The host of Stripe's hosted checkout pages.
inline constexpr std::string_view kCheckoutHost = "checkout.stripe.com";
/// The prefix of workspace invitation codes.
inline constexpr std::string_view kLinkTokenPrefix = "lkw-";

/// A coded failure the user interface switches on.
struct AdminError {
  std::string code;
  std::string message;

  static AdminError make(std::string code, std::string message) {
    return {std::move(code), std::move(message)};
  }
  static constexpr auto schema() {
    using namespace record;
    return define("AdminError", field("code", &AdminError::code), field("message", &AdminError::message));
  }
};

template <typename T>
using AdminResult = std::expected<T, AdminError>;
/// A body, or none when the service does not offer administration.
using AdminAnswer = AdminResult<std::optional<std::string>>;

/// Not connected (none), connected, or refused. Blocking: reads the receipt file and the
/// provider row (commands run it on the blocking pool).
AdminResult<std::optional<ManagedConnection>> connection_state();
/// The connection, or "not_connected" / the refusal.
AdminResult<ManagedConnection> require_connected();
/// One authenticated request; its answer mapped.
boost::asio::awaitable<AdminAnswer> send_admin_request(std::string method, std::string path,
                                                       std::optional<std::string> body,
                                                       ManagedConnection connection);
/// 2xx: the body; 404/501 without a code: not offered; else the coded error.
AdminAnswer map_admin_error(std::uint16_t status, std::string_view body);
/// The record read strictly, or "server" / "Console returned an unexpected response".
template <typename T>
AdminResult<T> decode_answer(std::string_view body) {
  auto read = record::from_text<T>(body);
  if (!read) return std::unexpected(AdminError::make("server", "Console returned an unexpected response"));
  return std::move(*read);
}
/// "/desktop/v1/workspace/invitations/{trimmed, encoded id}", or "not_found".
AdminResult<std::string> invitation_path(std::string_view id);
bool is_valid_link_token(std::string_view token, std::string_view prefix);
/// The link as a URL when its scheme and user info pass.
std::optional<boost::urls::url> parse_link_url(std::string_view link);
AdminResult<void> verify_invitation_link(std::string_view token, std::string_view link);
/// True for an https URL on the checkout host, default port, no user info.
bool is_checkout_url(std::string_view url);
/// {"code","message"} as compact JSON.
std::string error_json(const AdminError& error);

/// A command's result: the JSON value, or its failure text.
using CommandAnswer = std::expected<boost::json::value, std::string>;

boost::asio::awaitable<CommandAnswer> workspace_overview();
boost::asio::awaitable<CommandAnswer> workspace_invitations();
boost::asio::awaitable<CommandAnswer> workspace_invitation_create(std::uint32_t max_uses,
                                                                  std::uint32_t expires_in_days);
boost::asio::awaitable<CommandAnswer> workspace_invitation_link(std::string id);
boost::asio::awaitable<CommandAnswer> workspace_invitation_revoke(std::string id);
boost::asio::awaitable<CommandAnswer> workspace_credits();
boost::asio::awaitable<CommandAnswer> workspace_credits_checkout(std::string pack_id);

}  // namespace larkspan::workspace::admin
