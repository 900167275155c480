// What the Responses endpoint asks of Official first and the official-quota
// hard stop, as a set of calls the application plugs in (the quota lives in a
// layer above the proxy). Without them every request goes to the current
// connection. Never holds a credential beyond the headers it is handed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/core/client_body.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/relay/failed_forward.hpp"
#include "proxy/upstream/prepared_provider.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::endpoints {

struct OfficialNotApplicable {};
/// Forward to the current connection; the reason is the quota verdict that kept it there, if any.
struct OfficialStay {
  bool was_on_official = false;
  std::optional<relay::OfficialFirstReason> reason;
};
/// Send to the official account first.
struct OfficialUse {
  bool switching = false;
  std::string thread_id;
};
/// Refuse: the official-quota hard stop.
struct OfficialHardStop {
  relay::OfficialFirstReason reason;
};
using OfficialDecision = std::variant<OfficialNotApplicable, OfficialStay, OfficialUse, OfficialHardStop>;

/// A failed official attempt gives way to the current connection.
struct OfficialFallback {
  std::optional<relay::OfficialFirstReason> reason;
};

enum class OfficialAuthOutcome : std::uint8_t { NotAppliedLocal = 1, NotAppliedClient = 4, Applied = 6 };

struct OfficialFirstHooks {
  /// The in-memory record of the official ChatGPT account (the only candidate of an official forward).
  upstream::ProviderRef official_provider;
  /// Waits (bounded) for a quota refresh when the hard stop would decide on an old reading.
  std::function<boost::asio::awaitable<void>(const app_config::Provider& provider)> hard_stop_wait;
  std::function<boost::asio::awaitable<OfficialDecision>(
      const app_config::Provider& provider, std::optional<std::string> thread_id, std::string path,
      std::string asked_model, const ClientBody& body)>
      route;
  /// Puts this computer's ChatGPT login on the headers after checking the client's credential.
  std::function<OfficialAuthOutcome(core::Headers& headers)> apply_auth;
  std::function<std::variant<ProxyError, OfficialFallback>(const std::string& thread_id, bool force,
                                                           std::string_view model, ProxyError error)>
      fallback;
  /// The thread could not use the official login (a foreign client, or no local login).
  std::function<void(const std::string& thread_id, bool foreign_client)> remember_skip;
  /// Sets the quota state's official sign-in failure mark (this computer's login was refused).
  std::function<void()> mark_sign_in_rejected;
  std::function<void(const std::function<std::optional<std::string>(std::string_view)>& header)>
      observe_rate_limit_headers;
  /// Raises (+1) or lowers (-1) the count of official requests in flight.
  std::function<void(int delta)> count_in_flight;
};

}  // namespace larkspan::proxy::endpoints
