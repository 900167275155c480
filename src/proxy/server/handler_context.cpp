/*
 * Gathers what a handler needs to serve one request, from a settings snapshot, the headers and the
 * body. Both build overloads reduce the body to a BodyReading, from its JSON tree or from its
 * facts, and pass it to build_from, which copies the settings, takes the provider chain and sets
 * the budget. The budget helpers depend only on the proxy configuration and a stream flag, so
 * reset_budget can run them again on a finished context. upstream_error_message stands apart and
 * only turns an error body into text.
 */
#include "proxy/server/handler_context.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <limits>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::handler_context {

namespace proxy_dao = database::dao::proxy;
namespace settings_dao = database::dao::settings;

std::uint32_t BudgetLimits::send_limit() const {
  // Comparing against the maximum less 2 keeps the addition from wrapping: 4 sends give 6,
  // 4294967293 gives exactly the maximum, and anything larger is held there.
  return max_sends > std::numeric_limits<std::uint32_t>::max() - 2 ? std::numeric_limits<std::uint32_t>::max()
                                                                   : max_sends + 2;
}

std::chrono::seconds BudgetLimits::total_wait() const {
  // A streaming request with stream_seconds 0 falls through to the whole-reply time. With
  // whole_reply_seconds 120 it waits 120 s, and with both at 0 it waits 600 s.
  if (stream && stream_seconds != 0) return std::chrono::seconds(stream_seconds);
  return std::chrono::seconds(whole_reply_seconds == 0 ? 600 : whole_reply_seconds);
}

std::uint64_t first_byte_limit(std::int64_t configured) {
  // Negative values end here as 0; cast to unsigned, -1 would become an enormous limit. A stored
  // 45 becomes 300, while 301 stays 301.
  if (configured <= 0) return 0;
  return configured < 300 ? 300 : static_cast<std::uint64_t>(configured);
}

std::uint32_t max_attempts(const proxy_dao::AppProxyConfig& config) {
  if (!config.auto_failover_enabled) return 1;
  // The clamp comes before the cast: -1 would turn into 4294967295, and adding 1 would wrap it to
  // zero sends. Clamped, -1 gives 1 send, and 3 retries give 4.
  return static_cast<std::uint32_t>(std::max<std::int32_t>(config.max_retries, 0)) + 1;
}

BudgetLimits budget_limits(const proxy_dao::AppProxyConfig& config, bool stream) {
  BudgetLimits limits;
  limits.max_sends = max_attempts(config);
  limits.whole_reply_seconds =
      static_cast<std::uint64_t>(std::max<std::int32_t>(config.non_streaming_timeout, 0));
  // Both times are stored whatever the stream flag says; total_wait chooses between them later.
  limits.stream_seconds = first_byte_limit(config.streaming_first_byte_timeout);
  limits.stream = stream;
  return limits;
}

namespace {

// The session id comes from the caller, and an empty one leaves turn.session_id untouched. info is
// taken by value so that its fields can be moved out.
usage::logger::TurnMetadata turn_of(access_log::TurnRequestInfo info, std::string_view session_id) {
  usage::logger::TurnMetadata turn;
  if (!session_id.empty()) turn.session_id = std::string(session_id);
  turn.thread_id = std::move(info.thread_id);
  turn.turn_id = std::move(info.turn_id);
  turn.project_dir = std::move(info.project_dir);
  turn.request_kind = std::move(info.request_kind);
  turn.agent_name = std::move(info.agent_name);
  turn.thread_source = std::move(info.thread_source);
  turn.turn_trigger = std::move(info.turn_trigger);
  return turn;
}

/// What the context reads of the body, from its tree or from its facts.
struct BodyReading {
  std::string model = "unknown";
  bool stream = false;
  session::SessionIdentity identity;
  usage::logger::TurnMetadata turn;
};

// Values of the wrong type count as absent: a body with "model": 5 and "stream": "true" reads as
// model "unknown" and no streaming, as does a body that is no object.
BodyReading reading_of(const core::Headers& headers, const boost::json::value& body,
                       std::string_view app_key) {
  BodyReading r;
  if (const auto* object = body.if_object()) {
    if (auto it = object->find("model"); it != object->end() && it->value().is_string()) {
      r.model = std::string(it->value().get_string());
    }
    if (auto it = object->find("stream"); it != object->end() && it->value().is_bool())
      r.stream = it->value().get_bool();
  }
  // The identity has to be read before the turn, which carries its session id.
  r.identity = session::extract_session_id(headers, body, app_key);
  r.turn = turn_metadata_of(headers, body, r.identity.session_id);
  return r;
}

// Facts without a model or stream value leave the same defaults as the tree reading: "unknown" and
// false.
BodyReading reading_of(const core::Headers& headers, const RequestFacts& facts, std::string_view app_key) {
  BodyReading r;
  if (facts.model) r.model = *facts.model;
  r.stream = facts.stream.value_or(false);
  r.identity = session::extract_session_id(headers, facts, app_key);
  r.turn =
      turn_of(access_log::log_turn_request(headers, access_log::prompt_info(facts)), r.identity.session_id);
  return r;
}

ProxyResult<HandlerContext> build_from(const request_snapshot::RequestSnapshot& snapshot,
                                       const ContextSources& sources, BodyReading body,
                                       std::string_view client_tag, std::string_view app_key);

}  // namespace

usage::logger::TurnMetadata turn_metadata_of(const core::Headers& headers, const boost::json::value& body,
                                             std::string_view session_id) {
  return turn_of(access_log::log_turn_request(headers, body), session_id);
}

usage::logger::TurnMetadata turn_metadata_of(const core::Headers& headers) {
  return turn_of(access_log::log_turn_request(headers, access_log::PromptInfo{}), {});
}

ProxyResult<HandlerContext> build(const request_snapshot::RequestSnapshot& snapshot,
                                  const ContextSources& sources, const core::Headers& headers,
                                  const boost::json::value& body, std::string_view client_tag,
                                  std::string_view app_key) {
  return build_from(snapshot, sources, reading_of(headers, body, app_key), client_tag, app_key);
}

ProxyResult<HandlerContext> build(const request_snapshot::RequestSnapshot& snapshot,
                                  const ContextSources& sources, const core::Headers& headers,
                                  const ClientBody& body, std::string_view client_tag,
                                  std::string_view app_key) {
  // Only the chosen branch is evaluated, so tree() is not called when facts are present.
  auto reading =
      body.facts() ? reading_of(headers, *body.facts(), app_key) : reading_of(headers, body.tree(), app_key);
  return build_from(snapshot, sources, std::move(reading), client_tag, app_key);
}

namespace {

ProxyResult<HandlerContext> build_from(const request_snapshot::RequestSnapshot& snapshot,
                                       const ContextSources& sources, BodyReading body,
                                       std::string_view client_tag, std::string_view app_key) {
  HandlerContext context;
  // Taken before the settings and the chain are read, so time measured from here includes them,
  // but not the body reading, which the callers have already done.
  context.start_time = std::chrono::steady_clock::now();
  // Both fields are string views: the caller's text must outlive the context.
  context.client_tag = client_tag;
  context.app_key = app_key;

  const auto* app = snapshot.app(app_key);
  if (app == nullptr)
    return fail(ProxyError::database_error(fmt::format("no settings read for {}", app_key)));
  // The budget is computed from this configuration, so a failed read ends the build, unlike the
  // two settings below, which fall back to defaults.
  if (!app->config) return fail(ProxyError::database_error(app->config.error().display()));
  context.proxy_config = *app->config;

  if (const auto& rectifier = snapshot.rectifier) {
    context.rectifier = *rectifier;
  } else {
    spdlog::warn("[{}] 读取整流器配置失败，本次请求按默认值处理: {}", client_tag,
                 rectifier.error().display());
    context.rectifier = {};
  }
  if (const auto& optimizer = snapshot.optimizer) {
    context.optimizer = *optimizer;
  } else {
    spdlog::warn("[{}] 读取优化器配置失败，本次请求按默认值处理: {}", client_tag,
                 optimizer.error().display());
    context.optimizer = {};
  }

  // Having no current provider is no failure here; the id is just left empty.
  context.current_provider_id = settings::get_current_provider_codex().value_or("");

  context.model = std::move(body.model);
  const auto& identity = body.identity;
  context.session_id = identity.session_id;
  context.client_provided = identity.client_provided;
  spdlog::debug("[{}] Session ID: {} (from {}, client_provided: {})", client_tag, context.session_id,
                session::source_name(identity.source), identity.client_provided ? "true" : "false");
  context.turn = std::move(body.turn);

  auto chain = sources.providers_with_health(snapshot, app_key);
  if (!chain) return fail(std::move(chain.error()));
  // front() on an empty vector is undefined, so this check must stay ahead of it.
  if (chain->empty()) return fail(ProxyError::no_available_provider());
  context.failover_chain = std::move(*chain);
  // Copied, not moved: the first provider also stays at the head of failover_chain.
  context.provider = context.failover_chain.front();
  spdlog::debug("[{}] Provider: {}, model: {}, failover chain: {} providers, session: {}", client_tag,
                context.provider->name, context.model, context.failover_chain.size(), context.session_id);

  context.budget = budget_limits(context.proxy_config, body.stream);
  return context;
}

}  // namespace

// Works from the configuration copied into the context, so settings changed since the build have
// no effect.
void reset_budget(HandlerContext& context, bool stream) {
  context.budget = budget_limits(context.proxy_config, stream);
}

std::string upstream_error_message(std::string_view body) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec) return std::string(body);
  // The first pointer that leads to a string wins, even an empty string. A failed lookup or
  // another type moves on to the next: {"error":"busy"} has no "/error/message" and ends at
  // "/error" with "busy", while {"error":{"code":5}} matches none and comes back whole as compact
  // JSON.
  for (const char* pointer : {"/error/message", "/message", "/detail", "/error"}) {
    boost::system::error_code pec;
    const auto* found = value.find_pointer(pointer, pec);
    if (found != nullptr && found->is_string()) return std::string(found->get_string());
  }
  return json_text::compact(value);
}

}  // namespace larkspan::proxy::handler_context
