/*
 * Sends decision questions to the official API or a relay gateway and logs what each reply cost. A
 * request goes first to the native endpoint, unless a fresh health record says that the relay
 * speaks Chat Completions; a relay not yet known to be native may fall back to Chat, where each
 * question is a call of its own. Every failure is sorted into a class, and `send_decision_request`
 * alone turns that class into health updates, a retry over Chat or a pause. Usage logging is a
 * separate step that callers take after a successful reply.
 */
#include "quorvel/client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <optional>

#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/url_read.hpp"
#include "database/dao/proxy.hpp"
#include "proxy/upstream/client_selection.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "proxy/usage/cost.hpp"
#include "proxy/usage/parser.hpp"
#include "quorvel/health.hpp"
#include "service_identity/device_key.hpp"

namespace larkspan::quorvel {

namespace asio = boost::asio;
namespace json = boost::json;
namespace hc = http_client;

namespace {

// The class decides what `send_decision_request` does next. Rejected means that the request itself
// was refused, and leaves the failure count alone. UnsupportedKinds marks question kinds as
// unavailable on the connection. FallBackToChat retries over Chat Completions, and Failed counts
// towards a pause if the caller asked for counting.
enum class FailureClass { Rejected, UnsupportedKinds, FallBackToChat, Failed };

struct CallFailure {
  FailureClass kind = FailureClass::Failed;
  std::string message;
  // Meaningful only with `FailureClass::UnsupportedKinds`; the other classes leave it empty.
  KindsAsked unsupported;
};

using CallOutcome = std::expected<DecisionResult, CallFailure>;

CallFailure failure(FailureClass kind, std::string message, KindsAsked unsupported = {}) {
  return CallFailure{kind, std::move(message), unsupported};
}

bool is_official(const QuorvelConnection& c) { return std::holds_alternative<OfficialConnection>(c); }
// The reference points into `c`, so it must not outlive the connection.
const std::string& api_key_of(const QuorvelConnection& c) {
  return is_official(c) ? std::get<OfficialConnection>(c).api_key : std::get<RelayConnection>(c).api_key;
}

std::string native_url(const QuorvelConnection& c) {
  if (const auto* o = std::get_if<OfficialConnection>(&c)) return o->base_url + "/v1/orvane";
  return proxy::upstream::join_endpoint_url(std::get<RelayConnection>(c).base_url, "/orvane");
}

// Empty for the official API, which has no Chat adaptation. Callers use that as the test for
// whether Chat can be tried at all.
std::optional<std::string> chat_url(const QuorvelConnection& c) {
  if (is_official(c)) return std::nullopt;
  return proxy::upstream::join_endpoint_url(std::get<RelayConnection>(c).base_url, "/chat/completions");
}

std::string send_failure_text(const QuorvelConnection& c) {
  return is_official(c) ? "Quorvel API request failed or timed out" : "Quorvel request failed or timed out";
}

/// The HTTP client for a URL of the connection.
asio::awaitable<std::expected<hc::Client, std::string>> connect_client(const QuorvelConnection& c,
                                                                       std::string url) {
  // One fixed text for either way of building a client; the underlying error is dropped.
  const std::string refused =
      is_official(c) ? "Could not connect to the Quorvel API" : "Could not connect to the Quorvel AI gateway";
  // Managed relays get their client from the proxy's own selection, which is awaited. The official
  // connection and other relays share the plain decision client.
  if (const auto* relay = std::get_if<RelayConnection>(&c);
      relay && proxy::upstream::is_managed_provider(relay->provider)) {
    auto client = co_await proxy::upstream::managed_client_for(url, relay->provider.id == "lk-dev-managed");
    if (!client) co_return std::unexpected(refused);
    co_return std::move(*client);
  }
  auto client = proxy::upstream::build_decision_client(url);
  if (!client) co_return std::unexpected(refused);
  co_return std::move(*client);
}

hc::Request build_post(const QuorvelConnection& c, std::string url, std::string body) {
  hc::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Authorization", "Bearer " + api_key_of(c));
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  request.total_timeout = kRequestLimit;
  // Signing comes after the method, URL, headers and body are in place, so anything that changes
  // the request belongs above it. A URL that doesn't read as absolute is sent without a signature.
  if (url_read::absolute_uri(request.url))
    service_identity::device_key::sign_request_builder(request, api_key_of(c));
  return request;
}

/// One POST and its reply: the status and the parsed body, or a failure of the exchange.
struct Exchange {
  unsigned status = 0;
  // Starts as an error with empty text and is replaced only for a 2xx status, so check `status`
  // before reading `body`.
  std::expected<json::value, std::string> body = std::unexpected(std::string());
};

// The outer error covers just the client and the sending. An HTTP error status or an unreadable
// body comes back inside the `Exchange`, because native and Chat callers classify those
// differently.
asio::awaitable<std::expected<Exchange, CallFailure>> exchange(const QuorvelConnection& c, std::string url,
                                                               const json::value& body) {
  auto client = co_await connect_client(c, url);
  if (!client) co_return std::unexpected(failure(FailureClass::Failed, client.error()));
  auto post = build_post(c, std::move(url), json_text::compact(body));
  auto sent = co_await client->send(std::move(post));
  if (!sent) co_return std::unexpected(failure(FailureClass::Failed, send_failure_text(c)));
  Exchange out;
  out.status = sent->status();
  if (out.status >= 200 && out.status <= 299) out.body = co_await read_decision_body(*sent);
  co_return out;
}

/// The kinds of a question id named by a "{text} for {id}" answer failure.
std::optional<QuestionKind> kind_named_by(std::string_view message,
                                          const std::vector<DecisionQuestion>& questions) {
  // Searches from the right, so earlier occurrences of " for " in the text do no harm; 5 is the
  // length of that separator. A message ending in " for level" yields the id `level`.
  const auto at = message.rfind(" for ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto id = message.substr(at + 5);
  for (const auto& q : questions) {
    // Yes/no questions are passed over, so a bad yes/no answer ends as an ordinary failure and not
    // as an unsupported kind.
    if (q.id == id && q.kind != QuestionKind::YesNo) return q.kind;
  }
  return std::nullopt;
}

KindsAsked only(QuestionKind kind) {
  return KindsAsked{kind == QuestionKind::Score, kind == QuestionKind::Choice};
}

// Asks all questions in one POST. `native_known` says that this connection has answered natively
// before, and it changes how the same reply is read: a 404 from a relay of unknown dialect
// suggests Chat, while from a known native one it is a plain failure.
asio::awaitable<CallOutcome> native_request(const QuorvelConnection& c, const json::value& state,
                                            const std::vector<DecisionQuestion>& questions,
                                            bool native_known) {
  const bool relay_unknown = !is_official(c) && !native_known;
  const auto kinds = kinds_of(questions);
  auto url = native_url(c);
  const auto body = decision_body(c, state, questions);
  auto ex = co_await exchange(c, std::move(url), body);
  if (!ex) co_return std::unexpected(std::move(ex.error()));
  const unsigned status = ex->status;
  if (status < 200 || status > 299) {
    auto message = http_error_text(c, status);
    // Since the endpoint is known to work, a refusal of a request with score or choice questions
    // is blamed on those kinds. The reply doesn't say which one, so all the non-yes/no kinds asked
    // are reported together.
    if ((status == 400 || status == 422) && native_known && (kinds.score || kinds.choice)) {
      co_return std::unexpected(failure(FailureClass::UnsupportedKinds, std::move(message), kinds));
    }
    // These statuses are taken as a sign that the relay lacks the native endpoint. Others, such as
    // 401 or 429, would not be cured by changing dialect and stay failures.
    if (relay_unknown && (status == 400 || status == 404 || status == 405 || status == 415 || status == 422 ||
                          status == 501)) {
      co_return std::unexpected(failure(FailureClass::FallBackToChat, std::move(message)));
    }
    co_return std::unexpected(failure(
        status == 400 || status == 422 ? FailureClass::Rejected : FailureClass::Failed, std::move(message)));
  }
  if (!ex->body) {
    // A 2xx reply that can't be read as JSON also hints that an unknown relay doesn't speak the
    // native dialect.
    co_return std::unexpected(
        failure(relay_unknown ? FailureClass::FallBackToChat : FailureClass::Failed, ex->body.error()));
  }
  const json::value& reply = *ex->body;
  const auto* o = reply.if_object();
  const auto* answers = o ? o->if_contains("answers") : nullptr;
  if (!answers || !answers->is_object()) {
    // Only a missing `answers` member leads to Chat. If the member is there with the wrong type,
    // the relay did know the format, and the reply is a failure.
    const bool has_answers = answers != nullptr;
    const auto kind = relay_unknown && !has_answers ? FailureClass::FallBackToChat : FailureClass::Failed;
    co_return std::unexpected(failure(kind, "Quorvel returned no answer"));
  }
  DecisionResult result;
  // All or nothing: the first answer that can't be parsed discards those already collected, so a
  // successful result holds one answer per question, in question order.
  for (const auto& q : questions) {
    auto answer = parse_answer(q, answers->get_object());
    if (!answer) {
      if (auto kind = kind_named_by(answer.error(), questions)) {
        co_return std::unexpected(
            failure(FailureClass::UnsupportedKinds, std::move(answer.error()), only(*kind)));
      }
      co_return std::unexpected(failure(FailureClass::Failed, std::move(answer.error())));
    }
    result.answers.emplace_back(q.id, std::move(*answer));
  }
  result.usage = reply_usage(reply);
  co_return result;
}

// Carries a single question: its instructions become the system message and the state the user
// message, which keeps the judged text apart from the instructions.
json::value chat_body(const QuorvelConnection& c, const DecisionQuestion& q, const json::value& state) {
  json::object body;
  body["model"] = connection_model(c);
  body["stream"] = false;
  json::array messages;
  messages.push_back(json::object{{"role", "system"}, {"content", q.instructions}});
  messages.push_back(json::object{{"role", "user"}, {"content", state_text(state)}});
  body["messages"] = std::move(messages);
  return body;
}

/// One Chat Completions question: its yes probability and the reply's usage.
using ChatAnswer = std::expected<std::pair<double, DecisionUsage>, CallFailure>;

asio::awaitable<ChatAnswer> chat_question(const QuorvelConnection& c, const std::string& url,
                                          const DecisionQuestion& q, const json::value& state) {
  const auto body = chat_body(c, q, state);
  auto ex = co_await exchange(c, url, body);
  if (!ex) co_return std::unexpected(std::move(ex.error()));
  if (ex->status < 200 || ex->status > 299) {
    const bool rejected = ex->status == 400 || ex->status == 422;
    co_return std::unexpected(
        failure(rejected ? FailureClass::Rejected : FailureClass::Failed, http_error_text(c, ex->status)));
  }
  if (!ex->body) co_return std::unexpected(failure(FailureClass::Failed, ex->body.error()));
  boost::system::error_code ec;
  // With an error code passed in, a path that doesn't exist gives a null pointer and no exception;
  // the same check then covers a missing and a non-string content.
  const auto* content = ex->body->find_pointer("/choices/0/message/content", ec);
  if (!content || !content->is_string())
    co_return std::unexpected(failure(FailureClass::Failed, "Quorvel returned no decision"));
  // The content is a string that itself holds JSON, such as an object with an `answer` member, so
  // it needs a second parse after that of the reply.
  auto decision = json_read::parse(content->get_string(), ec);
  if (ec) co_return std::unexpected(failure(FailureClass::Failed, "Quorvel returned an invalid decision"));
  const auto* o = decision.if_object();
  const auto* answer = o ? o->if_contains("answer") : nullptr;
  if (!answer) co_return std::unexpected(failure(FailureClass::Failed, "Quorvel returned no answer"));
  auto yes = parse_yes_no_answer(*answer);
  if (!yes) co_return std::unexpected(failure(FailureClass::Failed, std::move(yes.error())));
  co_return std::pair{*yes, reply_usage(*ex->body)};
}

/// The questions from `index` on, all at once.
asio::awaitable<std::vector<ChatAnswer>> chat_questions_from(const QuorvelConnection& c,
                                                             const std::string& url,
                                                             const std::vector<DecisionQuestion>& questions,
                                                             const json::value& state, std::size_t index) {
  using namespace asio::experimental::awaitable_operators;
  // Ends the recursion at the last question. `index` must be below the number of questions, so an
  // empty list has to be caught by the caller.
  if (index + 1 >= questions.size()) {
    std::vector<ChatAnswer> out;
    out.push_back(co_await chat_question(c, url, questions[index], state));
    co_return out;
  }
  // Named first: g++ 12 may destroy temporaries inside a co_await twice.
  auto both = chat_question(c, url, questions[index], state) &&
              chat_questions_from(c, url, questions, state, index + 1);
  // Three questions run as q0 && (q1 && q2). A failed question comes back as a value and not as an
  // exception, so it doesn't cancel the others, and the wait lasts until all have finished.
  auto [first, rest] = co_await std::move(both);
  // Putting the first answer in front restores question order, on which the caller's `replies[i]`
  // and `questions[i]` pairing depends.
  rest.insert(rest.begin(), std::move(first));
  co_return std::move(rest);
}

asio::awaitable<CallOutcome> gateway_chat_request(const QuorvelConnection& c, const json::value& state,
                                                  const std::vector<DecisionQuestion>& questions) {
  const auto kinds = kinds_of(questions);
  // Checked before anything is sent, so a mixed list is refused as a whole, even if some of its
  // questions are yes/no.
  if (kinds.score || kinds.choice) {
    co_return std::unexpected(failure(FailureClass::UnsupportedKinds,
                                      "This AI gateway's Chat adaptation only answers yes/no questions",
                                      kinds));
  }
  const auto url = chat_url(c);
  if (!url) co_return std::unexpected(failure(FailureClass::Failed, "Quorvel AI gateway URL is unavailable"));
  // Guards `chat_questions_from`, which reads `questions[index]` without a check.
  if (questions.empty()) co_return DecisionResult{};
  auto replies = co_await chat_questions_from(c, *url, questions, state, 0);
  DecisionResult result;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The first failure in question order becomes the outcome. The other answers and their token
    // counts are dropped with it.
    if (!replies[i]) co_return std::unexpected(std::move(replies[i].error()));
    const auto& [yes, usage] = *replies[i];
    result.answers.emplace_back(questions[i].id, YesNoAnswer{yes});
    // The first reply that names a model sets it for the whole result, while tokens are added up:
    // three replies of 100 input tokens each are logged as one request of 300.
    if (!result.usage.model) result.usage.model = usage.model;
    result.usage.input_tokens += usage.input_tokens;
    result.usage.output_tokens += usage.output_tokens;
    result.usage.cache_read_tokens += usage.cache_read_tokens;
    result.usage.cache_creation_tokens += usage.cache_creation_tokens;
  }
  co_return result;
}

// Expects at least one kind to be set; with neither it would say "choice".
std::string kinds_text(KindsAsked kinds) {
  if (kinds.score && kinds.choice) return "score and choice";
  return kinds.score ? "score" : "choice";
}

}  // namespace

RequestMetadata purpose_metadata(std::string_view purpose) {
  RequestMetadata m;
  m.request_kind = std::string(purpose);
  return m;
}

// Returns a reference into `c`; copy the name if it has to outlive the connection.
const std::string& connection_model(const QuorvelConnection& c) {
  return is_official(c) ? std::get<OfficialConnection>(c).model : std::get<RelayConnection>(c).model;
}

// A string state is used bare, without JSON quotes or escapes, so "abc" counts as 3 bytes and not
// 5. Any other value becomes compact JSON.
std::string state_text(const json::value& state) {
  if (state.is_string()) return std::string(state.get_string());
  return json_text::compact(state);
}

std::string http_error_text(const QuorvelConnection& c, unsigned status) {
  if (!is_official(c)) return fmt::format("Quorvel AI gateway returned HTTP {}", status);
  switch (status) {
    case 401:
      return "Quorvel API key was rejected (HTTP 401)";
    case 422:
      return "Quorvel API rejected the request (HTTP 422)";
    case 429:
      return "Quorvel API rate limit reached (HTTP 429)";
    case 529:
      return "Quorvel API is overloaded (HTTP 529)";
    default:
      return fmt::format("Quorvel API returned HTTP {}", status);
  }
}

json::value decision_body(const QuorvelConnection& c, const json::value& state,
                          const std::vector<DecisionQuestion>& questions) {
  json::object body;
  body["state"] = state;
  body["model"] = connection_model(c);
  json::object q;
  write_question_json(questions, q);
  body["questions"] = std::move(q);
  return body;
}

// `next()` has three outcomes: an error, an empty value at the end of the body, or a piece of
// bytes.
asio::awaitable<std::expected<json::value, std::string>> read_decision_body(hc::Response& response) {
  std::string bytes;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return std::unexpected(std::string("Could not read the Quorvel decision"));
    if (!*piece) break;
    // Tested before appending, so the buffer never grows past the limit; a body of exactly
    // `kReplyLimit` bytes is still accepted. Cancelling stops a transfer whose rest is of no use.
    if (bytes.size() + (*piece)->size() > kReplyLimit) {
      response.cancel();
      co_return std::unexpected(std::string("Quorvel response is too large"));
    }
    bytes += **piece;
  }
  boost::system::error_code ec;
  auto value = json_read::parse(bytes, ec);
  if (ec) co_return std::unexpected(std::string("Quorvel returned invalid JSON"));
  co_return value;
}

// Tries the OpenAI usage shape first and reads the plain `/usage` counters only if that gives
// nothing. Unreadable usage yields zeros and not an error, so it can't spoil an otherwise good
// answer.
DecisionUsage reply_usage(const json::value& reply) {
  DecisionUsage usage;
  if (auto chat = proxy::usage::parse_openai_usage(reply)) {
    usage.input_tokens = chat->input_tokens;
    usage.output_tokens = chat->output_tokens;
    usage.cache_read_tokens = chat->cache_read_tokens;
    usage.cache_creation_tokens = chat->cache_creation_tokens;
  } else if (const auto* o = reply.if_object()) {
    boost::system::error_code ec;
    // Anything that isn't a whole number from 0 to 4294967295 counts as 0, a missing member
    // included. Both integer types are checked because the JSON library stores signed and unsigned
    // numbers separately.
    auto count = [&](std::string_view pointer) -> std::uint32_t {
      const auto* v = reply.find_pointer(pointer, ec);
      if (v && v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v->get_int64());
      if (v && v->is_uint64() && v->get_uint64() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v->get_uint64());
      return 0;
    };
    usage.input_tokens = count("/usage/input_tokens");
    usage.output_tokens = count("/usage/output_tokens");
    (void)o;
  }
  // Read apart from the counters, so the model is known whichever usage shape matched.
  if (const auto* o = reply.if_object()) {
    if (const auto* m = o->if_contains("model"); m && m->is_string())
      usage.model = std::string(m->get_string());
  }
  return usage;
}

// Picks the dialect, sends, and writes the outcome to the health map. The arguments are taken by
// value so that the coroutine owns them while it is suspended; the helpers it awaits hold
// references to them. With `count_failures` false a failure can't start a pause, though transport
// and kind support are still recorded.
asio::awaitable<std::expected<DecisionResult, std::string>> send_decision_request(
    QuorvelConnection connection, json::value state, std::vector<DecisionQuestion> questions,
    bool count_failures) {
  const auto key = health_key(connection);
  const auto record = health_of(key);
  const auto now = now_unix_secs();
  // During a pause nothing is sent. With `paused_until` 1000 and `now` 940 the caller is told 60s;
  // at 1000 requests go out again.
  if (record.paused_until && now < *record.paused_until) {
    co_return std::unexpected(fmt::format("Quorvel is paused for {}s after {} failures: {}",
                                          *record.paused_until - now, record.consecutive_failures,
                                          record.last_error.value_or("")));
  }
  CallOutcome outcome;
  GatewayDialect used = GatewayDialect::Native;
  // A remembered Chat dialect is trusted only while the record is fresh. After that the native
  // endpoint is tried again, which lets a relay that has gained it be noticed.
  if (record.transport == GatewayDialect::Chat && probe_is_fresh(record, now) && chat_url(connection)) {
    used = GatewayDialect::Chat;
    outcome = co_await gateway_chat_request(connection, state, questions);
  } else {
    const bool native_known = record.transport == GatewayDialect::Native;
    outcome = co_await native_request(connection, state, questions, native_known);
    if (!outcome && outcome.error().kind == FailureClass::FallBackToChat) {
      if (chat_url(connection)) {
        spdlog::debug("[Quorvel] {}; using the relay's Chat Completions adaptation", outcome.error().message);
        // Stored before the Chat call, so the choice is remembered even if that call then fails.
        record_transport(key, GatewayDialect::Chat);
        used = GatewayDialect::Chat;
        outcome = co_await gateway_chat_request(connection, state, questions);
      } else {
        // With no Chat URL there is nowhere to fall back to, so this becomes an ordinary failure.
        outcome.error().kind = FailureClass::Failed;
      }
    }
  }
  if (outcome) {
    // Passes on the dialect that really answered and the kinds it was asked, so a success after
    // falling back is credited to Chat.
    record_success(key, used, kinds_of(questions));
    co_return std::move(*outcome);
  }
  auto& failed = outcome.error();
  if (failed.kind == FailureClass::UnsupportedKinds) {
    spdlog::debug("[Quorvel] {} questions are unavailable here: {}", kinds_text(failed.unsupported),
                  failed.message);
    // Refused kinds are noted per kind and the function returns before the failure count: the
    // connection does answer, just not these questions.
    if (failed.unsupported.score) record_kind_support(key, QuestionKind::Score, false);
    if (failed.unsupported.choice) record_kind_support(key, QuestionKind::Choice, false);
    co_return std::unexpected(std::move(failed.message));
  }
  // Rejected is left out, as a refused request says nothing about the health of the connection.
  if ((failed.kind == FailureClass::Failed || failed.kind == FailureClass::FallBackToChat) &&
      count_failures) {
    const auto after = record_failure(key, failed.message);
    // The clock is read anew, since the request may have taken a while and `now` dates from before
    // it.
    const auto later = now_unix_secs();
    if (after.paused_until && *after.paused_until > later) {
      spdlog::warn("[Quorvel] Paused for {}s after {} failures: {}", *after.paused_until - later,
                   after.consecutive_failures, failed.message);
    }
  }
  co_return std::unexpected(std::move(failed.message));
}

asio::awaitable<void> record_decision_usage(std::shared_ptr<database::Database> db,
                                            const QuorvelConnection& connection, std::string requested_model,
                                            DecisionUsage usage,
                                            std::chrono::steady_clock::time_point started,
                                            RequestMetadata metadata) {
  // Without a database there is nowhere to log, and the caller carries on as usual.
  if (!db) co_return;
  // Taken before the switch to the blocking pool, so waiting for a pool thread doesn't count as
  // latency.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string provider_id = is_official(connection) ? std::string("quorvel-official")
                                                    : std::get<RelayConnection>(connection).provider.id;
  // The closure owns all it needs, because it runs on another thread; the provider id is copied
  // out of `connection` beforehand, and `db` is held by its shared pointer.
  auto write = [db, provider_id = std::move(provider_id), requested_model = std::move(requested_model),
                usage = std::move(usage), latency, metadata = std::move(metadata)] {
    namespace logger = proxy::usage::logger;
    // Logging is skipped only if the settings load and switch it off. If they can't be loaded, the
    // row is still written.
    if (auto config = database::dao::proxy::get_global_proxy_config(*db); config && !config->enable_logging)
      return;
    const auto cost = logger::resolve_cost_multiplier(*db, provider_id, "codex");
    const std::string reply_model = usage.model.value_or(requested_model);
    logger::UsageLogRequest row;
    row.request_id = proxy::usage::new_uuid_v4();
    row.provider_id = provider_id;
    row.app_type = "codex";
    row.model = reply_model;
    row.request_model = requested_model;
    // The mode "request" prices by the model that was asked for, any other mode by the one the
    // reply named. If the reply named none, both are the requested model.
    row.pricing_model = cost.mode == "request" ? requested_model : reply_model;
    row.usage.input_tokens = usage.input_tokens;
    row.usage.output_tokens = usage.output_tokens;
    row.usage.cache_read_tokens = usage.cache_read_tokens;
    row.usage.cache_creation_tokens = usage.cache_creation_tokens;
    row.usage.model = usage.model;
    row.turn = metadata;
    row.cost_multiplier = cost.multiplier;
    row.latency_ms = static_cast<std::uint64_t>(latency.count());
    // A constant, since the usage passed in doesn't carry the status of its reply.
    row.status_code = 200;
    // A failure to price or store the row ends as a warning, so bookkeeping can't turn an answered
    // decision into an error.
    if (auto priced = logger::price_usage_row(*db, row); !priced) {
      spdlog::warn("[Quorvel] Could not record decision usage: {}", priced.error().display());
    }
  };
  co_await runtime::on_blocking_pool(std::move(write));
}

}  // namespace larkspan::quorvel
