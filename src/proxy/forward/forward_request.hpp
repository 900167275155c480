// The forwarder: the one entry through which a proxy handler sends a model
// request upstream. It attaches the request budget, counts the request, walks
// the candidate providers with their circuit breakers, runs every send through
// the budgeted upstream attempt, fails over, and records successes (breaker,
// status, current provider, failover switch). Called by the Responses,
// compaction, Chat Completions and search handlers. Never logs a body, never
// holds a lock across an upstream send, never retries beyond the budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/dao/settings.hpp"
#include "proxy/core/client_body.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/request_bytes.hpp"
#include "proxy/forward/dialect_fallback.hpp"
#include "proxy/forward/failover_switch.hpp"
#include "proxy/forward/provider_router.hpp"
#include "proxy/forward/request_budget.hpp"
#include "proxy/upstream/attempt.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::database {
class Database;
}
namespace larkspan::proxy::server {
struct ProxyState;
}
namespace larkspan::proxy::handler_context {
struct HandlerContext;
}

namespace larkspan::proxy::call_output_diagnostics {
struct Capture;
}

namespace larkspan::proxy::forward {

/// What the proxy service hands the forwarding of one server at install time.
struct ForwardingServices {
  /// The steps of neighbouring subsystems the upstream attempt calls (conversions, history, ...).
  upstream::AttemptServices attempt;
  /// The failover switch's lock, hot switch, exit flag and tray wake-up.
  failover_switch::SwitchServices switching;
  /// Model routing's answers for the Chat Completions resend of managed connections.
  DialectRouting dialects;
};

/// The per-server forwarding records, shared through the server state.
struct Forwarding {
  std::shared_ptr<database::Database> db;
  std::shared_ptr<forward::ProviderRouter> router;
  std::shared_ptr<failover_switch::FailoverBookkeeping> bookkeeping;
  std::shared_ptr<const ForwardingServices> services;
};

/// Creates the server's provider router and failover bookkeeping and puts them
/// into the state (call once, before the server starts).
std::shared_ptr<Forwarding> install(server::ProxyState& state, std::shared_ptr<database::Database> db,
                                    ForwardingServices services = {});
/// The records `install` put into the state, or none.
std::shared_ptr<Forwarding> forwarding_of(const server::ProxyState& state);

/// The handler context's provider chain from the router (its AppError kinds
/// become AllProvidersCircuitOpen, NoProvidersConfigured or DatabaseError).
ProxyResult<std::vector<upstream::ProviderRef>> providers_with_health(
    forward::ProviderRouter& router, const request_snapshot::RequestSnapshot& snapshot,
    std::string_view app_type);

/// What the forwarder reads of the request's context.
struct ForwardContext {
  std::shared_ptr<server::ProxyState> state;
  std::shared_ptr<Forwarding> forwarding;
  /// The application's current provider id as the request began (empty: none).
  std::string current_provider_id;
  /// Official first sent this request to the official account.
  bool official_route = false;
  /// `non_streaming_timeout` (0: 600 s) and the first-byte limit (0: none, 1 to 300 raised to 300).
  std::chrono::seconds non_streaming_budget{0};
  std::chrono::seconds streaming_budget{0};
  /// `max_retries` + 1 with auto failover, else 1.
  std::uint64_t max_attempts = 1;
  /// A budget the handler already made for this request.
  std::shared_ptr<forward::RequestBudget> shared_budget;
  database::dao::settings::OptimizerConfig optimizer;
  database::dao::settings::RectifierConfig rectifier;
  /// The session id when the client provided it (history scope and cache key).
  std::optional<std::string> conversation_key;
};

/// The forward context of a handler's request on a server with forwarding installed.
ForwardContext context_for(std::shared_ptr<server::ProxyState> state,
                           const handler_context::HandlerContext& handler);

/// The arguments of a forward.
struct ForwardRequest {
  core::Headers headers;                         // the client's request headers
  std::vector<upstream::ProviderRef> providers;  // candidates in failover order
  /// The client's body as read by the handler: the forwarder reads its facts and builds its tree
  /// only when a step needs it. When set, `body` and `body_bytes` are not read.
  ClientBodyPtr client_body;
  boost::json::value body;  // a body given as a tree
  /// The client's bytes of `body`, while nothing changed the body since its parse (none: the
  /// attempts write the body they send).
  RequestBytesPtr body_bytes;
  std::string method = "POST";
  const ForwardContext* context = nullptr;
  std::uint64_t attempt_word = 0;          // carried unchanged to every attempt
  std::string path;                        // the upstream path, query included
  core::Extensions* extensions = nullptr;  // the request's extensions (budget, access-log slot)
  /// The tool-item snapshot taken after the guard passed, while call-output diagnostics are on.
  std::shared_ptr<const call_output_diagnostics::Capture> diagnostics_capture;
};

/// A success: the upstream reply with the provider that served it.
struct ForwardSuccess {
  upstream::UpstreamReply reply;
  upstream::ProviderRef provider;
};
/// A failure: the error with the provider it concerns (null when none was tried).
struct ForwardFailure {
  ProxyError error;
  upstream::ProviderRef provider;
};
using ForwardOutcome = std::expected<ForwardSuccess, ForwardFailure>;

/// The entry: budget, status counters, provider loop.
boost::asio::awaitable<ForwardOutcome> forward_request(ForwardRequest request);

/// The provider loop alone (what the entry runs after its budget and status counters).
boost::asio::awaitable<ForwardOutcome> provider_failover_loop(ForwardRequest& request);

/// One upstream send under the request's budget and deadline. `bytes`: the client's bytes of
/// `body` when it is their parse, unchanged.
boost::asio::awaitable<ProxyResult<upstream::UpstreamReply>> signed_attempt_with_retry(
    const ForwardRequest& request, const upstream::ProviderRef& provider,
    std::shared_ptr<const boost::json::value> body, RequestBytesPtr bytes = nullptr);
/// The same for a client body (its facts answer what they can; its tree is built when needed).
boost::asio::awaitable<ProxyResult<upstream::UpstreamReply>> signed_attempt_with_retry(
    const ForwardRequest& request, const upstream::ProviderRef& provider, ClientBodyPtr body);

/// After a 413: images of earlier turns, then all images, replaced and resent (at most two
/// resends); the refused sizes are remembered; the still-too-large 413 when nothing helps.
boost::asio::awaitable<ProxyResult<upstream::UpstreamReply>> shrink_and_resend(
    const ForwardRequest& request, const upstream::ProviderRef& provider,
    std::shared_ptr<const boost::json::value> sent, ProxyError refusal);
/// Before a send: every image replaced by "[Unsupported Image]" when the rectifier allows it and
/// the provider's model catalogue (or, when it is silent, the built-in list) says the body's model
/// takes text only. Returns how many were replaced.
std::uint64_t strip_images_for_text_only(const database::dao::settings::RectifierConfig& rectifier,
                                         boost::json::value& body, const app_config::Provider& provider);
/// The provider's catalogue (or, when it is silent, the built-in list) says the model takes text only.
bool takes_text_only(const database::dao::settings::RectifierConfig& rectifier,
                     const app_config::Provider& provider, const std::string& model);
/// False when `strip_images_for_text_only` leaves the body alone whatever the provider: the
/// rectifier does not allow it or the body carries no image.
bool may_strip_images(const database::dao::settings::RectifierConfig& rectifier,
                      const boost::json::value& body);
/// An upstream HTTP error whose message says the model takes no image input.
bool rejects_image_input(const ProxyError& error);
/// The rectifier allows it, the body carries images and the error says the model takes none.
bool images_rejected_applies(const ForwardContext& context, const boost::json::value& body,
                             const ProxyError& error);
/// One resend with every image replaced by "[Unsupported Image]"; none when there was nothing to replace.
boost::asio::awaitable<std::optional<ProxyResult<upstream::UpstreamReply>>> resend_without_images(
    const ForwardRequest& request, const upstream::ProviderRef& provider,
    std::shared_ptr<const boost::json::value> sent);

/// Makes sure the extensions hold a budget (the context's shared one, or a new one).
std::shared_ptr<forward::RequestBudget> ensure_request_budget(const ForwardContext& context,
                                                              const boost::json::value& body,
                                                              core::Extensions& extensions);
/// The same with the body's "stream" flag given.
std::shared_ptr<forward::RequestBudget> ensure_request_budget(const ForwardContext& context, bool stream,
                                                              core::Extensions& extensions);

/// The error of a missed deadline; a stream's names what did not arrive (`progress`).
ProxyError upstream_timeout_error(const app_config::Provider& provider, const forward::RequestBudget& budget,
                                  std::uint64_t sends_at_start, bool streaming,
                                  upstream::ReplyProgress progress = upstream::ReplyProgress::NoHeaders);

/// True when the error goes back to the client instead of failing over.
bool is_terminal_error(const ProxyError& error, const app_config::Provider& provider);
/// The FWD-001 / FWD-003 code and message of a provider that fails over.
std::pair<std::string, std::string> log_provider_failure(std::string_view provider_name,
                                                         std::uint64_t attempts, std::size_t candidates,
                                                         const ProxyError& error);
/// The FWD-002 code and message when more than one provider was a candidate.
std::optional<std::pair<std::string, std::string>> all_failed_error(
    std::uint64_t attempts, std::size_t candidates, const std::optional<ProxyError>& last_error);
/// settingsConfig.env.CLAUDE_CODE_USE_BEDROCK is the text "1".
bool uses_bedrock(const app_config::Provider& provider);

/// How the reply that succeeded was sent.
enum class SuccessKind {
  Native,      // as the request asked: the model's dialect strikes are cleared
  ChatResend,  // the Chat Completions resend after a refusal: its strikes stay counted
};

/// Success recording: dialect strikes of a native reply's model cleared, access-log error
/// cleared, breaker success, current provider map, status counters, failover switch when
/// another provider served.
ForwardSuccess record_attempt_success(const ForwardContext& context, const upstream::ProviderRef& provider,
                                      std::string_view app_type, upstream::UpstreamReply reply,
                                      const core::Extensions& extensions, bool wait_for_breaker,
                                      SuccessKind kind = SuccessKind::Native);

/// The "[CacheTrace]" debug line of one attempt (computed only when debug is on).
void log_cache_trace(const app_config::Provider& provider, std::string_view endpoint,
                     std::optional<std::string_view> api_format, const boost::json::value& body,
                     bool session_client_provided);
/// The endpoint as the trace shows it: an absolute URL without its user, password, query and
/// fragment; any other text cut at its first "?" or "#", less a user part before its first "/".
std::string loggable_endpoint(std::string_view endpoint);
/// Count of "cache_control" members and their distinct ttl texts ("default" when none).
void collect_cache_controls(const boost::json::value& value, std::uint64_t& count,
                            std::set<std::string>& ttls);
/// "null", "true", numbers, strings, "array(len=N)", "object(len=N)"; none for none.
std::optional<std::string> describe_json_value(const boost::json::value* value);

}  // namespace larkspan::proxy::forward
