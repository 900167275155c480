// Outgoing header rules of an upstream attempt: which client headers may travel
// to a provider, where the provider's own credential goes, the fixed headers of
// each dialect, the provider's header overrides (never over a protected name),
// and the guard that keeps the placeholder credential from leaving the proxy.
// Never logs a header value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client/http_client.hpp"
#include "proxy/core/header_cases.hpp"
#include "proxy/core/proxy_error.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

using Headers = ::larkspan::http_client::Headers;

/// The bearer placeholder Codex holds while the proxy owns the real credential.
inline constexpr std::string_view kPlaceholderKey = "FHJLX_BVRKMKC";
/// The local proxy's own token header.
inline constexpr std::string_view kLocalTokenHeader = "X-Lk-Dev-Token";

/// No byte below 32 except tab, no 127.
bool is_valid_header_value(std::string_view value);
/// An HTTP token (RFC 9110 tchar).
bool is_valid_header_name(std::string_view name);

bool strip_account_headers(std::string_view lower_name);
bool passthrough_headers(std::string_view lower_name);
bool chatgpt_account_header(std::string_view name, bool upstream_is_official);
bool is_protected_override_name(std::string_view lower_name);
bool is_managed_provider(const app_config::Provider& provider);

/// Everything the header loop needs to know about the attempt.
struct HeaderPlan {
  bool is_official = false;
  bool is_managed = false;
  bool anthropic = false;
  bool impersonate_claude_code = false;
  bool model_marker_stripped = false;
  bool client_auth_passthrough = false;
  bool identity_encoding = false;
  std::optional<std::string> custom_user_agent;  // the provider's, untrimmed
  std::vector<std::pair<std::string, std::string>> auth_headers;
  std::string url;
  /// The Host text of `url` when the caller has it at hand (see `upstream_host_text`).
  const std::optional<std::string>* host_text = nullptr;
};

/// "host[:port]" as `url` writes them (the Host header sent upstream); none without a host.
std::optional<std::string> upstream_host_text(std::string_view url);

/// Builds the outgoing header map from the client's headers (names lower case).
/// Content type, overrides, the placeholder guard and signing come after.
Headers build_outgoing_headers(const Headers& client_headers, const HeaderPlan& plan);

/// Gives each outgoing name the client sent (compared without case) the client's spelling;
/// the names only the attempt wrote stay as written. For the raw client, just before the send.
void restore_header_cases(Headers& outgoing, const core::OriginalHeaderCases& cases);

/// Applies the header part of the provider's overrides; bad entries are skipped with a log line.
void filter_request_headers(Headers& outgoing, const app_config::LocalProxyRequestOverrides* overrides);

/// `AuthError` when the URL is a managed-account service and any header value holds the placeholder.
ProxyResult<void> reject_unresolved_managed_auth(std::string_view url, const Headers& outgoing);

/// True when the URL is a managed-account service the placeholder key must never reach.
bool is_managed_auth_service(std::string_view url);

/// The same check for a URL whose `is_managed_auth_service` answer is at hand.
ProxyResult<void> reject_placeholder_when_managed(bool managed_auth_service, const Headers& outgoing);

/// The official provider's check of the client's "authorization" (texts A and B);
/// `load_official_auth` decides the rest when given.
ProxyResult<void> check_official_client_auth(
    const Headers& client_headers,
    const std::function<std::optional<std::string>(const Headers&)>& load_official_auth = {});

}  // namespace larkspan::proxy::upstream
