// Dialect choice and learning for managed connections: decides whether a
// refused native Responses request is resent once as Chat Completions, counts
// weak refusals per provider and model, and remembers a model's Chat dialect in
// its connection's model-routing settings once a resend worked. Called by the
// provider loop; the strike table is one mutex-guarded map of at most 256
// entries, never held across a send. Never logs a body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "proxy/core/proxy_error.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::forward {

/// Strong: the refusal names the protocol or the endpoint; Weak: the upstream may only be unavailable.
enum class RefusalSignature { Strong, Weak };
std::string_view signature_name(RefusalSignature signature);

/// The resend of a refused request as Chat Completions.
struct ChatFallback {
  boost::json::value body;  // the incoming body with "_larkspan_force_chat_dialect": true
  std::string model;        // after model mapping, trimmed
  RefusalSignature signature = RefusalSignature::Weak;
};

/// What the dialect choice asks of model routing and the model catalogue. A
/// question nobody answers keeps the request in its native dialect.
struct DialectRouting {
  /// The model is the auto-delegation picker model.
  std::function<bool(std::string_view model)> is_picker_model;
  /// The connection's model-routing settings already route the model to Chat or Anthropic.
  std::function<bool(const app_config::Provider&, std::string_view model)> routed_elsewhere;
  /// The connection's entry for the model pins the Responses dialect.
  std::function<bool(const app_config::Provider&, std::string_view model)> pinned_to_responses;
  /// The model is one of the provider's official model slugs (ASCII case-insensitive).
  std::function<bool(const app_config::Provider&, std::string_view model)> is_official_slug;
  /// The error says image input is not supported.
  std::function<bool(const ProxyError&)> rejects_images;
  /// Stores that the model goes by Chat on the connection, with the reason (runs on the
  /// blocking pool; what it throws is a failed learning job, never a failed request).
  std::function<AppResult<void>(std::string_view provider_id, std::string_view model,
                                std::string_view reason)>
      store_learned_dialect;
};

/// The Chat resend of a refused native Responses request, or none.
std::optional<ChatFallback> resolve_dialect(const app_config::Provider& provider, std::string_view path,
                                            const boost::json::value& body, const ProxyError& error,
                                            const DialectRouting& routing);

std::optional<RefusalSignature> refusal_signature(const ProxyError& error);
/// Word tests on ASCII lower-cased error text.
bool is_route_not_found(std::string_view text);
bool is_model_not_found(std::string_view text);
bool is_no_channel_error(std::string_view text);

/// One more weak refusal of (provider, model) in a row; the new count (0 for keys over 4096 bytes).
std::uint32_t count_dialect_strike(std::string_view provider_id, std::string_view model);
void clear_dialect_strikes(std::string_view provider_id, std::string_view model);

/// Whether the resend's error replaces the one kept from the native send.
bool prefer_fallback_error(const ProxyError& kept, const ProxyError& resend);
/// The reason stored with a learned dialect: "HTTP {status}: {label}" or the error's summary.
std::string classify_unsupported(const ProxyError& error, bool weak);

/// Stores that `model` goes by Chat on `provider` (`routing.store_learned_dialect`) and tells
/// the user interface ("model-routing-changed"). Runs the store on the blocking pool; never
/// fails towards its caller: a failed or broken job is a warning line.
boost::asio::awaitable<void> remember_dialect(std::string model, const app_config::Provider& provider,
                                              const ProxyError& error, bool weak,
                                              const DialectRouting& routing);

}  // namespace larkspan::proxy::forward
