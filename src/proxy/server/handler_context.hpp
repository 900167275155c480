// The per-request context of every proxied model request (Responses, Chat
// Completions, compaction, search): proxy configuration, failover chain and
// first provider, requested model, session identity, switches, start time and
// the limits of the request budget. Built once per request by the handler;
// holds no lock and stores nothing.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/dao/proxy.hpp"
#include "database/dao/settings.hpp"
#include "proxy/core/client_body.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/request_snapshot.hpp"
#include "proxy/server/session.hpp"
#include "proxy/upstream/prepared_provider.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::handler_context {

/// The limits a request budget is made from (the forwarder's RequestBudget
/// takes exactly these): sends allowed and total waiting time.
struct BudgetLimits {
  std::uint32_t max_sends = 1;            // maximum retries + 1 with auto failover, else 1
  std::uint64_t whole_reply_seconds = 0;  // the non-streaming limit as stored
  std::uint64_t stream_seconds = 0;       // 0, or the first-byte limit raised to at least 300
  bool stream = false;

  /// max_sends + 2, saturating.
  std::uint32_t send_limit() const;
  /// The stream time when streaming and set, else the whole-reply time (0 means 600 s).
  std::chrono::seconds total_wait() const;
};

/// The streaming first-byte limit as the forward uses it: 0 stays 0, 1 to 300 become 300.
std::uint64_t first_byte_limit(std::int64_t configured);
/// Maximum retries + 1 when auto failover is on, else 1.
std::uint32_t max_attempts(const database::dao::proxy::AppProxyConfig& config);
BudgetLimits budget_limits(const database::dao::proxy::AppProxyConfig& config, bool stream);

struct HandlerContext {
  /// The provider the request is on: the chain's first, then the one that answered or failed
  /// last. Shared with the router's prepared providers; never null once built.
  upstream::ProviderRef provider;
  database::dao::proxy::AppProxyConfig proxy_config;
  std::vector<upstream::ProviderRef> failover_chain;
  std::string current_provider_id;  // empty when none
  std::string model;                // the body's "model", else "unknown"
  std::string session_id;
  bool client_provided = false;
  /// The request's turn facts (session, thread, turn, project folder, ...), read once from
  /// its head and body; the request-log row of a served or a failed request carries them.
  usage::logger::TurnMetadata turn;
  std::optional<std::string> upstream_model;
  std::chrono::steady_clock::time_point start_time;
  BudgetLimits budget;
  std::string_view client_tag = "Codex";
  std::string_view app_key = "codex";
  database::dao::settings::RectifierConfig rectifier;
  database::dao::settings::OptimizerConfig optimizer;
};

/// Where the context's facts come from.
struct ContextSources {
  std::shared_ptr<database::Database> db;
  /// The settings snapshot of the server's requests (none: the server is not ready).
  std::function<request_snapshot::RequestSnapshots*()> snapshots;
  /// The application's providers in failover order. Its failures are
  /// AllProvidersCircuitOpen, NoProvidersConfigured or DatabaseError.
  std::function<ProxyResult<std::vector<upstream::ProviderRef>>(
      const request_snapshot::RequestSnapshot& snapshot, std::string_view app_key)>
      providers_with_health;
};

/// The turn facts of a request for its request-log row: the access log's turn reading of the
/// head and body, with the handler's session id.
usage::logger::TurnMetadata turn_metadata_of(const core::Headers& headers, const boost::json::value& body,
                                             std::string_view session_id);

/// The same from the head alone, for a request whose body carries no prompt (a tool call).
usage::logger::TurnMetadata turn_metadata_of(const core::Headers& headers);

/// Builds the context from a settings snapshot (no database access);
/// DatabaseError when the proxy configuration could not be read, the chain's
/// error, or NoAvailableProvider for an empty chain.
ProxyResult<HandlerContext> build(const request_snapshot::RequestSnapshot& snapshot,
                                  const ContextSources& sources, const core::Headers& headers,
                                  const boost::json::value& body, std::string_view client_tag,
                                  std::string_view app_key);
/// The same for a client body: read from its facts while they stand for it (no tree is built).
ProxyResult<HandlerContext> build(const request_snapshot::RequestSnapshot& snapshot,
                                  const ContextSources& sources, const core::Headers& headers,
                                  const ClientBody& body, std::string_view client_tag,
                                  std::string_view app_key);

/// Replaces the context's budget limits for the given stream flag.
void reset_budget(HandlerContext& context, bool stream);

/// The readable message of an upstream error body: "/error/message",
/// "/message", "/detail" or "/error" when a string, else the compact JSON;
/// a body that is no JSON comes back as it is.
std::string upstream_error_message(std::string_view body);

}  // namespace larkspan::proxy::handler_context
