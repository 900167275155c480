/*
 * Serves the Responses, compaction and Chat Completions routes. A request is read into an Intake,
 * the judge's routing may move it to another model, the forwarder sends it along the failover
 * chain, and the reply is relayed or converted back to what Codex reads. The handler context is
 * the state shared along the way: later steps overwrite its model, provider and upstream model, so
 * the rows and error texts written afterwards name who answered. The body is moved into the
 * ordinary forward, so whatever is needed from it must be taken before. The handlers find their
 * services in the serving state, where install puts them.
 */
#include "proxy/endpoints/endpoints.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/json_arena.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/compaction.hpp"
#include "proxy/convert/responses_namespace.hpp"
#include "proxy/core/after_reply.hpp"
#include "proxy/core/server_stop.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/endpoints/anthropic_upstream.hpp"
#include "proxy/endpoints/chat_upstream.hpp"
#include "proxy/endpoints/models_endpoint.hpp"
#include "proxy/endpoints/xai_reply.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/relay/body_text.hpp"
#include "proxy/relay/hard_stop.hpp"
#include "proxy/relay/upstream_explain.hpp"
#include "proxy/server/failed_request.hpp"
#include "proxy/server/request_intake.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "proxy/upstream/responses_preflight.hpp"

namespace larkspan::proxy::endpoints {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rp = relay;

namespace {

/// The first `n` characters of a text.
std::string identity_cut(std::string_view text, std::size_t n) {
  // Characters are counted by their first byte: UTF-8 continuation bytes (10xxxxxx) are skipped,
  // so the cut falls in front of a lead byte and splits no character. "aéb" is 4 bytes; with n = 2
  // the count reaches 2 at index 3, and the 3 bytes of "aé" come back. A text of n characters or
  // fewer is returned whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

// Counts by the same rule as identity_cut, so the two agree on what one character is: the 3 bytes
// of "aé" give 2.
std::size_t identity_chars(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

// The settings are signed and the relay's limits unsigned; without the clamp a setting of -1 would
// turn into 4294967295 seconds or so of waiting instead of 0.
std::uint32_t limit_of(std::int32_t v) { return v < 0 ? 0U : static_cast<std::uint32_t>(v); }

// A body that is not an object, has no "stream", or holds something other than a boolean there
// (the string "true", the number 1) counts as not streaming.
bool stream_flag(const json::value& body) {
  if (const auto* o = body.if_object())
    if (const auto* s = o->if_contains("stream"); s && s->is_bool()) return s->get_bool();
  return false;
}

/// The client asked for a stream: its body's "stream" is true (facts while they stand for it).
bool client_stream(const ClientBody& body) {
  // Facts that hold no stream flag mean false. The tree is asked for when there are no facts,
  // which keeps a large body from being parsed for one flag.
  return body.facts() ? body.facts()->stream.value_or(false) : stream_flag(body.tree());
}

// The last step of a handler: an error becomes its HTTP reply here, so callers can co_return the
// outcome of either kind.
core::Reply answer(ProxyResult<core::Reply> result) {
  if (result) return std::move(*result);
  return error::into_response(std::move(result.error()));
}

/// The answer of a relayed reply. The provider answered, so a reply that could not be passed on
/// (a conversion that cannot read it, a body late or cut by the server's stop) leaves its row; a
/// client that left has its own.
core::Reply relayed_answer(const EndpointServices& services, const core::Request& request,
                           const handler_context::HandlerContext& context, bool stream,
                           ProxyResult<core::Reply> result) {
  // The row is written before answer moves the error out of the result; in the other order there
  // would be nothing left to record.
  if (!result && !server::client_left(request))
    server::record_failed_request(services.sources.db, context, stream, result.error());
  return answer(std::move(result));
}

/// Records the failure and builds the failed-forward reply.
core::Reply failed_reply(const EndpointServices& services, handler_context::HandlerContext& context,
                         const std::string& endpoint, bool stream, forward::ForwardFailure failure) {
  // Failover may have ended at another provider than the one the context started with. The context
  // takes it over first, so that the row and the error text name the same provider; a failure
  // without a provider leaves the context's own.
  if (failure.provider) context.provider = std::move(failure.provider);
  server::record_failed_request(services.sources.db, context, stream, failure.error);
  return answer(relay::proxy_error_response(context, endpoint, std::move(failure.error), std::nullopt));
}

}  // namespace

namespace {

/// The model a client body names ("" when none), from its facts while they stand for it.
std::string body_model_text(const ClientBody& body) {
  // Returned as a copy, so the text outlives the body: responses() still needs the asked model
  // after route_by_judge has put another body in its place. A "model" that is not a string reads
  // as "".
  if (const auto* facts = body.facts()) return facts->model.value_or("");
  const auto* o = body.tree().if_object();
  const auto* m = o ? o->if_contains("model") : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

/// The judge's task routing of a request: it may move the request to another model (the
/// context follows the body, which becomes a tree of its own the client's bytes no longer
/// stand for) or refuse it. The tree is built only when the routing may apply.
asio::awaitable<ProxyResult<void>> route_by_judge(const EndpointServices& services,
                                                  const core::Request& request,
                                                  handler_context::HandlerContext& context,
                                                  const std::string& path, ClientBodyPtr& body) {
  // An empty success means "go on", whether or not the body was changed; an error is the refusal,
  // which the callers turn into the reply. Without a route hook the request goes on untouched.
  const auto* hooks = services.quorvel_routing.get();
  if (!hooks || !hooks->route) co_return ProxyResult<void>{};
  RoutingTurn turn{path, context.provider.get(), &request.headers, turn_metadata(request.headers, context)};
  // Asked before the tree is touched: may_route sees just the turn and the model name, so a
  // request the routing does not concern keeps its unparsed bytes and facts.
  if (hooks->may_route && !hooks->may_route(turn, body_model_text(*body))) co_return ProxyResult<void>{};
  // The hook edits a copy, so the client's body is unchanged if it declines. The arena is asked
  // for with 4096 bytes beyond the text, 14096 for a body of 10000 bytes, which leaves some room
  // for the edits; a body without bytes starts at 4096.
  auto edited = std::make_shared<json::value>(
      body->tree(), json_arena::make(body->bytes() ? body->bytes()->text.size() + 4096 : 4096));
  auto routed = co_await hooks->route(turn, *edited);
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  // False from the hook means it did not route: the copy is dropped and the body keeps its bytes
  // and facts, with which the forward can still work.
  if (!*routed) co_return ProxyResult<void>{};
  // From here on the facts of the client's bytes must not be used, since they describe the model
  // before the routing. Replacing the whole ClientBody takes bytes and facts away together.
  body = ClientBody::of_tree(std::move(edited));
  if (const auto* o = body->tree().if_object()) {
    // A routed body that names no model, or an empty one, leaves context.model as it was.
    if (const auto* m = o->if_contains("model"); m && m->is_string() && !m->get_string().empty()) {
      context.model = std::string(m->get_string());
    }
  }
  co_return ProxyResult<void>{};
}

}  // namespace

// The turn was put into the context when it was built; this hands out a copy of it.
usage::logger::TurnMetadata turn_metadata(const core::Headers&,
                                          const handler_context::HandlerContext& context) {
  return context.turn;
}

rp::RelayContext relay_context(const handler_context::HandlerContext& context, const core::Headers& headers) {
  rp::RelayContext r;
  r.tag = std::string(context.client_tag);
  r.start = context.start_time;
  r.request_model = context.model;
  r.mapped_model = context.upstream_model;
  r.streaming_first_byte_timeout = limit_of(context.proxy_config.streaming_first_byte_timeout);
  r.streaming_idle_timeout = limit_of(context.proxy_config.streaming_idle_timeout);
  r.non_streaming_timeout = limit_of(context.proxy_config.non_streaming_timeout);
  r.provider_id = context.provider->id;
  r.app_type = std::string(context.app_key);
  r.turn = turn_metadata(headers, context);
  return r;
}

// Reads the error body whole, maps it to the error shape Codex reads and keeps the provider's
// status, so that a 429 stays a 429. The function serves both converted dialects and is called for
// replies outside 200 to 299. An error result means the body could not be read; an unreadable text
// in it is not an error.
asio::awaitable<ProxyResult<core::Reply>> converted_upstream_error_reply(
    const handler_context::HandlerContext& context, upstream::UpstreamResponse reply) {
  auto limit = rp::whole_reply_limit(limit_of(context.proxy_config.non_streaming_timeout));
  std::string tag(context.client_tag);
  auto whole = co_await rp::read_and_relay_body(std::move(reply), limit, std::move(tag));
  if (!whole) co_return fail(whole.error());
  auto lang = core::ui_language_index();
  boost::system::error_code ec;
  json::value value = json_read::parse(whole->body, ec);
  if (ec) {
    // A body that is not JSON still reaches the client, as a JSON string that map_chat_error takes
    // like a parsed value. It is made valid UTF-8 first, because the reply is written as JSON, and
    // shortened to about 1024 bytes. The log line gets the size without the content.
    std::string body_text = text::lossy_utf8(whole->body);
    if (body_text.size() > 1024) {
      // Steps back while the byte at the cut continues a character. With "é" on bytes 1023 and
      // 1024, byte 1024 is a continuation, so cut drops to 1023, where the lead byte stops the
      // loop, and the whole "é" is left out rather than halved.
      std::size_t cut = 1024;
      while (cut > 0 && (static_cast<unsigned char>(body_text[cut]) & 0xC0) == 0x80) --cut;
      body_text = body_text.substr(0, cut) + "…(truncated)";
    }
    value = json::string(body_text);
    spdlog::warn("[Codex] Chat 错误响应不是合法 JSON，按文本透传: body_bytes={} (content omitted)",
                 whole->body.size());
  }
  json::value converted = relay::map_chat_error(&value, lang);
  // Looked for in the bytes as they came, not in the shortened text, and only when they are valid
  // UTF-8.
  bool html = text::is_valid_utf8(whole->body) && relay::looks_like_html(whole->body);
  std::string message;
  boost::system::error_code pec;
  // The lookup reports a missing pointer through pec instead of throwing, and message then stays
  // empty. It is read from the converted error, so that the explanation below starts from the text
  // the client would otherwise see.
  if (const auto* m = converted.find_pointer("/error/message", pec); m && m->is_string())
    message = m->get_string();
  auto explanation =
      relay::explain_upstream_error(lang, whole->status, context.provider->name, context.model, std::nullopt,
                                    html, message, false, 0, relay::is_official_provider(*context.provider));
  // The explanation takes the place of the mapped message and leaves the other members of the
  // error as they are. Without an explanation, or without an error object, the mapped reply goes
  // out unchanged.
  if (explanation)
    if (auto* e = converted.find_pointer("/error", pec); e && e->is_object())
      e->get_object()["message"] = relay::compact_log_text(*explanation, 1800);
  core::Reply out;
  out.status = whole->status;
  out.headers = std::move(whole->headers);
  // The body below is newly written JSON. The provider's encoding and content type describe the
  // old bytes, and a client that believed them would fail to decode the reply.
  rp::drop_encoding_headers(out.headers);
  rp::strip_hop_by_hop(out.headers);
  out.headers.remove("content-type");
  out.headers.set("content-type", "application/json");
  out.body = json_text::compact(converted);
  co_return out;
}

namespace {

// A client request read and decoded, its facts read, with its handler context.
struct Intake {
  /// The client's body (a tree of its own once a step before the forward changed it).
  ClientBodyPtr body;
  // Built from the body as it arrived. Routing, official first and the forward change it later, so
  // its provider is the one currently in charge, not necessarily the first choice.
  handler_context::HandlerContext context;
  std::string path;  // the upstream path, query included
  bool stream = false;
};

// Shared start of the three handlers. Each step needs the one before it: the body is decoded
// first, because the context is built from its contents, and the context needs the current
// settings snapshot. The default path is handed on to path_with_query along with the request.
asio::awaitable<ProxyResult<Intake>> take_request(core::Request& request, const EndpointServices& services,
                                                  std::string_view default_path) {
  auto body = server::read_client_body(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Any JSON text goes on as it came (a body that is not an object is not a stream); only a
  // caller holding the route token gets this far.
  auto* snapshots = services.sources.snapshots ? services.sources.snapshots() : nullptr;
  // Without a snapshot source there is no provider to choose from, so this gets the same answer as
  // a server built without endpoint services.
  if (snapshots == nullptr) co_return std::unexpected(ProxyError::no_providers_configured());
  // Kept in a local so that the snapshot stays alive while build reads it.
  const auto snapshot = co_await snapshots->current("codex");
  auto built = handler_context::build(*snapshot, services.sources, request.headers, **body, "Codex", "codex");
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Read before the return statement moves the body out.
  const bool stream = client_stream(**body);
  co_return Intake{std::move(*body), std::move(*built), server::path_with_query(request, default_path),
                   stream};
}

/// The client's namespaced tools, for an xAI reply whose calls come back under flat names: only
/// when an xAI provider may serve the request (no other reply reads them).
responses_namespace::NamespaceMap namespaces_for(const ClientBody& body,
                                                 const handler_context::HandlerContext& context) {
  // The whole failover chain is searched, not just the first provider: if the first one fails, an
  // xAI provider further down may answer, and by then the body has been moved away and the map
  // could not be built.
  const bool any_xai =
      std::any_of(context.failover_chain.begin(), context.failover_chain.end(),
                  [](const upstream::ProviderRef& p) { return p && upstream::is_xai_provider(*p); });
  // Skips the call to tree(), which may mean parsing the whole body for a map that would go
  // unread.
  if (!any_xai) return {};
  return responses_namespace::build_namespace_map(body.tree());
}

/// The body is a compaction trigger, from its facts while they stand for it.
bool is_compaction_trigger(const ClientBody& body) {
  // The same choice as in client_stream: facts first, the tree when a changed body has none.
  if (const auto* facts = body.facts()) return facts->compaction_trigger;
  return convert::is_compaction_trigger(body.tree());
}

/// The provider cannot compact by itself: its dialect is converted (Chat Completions, Anthropic
/// Messages), or it is a managed connection whose pool routes the body's model away from the
/// official models (a model of another vendor, or one the pool sends as Chat Completions).
bool needs_local_compaction(const upstream::PreparedProvider& provider, std::string_view path,
                            const ClientBody& body) {
  // A converted dialect settles it whatever the model is: such a provider is sent a request for a
  // plain summary instead.
  if (upstream::is_chat_conversion_path(provider, path) ||
      upstream::is_anthropic_conversion_path(provider, path))
    return true;
  // From here on the question concerns managed connections. Another provider that speaks Responses
  // is left to compact by itself.
  if (!model_routing::is_managed_provider(provider)) return false;
  const std::string asked = body_model_text(body);
  // The trimmed model is a view into asked, which therefore has to stay a named local until the
  // function returns.
  const std::string_view model = text::trim(asked);
  if (model.empty()) return false;
  // A model the pool has no entry for is not routed away, so the request is forwarded as it is.
  const auto entry = model_routing::find_routed_model(provider.id, model);
  if (!entry) return false;
  // The connection's own list of official slugs wins over the checks by name below.
  if (model_routing::contains_ignore_case(model, model_routing::official_slug_set(provider.id))) return false;
  // Reached with a routed model outside the official list. A name that is not official needs the
  // local summary in either dialect; an official-looking name needs it when its entry is sent as
  // Chat, and not when the entry speaks Responses.
  return !model_routing::is_official_model_name(model) ||
         model_routing::model_entry_dialect(*entry) == model_routing::ModelDialect::Chat;
}

// The forward of one client request along the context's failover chain.
forward::ForwardRequest forward_of(core::Request& request, const std::string& path, json::value body,
                                   RequestBytesPtr bytes, const handler_context::HandlerContext& context) {
  // Headers are copied, so a caller can change the outgoing ones without touching the client's.
  // The extensions are passed by address: the request has to outlive the forward.
  forward::ForwardRequest outgoing;
  outgoing.method = request.method;
  outgoing.path = path;
  outgoing.headers = request.headers;
  // Kept in the arena it was parsed into (an assignment would copy it out).
  json_arena::replace(outgoing.body, std::move(body));
  outgoing.body_bytes = std::move(bytes);
  outgoing.extensions = &request.extensions;
  outgoing.providers = context.failover_chain;
  return outgoing;
}

/// The same for a client body: the forwarder reads its facts and builds its tree only when needed.
forward::ForwardRequest forward_of(core::Request& request, const std::string& path, ClientBodyPtr body,
                                   const handler_context::HandlerContext& context) {
  // The tree and bytes stay empty here and client_body carries the request, which lets an
  // unchanged body travel without being parsed.
  auto outgoing = forward_of(request, path, json::value(), nullptr, context);
  outgoing.client_body = std::move(body);
  return outgoing;
}

/// Sends a forward through the forwarder installed in the serving state; an
/// official route makes one attempt, to the official account only.
asio::awaitable<forward::ForwardOutcome> forward(std::shared_ptr<server::ProxyState> state,
                                                 forward::ForwardRequest outgoing,
                                                 const handler_context::HandlerContext& context,
                                                 bool official_route = false) {
  // The outgoing request holds a pointer to this local. The function awaits the forward itself
  // rather than returning its awaitable, so the context lives in this coroutine's frame until the
  // forward is done.
  auto forward_context = forward::context_for(std::move(state), context);
  // One attempt, because a failed official forward is judged by official_first_step, which may
  // then choose the current connection.
  if (official_route) {
    forward_context.official_route = true;
    forward_context.max_attempts = 1;
  }
  outgoing.context = &forward_context;
  co_return co_await forward::forward_request(std::move(outgoing));
}

/// The services of the endpoints of the serving state; a server built without them has no providers.
std::shared_ptr<const EndpointServices> serving_endpoints(const std::shared_ptr<server::ProxyState>& state) {
  // Null is an expected result, both for a missing state and for one without installed services;
  // the handlers answer it with the no-providers error.
  return state ? endpoints_of(*state) : nullptr;
}

}  // namespace

namespace {

/// Keeps the official in-flight count raised while an official forward runs.
class InFlightOfficial {
 public:
  // Raising in the constructor and lowering in the destructor keeps the count balanced when the
  // forward throws or its coroutine is destroyed while it waits. The hooks are held by reference
  // and must outlive the guard.
  explicit InFlightOfficial(const OfficialFirstHooks& hooks) : hooks_(hooks) {
    if (hooks_.count_in_flight) hooks_.count_in_flight(1);
  }
  ~InFlightOfficial() {
    if (hooks_.count_in_flight) hooks_.count_in_flight(-1);
  }
  // A copy would lower the count a second time for one raise.
  InFlightOfficial(const InFlightOfficial&) = delete;
  InFlightOfficial& operator=(const InFlightOfficial&) = delete;

 private:
  const OfficialFirstHooks& hooks_;
};

/// Official first's part of a Responses request: the official forward when it
/// is chosen, the reason kept for a later error reply, or the hard stop.
struct OfficialStep {
  // Set when the request ends here, with a hard stop or a final official failure; the handler
  // returns it as it is.
  std::optional<core::Reply> refusal;
  // Set when the official account answered; it then takes the place of the ordinary forward's
  // outcome.
  std::optional<forward::ForwardSuccess> official_reply;
  // Why the official route was passed over. The request goes on to the current connection, and the
  // reason is used if that forward fails too. With all three fields empty the request is simply
  // forwarded.
  std::optional<relay::OfficialFirstReason> kept_reason;
};

asio::awaitable<OfficialStep> official_first_step(const std::shared_ptr<server::ProxyState>& state,
                                                  core::Request& request, const EndpointServices& services,
                                                  handler_context::HandlerContext& context,
                                                  const std::string& path, const std::string& asked_model,
                                                  const ClientBodyPtr& client, bool stream) {
  // The same body under two names: body for reading, client for sharing it with the forward. It is
  // not moved from here, because the ordinary forward needs it if this step ends without a reply.
  const ClientBody& body = *client;
  OfficialStep step;
  const auto& hooks = *services.official_first;
  // Waited for before the route hook is asked, and also when there is no route hook at all.
  if (hooks.hard_stop_wait) co_await hooks.hard_stop_wait(*context.provider);
  if (!hooks.route) co_return step;
  const auto metadata = turn_metadata(request.headers, context);
  // Named first: the hook takes its texts by value, and g++ 12 may destroy temporaries inside a
  // co_await twice.
  auto routing = hooks.route(*context.provider, metadata.thread_id, path, asked_model, body);
  auto decision = co_await std::move(routing);
  if (const auto* stop = std::get_if<OfficialHardStop>(&decision)) {
    // The stop reply goes out without a forward to any provider.
    step.refusal = relay::hard_stop_reply(stop->reason);
    co_return step;
  }
  if (const auto* stay = std::get_if<OfficialStay>(&decision)) {
    step.kept_reason = stay->reason;
    // A thread that was on the official route carries that route's turn state. It is taken off the
    // request itself, since the ordinary forward copies its headers from there.
    if (stay->was_on_official) request.headers.remove("x-codex-turn-state");
    co_return step;
  }
  const auto* official = std::get_if<OfficialUse>(&decision);
  // Any other decision leaves the step empty, and the request goes on as if official first were
  // off.
  if (official == nullptr) co_return step;

  // The official login is written into this copy. If the official forward falls back,
  // request.headers go to another provider, and they must not carry that login.
  core::Headers headers = request.headers;
  // The turn state belongs to the connection the thread is leaving. A thread already on the
  // official route keeps it.
  if (official->switching) headers.remove("x-codex-turn-state");
  // The model after the judge's routing, for the fallback hook; asked_model, which the route hook
  // saw, is the one Codex named.
  const std::string model_now = body_model_text(body);
  // Checking the client against this computer's login reads Codex's login file: off the network threads.
  auto apply_auth = [&hooks, &headers] {
    // Without the hook no login can be applied, which is treated like a missing local login. The
    // lambda holds hooks and headers by reference; both stay valid because this coroutine is
    // suspended until the pool has finished with them.
    return hooks.apply_auth ? hooks.apply_auth(headers) : OfficialAuthOutcome::NotAppliedLocal;
  };
  const auto auth = co_await runtime::on_blocking_pool(std::move(apply_auth));
  if (auth == OfficialAuthOutcome::Applied) {
    forward::ForwardRequest outgoing;
    outgoing.method = "POST";
    outgoing.path = path;
    outgoing.headers = std::move(headers);
    // Shared, not moved: after a fallback the same body is forwarded again.
    outgoing.client_body = client;
    // The official attempt gets a copy of the extensions, so that what it puts there is not seen
    // by a later forward on the request's own. The copy lives in this frame for as long as the
    // forward is awaited below.
    core::Extensions extensions = request.extensions;
    outgoing.extensions = &extensions;
    // Just the official provider, not the failover chain, so another provider cannot answer an
    // official forward.
    outgoing.providers = {hooks.official_provider};
    std::optional<forward::ForwardOutcome> outcome;
    {
      // The inner block ends the count as soon as forward returns, before the fallback hook runs
      // or the reply is relayed.
      InFlightOfficial in_flight(hooks);
      outcome.emplace(co_await forward(state, std::move(outgoing), context, true));
    }
    if (*outcome) {
      step.official_reply.emplace(std::move(**outcome));
      co_return step;
    }
    // Starts as the error itself, so that without a fallback hook the official failure is final.
    std::variant<ProxyError, OfficialFallback> verdict = std::move(outcome->error().error);
    if (hooks.fallback) {
      verdict = hooks.fallback(official->thread_id, official->switching, model_now,
                               std::get<ProxyError>(std::move(verdict)));
    }
    // A ProxyError left in the verdict ends the request. The official provider is put into the
    // context first, so that the row and the reply name it, and the row is written before the
    // error is moved into the reply.
    if (auto* kept = std::get_if<ProxyError>(&verdict)) {
      context.provider = hooks.official_provider;
      server::record_failed_request(services.sources.db, context, stream, *kept);
      step.refusal = answer(relay::proxy_error_response(context, path, std::move(*kept), std::nullopt));
      co_return step;
    }
    // The official failure is not answered or recorded here; its reason is kept in case the
    // current connection fails as well.
    step.kept_reason = std::get<OfficialFallback>(verdict).reason;
  } else {
    // A client credential that is not this computer's login blocks as ForeignClient; no usable
    // local login blocks as Auth, which marks the sign-in failure and names it in a later error.
    const bool foreign = auth == OfficialAuthOutcome::NotAppliedClient;
    // A foreign credential says nothing about this computer's login, so it does not mark the
    // sign-in as rejected and leaves no reason for a later error text.
    if (!foreign && hooks.mark_sign_in_rejected) hooks.mark_sign_in_rejected();
    spdlog::info("[OfficialFirst] thread {} cannot use the official login ({}); using the current connection",
                 official->thread_id, foreign ? "ForeignClient" : "Auth");
    if (hooks.remember_skip) hooks.remember_skip(official->thread_id, foreign);
    if (!foreign) step.kept_reason = relay::OfficialFirstReason{relay::OfficialFirstReason::SignInRejected};
  }
  // Reached after a fallback and after a login that could not be used. In both cases the current
  // connection gets the request without the turn state; the earlier exits have dealt with the
  // header themselves.
  request.headers.remove("x-codex-turn-state");
  co_return step;
}

}  // namespace

namespace {

/// A Responses-dialect reply on its way to Codex: an xAI provider's calls are repaired (event
/// by event for a stream, once for a whole body); any other reply is relayed as it came.
asio::awaitable<ProxyResult<core::Reply>> relay_responses_reply(
    forward::ForwardSuccess& forwarded, const rp::RelayContext& relay,
    const std::shared_ptr<rp::UsageRecorder>& recorder, responses_namespace::NamespaceMap namespaces) {
  // A reference into forwarded: the xAI branch below replaces the reply in place, and the relay at
  // the end sends whatever stands there.
  auto& upstream_reply = forwarded.reply.response;
  const auto status = upstream_reply.status();
  rp::WholeBodyRepair repair;
  if (upstream::is_xai_provider(*forwarded.provider)) {
    if (status >= 200 && status <= 299 && upstream::is_event_stream(upstream_reply)) {
      // Headers are copied and the status was read above, because the next statement moves the
      // reply into the body stream and then rebuilds it from these parts around the repairing
      // stream.
      auto headers = upstream_reply.headers();
      upstream_reply = upstream::UpstreamResponse(
          upstream::StreamedForm{status, std::move(headers),
                                 xai_sanitized_stream(upstream::into_body_stream(std::move(upstream_reply)),
                                                      std::move(namespaces))});
    } else {
      // Whole bodies, and replies outside 200 to 299 even when they are event streams, take the
      // repair as a callback. The map is moved in one of the two branches, so the lambda owns it
      // for as long as the relay runs.
      repair = [map = std::move(namespaces)](json::value& body) { return repair_xai_reply(body, map); };
    }
  }
  rp::InFlightGuard no_guard;
  co_return co_await rp::relay_response(std::move(upstream_reply), relay, recorder,
                                        json_canonical::responses_descriptor(), std::move(no_guard),
                                        std::move(repair));
}

}  // namespace

// The order is what keeps this handler right: the judge's routing may replace the body, official
// first may answer or refuse, a compaction trigger may be handled locally, and only then is the
// body given to the ordinary forward. Both routes meet again in one outcome, so relaying,
// conversion and headers are the same for an official reply.
asio::awaitable<core::Reply> responses(std::shared_ptr<server::ProxyState> state, core::Request& request) {
  const auto services = serving_endpoints(state);
  if (!services) co_return error::into_response(ProxyError::no_providers_configured());
  auto intake = co_await take_request(request, *services, "/responses");
  if (!intake) co_return error::into_response(std::move(intake.error()));
  auto& context = intake->context;
  const std::string& path = intake->path;
  // Official first is asked about the model Codex named, not the one the routing below picks.
  const std::string asked_model = body_model_text(*intake->body);
  if (auto routed = co_await route_by_judge(*services, request, context, path, intake->body); !routed) {
    co_return error::into_response(std::move(routed.error()));
  }
  // Read again rather than taken from the intake, because the routing may have put another body in
  // place.
  const bool stream = client_stream(*intake->body);
  // A local of the handler, so it spans the official forward, the ordinary one and the relay.
  const server::ClientLeftRow left_row(request, services->sources.db, context, stream);
  // The provider chosen before any forward. context.provider is overwritten with the one that
  // answered, while the models etag at the end is attached for this one.
  const upstream::ProviderRef routed_provider = context.provider;

  OfficialStep official;
  if (services->official_first) {
    official = co_await official_first_step(state, request, *services, context, path, asked_model,
                                            intake->body, stream);
    if (official.refusal) co_return std::move(*official.refusal);
  }
  const bool from_official = official.official_reply.has_value();
  // Asked after official first, so a trigger the official account has answered is not summarized a
  // second time. The body is still whole at this point.
  if (!from_official && is_compaction_trigger(*intake->body) &&
      needs_local_compaction(*context.provider, path, *intake->body)) {
    co_return answer(co_await compact_handler(state, request, *services, context, intake->body->tree(),
                                              stream, CompactionWire::V2));
  }

  // Must come before the forward below, which moves the body away.
  auto namespaces = namespaces_for(*intake->body, context);
  std::optional<forward::ForwardOutcome> outcome;
  if (from_official) {
    // The official reply is put in the place of a forward outcome, and the code below need not
    // tell the two apart.
    outcome.emplace(std::move(*official.official_reply));
  } else {
    auto forward_request = forward_of(request, path, std::move(intake->body), context);
    outcome.emplace(co_await forward(state, std::move(forward_request), context));
  }
  if (!*outcome) {
    // Done here and not through failed_reply, because the reply also takes the reason official
    // first kept. The row is written before the error is moved.
    auto& failure = outcome->error();
    if (failure.provider) context.provider = std::move(failure.provider);
    server::record_failed_request(services->sources.db, context, stream, failure.error);
    co_return answer(
        relay::proxy_error_response(context, path, std::move(failure.error), official.kept_reason));
  }

  auto& forwarded = **outcome;
  // Stored before relay_context copies them, so that usage is booked on the model and provider
  // that really served the request.
  context.upstream_model = forwarded.reply.request_model;
  context.provider = forwarded.provider;
  auto& upstream_reply = forwarded.reply.response;
  // The test is on the provider, not on from_official: an official provider reached through the
  // failover chain is observed too, and so are its error replies. The headers must be read before
  // the reply is moved into a relay below.
  if (services->official_first && services->official_first->observe_rate_limit_headers &&
      relay::is_official_provider(*forwarded.provider)) {
    const auto& reply_headers = upstream_reply.headers();
    services->official_first->observe_rate_limit_headers(
        [&](std::string_view name) -> std::optional<std::string> {
          auto v = reply_headers.get(name);
          return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        });
  }
  const auto dialect = forwarded.reply.dialect;
  const auto status = upstream_reply.status();
  // A provider may leave out the type of its stream. Codex asked for one and the status is 2xx, so
  // the reply is marked as an event stream before relay_responses_reply tests for that.
  if (dialect == upstream::UpstreamDialect::Responses && stream && status >= 200 && status <= 299 &&
      !upstream_reply.headers().contains("content-type"))
    upstream_reply.headers().set("Content-Type", "text/event-stream");

  auto relay = relay_context(context, request.headers);
  relay.after_reply = core::after_reply_of(request.extensions);
  relay.rows = request.extensions.get_shared<database::WriteBundle>();
  relay.stop = request.extensions.get<core::ServerStop>();
  ProxyResult<core::Reply> result;
  // Errors of a converted dialect are split off first, because the two converters take 2xx
  // replies. A Responses provider needs no conversion, and its errors go through the relay with
  // the rest.
  if (dialect != upstream::UpstreamDialect::Responses) {
    if (status < 200 || status > 299) {
      result = co_await converted_upstream_error_reply(context, std::move(upstream_reply));
    } else if (dialect == upstream::UpstreamDialect::ChatCompletions) {
      result = co_await handle_chat_upstream(std::move(upstream_reply), relay, services->recorder,
                                             std::move(forwarded.reply.chat_tools),
                                             std::move(forwarded.reply.chat_history), stream);
    } else {
      result = co_await handle_anthropic_upstream(std::move(upstream_reply), relay, services->recorder,
                                                  std::move(forwarded.reply.chat_tools), stream);
    }
  } else {
    result = co_await relay_responses_reply(forwarded, relay, services->recorder, std::move(namespaces));
  }
  if (!result) co_return relayed_answer(*services, request, context, stream, std::move(result));
  // The etag of the official reply belongs to the official model list. It is removed before the
  // routed provider's is attached, so that it cannot remain if nothing is attached in its place.
  if (from_official) result->headers.remove("x-models-etag");
  attach_models_etag(*result, *routed_provider);
  co_return std::move(*result);
}

// The plain route: no judge, no official first and no local compaction. The reply is relayed with
// the Chat usage descriptor and not converted, whichever provider of the chain answered.
asio::awaitable<core::Reply> chat_completions(std::shared_ptr<server::ProxyState> state,
                                              core::Request& request) {
  const auto services = serving_endpoints(state);
  if (!services) co_return error::into_response(ProxyError::no_providers_configured());
  auto intake = co_await take_request(request, *services, "/chat/completions");
  if (!intake) co_return error::into_response(std::move(intake.error()));
  auto& context = intake->context;
  const std::string& path = intake->path;
  // Nothing on this route changes the body, so the flag read at intake still holds.
  const bool stream = intake->stream;
  const server::ClientLeftRow left_row(request, services->sources.db, context, stream);

  // The body is gone after this line; path and stream were taken from the intake before.
  auto forward_request = forward_of(request, path, std::move(intake->body), context);
  auto outcome = co_await forward(state, std::move(forward_request), context);
  if (!outcome) co_return failed_reply(*services, context, path, stream, std::move(outcome.error()));
  auto& forwarded = *outcome;
  context.upstream_model = forwarded.reply.request_model;
  context.provider = forwarded.provider;
  // As in responses(), the context has to hold the answering provider before this copies it.
  auto relay = relay_context(context, request.headers);
  relay.after_reply = core::after_reply_of(request.extensions);
  relay.rows = request.extensions.get_shared<database::WriteBundle>();
  relay.stop = request.extensions.get<core::ServerStop>();
  // Named before the co_await: g++ 12 may destroy temporaries there twice.
  auto relaying = rp::relay_response(std::move(forwarded.reply.response), relay, services->recorder,
                                     json_canonical::chat_descriptor());
  auto relayed = co_await std::move(relaying);
  co_return relayed_answer(*services, request, context, stream, std::move(relayed));
}

namespace {

// 128 MiB, counted over the collected body of a streamed reply.
constexpr std::uint64_t kSummaryReplyLimit = 134'217'728;

/// The whole body of a reply that may be streamed, within the limit.
asio::awaitable<ProxyResult<std::string>> whole_body(core::Reply& reply) {
  // A reply without a stream is already in memory and is returned without the size check.
  if (!reply.stream) co_return std::move(reply.body);
  // Bytes the reply already holds come first, and the chunks follow them.
  std::string body = std::move(reply.body);
  auto stream = std::move(reply.stream);
  for (;;) {
    auto chunk = co_await stream->next();
    // A broken stream is an error even if much of it arrived; the part received would otherwise
    // pass for the whole summary.
    if (chunk.abort)
      co_return fail(ProxyError::internal_error("failed to read summary response: the stream broke off"));
    // Missing data is the normal end. An empty chunk does have data and just goes round the loop,
    // which matters because converted streams send empty ones while the upstream is quiet.
    if (!chunk.data) break;
    // Checked before appending, so the body does not grow past the limit: with 134217700 bytes
    // held, a chunk of 28 still fits and one of 29 fails.
    if (body.size() + chunk.data->size() > kSummaryReplyLimit) {
      co_return fail(ProxyError::internal_error(
          fmt::format("failed to read summary response: larger than {} bytes", kSummaryReplyLimit)));
    }
    body += *chunk.data;
  }
  co_return body;
}

// The 0 fills the status field, as there is no HTTP status of a summary reply to report.
core::CompactionFailure request_failed(const ProxyError& error) {
  return {core::CompactionFailure::Kind::RequestFailed,
          error::proxy_error_message(core::ui_language_index(), error), 0};
}

}  // namespace

// The reply is a 400 whatever went wrong; the actual cause is in the text. The same text goes into
// an extension, so the failure can be summarized without parsing the body again.
core::Reply compaction_failed_response(const core::CompactionFailure& reason) {
  const auto index = core::ui_language_index();
  const auto text = core::compaction_failure_reason(index, reason);
  static constexpr std::string_view kWrappers[] = {
      "larkspan: compaction failed: {}", "Larkspan 未能压缩上下文：{}", "Larkspan 未能壓縮上下文：{}",
      "Larkspan はコンテキストを圧縮できませんでした：{}"};
  json::object inner;
  // An index beyond the four texts is held at the last one, so 5 picks entry 3. The format is
  // chosen at run time, hence fmt::runtime; each wrapper needs exactly one placeholder.
  inner["message"] = fmt::format(fmt::runtime(kWrappers[std::min<std::size_t>(index, 3)]), text);
  inner["type"] = "larkspan_compaction_failed";
  json::object outer;
  outer["error"] = std::move(inner);
  auto reply = core::json_reply(400, outer);
  reply.extensions.insert(core::ResponseErrorSummary{"compaction failed: " + text});
  return reply;
}

// Has the provider write a summary as an ordinary request and packs it into the reply Codex
// expects of a compaction. Each co_return carries a reply, including those for failures, so the
// callers see no error result. The body passed in must stay alive throughout, since the V1 output
// is built from its input at the end.
asio::awaitable<ProxyResult<core::Reply>> compact_handler(
    std::shared_ptr<server::ProxyState> state, core::Request& request, const EndpointServices& services,
    handler_context::HandlerContext& context, const json::value& body, bool stream, CompactionWire wire) {
  const std::string tag(context.client_tag);
  auto failed = [&](core::CompactionFailure reason) -> ProxyResult<core::Reply> {
    return compaction_failed_response(reason);
  };
  auto summary_request = convert::build_summary_request(body);
  const auto path = server::path_with_query(request, "/responses");
  // The summary request is a new tree, so no client bytes go along; they would stand for a
  // different request.
  auto outgoing = forward_of(request, path, std::move(summary_request), nullptr, context);
  outgoing.headers.set("accept", "application/json");
  auto outcome = co_await forward(state, std::move(outgoing), context);
  if (!outcome) {
    // Copied, not moved, because the failure is still used for the row and for the reply.
    if (outcome.error().provider) context.provider = outcome.error().provider;
    server::record_failed_request(services.sources.db, context, stream, outcome.error().error);
    co_return failed(request_failed(outcome.error().error));
  }
  auto& forwarded = *outcome;
  context.upstream_model = forwarded.reply.request_model;
  context.provider = forwarded.provider;
  auto relay = relay_context(context, request.headers);
  auto& upstream_reply = forwarded.reply.response;
  const auto dialect = forwarded.reply.dialect;
  const auto upstream_status = upstream_reply.status();
  ProxyResult<core::Reply> converted;
  // A Responses provider's error is not taken here. It passes through the relay and is caught by
  // the status check below.
  if (dialect != upstream::UpstreamDialect::Responses && (upstream_status < 200 || upstream_status > 299)) {
    converted = co_await converted_upstream_error_reply(context, std::move(upstream_reply));
  } else if (dialect == upstream::UpstreamDialect::ChatCompletions) {
    // False even when Codex asked for a stream: the summary has to be complete before anything can
    // be built from it.
    converted = co_await handle_chat_upstream(std::move(upstream_reply), relay, services.recorder,
                                              std::move(forwarded.reply.chat_tools),
                                              std::move(forwarded.reply.chat_history), false);
  } else if (dialect == upstream::UpstreamDialect::AnthropicMessages) {
    converted = co_await handle_anthropic_upstream(std::move(upstream_reply), relay, services.recorder,
                                                   std::move(forwarded.reply.chat_tools), false);
  } else {
    // This relay may still hand back a stream, which is why whole_body collects the reply before
    // it is parsed.
    converted = co_await rp::relay_response(std::move(upstream_reply), relay, services.recorder,
                                            json_canonical::responses_descriptor());
  }
  if (!converted) {
    if (dialect == upstream::UpstreamDialect::Responses) {
      spdlog::warn("[{}] 压缩摘要响应处理失败: {}", tag, error::error_log_summary(converted.error()));
    } else {
      spdlog::warn("[{}] 压缩摘要响应转换失败: {}", tag, error::error_log_summary(converted.error()));
    }
    co_return failed(request_failed(converted.error()));
  }
  auto bytes = co_await whole_body(*converted);
  if (!bytes) {
    spdlog::warn("[{}] 压缩摘要响应读取失败: {}", tag, error::error_log_summary(bytes.error()));
    co_return failed(request_failed(bytes.error()));
  }
  const auto decoded = text::lossy_utf8(*bytes);
  // Checked after the body was read, so that the failure can quote the provider's words, up to 600
  // characters. The log gets a summary of the body instead.
  if (converted->status < 200 || converted->status > 299) {
    spdlog::warn("[{}] 压缩摘要调用失败: provider={} HTTP {} {}", tag, context.provider->id,
                 converted->status,
                 relay::body_summary(converted->headers.get("content-type"),
                                     converted->headers.get("content-encoding"), *bytes));
    std::string cut = identity_cut(decoded, 600);
    co_return failed({core::CompactionFailure::Kind::UpstreamStatus, std::move(cut), converted->status});
  }
  boost::system::error_code ec;
  json::value response = json_read::parse(*bytes, ec);
  // A provider may answer with an event stream although JSON was asked for. Its events are then
  // put together into one response; text that is neither ends as NotParseable.
  if (ec) {
    auto aggregated = convert::read_summary_stream(decoded);
    if (!aggregated) {
      spdlog::warn("[{}] 压缩摘要响应既不是 JSON 也不是可聚合的 SSE", tag);
      co_return failed({core::CompactionFailure::Kind::NotParseable, {}, 0});
    }
    response = std::move(*aggregated);
  }
  auto summary = convert::summary_message(response);
  if (auto* failure = std::get_if<core::CompactionFailure>(&summary)) co_return failed(*failure);
  // A reference into summary, which must stay alive until the blob is encoded and the length
  // logged.
  const auto& text = std::get<std::string>(summary);
  // The reply's model, else the model the forward sent upstream, else the one Codex asked for.
  std::string model = context.model;
  const json::value* reply_model = nullptr;
  if (const auto* o = response.if_object()) reply_model = o->if_contains("model");
  if (reply_model != nullptr && reply_model->is_string() && !reply_model->get_string().empty()) {
    // The assignment replaces the fallback set above. A model that is missing, empty or not a
    // string in the reply leaves the choice to the forward's model.
    model = reply_model->get_string();
  } else if (context.upstream_model && !context.upstream_model->empty()) {
    model = *context.upstream_model;
  }
  const auto blob = convert::encode_local_summary(text, model);
  spdlog::info("[{}] 压缩接管完成: provider={} upstream_model={} summary_chars={} wire={}", tag,
               context.provider->id, model, identity_chars(text), wire == CompactionWire::V1 ? "V1" : "V2");
  // V1 answers the compaction route with one JSON object made of the client's own input and the
  // blob. A body without "input" is treated as having an empty list.
  if (wire == CompactionWire::V1) {
    const json::value* input = nullptr;
    if (const auto* o = body.if_object()) input = o->if_contains("input");
    co_return core::json_reply(
        200, convert::build_compact_output(input ? *input : json::value(json::array()), blob));
  }
  // V2 answers a trigger inside a normal Responses request, so the reply is an event stream,
  // written as one finished body. The pointer stays null when the summary reply brought no usage;
  // otherwise it points into response, which lives until the return.
  const json::value* usage = nullptr;
  if (const auto* o = response.if_object()) usage = o->if_contains("usage");
  core::Reply out;
  out.status = 200;
  out.headers.set("content-type", "text/event-stream");
  out.headers.set("cache-control", "no-cache");
  // The events name the context's model, as the request did, whereas the blob carries the model
  // that wrote the summary.
  out.body = convert::trigger_stream_body(blob, context.model, usage);
  co_return out;
}

// The same path as responses() without the official-first step. No trigger is looked for, as the
// route itself says that this is a compaction; a provider that can compact by itself gets the
// request forwarded.
asio::awaitable<core::Reply> responses_compact(std::shared_ptr<server::ProxyState> state,
                                               core::Request& request) {
  const auto services = serving_endpoints(state);
  if (!services) co_return error::into_response(ProxyError::no_providers_configured());
  auto intake = co_await take_request(request, *services, "/responses/compact");
  if (!intake) co_return error::into_response(std::move(intake.error()));
  auto& context = intake->context;
  const std::string& path = intake->path;
  if (auto routed = co_await route_by_judge(*services, request, context, path, intake->body); !routed) {
    co_return error::into_response(std::move(routed.error()));
  }
  const bool stream = client_stream(*intake->body);
  const server::ClientLeftRow left_row(request, services->sources.db, context, stream);
  // Decided after the judge's routing, because the answer depends on the provider's path and on
  // the model the body names now.
  if (needs_local_compaction(*context.provider, path, *intake->body)) {
    co_return answer(co_await compact_handler(state, request, *services, context, intake->body->tree(),
                                              stream, CompactionWire::V1));
  }
  // Taken from the body before the next line moves it.
  auto namespaces = namespaces_for(*intake->body, context);
  auto forward_request = forward_of(request, path, std::move(intake->body), context);
  auto outcome = co_await forward(state, std::move(forward_request), context);
  if (!outcome) co_return failed_reply(*services, context, path, stream, std::move(outcome.error()));
  auto& forwarded = *outcome;
  context.upstream_model = forwarded.reply.request_model;
  context.provider = forwarded.provider;
  auto& upstream_reply = forwarded.reply.response;
  const auto dialect = forwarded.reply.dialect;
  auto relay = relay_context(context, request.headers);
  relay.stop = request.extensions.get<core::ServerStop>();
  ProxyResult<core::Reply> relayed;
  if (dialect != upstream::UpstreamDialect::Responses) {
    const auto status = upstream_reply.status();
    if (status < 200 || status > 299)
      co_return answer(co_await converted_upstream_error_reply(context, std::move(upstream_reply)));
    // Named before the co_await: g++ 12 may destroy temporaries there twice.
    if (dialect == upstream::UpstreamDialect::ChatCompletions) {
      // An awaitable starts running when it is awaited, so its arguments have to live that long;
      // relay and the forwarded reply are locals of this coroutine and do.
      auto converting = handle_chat_upstream(std::move(upstream_reply), relay, services->recorder,
                                             std::move(forwarded.reply.chat_tools),
                                             std::move(forwarded.reply.chat_history), stream);
      relayed = co_await std::move(converting);
    } else {
      auto converting = handle_anthropic_upstream(std::move(upstream_reply), relay, services->recorder,
                                                  std::move(forwarded.reply.chat_tools), stream);
      relayed = co_await std::move(converting);
    }
  } else {
    auto relaying = relay_responses_reply(forwarded, relay, services->recorder, std::move(namespaces));
    relayed = co_await std::move(relaying);
  }
  co_return relayed_answer(*services, request, context, stream, std::move(relayed));
}

// Connects the preflight checks to the forwarder's hooks and translates their verdicts, so that
// the upstream code need not know the preflight types.
void use_responses_preflight(upstream::AttemptServices& services) {
  services.preflight_check_request = [](const json::value& body) {
    return responses_preflight::check_request(body);
  };
  services.classify_stream_start = [](std::string_view event_bytes) {
    auto verdict = responses_preflight::classify_stream_start(event_bytes);
    upstream::StreamVerdict out;
    // Hold asks for more bytes and maps to Undecided, Relay lets the stream through as Pass, and
    // Fail carries the status and body found in the stream as an upstream error. A new kind on the
    // preflight side needs its own case, or out keeps its default kind.
    switch (verdict.kind) {
      case responses_preflight::StreamStartVerdict::Kind::Hold:
        out.kind = upstream::StreamVerdict::Kind::Undecided;
        break;
      case responses_preflight::StreamStartVerdict::Kind::Relay:
        out.kind = upstream::StreamVerdict::Kind::Pass;
        break;
      case responses_preflight::StreamStartVerdict::Kind::Fail:
        out.kind = upstream::StreamVerdict::Kind::Fail;
        out.error = ProxyError::upstream_error(verdict.status, std::move(verdict.body));
        break;
    }
    return out;
  };
}

// Stored under the type EndpointServices, the same one endpoints_of asks for; the two have to
// change together.
void install(server::ProxyState& state, EndpointServices services) {
  state.services.insert_shared(std::make_shared<EndpointServices>(std::move(services)));
}

// Shared ownership lets a running handler keep its services for as long as it needs them. Null
// until install has run.
std::shared_ptr<const EndpointServices> endpoints_of(const server::ProxyState& state) {
  return state.services.get_shared<EndpointServices>();
}

// Binds the handlers by address; installing the routes does not install the services they look up
// on each request.
void install_routes(server::RouteTable& routes) {
  routes.set_handler(server::RouteName::Responses, &responses);
  routes.set_handler(server::RouteName::ResponsesCompact, &responses_compact);
  routes.set_handler(server::RouteName::ChatCompletions, &chat_completions);
  routes.set_handler(server::RouteName::Models, &models);
}

}  // namespace larkspan::proxy::endpoints
