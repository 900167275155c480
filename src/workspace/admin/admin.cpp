/*
 * Takes workspace commands from the stored connection to a JSON answer. A command gets the
 * connection on the blocking pool, sends one request through send_admin_request and, except for a
 * revocation, decodes the body into a record. The overview and the credits answer null without a
 * connection, while the other commands fail with an error. When the service doesn't offer
 * administration, the three plain reads answer null and the rest report "unsupported". Invitation
 * links and checkout pages named by the service are checked before they are returned or opened.
 * Failures travel as AdminError and become JSON text at the end of a command.
 */
#include "workspace/admin/admin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>

#include "base/runtime/blocking.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "platform/opener.hpp"
#include "service_identity/device_key.hpp"
#include "workspace/admin/admin_records.hpp"
#include "workspace/service/connection_source.hpp"
#include "workspace/service/service_client.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::admin {
namespace {

namespace urls = boost::urls;

// Translates the service's codes into those the user interface switches on. Several may share one
// target: a conflict, an inactive invitation and an unavailable link all become
// "invitation_inactive". A code missing here is not lost, since map_admin_error goes on to its
// general cases.
const std::map<std::string_view, std::string_view>& service_codes() {
  static const std::map<std::string_view, std::string_view> codes{
      {"BILLING_DISABLED", "billing_disabled"},
      {"BILLING_OWNER_REQUIRED", "billing_owner_required"},
      {"CREDIT_CHECKOUT_FAILED", "checkout_failed"},
      {"CREDIT_PACK_UNAVAILABLE", "pack_unavailable"},
      {"INVALID_INVITATION_LIMITS", "invalid_limits"},
      {"INVITATION_CONFLICT", "invitation_inactive"},
      {"INVITATION_INACTIVE", "invitation_inactive"},
      {"INVITATION_LINK_UNAVAILABLE", "invitation_inactive"},
      {"INVITATION_NOT_FOUND", "not_found"},
      {"PERSONAL_WORKSPACE", "personal_workspace"},
      {"SEAT_LIMIT_REACHED", "seat_limit"},
      {"TEAM_PLAN_REQUIRED", "plan_required"},
      {"WORKSPACE_ADMIN_REQUIRED", "admin_required"},
      {"WORKSPACE_INACTIVE", "workspace_inactive"},
  };
  return codes;
}

// For commands where null would be taken for success or for an empty result: creating, fetching a
// link, revoking and checkout.
AdminError unsupported() {
  return AdminError::make("unsupported",
                          "This Console does not offer Workspace administration to the App yet");
}

std::unexpected<std::string> failed(const AdminError& error) { return std::unexpected(error_json(error)); }

template <typename T>
boost::json::value value_of(const T& record_value) {
  return record::to_value(record_value);
}

}  // namespace

// Keeps three outcomes apart: an empty optional when no connection is stored, the connection
// itself, and an error when it can't be read or has been ended.
AdminResult<std::optional<ManagedConnection>> connection_state() {
  auto loaded = service::load_connection();
  if (!loaded) return std::unexpected(AdminError::make("not_connected", loaded.error().display()));
  if (!*loaded) return std::optional<ManagedConnection>();
  // Asked only once a connection was found, so a remembered refusal is not reported to someone who
  // has none.
  if (auto code = service_identity::device_key::reconnect_required_state())
    return std::unexpected(
        AdminError::make("reconnect_required", "lkdev ended this connection (" + *code + ")"));
  return std::move(*loaded);
}

// For commands that make no sense without a connection: the empty result of connection_state
// becomes an error, and its own errors pass through unchanged.
AdminResult<ManagedConnection> require_connected() {
  auto state = connection_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state)
    return std::unexpected(AdminError::make("not_connected", "Larkspan is not connected through lkdev"));
  return std::move(**state);
}

// The order of the tests decides the result. A 404 without a service code gives none, while a 404
// carrying INVITATION_NOT_FOUND gives the error "not_found".
AdminAnswer map_admin_error(std::uint16_t status, std::string_view body) {
  // An empty 2xx body still yields an optional holding an empty string. That differs from none,
  // and workspace_invitation_revoke relies on it to tell success from "not offered".
  if (status >= 200 && status <= 299) return std::optional<std::string>(std::string(body));
  const auto code = service_identity::device_key::service_error_code(body);
  // A service code shows that the service knows the request and refused it, so only a bare 404 or
  // 501 is read as administration not being offered.
  if (!code && (status == 404 || status == 501)) return std::optional<std::string>();
  const std::string message = service::service_error_message(body).value_or(fmt::format("HTTP {}", status));
  if (code) {
    // A listed code wins over the classification below, so its specific meaning is not replaced by
    // "reconnect_required".
    auto it = service_codes().find(*code);
    if (it != service_codes().end())
      return std::unexpected(AdminError::make(std::string(it->second), message));
  }
  // Only a rejection of the Reconnect kind gets its own code; the other kinds end as "server",
  // with the service's message or else "HTTP" and the status.
  auto rejection = service_identity::device_key::classify_rejection(status, body);
  if (rejection && rejection->kind == service_identity::device_key::Rejection::Kind::Reconnect)
    return std::unexpected(AdminError::make("reconnect_required", message));
  return std::unexpected(AdminError::make("server", message));
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// outlive the caller's temporaries while the request is suspended.
boost::asio::awaitable<AdminAnswer> send_admin_request(std::string method, std::string path,
                                                       std::optional<std::string> body,
                                                       ManagedConnection connection) {
  service::ServiceRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  auto sending = service::send_request(std::move(connection), std::move(request));
  auto sent = co_await std::move(sending);
  // "network" means that no answer arrived. An answer with an error status is left to
  // map_admin_error.
  if (!sent) co_return std::unexpected(AdminError::make("network", sent.error().display()));
  co_return map_admin_error(sent->status, sent->body);
}

// The limit of 64 counts the bytes of the trimmed id, before encoding can lengthen it. A blank or
// overlong id is refused without a request, under the same code the service's own
// INVITATION_NOT_FOUND maps to.
AdminResult<std::string> invitation_path(std::string_view id) {
  const auto trimmed = service::trim_unicode(id);
  if (trimmed.empty() || trimmed.size() > 64)
    return std::unexpected(AdminError::make("not_found", "The invitation was not found"));
  return "/desktop/v1/workspace/invitations/" + service::encode_path_segment(trimmed);
}

// Something must follow the prefix: with "lkw-", the token "lkw-" fails and "lkw-a" passes. The
// allowed characters need no escaping in a query, which lets verify_invitation_link compare the
// raw text.
bool is_valid_link_token(std::string_view token, std::string_view prefix) {
  if (token.size() > 128 || token.size() <= prefix.size() || !token.starts_with(prefix)) return false;
  for (char c : token) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// Accepts https for a host of either kind, and http only for a named loopback host.
std::optional<urls::url> parse_link_url(std::string_view link) {
  auto parsed = url_read::uri(link);
  // A port that is no number or past 65535 makes the text no URL.
  if (!parsed || !url_port::in_range(*parsed)) return std::nullopt;
  // This view reads the text owned by `parsed`, so the move out of `parsed` has to stay the last
  // step.
  const urls::url_view url = *parsed;
  const std::string scheme = text::ascii_lower(url.scheme());
  if (scheme == "http") {
    if (!this_machine::is_named_loopback(url.encoded_host())) return std::nullopt;
  } else if (scheme != "https") {
    return std::nullopt;
  }
  // The second test catches user info with an empty name and a password, such as ":pw@" before the
  // host.
  if (!url.encoded_user().empty() || url.has_password()) return std::nullopt;
  return std::move(*parsed);
}

// Ties the link to the token returned beside it, so that a code and a link that disagree are not
// shown together. The three ways to fail give one message.
AdminResult<void> verify_invitation_link(std::string_view token, std::string_view link) {
  const auto refused = [] {
    return std::unexpected(
        AdminError::make("server", "Console returned an invitation link that could not be verified"));
  };
  if (!is_valid_link_token(token, kLinkTokenPrefix)) return refused();
  auto url = parse_link_url(link);
  if (!url || !url->has_query()) return refused();
  // The query is compared still encoded and as a whole. For the token "lkw-ab1", "invite=lkw-ab1"
  // passes, while an added "&x=1", another order or a percent-escaped letter is refused.
  const std::string query(url->encoded_query());
  if (query != "invite=" + std::string(token)) return refused();
  return {};
}

// Stricter than parse_link_url, as its result is opened in the browser: one fixed host, and no
// http even for loopback.
bool is_checkout_url(std::string_view text) {
  auto parsed = url_read::uri(text);
  if (!parsed) return false;
  const urls::url_view url = *parsed;
  if (url.scheme() != "https") return false;
  // The host must be a name, not an IP address, and equal as a whole, so neither a subdomain nor a
  // longer name ending in the checkout host passes.
  if (url.host_type() != urls::host_type::name || text::ascii_lower(url.encoded_host()) != kCheckoutHost)
    return false;
  // has_userinfo is true even for a lone "@" with nothing before it.
  if (url.has_userinfo()) return false;
  // No written port and an explicit 443 both pass. Another number, such as 8443, or a failure to
  // read the port is refused.
  if (const auto port = url_port::written(url); !port || (*port && **port != 443)) return false;
  return true;
}

std::string error_json(const AdminError& error) { return record::to_compact(error); }

// Null stands for two cases, no connection and a service without administration, so the caller
// can't tell them apart from this answer.
boost::asio::awaitable<CommandAnswer> workspace_overview() {
  auto reading_state = runtime::on_blocking_pool(&connection_state);
  auto state = co_await std::move(reading_state);
  if (!state) co_return failed(state.error());
  if (!*state) co_return boost::json::value(nullptr);
  auto sending = send_admin_request("GET", "/desktop/v1/workspace", std::nullopt, **state);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  if (!*answer) co_return boost::json::value(nullptr);
  auto decoded = decode_answer<WorkspaceOverview>(**answer);
  if (!decoded) co_return failed(decoded.error());
  co_return value_of(*decoded);
}

// Unlike the overview, a missing connection is an error here; null is left to mean only that the
// service doesn't offer administration.
boost::asio::awaitable<CommandAnswer> workspace_invitations() {
  auto reading_connection = runtime::on_blocking_pool(&require_connected);
  auto connection = co_await std::move(reading_connection);
  if (!connection) co_return failed(connection.error());
  auto sending = send_admin_request("GET", "/desktop/v1/workspace/invitations", std::nullopt, *connection);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  if (!*answer) co_return boost::json::value(nullptr);
  auto decoded = decode_answer<InvitationList>(**answer);
  if (!decoded) co_return failed(decoded.error());
  // Hands out the bare list, without the record that wraps it in the service's answer.
  co_return value_of(decoded->invitations);
}

boost::asio::awaitable<CommandAnswer> workspace_invitation_create(std::uint32_t max_uses,
                                                                  std::uint32_t expires_in_days) {
  auto reading_connection = runtime::on_blocking_pool(&require_connected);
  auto connection = co_await std::move(reading_connection);
  if (!connection) co_return failed(connection.error());
  // Checked after the connection, so a user who isn't connected sees that error first, even with
  // wrong limits. Both ends are included: 1 and 1000 uses, 1 and 30 days.
  if (max_uses < 1 || max_uses > 1000 || expires_in_days < 1 || expires_in_days > 30)
    co_return failed(
        AdminError::make("invalid_limits", "An invitation allows 1 to 1000 uses and lasts 1 to 30 days"));
  const std::string body = record::to_compact(CreateInvitationBody{max_uses, expires_in_days});
  auto sending = send_admin_request("POST", "/desktop/v1/workspace/invitations", body, *connection);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  if (!*answer) co_return failed(unsupported());
  auto decoded = decode_answer<CreatedWorkspaceInvitation>(**answer);
  if (!decoded) co_return failed(decoded.error());
  // Stands before the log line and the return, so the code and link reach the interface only when
  // they agree with each other.
  if (auto verified = verify_invitation_link(decoded->code, decoded->link); !verified)
    co_return failed(verified.error());
  // Logs the id alone; the code and the link, which serve to use the invitation, stay out of the
  // log.
  spdlog::info("workspace invitation {} created from the App", decoded->invitation.id);
  co_return value_of(*decoded);
}

boost::asio::awaitable<CommandAnswer> workspace_invitation_link(std::string id) {
  auto reading_connection = runtime::on_blocking_pool(&require_connected);
  auto connection = co_await std::move(reading_connection);
  if (!connection) co_return failed(connection.error());
  auto path = invitation_path(id);
  if (!path) co_return failed(path.error());
  // The id is already trimmed and encoded in the path, so the suffix can be appended directly: "
  // ab1 " leads to ".../invitations/ab1/link".
  auto sending = send_admin_request("GET", *path + "/link", std::nullopt, *connection);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  if (!*answer) co_return failed(unsupported());
  auto decoded = decode_answer<WorkspaceInvitationLink>(**answer);
  if (!decoded) co_return failed(decoded.error());
  if (auto verified = verify_invitation_link(decoded->code, decoded->link); !verified)
    co_return failed(verified.error());
  co_return value_of(*decoded);
}

boost::asio::awaitable<CommandAnswer> workspace_invitation_revoke(std::string id) {
  auto reading_connection = runtime::on_blocking_pool(&require_connected);
  auto connection = co_await std::move(reading_connection);
  if (!connection) co_return failed(connection.error());
  auto path = invitation_path(id);
  if (!path) co_return failed(path.error());
  auto sending = send_admin_request("DELETE", *path, std::nullopt, *connection);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  // A 2xx body is not decoded, so an empty one counts as success too. Only the "not offered" case
  // has to be told apart, because null is this command's success value.
  if (!*answer) co_return failed(unsupported());
  spdlog::info("workspace invitation {} revoked from the App", service::trim_unicode(id));
  co_return boost::json::value(nullptr);
}

// Follows the overview's pattern: no connection gives null without a request being sent.
boost::asio::awaitable<CommandAnswer> workspace_credits() {
  auto reading_state = runtime::on_blocking_pool(&connection_state);
  auto state = co_await std::move(reading_state);
  if (!state) co_return failed(state.error());
  if (!*state) co_return boost::json::value(nullptr);
  auto sending = send_admin_request("GET", "/desktop/v1/workspace/credits", std::nullopt, **state);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  if (!*answer) co_return boost::json::value(nullptr);
  auto decoded = decode_answer<WorkspaceCredits>(**answer);
  if (!decoded) co_return failed(decoded.error());
  co_return value_of(*decoded);
}

boost::asio::awaitable<CommandAnswer> workspace_credits_checkout(std::string pack_id) {
  auto reading_connection = runtime::on_blocking_pool(&require_connected);
  auto connection = co_await std::move(reading_connection);
  if (!connection) co_return failed(connection.error());
  // An empty id is settled here, since the loop below has no character to reject. "pack_10"
  // passes; "pack 10" is refused for its space, before a request is sent.
  bool usable = !pack_id.empty() && pack_id.size() <= 32;
  for (char c : pack_id)
    usable = usable && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-');
  if (!usable)
    co_return failed(AdminError::make("pack_unavailable", "Please select an available credit pack"));
  const std::string body = record::to_compact(CheckoutBody{pack_id});
  auto sending = send_admin_request("POST", "/desktop/v1/workspace/credits/checkout", body, *connection);
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  if (!*answer) co_return failed(unsupported());
  auto decoded = decode_answer<Checkout>(**answer);
  if (!decoded) co_return failed(decoded.error());
  // The address comes from the service and is about to be handed to the system's default handler,
  // so this test must stay ahead of the opening.
  if (!is_checkout_url(decoded->url))
    co_return failed(AdminError::make("server", "Console returned an invalid Stripe checkout URL"));
  const std::string url = decoded->url;
  auto opening = runtime::on_blocking_pool([url] { return platform::open_with_default_handler(url); });
  auto opened = co_await std::move(opening);
  // Plain text rather than the coded JSON that failed() makes, so the caller finds no code in this
  // one failure.
  if (!opened) co_return std::unexpected(std::string("Could not open Stripe Checkout in the browser"));
  // Null means that the page was handed over for opening; it says nothing about a payment.
  co_return boost::json::value(nullptr);
}

}  // namespace larkspan::workspace::admin
