// Provisioning by device connection code: claims the code at the maker's service,
// opens the official login it carries, installs it into Codex beside a vault
// receipt, and makes the service's provider ("lk-dev-managed") Codex's current one.
// Called by the `claim_lk_dev_config` command. Never logs a key, token or code;
// a refusal changes no login, receipt, provider or device key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/connection_code.hpp"
#include "base/support/app_error.hpp"
#include "codex/login_cache/managed_install.hpp"
#include "net/http_client/http_client.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::providers::takeover {
class ProxyService;
}

namespace larkspan::accounts {

/// The id (and category) of the service's connection among Codex's providers.
inline constexpr std::string_view kManagedProviderId = "lk-dev-managed";

/// The client for requests to the service: refused unless the console origin is
/// trusted; 30 s per request, the outbound proxy settings applied.
AppResult<http_client::Client> service_http_client(std::string_view url);

/// The managed provider record of an opened answer (built as the user's own Codex
/// connection is): name, key, base URL and model in its Codex configuration.
AppResult<app_config::Provider> managed_provider_entry(const accounts::OpenedConnection& opened);

/// What was applied.
struct AppliedConnection {
  codex_login_cache::OfficialAuthDisposition disposition =
      codex_login_cache::OfficialAuthDisposition::NotProvided;
};

/// Applies an opened answer (blocking; one at a time): the receipt checks, the login
/// install, the receipt, the provider (switched to, taken over when routed) and the
/// egress marker (its check woken). A failure puts back what it changed; a success
/// clears the reconnect-required marker of the connection that ended.
AppResult<AppliedConnection> provision_apply(providers::takeover::ProxyService& service,
                                             const accounts::ConnectionCode& code,
                                             const accounts::OpenedConnection& opened,
                                             std::string_view control_plane_origin);

/// The whole claim of a pasted code against the console at `control_plane_url`;
/// answers {"providerId","officialAuthDisposition"} or the refusal.
boost::asio::awaitable<AppResult<boost::json::value>> provision_claim(
    std::shared_ptr<providers::takeover::ProxyService> service, std::string control_plane_url,
    std::string code_text);

}  // namespace larkspan::accounts
