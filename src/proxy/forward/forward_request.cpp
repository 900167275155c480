/*
 * Carries a client's request to an upstream provider and decides what happens when that fails.
 * forward_request puts one send budget into the request's extensions, repairs tool results where
 * needed, counts the connection and hands over to provider_failover_loop. The loop tries the
 * candidates in order; first sends and resends alike (images removed, other dialect, planner
 * model) go through signed_attempt_with_retry, which races the attempt against the budget's
 * deadline, so they draw on one allowance. is_terminal_error separates errors that end the request
 * from those that lead to the next candidate. install must have run on the ProxyState before
 * context_for can pick up the router and the services.
 */
#include "proxy/forward/forward_request.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/runtime/network_threads.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_arena.hpp"
#include "base/support/stage_trace.hpp"
#include "base/support/text.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/convert/media_sanitizer.hpp"
#include "proxy/core/after_reply.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/server_stop.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/forward/call_output_diagnostics.hpp"
#include "proxy/forward/call_output_guard.hpp"
#include "proxy/forward/model_capabilities.hpp"
#include "proxy/forward/payload_shrink.hpp"
#include "proxy/forward/planner_fallback.hpp"
#include "proxy/server/handler_context.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/upstream/body_rules.hpp"
#include "proxy/upstream/client_selection.hpp"
#include "proxy/upstream/endpoint.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/origins.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::forward {

namespace asio = boost::asio;
namespace json = boost::json;
namespace hc = ::larkspan::http_client;
using Clock = std::chrono::steady_clock;

namespace {

// Names the application in the breaker lookups, the probe permits, the success records and most
// log prefixes below; the breaker is found by this name together with the provider id.
constexpr std::string_view kApp = "codex";

// Adds one but stays at the largest value instead of wrapping: a counter that fell back to 0 would
// spoil the status figures that are built on it.
std::uint64_t saturating_add(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Lowers the names and appends entry by entry in the client's order. The client's own spelling is
// not lost: it travels separately as attempt.header_cases.
hc::Headers client_headers(const core::Headers& headers) {
  hc::Headers out;
  for (const auto& [name, value] : headers.entries()) out.append(text::ascii_lower(name), value);
  return out;
}

// Only the JSON value true counts. A body that is no object, a missing field, null, or the text
// "true" all mean a plain, non-streaming request.
bool body_streams(const json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return false;
  const auto* s = o->if_contains("stream");
  return s != nullptr && s->is_bool() && s->get_bool();
}

// Asks the recorded facts first, because tree() may have to parse the whole body. Facts without a
// stream value mean false, the same answer the tree version gives for a missing field.
bool body_streams(const ClientBody& body) {
  if (const auto* facts = body.facts()) return facts->stream.value_or(false);
  return body_streams(body.tree());
}

/// Decrements active_connections when the forward ends.
class ActiveConnectionGuard {
 public:
  // Does not count up itself: create it right after active_connections was raised, or the
  // decrement has no matching increment. It shares ownership of the state, so the state is still
  // there when the destructor runs.
  explicit ActiveConnectionGuard(std::shared_ptr<server::ProxyState> state) : state_(std::move(state)) {}
  ~ActiveConnectionGuard() {
    if (!state_) return;
    state_->update_status([](server::ProxyStatus& s) {
      // The counter stops at 0; taking one from an unsigned 0 would turn it into a huge number of
      // connections.
      if (s.active_connections > 0) --s.active_connections;
    });
  }
  ActiveConnectionGuard(const ActiveConnectionGuard&) = delete;
  ActiveConnectionGuard& operator=(const ActiveConnectionGuard&) = delete;

 private:
  std::shared_ptr<server::ProxyState> state_;
};

// Changes the count, the last error and the derived success rate inside one update, so the rate is
// recomputed from the count just raised. A null state, as with a context that has none, is
// skipped.
void record_failed_request(server::ProxyState* state, std::string last_error) {
  if (state == nullptr) return;
  state->update_status([&](server::ProxyStatus& s) {
    s.failed_requests = saturating_add(s.failed_requests);
    s.last_error = std::move(last_error);
    server::recompute_success_rate(s);
  });
}

// These errors belong to the request's shared allowance and not to a provider: another candidate
// would draw on the same budget, so the loop stops on them whatever else is decided.
bool is_budget_error(const ProxyError& e) {
  return e.kind == ProxyErrorKind::RequestSendBudgetExceeded ||
         e.kind == ProxyErrorKind::RequestDeadlineExceeded;
}

/// Whether the forward's caller gave it up (its client went away, or its server stops): an
/// attempt that came back failed then failed by that cancellation, not by its provider.
bool given_up(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

/// The attempt's result, or none when the deadline passed first or the server's stop cut the
/// request (`stop`, when the race runs on the request's own executor: the cut ends the wait
/// there; otherwise only a cut before the attempt is seen).
asio::awaitable<std::optional<ProxyResult<upstream::UpstreamReply>>> race_deadline(
    const upstream::AttemptRequest& attempt, const upstream::AttemptServices& services, Clock::time_point at,
    core::ServerStop* stop) {
  using namespace asio::experimental::awaitable_operators;
  // Looks at the stop before anything starts, so that no send goes out for a server that is
  // already stopping.
  if (stop != nullptr && stop->cut()) co_return std::nullopt;
  // The timer takes an absolute time point: if the deadline has already passed, its wait completes
  // at once and the attempt loses the race.
  asio::steady_timer deadline(co_await asio::this_coro::executor, at);
  // A cut cancels the timer, which ends the wait branch and with it the race. It is declared after
  // the timer and so destroyed before it; its callback holds a reference to the timer.
  const core::ServerStop::Interruption cut(stop, [&deadline] { deadline.cancel(); });
  // The timer's wait reports its cancellation as a value: the attempt that wins would
  // otherwise cost an exception thrown in the losing branch.
  auto raced = co_await (upstream::forward_attempt(attempt, services) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means that the timer's branch ended first. An error there without a cut of the server
  // comes from a cancellation further out, and it is thrown so that the caller does not take it
  // for a passed deadline.
  if (raced.index() == 1) {
    if (const auto [ec] = std::get<1>(raced); ec && !(stop != nullptr && stop->cut()))
      throw boost::system::system_error(ec);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

}  // namespace

// ---- installation and context ----------------------------------------------------------

std::shared_ptr<Forwarding> install(server::ProxyState& state, std::shared_ptr<database::Database> db,
                                    ForwardingServices services) {
  // Builds the state shared by the server's forwards and registers it in state.services, where
  // forwarding_of finds it. Hooks the caller already set are kept; defaults fill the empty ones.
  // That must happen before the services are frozen as const further down, since running requests
  // borrow them without a copy.
  auto forwarding = std::make_shared<Forwarding>();
  forwarding->db = db;
  forwarding->router = std::make_shared<forward::ProviderRouter>(std::move(db));
  forwarding->router->follow_health_switch(state.health_rows_off);
  forwarding->bookkeeping = std::make_shared<failover_switch::FailoverBookkeeping>();
  if (!services.attempt.repair_tool_outputs) {
    services.attempt.repair_tool_outputs =
        [](upstream::ShapedBody& body) -> asio::awaitable<ProxyResult<void>> {
      const auto* facts = body.facts();
      // With facts, their flag decides without a tree; without facts the body is searched through
      // the read-only view. edit() is reached only when a repair is due, so an ordinary body is
      // not opened for changes.
      if (facts ? !facts->tool_output_without_call_id : !call_output_guard::needs_repair(body.view()))
        co_return ProxyResult<void>{};
      auto repaired = co_await call_output_guard::repair_tool_outputs(body.edit(), "final_http_body");
      if (!repaired) co_return error::fail(std::move(repaired.error()));
      co_return ProxyResult<void>{};
    };
  }
  if (!services.attempt.log_cache_trace) {
    services.attempt.log_cache_trace = [](std::optional<std::string_view> api_format,
                                          const app_config::Provider& provider, std::string_view endpoint,
                                          const json::value& body, bool session_client_provided) {
      log_cache_trace(provider, endpoint, api_format, body, session_client_provided);
    };
  }
  if (!services.dialects.rejects_images) {
    // An image refusal is cured by the image fallback, never by a change of dialect.
    services.dialects.rejects_images = [](const ProxyError& error) { return rejects_image_input(error); };
  }
  // From here on the services are read-only and shared; signed_attempt_with_retry keeps a plain
  // reference to them while a send is running.
  forwarding->services = std::make_shared<const ForwardingServices>(std::move(services));
  state.services.insert_shared(forwarding);
  return forwarding;
}

std::shared_ptr<Forwarding> forwarding_of(const server::ProxyState& state) {
  return state.services.get_shared<Forwarding>();
}

// Turns the router's refusals into proxy errors. Open breakers and an empty configuration keep
// kinds of their own; whatever else went wrong is reported as a database error with its display
// text.
ProxyResult<std::vector<upstream::ProviderRef>> providers_with_health(
    forward::ProviderRouter& router, const request_snapshot::RequestSnapshot& snapshot,
    std::string_view app_type) {
  auto selected = router.select_providers(snapshot, app_type);
  if (selected) return std::move(*selected);
  switch (selected.error().kind) {
    case AppErrorKind::AllProvidersUnavailable:
      return error::fail(ProxyError::all_providers_circuit_open());
    case AppErrorKind::NoProvidersConfigured:
      return error::fail(ProxyError::no_providers_configured());
    default:
      return error::fail(ProxyError::database_error(selected.error().display()));
  }
}

ForwardContext context_for(std::shared_ptr<server::ProxyState> state,
                           const handler_context::HandlerContext& handler) {
  ForwardContext c;
  // The forwarding is looked up before the next statement moves the state pointer away; in the
  // other order the lookup would dereference null.
  if (state) c.forwarding = forwarding_of(*state);
  c.state = std::move(state);
  c.current_provider_id = handler.current_provider_id;
  const auto& config = handler.proxy_config;
  // A negative setting is raised to 0 here, so that no negative duration reaches the budget.
  c.non_streaming_budget = std::chrono::seconds(std::max<std::int32_t>(config.non_streaming_timeout, 0));
  c.streaming_budget =
      std::chrono::seconds(handler_context::first_byte_limit(config.streaming_first_byte_timeout));
  c.max_attempts = handler_context::max_attempts(config);
  c.optimizer = handler.optimizer;
  c.rectifier = handler.rectifier;
  // An id the client did not send itself does not become the conversation key, and neither does an
  // empty one; the key then stays unset.
  if (handler.client_provided && !handler.session_id.empty()) c.conversation_key = handler.session_id;
  return c;
}

// ---- budget ------------------------------------------------------------------------------

std::shared_ptr<forward::RequestBudget> ensure_request_budget(const ForwardContext& context,
                                                              const json::value& body,
                                                              core::Extensions& extensions) {
  // Saves callers that hold a tree from working out the stream flag themselves; the rules are
  // those of the overload below.
  return ensure_request_budget(context, body_streams(body), extensions);
}

std::shared_ptr<forward::RequestBudget> ensure_request_budget(const ForwardContext& context, bool stream,
                                                              core::Extensions& extensions) {
  // Makes the call repeatable: the first one settles the budget and later ones, one per send, get
  // the same object back. A second budget within a request would hand out fresh sends and a fresh
  // deadline.
  if (auto existing = forward::budget_of(extensions)) return existing;
  // A budget given by the context wins over a new one, so several forwards can draw on one
  // allowance. The limits and the stream flag matter only when a new budget is created.
  std::shared_ptr<forward::RequestBudget> budget = context.shared_budget;
  if (!budget) {
    budget = forward::RequestBudget::create(context.max_attempts, context.non_streaming_budget,
                                            context.streaming_budget, stream);
  }
  // This insertion is what later calls find. It reaches only the given Extensions object, which is
  // why forward_request calls this on the request's own before any send works on a copy.
  extensions.insert_shared(budget);
  return budget;
}

ProxyError upstream_timeout_error(const app_config::Provider& provider, const forward::RequestBudget& budget,
                                  std::uint64_t sends_at_start, bool streaming,
                                  upstream::ReplyProgress progress) {
  // No send was taken since the race began, so the provider was never asked and must not be
  // blamed. Example: with 2 sends used at the start and still 2 now, the request's deadline is
  // reported, which ends the loop; with 3 the code goes on to a Timeout, which allows the next
  // candidate.
  if (budget.sends_used() == sends_at_start) return ProxyError::request_deadline_exceeded();
  // A managed provider that let the time pass loses its kept client, so that a later send does not
  // reuse the connections that just hung.
  if (upstream::is_managed_provider(provider)) {
    if (auto base = upstream::provider_base_url(provider)) {
      upstream::evict_managed_client(*base, provider.id == "lk-dev-managed");
    }
  }
  // The cast cuts off fractions: a limit of 1500 ms is reported as 1s.
  const auto secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(budget.time_limit()).count());
  if (streaming) {
    // What did not arrive: the head, the first byte after it, or content after the held start.
    const auto language = core::ui_language_index();
    switch (progress) {
      case upstream::ReplyProgress::NoHeaders:
        return ProxyError::timeout(core::first_byte_timeout_text(language, secs, false));
      case upstream::ReplyProgress::Headers:
        return ProxyError::timeout(core::first_byte_timeout_text(language, secs, true));
      case upstream::ReplyProgress::HeldStart:
        return ProxyError::timeout(core::held_stream_timeout_text(language, secs));
    }
  }
  return ProxyError::timeout(fmt::format("Upstream request timed out: no response within {}s", secs));
}

// ---- one budgeted send -------------------------------------------------------------------

/// A 401 of the maker's service saying the device signature's time was outside its window.
bool is_clock_skew_rejection(const ProxyResult<upstream::UpstreamReply>& result,
                             const app_config::Provider& provider) {
  // The cheap tests come first: a success, another kind of error, another status or an error
  // without a body ends here, before any text is classified.
  if (result || result.error().kind != ProxyErrorKind::UpstreamError || result.error().status != 401 ||
      !result.error().body) {
    return false;
  }
  auto rejection = service_identity::device_key::classify_rejection(401, *result.error().body);
  if (!rejection || rejection->kind != service_identity::device_key::Rejection::Kind::ClockSkew) return false;
  // The rejection text alone is not enough. The provider's base URL must also be the service's own
  // origin, otherwise another upstream could cause the extra send by answering with similar words.
  auto base = upstream::provider_base_url(provider);
  return base && service_identity::device_key::url_is_service_origin(*base);
}

/// An upstream 400 that names a call id, while diagnostics are on: the received body against the
/// body this attempt sent, saved on the blocking pool; the request goes on as it would anyway.
asio::awaitable<void> report_call_id_rejection(const call_output_diagnostics::Capture& capture,
                                               const json::value& sent, const ProxyError& error) {
  if (error.kind != ProxyErrorKind::UpstreamError ||
      !call_output_diagnostics::is_call_id_rejection(error.status, error.body)) {
    co_return;
  }
  // Built before the change of thread, while the capture and the sent body are at hand; the pool
  // thread then deals only with the finished report.
  auto report = call_output_diagnostics::build_report(capture, sent);
  // Remembers where the request runs. The file work is done on the blocking pool, and the second
  // post brings the coroutine back; without it the rest of the request would go on running on a
  // pool thread.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(runtime::blocking_pool(), asio::use_awaitable);
  AppResult<void> saved;
  // An exception becomes an ordinary failed result, so the way back to the request's executor is
  // taken in either case and failed diagnostics cost no more than a warning.
  try {
    saved = call_output_diagnostics::save_report_if_enabled(report);
  } catch (const std::exception& e) {
    saved = fail(AppError::msg(e.what()));
  }
  co_await asio::post(executor, asio::use_awaitable);
  if (!saved) spdlog::warn("[CallOutputDiagnostics] Could not save report: {}", saved.error().display());
}

// Wraps a tree made here, such as a resend's body, and passes it to the overload below. The bytes
// must be the text of exactly this tree, or null when there is none.
asio::awaitable<ProxyResult<upstream::UpstreamReply>> signed_attempt_with_retry(
    const ForwardRequest& request, const upstream::ProviderRef& target,
    std::shared_ptr<const json::value> body, RequestBytesPtr bytes) {
  return signed_attempt_with_retry(request, target, ClientBody::of_tree(std::move(body), std::move(bytes)));
}

// Performs one budgeted send, plus one repeat after a clock-skew rejection. It returns the reply,
// the attempt's own error, a server stop, or the timeout error that fits how far the reply had
// come. request.context and request.extensions must be set; forward_request sees to that.
asio::awaitable<ProxyResult<upstream::UpstreamReply>> signed_attempt_with_retry(
    const ForwardRequest& request, const upstream::ProviderRef& target, ClientBodyPtr body) {
  const ForwardContext& context = *request.context;
  const upstream::PreparedProvider& provider = *target;
  core::Extensions extensions = *request.extensions;  // values shared, not copied
  // Normally finds the budget forward_request stored. One created here would live in the local
  // copy of the extensions and would not be seen by the next send.
  auto budget = ensure_request_budget(context, body_streams(*body), extensions);

  upstream::AttemptRequest attempt;
  attempt.method = request.method;
  attempt.provider = target;
  attempt.client_body = body;
  if (stage_trace::enabled()) attempt.trace = extensions.get_shared<stage_trace::Trace>();
  attempt.headers = client_headers(request.headers);
  attempt.header_cases = extensions.get_shared<core::OriginalHeaderCases>();
  attempt.path = request.path;
  attempt.whole_reply_limit = context.non_streaming_budget;
  attempt.first_byte_limit = context.streaming_budget;
  attempt.conversation_key = context.conversation_key;
  // Breakpoints go on every converted Anthropic body unless switched off; the
  // thinking optimizer only on those of Bedrock providers with the optimizer on.
  attempt.cache_breakpoints = context.optimizer.cache_injection;
  attempt.thinking_optimizer =
      context.optimizer.enabled && context.optimizer.thinking_optimizer && uses_bedrock(provider);
  // The path and the headers can make a request streaming as well as the body. The result is used
  // only to choose the wording of a timeout.
  const bool streaming = upstream::is_streaming_request(request.path, body_streams(*body), attempt.headers);

  // The server's services are borrowed as they are; only the steps bound to this attempt are made here.
  static const upstream::AttemptServices kNoServices;
  // Both branches are const objects that outlive the send, so the reference binds without copying
  // the services. The static empty set serves a context without forwarding.
  const upstream::AttemptServices& services = context.forwarding && context.forwarding->services
                                                  ? context.forwarding->services->attempt
                                                  : kNoServices;
  // Runs on the body shaped for this attempt, not on the shared client body. The read-only view is
  // searched for images before edit() is called, so a body without images is left untouched even
  // for a text-only model.
  attempt.hooks.sanitize_media = [&rectifier = context.rectifier](upstream::ShapedBody& sent,
                                                                  const app_config::Provider& to) {
    // Only a text-only model has its images replaced: the body is looked at only for one.
    if (!rectifier.enabled || !rectifier.request_media_fallback) return;
    if (!takes_text_only(rectifier, to, std::string(sent.model().value_or("")))) return;
    if (may_strip_images(rectifier, sent.view())) strip_images_for_text_only(rectifier, sent.edit(), to);
  };
  // Called by the attempt when it is about to send, so a send is paid for when it happens. The
  // reference to the local extensions holds because both races are awaited before this function
  // returns.
  attempt.hooks.take_send = [&extensions]() { return forward::try_acquire_send(extensions); };
  // Refers to attempt itself, which must therefore stay in place, neither moved nor replaced by a
  // copy, once its hooks are set.
  attempt.hooks.record_outbound_target = [&extensions, &attempt](std::string_view to,
                                                                 const std::optional<std::string>& model) {
    // The request's model was recorded from the client's body already; a tree made since may name one.
    const auto& sent = *attempt.client_body;
    // A tree that was not built is passed as null: writing the access log is no reason to parse
    // the client's body.
    access_log::record_upstream_attempt(extensions, attempt.provider->id, attempt.provider->name, to,
                                        sent.tree_built() ? &sent.tree() : nullptr,
                                        model ? std::optional<std::string_view>(*model) : std::nullopt);
  };

  // The attempt and the deadline race on one thread: the group's cancellation and
  // the attempt's completion must not run on two threads at once. A network thread
  // runs nothing else; anywhere else the race gets a strand of its own.
  const bool one_thread = runtime::network_thread_index() >= 0;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  // The strand sits on the current executor and keeps the timer's and the attempt's handlers from
  // running at the same time when several threads serve that executor.
  if (!one_thread) strand.emplace(asio::make_strand(co_await asio::this_coro::executor));
  auto* stop = extensions.get<core::ServerStop>();
  upstream::ReplyProgress progress = upstream::ReplyProgress::NoHeaders;
  attempt.progress = &progress;
  // Starts the same attempt afresh on each call. The progress is reset first, so a timeout of the
  // second send is described by that send's progress and not by the headers the first one had
  // received.
  auto race = [&]() -> asio::awaitable<std::optional<ProxyResult<upstream::UpstreamReply>>> {
    progress = upstream::ReplyProgress::NoHeaders;
    if (!strand) co_return co_await race_deadline(attempt, services, budget->deadline(), stop);
    // On a strand the stop is checked here and then withheld from the race: its callback cancels
    // the timer directly and could do so from outside the strand.
    if (stop != nullptr && stop->cut()) co_return std::nullopt;
    auto race = race_deadline(attempt, services, budget->deadline(), nullptr);
    co_return co_await asio::co_spawn(*strand, std::move(race), asio::use_awaitable);
  };
  // Taken before the race, as the mark by which upstream_timeout_error tells whether a send went
  // out at all.
  std::uint64_t sends_at_start = budget->sends_used();
  auto raced = co_await race();
  if (raced && is_clock_skew_rejection(*raced, provider)) {
    // The attempt already took the service's clock from this reply; one more send is final.
    spdlog::info("[Codex] {} 设备签名时间戳超窗，已校正本机时钟偏移并重试一次",
                 service_identity::origins::kServiceName);
    // Moves the mark past the first send. Example: the first race used send 1 and the deadline
    // passes before the repeat gets its own; 1 equals 1, so the request's deadline is reported and
    // not a provider timeout. With the old mark of 0 the provider would be blamed.
    sends_at_start = budget->sends_used();
    raced = co_await race();
  }
  // Cut by the server's stop: the request ends for that, not for the provider (no failover and
  // no failure counted against it).
  if (!raced && stop != nullptr && stop->cut()) co_return error::fail(ProxyError::server_stopped());
  if (!raced)
    co_return error::fail(upstream_timeout_error(provider, *budget, sends_at_start, streaming, progress));
  // Only an answered attempt gets here, since stops and timeouts have returned above. The report
  // compares the capture with the body handed to this call, which for a resend is the changed one.
  if (!*raced && request.diagnostics_capture) {
    co_await report_call_id_rejection(*request.diagnostics_capture, body->tree(), raced->error());
  }
  co_return std::move(*raced);
}

// ---- terminal errors and FWD texts -------------------------------------------------------

bool uses_bedrock(const app_config::Provider& provider) {
  // Looks for settings_config.env.CLAUDE_CODE_USE_BEDROCK and accepts nothing but the text "1".
  // The number 1, true, or an env that is no object all count as not Bedrock.
  const auto* settings = provider.settings_config.if_object();
  if (settings == nullptr) return false;
  const auto* env = settings->if_contains("env");
  if (env == nullptr || !env->is_object()) return false;
  const auto* flag = env->get_object().if_contains("CLAUDE_CODE_USE_BEDROCK");
  return flag != nullptr && flag->is_string() && flag->get_string() == "1";
}

// True means that another provider would not help, so the loop ends with this error; false lets it
// go on. It judges the error alone: the loop adds its own rules for budget errors and for errors
// that a resend has replaced.
bool is_terminal_error(const ProxyError& error, const app_config::Provider& provider) {
  using K = ProxyErrorKind;
  const bool auth = error.kind == K::AuthError;
  const bool upstream_auth = error.kind == K::UpstreamError && (error.status == 401 || error.status == 403);
  // For an official provider a failed sign-in must reach the user instead of being hidden by a
  // failover. The same 401 from an ordinary provider falls through to the switch and allows the
  // next candidate.
  if (upstream::is_official_provider(provider) && (auth || upstream_auth)) return true;
  // Narrower than the official rule: only a local AuthError ends the request here, while a 401 or
  // 403 answered by the upstream still allows failover.
  if (upstream::is_xai_oauth_provider(provider) && auth) return true;
  switch (error.kind) {
    case K::ForwardFailed:
    case K::ProviderUnhealthy:
    case K::ConfigError:
    case K::TransformError:
    case K::Timeout:
    case K::StreamIdleTimeout:
    case K::AuthError:
      return false;
    case K::UpstreamError:
      // The listed statuses fault the request itself, which the next provider would receive as
      // well. Others, such as 429, 500 or 503, speak of the provider's state and give false.
      switch (error.status) {
        case 400:
        case 405:
        case 406:
        case 413:
        case 414:
        case 415:
        case 422:
        case 501:
          return true;
        default:
          return false;
      }
    // Kinds not named above end the request, the two budget errors among them. A new error kind is
    // therefore terminal until it is added to the list.
    default:
      return true;
  }
}

std::pair<std::string, std::string> log_provider_failure(std::string_view provider_name,
                                                         std::uint64_t attempts, std::size_t candidates,
                                                         const ProxyError& error) {
  const std::string summary = error::error_log_summary(error);
  // The number of candidates picks the code, and it includes those a breaker held back. Example:
  // the second attempt among 3 candidates logs FWD-001 with (2/3); a lone candidate logs FWD-003
  // without a count.
  if (candidates > 1) {
    return {"FWD-001", fmt::format("Provider {} 失败，继续尝试下一个 ({}/{}): {}", provider_name, attempts,
                                   candidates, summary)};
  }
  return {"FWD-003", fmt::format("Provider {} 请求失败: {}", provider_name, summary)};
}

std::optional<std::pair<std::string, std::string>> all_failed_error(
    std::uint64_t attempts, std::size_t candidates, const std::optional<ProxyError>& last_error) {
  // With one candidate the FWD-003 line has already said everything, so no summary is produced.
  if (candidates <= 1) return std::nullopt;
  const std::string summary = last_error ? error::error_log_summary(*last_error) : "未知错误";
  return std::make_pair(std::string("FWD-002"), fmt::format("已尝试 {}/{} 个 Provider，均失败。最后错误: {}",
                                                            attempts, candidates, summary));
}

// ---- the Chat Completions resend of a refused native request --------------------------------

namespace {

std::optional<ChatFallback> chat_fallback_for(const ForwardRequest& request,
                                              const app_config::Provider& provider, const json::value& body,
                                              const ProxyError& error) {
  const ForwardContext& context = *request.context;
  // Without services there are no dialect rules and so no fallback. resend_as_chat relies on this
  // test: it dereferences forwarding and its services without checking them again.
  if (!context.forwarding || !context.forwarding->services) return std::nullopt;
  return resolve_dialect(provider, request.path, body, error, context.forwarding->services->dialects);
}

/// Resends once as Chat Completions; on success learns the dialect (at once
/// for a strong refusal, after three weak ones in a row). On failure `kept`
/// may take the resend's error.
asio::awaitable<ProxyResult<upstream::UpstreamReply>> resend_as_chat(const ForwardRequest& request,
                                                                     const upstream::ProviderRef& target,
                                                                     ChatFallback fallback, ProxyError& kept,
                                                                     bool& error_replaced_failover) {
  const upstream::PreparedProvider& provider = *target;
  const DialectRouting& dialects = request.context->forwarding->services->dialects;
  const std::string model = fallback.model;
  const auto signature = fallback.signature;
  spdlog::warn(
      "[{}] [Dialect] model={} 原生 Responses 被上游拒绝（{}，signature={}），按 Chat Completions 重发 "
      "provider={}",
      kApp, model, error::error_log_summary(kept), signature_name(signature), provider.id);
  // The converted body moves into a shared tree of its own and is sent without original text,
  // because the client's bytes no longer describe it.
  auto fallback_body = std::make_shared<const json::value>(std::move(fallback.body));
  auto resent = co_await signed_attempt_with_retry(request, target, std::move(fallback_body));
  if (resent) {
    spdlog::info("[{}] [Dialect] model={} 按 Chat Completions 重发成功", kApp, model);
    // A strong refusal proves the dialect at once. A weak one may be a passing outage, so it is
    // only counted: successes 1 and 2 are logged, the third one is remembered.
    if (signature == RefusalSignature::Strong) {
      co_await remember_dialect(model, provider, kept, false, dialects);
    } else if (const auto count = count_dialect_strike(provider.id, model); count >= 3) {
      spdlog::info("[{}] [Dialect] model={} 连续 {} 次原生被拒、按 Chat Completions 重发成功，记住走 Chat",
                   kApp, model, count);
      // The counter has done its work once the dialect is remembered; clearing it makes a later
      // round start again from one.
      clear_dialect_strikes(provider.id, model);
      co_await remember_dialect(model, provider, kept, true, dialects);
    } else {
      spdlog::info(
          "[{}] [Dialect] model={} 拒绝特征不明确（可能只是上游暂时不可用），这次不记住方言（连续第 {} "
          "次，满 3 次记住）",
          kApp, model, count);
    }
    co_return resent;
  }
  spdlog::warn("[{}] [Dialect] model={} 按 Chat Completions 重发仍失败: {}", kApp, model,
               error::error_log_summary(resent.error()));
  // Chat Completions failed as well, so the refusal says nothing about the dialect. The row is
  // broken: after two strikes and this failure, three new ones are needed.
  clear_dialect_strikes(provider.id, model);
  if (prefer_fallback_error(kept, resent.error())) {
    // Must be read before kept is overwritten: it records that the first error allowed failover.
    // Example: a 503 replaced by the resend's 400 still lets the loop try the next provider,
    // although a 400 alone would end the request.
    if (!is_terminal_error(kept, provider)) error_replaced_failover = true;
    // Moves the error out of the result returned below; on failure the caller should read kept and
    // use the result only as a yes or no.
    kept = std::move(resent.error());
  }
  co_return resent;
}

/// Resends a failed sub-agent request once on the planner model; on failure the
/// planner's error replaces `kept`.
asio::awaitable<ProxyResult<upstream::UpstreamReply>> resend_on_planner(const ForwardRequest& request,
                                                                        const upstream::ProviderRef& target,
                                                                        PlannerFallback planner,
                                                                        ProxyError& kept,
                                                                        bool& error_replaced_failover) {
  const upstream::PreparedProvider& provider = *target;
  // Taken first, because the notice and the log line must name the role model's failure, and kept
  // may be overwritten at the end.
  const std::string summary = error::error_log_summary(kept);
  notices::push_notice("delegation_fallback", provider.id, planner.role_model,
                       notices::NoticeSeverity::Warning,
                       fmt::format("→ {}: {}", planner.planner_model, summary));
  spdlog::warn("[codex] [智能分工] 角色模型 {} 上游失败（{}），改用规划模型 {} 重试 provider={}",
               planner.role_model, summary, planner.planner_model, provider.id);
  // Moves only the body out of planner; its model names are still needed for the messages below.
  auto body = std::make_shared<const json::value>(std::move(planner.body));
  auto resent = co_await signed_attempt_with_retry(request, target, body);
  if (resent) {
    spdlog::info("[codex] [智能分工] 规划模型 {} 重试成功（原请求 {}）", planner.planner_model,
                 planner.role_model);
    co_return resent;
  }
  spdlog::warn("[codex] [智能分工] 规划模型 {} 重试仍失败: {}", planner.planner_model,
               error::error_log_summary(resent.error()));
  // As in resend_as_chat, the old error is judged before it is replaced. The flag is set and never
  // cleared here, so permission to fail over gained from an earlier resend remains.
  if (!is_terminal_error(kept, provider)) error_replaced_failover = true;
  kept = resent.error();
  co_return resent;
}

}  // namespace

// ---- the provider loop -------------------------------------------------------------------

namespace {

// Gives an empty string when the body is no object or names no model as text; callers use it for
// messages and for looking up the model's abilities.
std::string body_model(const json::value& body) {
  if (const auto* o = body.if_object())
    if (const auto* m = o->if_contains("model"); m && m->is_string()) return std::string(m->get_string());
  return {};
}

bool is_payload_too_large(const ProxyError& error) {
  return error.kind == ProxyErrorKind::UpstreamError && error.status == 413;
}

/// The compact length of the client's body, counted when first asked and then remembered:
/// a learned limit is checked against it before every attempt and after every success.
class BodyLength {
 public:
  // Keeps a reference, not a copy: the body must outlive this object and must not change, as the
  // length is counted once.
  explicit BodyLength(const ClientBody& body) : body_(body) {}
  std::uint64_t get() {
    if (!length_) length_ = access_log::serialized_len(body_.tree());
    return *length_;
  }
  /// The compact text is shorter than `limit`, told from the client's text where it can be:
  /// written again, a JSON text grows by less than its own size (a number such as 0.5 is
  /// written 5E-1), so a text under half the limit needs no tree.
  bool below(std::uint64_t limit) {
    // Example: with a limit of 1,000,000 a client text of 400,000 bytes is under the half and
    // answers at once, while one of 600,000 has its compact form counted. Once the length is
    // known, the exact comparison is used.
    if (!length_ && body_.bytes() && body_.bytes()->text.size() < limit / 2) return true;
    return get() < limit;
  }

 private:
  const ClientBody& body_;
  std::optional<std::uint64_t> length_;
};

/// The body shrunk before the send when the provider's learned limit asks for it.
ClientBodyPtr presend_shrink(const ClientBodyPtr& body, BodyLength& body_length,
                             const app_config::Provider& provider) {
  // Returns the very same pointer whenever nothing was changed. The loop compares pointers to tell
  // an untouched body from a shrunk one, so an equal copy would mislead it.
  const auto limit = payload_shrink::learned_limit(provider.id);
  if (!limit) return body;
  if (body_length.below(*limit)) return body;
  const auto before = body_length.get();
  // A deep copy in default storage: the client's body is shared by all attempts, and the next
  // provider may have no limit and should get the images.
  auto copy = std::make_shared<json::value>(body->tree(), json::storage_ptr());
  auto removed = payload_shrink::replace_images(*copy, payload_shrink::ShrinkPhase::EarlierTurns);
  // The current turn's images are given up only if needed. Example: limit 20 MiB, body 26 MiB; if
  // removing earlier images leaves 18 MiB the rest stays, if it leaves 21 MiB the other images go
  // too. Reaching the limit exactly counts as too large.
  if (access_log::serialized_len(*copy) >= *limit) {
    removed += payload_shrink::replace_images(*copy, payload_shrink::ShrinkPhase::AllImages);
  }
  // No images to remove: the body goes out as it is and the provider decides, since the learned
  // limit may be out of date.
  if (removed == 0) return body;
  const auto after = access_log::serialized_len(*copy);
  spdlog::info("[{}] [413] provider={} 已知上限 {}：发送前移除 {} 张图片，{} → {}", kApp, provider.id,
               payload_shrink::mib(*limit), removed, payload_shrink::mib(before), payload_shrink::mib(after));
  notices::push_notice("payload_shrunk", provider.id, body_model(*copy), notices::NoticeSeverity::Warning,
                       fmt::format("known limit {}: {} image(s), {} → {}", payload_shrink::mib(*limit),
                                   removed, payload_shrink::mib(before), payload_shrink::mib(after)));
  return ClientBody::of_tree(std::move(copy));
}

}  // namespace

asio::awaitable<ProxyResult<upstream::UpstreamReply>> shrink_and_resend(
    const ForwardRequest& request, const upstream::ProviderRef& target,
    std::shared_ptr<const json::value> sent, ProxyError refusal) {
  const upstream::PreparedProvider& provider = *target;
  // Measures the body that was really refused, which may already be a shrunk one, and records its
  // size as the provider's learned limit for presend_shrink.
  const auto first_size = access_log::serialized_len(*sent);
  payload_shrink::remember_limit(provider.id, first_size);
  auto copy = std::make_shared<json::value>(*sent, json::storage_ptr());
  const auto model = body_model(*copy);
  std::optional<std::string> last_body = refusal.body;
  std::uint64_t removed = 0;
  // Both phases work on the same copy, so the second adds to the first. A phase that removes
  // nothing is skipped, because sending the same body again would only spend budget on the same
  // refusal.
  for (auto phase : {payload_shrink::ShrinkPhase::EarlierTurns, payload_shrink::ShrinkPhase::AllImages}) {
    const auto count = payload_shrink::replace_images(*copy, phase);
    if (count == 0) continue;
    removed += count;
    const auto size = access_log::serialized_len(*copy);
    const auto detail = fmt::format("{}: {} image(s), {} → {}", payload_shrink::phase_name(phase), count,
                                    payload_shrink::mib(first_size), payload_shrink::mib(size));
    spdlog::warn("[{}] [413] provider={} model={} 请求体 {} 被拒，移除图片后重发（{}）", kApp, provider.id,
                 model, payload_shrink::mib(first_size), detail);
    notices::push_notice("payload_shrunk", provider.id, model, notices::NoticeSeverity::Warning, detail);
    // Gives the send a snapshot of its own, as the next phase goes on changing copy.
    auto shrunk = std::make_shared<const json::value>(*copy);
    auto resent = co_await signed_attempt_with_retry(request, target, std::move(shrunk));
    if (resent) {
      spdlog::info("[{}] [413] 移除图片后重发成功（{}，{}）", kApp, payload_shrink::phase_name(phase),
                   payload_shrink::mib(size));
      co_return resent;
    }
    // Any other error means that the size is no longer the obstacle. It is returned as the
    // outcome, and the loop judges it like the error of a first send.
    if (!is_payload_too_large(resent.error())) {
      if (!is_budget_error(resent.error())) {
        spdlog::warn("[{}] [413] 移除图片后重发撞到别的错误: {}", kApp,
                     error::error_log_summary(resent.error()));
      }
      co_return resent;
    }
    // The smaller body was refused too, so the learned limit is updated with its size. Example:
    // refused at 30 MiB and again at 22 MiB, the provider is remembered with 22.
    payload_shrink::remember_limit(provider.id, size);
    last_body = resent.error().body;
  }
  spdlog::warn("[{}] [413] provider={} model={} 移除 {} 张图片后仍被拒，请求体仍超过上限", kApp, provider.id,
               model, removed);
  // Also reached when there were no images at all, with removed at 0. The status stays 413, which
  // is_terminal_error treats as final.
  co_return error::fail(
      ProxyError::upstream_error(413, payload_shrink::still_too_large_body(last_body, removed)));
}

bool takes_text_only(const database::dao::settings::RectifierConfig& rectifier,
                     const app_config::Provider& provider, const std::string& model) {
  // The provider's own catalogue entry for the model is looked up first and then weighed together
  // with the name heuristic, if that is switched on. Anything but a clear text-only answer gives
  // false, so images are kept in doubt.
  const auto support = model_capabilities::catalogue_image_support(provider.settings_config, model);
  return model_capabilities::supports_image_input(model, support, rectifier.request_media_heuristic) ==
         model_capabilities::ImageInput::TextOnly;
}

bool may_strip_images(const database::dao::settings::RectifierConfig& rectifier, const json::value& body) {
  // The two switches are tested before the body, so a disabled fallback costs no search through a
  // large request.
  return rectifier.enabled && rectifier.request_media_fallback && media_sanitizer::body_has_images(body);
}

std::uint64_t strip_images_for_text_only(const database::dao::settings::RectifierConfig& rectifier,
                                         json::value& body, const app_config::Provider& provider) {
  // The conditions are tested here again, so the function can be called on its own. It returns 0
  // and leaves the body alone when images are allowed, absent or not to be touched.
  if (!may_strip_images(rectifier, body)) return 0;
  const auto model = body_model(body);
  if (!takes_text_only(rectifier, provider, model)) return 0;
  const auto count = media_sanitizer::sanitize_media(body);
  if (count > 0) {
    spdlog::info("[Media] Replaced {} image block(s) with {} for text-only provider={}, model={}", count,
                 media_sanitizer::kPlaceholder, provider.id, model);
  }
  return count;
}

// Looks at the error alone, without the rectifier switches. The dialect rules use it as well,
// through the default set in install, and must recognise an image refusal even when the image
// fallback is off.
bool rejects_image_input(const ProxyError& error) {
  if (error.kind != ProxyErrorKind::UpstreamError || !error.body) return false;
  return media_sanitizer::image_input_rejected(error.status,
                                               handler_context::upstream_error_message(*error.body));
}

bool images_rejected_applies(const ForwardContext& context, const json::value& body,
                             const ProxyError& error) {
  if (!context.rectifier.enabled || !context.rectifier.request_media_fallback) return false;
  // A request without images cannot be helped by removing them, whatever the error text says.
  if (!media_sanitizer::body_has_images(body)) return false;
  return rejects_image_input(error);
}

// The outer optional and the inner result say different things: none means that nothing was
// replaced or sent and the original error stands, while a result is the outcome of the one resend,
// good or bad.
asio::awaitable<std::optional<ProxyResult<upstream::UpstreamReply>>> resend_without_images(
    const ForwardRequest& request, const upstream::ProviderRef& target,
    std::shared_ptr<const json::value> sent) {
  const upstream::PreparedProvider& provider = *target;
  auto copy = std::make_shared<json::value>(*sent, json::storage_ptr());
  const auto count = media_sanitizer::sanitize_media(*copy);
  if (count == 0) co_return std::nullopt;
  const auto model = body_model(*copy);
  spdlog::info(
      "[{}] [Media] Upstream rejected image input; retrying provider={} model={} with {} image block(s) "
      "replaced by {}",
      kApp, provider.id, model, count, media_sanitizer::kPlaceholder);
  auto resent = co_await signed_attempt_with_retry(request, target, copy);
  if (resent) {
    spdlog::info("[{}] [Media] Unsupported-image retry succeeded", kApp);
    // The user is told only when the reply really was produced without the images; a failed resend
    // is left to the error that the loop reports.
    notices::push_notice("image_stripped", provider.id, model, notices::NoticeSeverity::Warning,
                         std::nullopt);
  } else {
    spdlog::warn("[{}] [Media] Unsupported-image retry still failed: {}", kApp,
                 error::error_log_summary(resent.error()));
  }
  co_return resent;
}

// Gives each candidate one turn: breaker, presend shrink, send, then the resends that fit the
// error. A turn ends with a success, a final error or a failure reported to the breaker; only the
// last leads on to the next candidate. A body handed over in request.body is moved out, so the
// request cannot be looped over a second time.
asio::awaitable<ForwardOutcome> provider_failover_loop(ForwardRequest& request) {
  const ForwardContext& context = *request.context;
  server::ProxyState* state = context.state.get();
  forward::ProviderRouter* router = context.forwarding ? context.forwarding->router.get() : nullptr;
  const auto& candidates = request.providers;
  if (candidates.empty())
    co_return std::unexpected(ForwardFailure{ProxyError::no_available_provider(), nullptr});

  // A lone candidate is sent to without asking its breaker: with nowhere else to go, refusing it
  // would only turn a possible success into a certain failure.
  const bool single = candidates.size() == 1;
  // Read once, shared read-only by every attempt; each attempt shapes its own copy.
  const ClientBodyPtr body =
      request.client_body ? request.client_body
                          : ClientBody::of_tree(std::make_shared<const json::value>(std::move(request.body)),
                                                std::move(request.body_bytes));
  BodyLength body_length(*body);
  // Freed once the client has its reply, not on the reply's way.
  core::after_reply_of(*request.extensions)->keep(body);
  std::uint64_t attempts = 0;
  std::optional<ProxyError> last_error;
  upstream::ProviderRef last_provider;

  for (const auto& target : candidates) {
    const upstream::PreparedProvider& provider = *target;
    // Counts providers tried, not sends, and a candidate held back by its breaker costs nothing.
    // Example: with a cap of 2 and the first of three breakers open, the second and third are both
    // tried.
    if (attempts >= context.max_attempts) {
      spdlog::warn("[{}] 已达最大尝试次数上限 ({}/{}), 停止故障转移", kApp, attempts, context.max_attempts);
      break;
    }
    bool on_probe = false;
    if (!single && router != nullptr) {
      // Asking may use up a half-open breaker's probe permit, so the answer has to reach the
      // ProbePermit below. A refused candidate holds none and can be skipped directly.
      const auto allowed = router->breaker_for(kApp, provider.id)->allow_request();
      if (!allowed.allowed) continue;
      on_probe = allowed.used_half_open_permit;
    }
    // The provider's turn: a probe permit it holds goes back when the turn ends, however it ends.
    ProbePermit permit(router, kApp, provider.id, on_probe);

    ++attempts;
    if (state != nullptr) {
      state->update_status([&](server::ProxyStatus& s) {
        s.current_provider = provider.name;
        s.current_provider_id = provider.id;
      });
    }
    // Drops what an earlier candidate left in the access log, so that a success in this turn is
    // not logged with another provider's error.
    access_log::clear_error(*request.extensions);

    auto sent = presend_shrink(body, body_length, provider);
    // Named values only inside co_await expressions: g++ 12 may destroy temporaries there twice.
    auto attempt_op = signed_attempt_with_retry(request, target, sent);
    auto result = co_await std::move(attempt_op);
    // A body that got through as sent forgets the learned limit it reached; resends
    // with images removed say nothing about the limit.
    if (const auto limit = result ? payload_shrink::learned_limit(provider.id) : std::nullopt;
        limit && !(sent == body && body_length.below(*limit))) {
      // Runs when the accepted body was shrunk or was at least as long as the learned limit.
      // Example: a limit of 20 MiB and an accepted 24 MiB body show the limit to be outdated; an
      // untouched 5 MiB body proves nothing and does not get here.
      payload_shrink::clear_learned_limit(
          provider.id, sent == body ? body_length.get() : access_log::serialized_len(sent->tree()));
    }
    if (!result && is_payload_too_large(result.error())) {
      // Starts from the tree that was sent, so images already removed before the send are not
      // counted again. It stands after the limit check above, which therefore judges the first
      // send only.
      auto shrink_op = shrink_and_resend(request, target, sent->shared_tree(), std::move(result.error()));
      result = co_await std::move(shrink_op);
    }
    bool image_fallback_failed = false;
    if (!result && !is_budget_error(result.error()) &&
        images_rejected_applies(context, sent->tree(), result.error())) {
      auto resend_op = resend_without_images(request, target, sent->shared_tree());
      // None leaves result as it was, and the first error goes on to the dialect and planner
      // steps. A failed resend is marked, because it takes a path of its own below.
      if (auto resent = co_await std::move(resend_op)) {
        result = std::move(*resent);
        image_fallback_failed = !result;
      }
    }
    if (result) {
      // The permit is handed over rather than released, so that recording the success can settle
      // the probe.
      co_return record_attempt_success(context, target, kApp, std::move(*result), *request.extensions,
                                       permit.hand_over());
    }
    // A forward given up blames no provider and tries no other: it ends here (the permit goes
    // back with the turn).
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto end_if_given_up = [&] {
      // Throwing leaves the turn without a report to the breaker and without counting a failed
      // request; the permit's destructor gives a probe back.
      if (given_up(cancellation)) throw boost::system::system_error(asio::error::operation_aborted);
    };
    end_if_given_up();
    if (image_fallback_failed) {
      // The image fallback's failure decides alone: no dialect or planner resend after it.
      ProxyError error = std::move(result.error());
      const std::string summary = error::error_log_summary(error);
      // Budget errors are covered as well, since is_terminal_error ends on every kind it does not
      // list. release() returns the permit without a verdict on the provider.
      if (is_terminal_error(error, provider)) {
        permit.release();
        record_failed_request(state, summary);
        co_return std::unexpected(ForwardFailure{std::move(error), target});
      }
      permit.report_failure(summary);
      if (state != nullptr) {
        state->update_status([&](server::ProxyStatus& s) {
          s.last_error = fmt::format("Provider {} media 降级重试失败: {}", provider.name, summary);
        });
      }
      last_error = std::move(error);
      last_provider = target;
      continue;
    }

    ProxyError error = std::move(result.error());
    bool error_replaced_failover = false;
    // Built from the client's body, not from the shrunk one, together with the present error. On
    // failure error may come back replaced, and the planner step then judges the new one.
    if (auto fallback = chat_fallback_for(request, provider, body->tree(), error)) {
      auto resent =
          co_await resend_as_chat(request, target, std::move(*fallback), error, error_replaced_failover);
      if (resent) {
        co_return record_attempt_success(context, target, kApp, std::move(*resent), *request.extensions,
                                         permit.hand_over(), SuccessKind::ChatResend);
      }
    }
    // Comes after the dialect resend, so it is planned from whichever error that step left. Both
    // resends together can spend two more sends of the budget in this turn.
    if (auto planner = plan_auto_delegation(provider, body->tree(), error)) {
      auto resent =
          co_await resend_on_planner(request, target, std::move(*planner), error, error_replaced_failover);
      if (resent) {
        co_return record_attempt_success(context, target, kApp, std::move(*resent), *request.extensions,
                                         permit.hand_over());
      }
    }
    // Asked again because the resends took time: the client may have left meanwhile, and their
    // failure would then be wrongly charged to the provider.
    end_if_given_up();
    const std::string summary = error::error_log_summary(error);
    // Recorded only now, so the access log gets the error that survived the resends.
    access_log::record_forward_error(*request.extensions, error);
    const bool terminal = is_terminal_error(error, provider);
    // A terminal error ends the request unless a resend put it in place of one that allowed
    // failover. Example: a 400 from the first send ends here, a 400 that replaced a 503 goes on,
    // and a budget error ends the request in both cases.
    if ((terminal && !error_replaced_failover) || is_budget_error(error)) {
      permit.release();
      record_failed_request(state, summary);
      co_return std::unexpected(ForwardFailure{std::move(error), target});
    }

    // From here on the failure is the provider's: its breaker hears of it, whereas the exits above
    // release the permit without blame.
    permit.report_failure(summary);
    if (state != nullptr) {
      state->update_status([&](server::ProxyStatus& s) {
        s.last_error = fmt::format("Provider {} 失败: {}", provider.name, summary);
      });
    }
    const auto [code, message] = log_provider_failure(provider.name, attempts, candidates.size(), error);
    spdlog::warn("[{}] [{}] {}", kApp, code, message);
    last_error = std::move(error);
    last_provider = target;
  }

  // Every candidate was passed over before a send, so there is neither an error nor a provider to
  // name.
  if (attempts == 0) {
    record_failed_request(state, "所有供应商暂时不可用（熔断器限制）");
    co_return std::unexpected(ForwardFailure{ProxyError::no_available_provider(), nullptr});
  }
  record_failed_request(state, "所有供应商都失败");
  if (auto all = all_failed_error(attempts, candidates.size(), last_error)) {
    spdlog::warn("[{}] [{}] {}", kApp, all->first, all->second);
  }
  // The client gets the last provider's error, not the first one's, together with the provider it
  // came from.
  if (last_error) co_return std::unexpected(ForwardFailure{std::move(*last_error), std::move(last_provider)});
  co_return std::unexpected(ForwardFailure{ProxyError::max_retries_exceeded(), std::move(last_provider)});
}

// ---- the entry ---------------------------------------------------------------------------

asio::awaitable<ForwardOutcome> forward_request(ForwardRequest request) {
  // Stands in when the caller gave no extensions. It lives in this coroutine's frame, so the
  // pointer holds until the outcome is returned.
  core::Extensions local_extensions;
  if (request.extensions == nullptr) request.extensions = &local_extensions;
  // Static, so the pointer stays valid for the whole request. Being shared and const, it must not
  // gather anything that belongs to one request.
  static const ForwardContext kNoContext;
  if (request.context == nullptr) request.context = &kNoContext;
  const ForwardContext& context = *request.context;

  // The budget has to be in the request's own extensions before the loop starts: each send works
  // on a copy of them, and a budget first made there would be lost to the next send.
  if (request.client_body) {
    ensure_request_budget(context, body_streams(*request.client_body), *request.extensions);
  } else {
    ensure_request_budget(context, request.body, *request.extensions);
  }
  const bool responses_path =
      upstream::is_responses_path(request.path) || upstream::is_compact_path(request.path);
  if (responses_path && request.client_body) {
    // The guard changes or refuses only a body with a tool result lacking its call id: any other
    // stays the client's, and only the diagnostics read its tree.
    const auto* facts = request.client_body->facts();
    // Without facts nothing is known about the tool results, so the body is opened and checked
    // like one that is known to need repair.
    if (facts == nullptr || facts->tool_output_without_call_id) {
      const auto& client = *request.client_body;
      const std::size_t size = client.bytes() ? client.bytes()->text.size() : 0;
      // Makes an editable copy, as the client's body is read-only. The arena is sized from the
      // text with room to spare: a text of 100,000 bytes asks for 154,096, and a body without text
      // for 4,096.
      json_arena::replace(request.body, json::value(client.tree(), json_arena::make(size + size / 2 + 4096)));
      request.body_bytes = client.bytes();
      // Must come last, since client refers into this object. Clearing it also sends the request
      // into the repair block below and makes the loop use request.body.
      request.client_body.reset();
    } else if (::larkspan::settings::get_call_output_diagnostics()) {
      request.diagnostics_capture = std::make_shared<const call_output_diagnostics::Capture>(
          call_output_diagnostics::take_capture(request.client_body->tree(), 0));
    }
  }
  if (responses_path && !request.client_body) {
    auto repaired = co_await call_output_guard::repair_tool_outputs(request.body, "forwarder_input");
    if (!repaired) {
      // Nothing was sent, but the failure still names the first candidate if there is one. The
      // connection and request counters are raised further down, so a request refused here does
      // not appear in them.
      upstream::ProviderRef first = request.providers.empty() ? nullptr : request.providers.front();
      co_return std::unexpected(ForwardFailure{std::move(repaired.error()), std::move(first)});
    }
    // After a repair the client's text no longer matches the tree and must not be sent in its
    // place. With 0 repairs the bytes stay usable.
    if (*repaired > 0) request.body_bytes.reset();
    if (::larkspan::settings::get_call_output_diagnostics()) {
      request.diagnostics_capture = std::make_shared<const call_output_diagnostics::Capture>(
          call_output_diagnostics::take_capture(request.body, *repaired));
    }
  }

  // Declared outside the if so that it lasts to the end of the function. active_connections
  // therefore falls on every way out, exceptions thrown by the loop included.
  std::optional<ActiveConnectionGuard> guard;
  if (context.state) {
    context.state->update_status(
        [](server::ProxyStatus& s) { s.active_connections = saturating_add(s.active_connections); });
    guard.emplace(context.state);
    // Counted once per forward, however many providers and resends follow.
    context.state->update_status([](server::ProxyStatus& s) {
      s.total_requests = saturating_add(s.total_requests);
      s.last_request_at = core::rfc3339_utc_now();
    });
  }
  auto outcome = co_await provider_failover_loop(request);
  co_return outcome;
}

}  // namespace larkspan::proxy::forward
