/*
 * Answers a search without the provider's search endpoint, in one of two ways. personal_route
 * sends the request unchanged in body to the official provider with the locally stored login;
 * run_bridge rewrites it as a /responses call, reads the event stream and builds a search reply
 * from it. Both write the provider and upstream model into the shared request context, which usage
 * recording reads afterwards. run_bridge also keeps references per conversation, so a later turn
 * can name earlier results. The last functions maintain the memory of providers that lack native
 * search.
 */
#include "tool_servers/alpha_search_bridge.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/headers.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "proxy/usage/parser.hpp"
#include "settings/accessors.hpp"
#include "tool_servers/alpha_search_bridge_answer.hpp"
#include "tool_servers/alpha_search_bridge_memory.hpp"
#include "tool_servers/alpha_search_bridge_request.hpp"
#include "tool_servers/official_account.hpp"
#include "tool_servers/search_texts.hpp"

namespace larkspan::tool_servers::alpha_search_bridge {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rp = proxy::relay;
namespace forward = proxy::forward;
using proxy::ProxyError;
using proxy::ProxyResult;

namespace {

// The base URL is part of the key, so a provider pointed at another address no longer matches a
// mark made for the old one. The line break keeps id and address apart.
std::string provider_key(const app_config::Provider& provider) {
  auto base = proxy::upstream::provider_base_url(provider);
  return provider.id + "\n" + (base ? *base : std::string());
}

// Empty for a body that is no object, a missing member and a value that is no string. The result
// points into the body, so it must not outlive it.
std::string_view member_text(const json::value& body, std::string_view key) {
  const auto* o = body.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

/// The first 300 characters of a body as text (invalid UTF-8 replaced).
std::string excerpt_300(std::string_view body) {
  const std::string text = text::lossy_utf8(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls in front of a whole character: 400
    // two-byte letters are cut at byte 600.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 300) return text.substr(0, i);
    ++chars;
  }
  return text;
}

/// The whole bridge stream within the time limit.
asio::awaitable<ProxyResult<std::string>> read_stream(proxy::upstream::UpstreamResponse response) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kStreamLimit);
  // The first to finish cancels the other. Index 1 means the timer won; a failed collection also
  // comes back as index 0, since its error is a value and not an exception.
  auto raced = co_await (proxy::upstream::collect_body(std::move(response), kMaxStreamBytes) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    co_return proxy::error::fail(ProxyError::timeout(proxy::core::search_bridge_stream_timeout_text(
        proxy::core::ui_language_index(), static_cast<std::uint64_t>(kStreamLimit.count()))));
  }
  co_return std::move(std::get<0>(raced));
}

/// The answering model: the last completed response's, else the upstream model, else the chosen one.
std::string answering_model(const std::vector<json::value>& events,
                            const proxy::handler_context::HandlerContext& context, std::string_view chosen) {
  std::string model;
  // The loop does not stop at the first match. A later completed event without a model clears the
  // name found before, and the fallbacks below then apply.
  for (const auto& e : events) {
    boost::system::error_code ec;
    const auto* type = e.find_pointer("/type", ec);
    if (!type || !type->is_string() || type->get_string() != "response.completed") continue;
    const auto* m = e.find_pointer("/response/model", ec);
    model = m && m->is_string() ? std::string(m->get_string()) : std::string();
  }
  if (!model.empty()) return model;
  if (context.upstream_model && !context.upstream_model->empty()) return *context.upstream_model;
  return std::string(chosen);
}

void record_usage(const SearchRequest& request, const std::vector<json::value>& events,
                  std::string_view chosen) {
  // A stream without usage figures leaves no record, nor does a state without a recorder.
  auto usage = proxy::usage::parse_stream_usage(events);
  if (!usage) return;
  const auto services = request.state ? proxy::endpoints::endpoints_of(*request.state) : nullptr;
  if (!services || !services->recorder) return;
  auto relay = proxy::endpoints::relay_context(request.context, request.headers);
  rp::UsageHandover handover;
  handover.request_model = request.context.model;
  handover.reply_model = answering_model(events, request.context, chosen);
  handover.usage = std::move(usage);
  // The only caller has already turned away statuses outside 200 to 299.
  handover.status_code = 200;
  handover.streaming = true;
  rp::finish_upstream(relay, services->recorder, std::move(handover));
}

core::Reply bridge_reply(std::string output, json::array results) {
  json::object reply;
  // The key is sent with a null value rather than left out; the readable text is in output.
  reply["encrypted_output"] = nullptr;
  reply["output"] = std::move(output);
  reply["results"] = std::move(results);
  return core::json_reply(200, reply);
}

}  // namespace

// Needs the personal channel in the settings, both account hooks set, and no refusal from the
// quota hook. A refusal is only logged, and the search takes the bridge.
bool use_personal_route() {
  if (settings::get_web_search_fallback().channel != "personal") return false;
  const auto official = official_account();
  if (!official.quota_refusal || !official.provider) return false;
  const auto refusal = official.quota_refusal();
  if (!refusal) return true;
  spdlog::debug("[AlphaSearch] personal search goes through the bridge: {}", *refusal);
  return false;
}

asio::awaitable<ProxyResult<core::Reply>> personal_route(SearchRequest request) {
  core::Headers headers = request.headers;
  // Named before the await: a lambda temporary with captures inside a co_await expression is
  // destroyed twice by this compiler.
  auto read_login = [checked = headers.contains("authorization"), headers] {
    struct Checked {
      std::optional<std::string> refusal;
      AppResult<std::optional<codex_login_cache::ChatGptAuthCache>> login;
    } out{std::nullopt, std::optional<codex_login_cache::ChatGptAuthCache>()};
    // Only a client that sent its own authorization is checked. A refusal returns before the login
    // file is read, leaving login as an empty success, so the refusal has to be tested first after
    // the await.
    if (checked) {
      auto auth = proxy::endpoints::load_official_auth(headers);
      if (auto* r = std::get_if<proxy::endpoints::OfficialAuthRefusedClient>(&auth)) out.refusal = r->text;
      if (auto* r = std::get_if<proxy::endpoints::OfficialAuthRefusedLocal>(&auth)) out.refusal = r->text;
      if (out.refusal) return out;
    }
    out.login = codex_login_cache::read_chatgpt_auth_cache();
    return out;
  };
  auto login = co_await runtime::on_blocking_pool(std::move(read_login));
  if (login.refusal) co_return proxy::error::fail(ProxyError::auth_error(std::move(*login.refusal)));
  if (!login.login) {
    co_return proxy::error::fail(ProxyError::auth_error(proxy::core::search_login_unreadable_text(
        proxy::core::ui_language_index(), login.login.error().display())));
  }
  // Reading worked but found no login, which gets a different text from a file that could not be
  // read.
  if (!*login.login)
    co_return proxy::error::fail(
        ProxyError::auth_error(std::string(search_texts::pick(search_texts::kNoLogin))));
  auto& chatgpt = **login.login;
  std::string bearer = "Bearer " + chatgpt.access_token;
  // The token is wiped from the login record as soon as the header holds it.
  std::fill(chatgpt.access_token.begin(), chatgpt.access_token.end(), '\0');
  // A stored token with characters a header cannot carry stops here, before anything is sent.
  if (!is_header_text(bearer))
    co_return proxy::error::fail(
        ProxyError::auth_error(std::string(search_texts::pick(search_texts::kBadToken))));
  headers.set("authorization", std::move(bearer));
  // Unlike the token, a missing or unfit account id does not fail the search; the header is then
  // simply not set here.
  if (chatgpt.account_id && is_header_text(*chatgpt.account_id))
    headers.set("chatgpt-account-id", *chatgpt.account_id);

  const auto account = official_account();
  // The hook is called only once it is known to be set; use_personal_route looked at it before the
  // login was awaited.
  if (!account.provider)
    co_return proxy::error::fail(
        ProxyError::auth_error(std::string(search_texts::pick(search_texts::kNoLogin))));
  const auto official = account.provider();
  auto forward_context = forward::context_for(request.state, request.context);
  // One attempt at one provider: the failover chain is not used here, and degraded_search goes on
  // to the bridge if this fails.
  forward_context.official_route = true;
  forward_context.max_attempts = 1;
  forward::ForwardRequest outgoing;
  outgoing.method = "POST";
  outgoing.path = std::string(request.path);
  outgoing.headers = std::move(headers);
  outgoing.body = request.body;
  outgoing.providers = {proxy::upstream::prepare_provider(official)};
  outgoing.context = &forward_context;
  outgoing.extensions = &request.extensions;
  auto outcome = co_await forward::forward_request(std::move(outgoing));
  if (!outcome) {
    if (outcome.error().provider) request.context.provider = outcome.error().provider;
    co_return proxy::error::fail(std::move(outcome.error().error));
  }
  // Both are set before relay_context reads the context, so usage is recorded against the official
  // provider.
  request.context.provider = outcome->provider;
  request.context.upstream_model = outcome->reply.request_model;
  const auto services = proxy::endpoints::endpoints_of(*request.state);
  auto relay = proxy::endpoints::relay_context(request.context, request.headers);
  std::shared_ptr<rp::UsageRecorder> recorder = services ? services->recorder : nullptr;
  co_return co_await rp::relay_response(std::move(outcome->reply.response), relay, std::move(recorder),
                                        proxy::json_canonical::responses_descriptor());
}

asio::awaitable<ProxyResult<core::Reply>> run_bridge(SearchRequest request) {
  std::vector<proxy::upstream::ProviderRef> candidates;
  // Providers whose /responses calls would be converted to the chat or Anthropic format are left
  // out. If the chain has one of those and one plain provider, only the plain one is tried; if
  // none is left, the search fails without any upstream call.
  for (const auto& p : request.context.failover_chain) {
    if (proxy::upstream::is_chat_conversion_path(*p, "/responses") ||
        proxy::upstream::is_anthropic_conversion_path(*p, "/responses")) {
      continue;
    }
    candidates.push_back(p);
  }
  if (candidates.empty()) {
    co_return proxy::error::fail(
        ProxyError::forward_failed(std::string(search_texts::pick(search_texts::kConvertedConnection))));
  }

  // A request without an id belongs to the conversation of the empty id: it counts turns and
  // keeps references as any other.
  const std::string key(member_text(request.body, "id"));
  std::string model(member_text(request.body, "model"));
  if (model.empty()) model = request.context.model;
  auto& refs = conversation_refs();
  // Taken before the operations are looked at, so a request without any still uses up a turn. The
  // same number goes into the request text, the reading of the answer and the stored references.
  const std::uint64_t turn = refs.take_turn(key);

  const auto* body = request.body.if_object();
  // References in the commands are looked up under this conversation's key, where store put them
  // after earlier turns.
  const auto ops = operation_texts(
      body ? body->if_contains("commands") : nullptr,
      [&refs, &key](std::string_view ref) -> std::optional<std::string> { return refs.resolve(key, ref); });
  // Answered locally with status 200 and no results; no provider is called.
  if (ops.empty()) co_return bridge_reply("No search operations were requested.", json::array());
  const auto context_text = conversation_context(body ? body->if_contains("input") : nullptr);
  const auto text = request_text(context_text, turn, ops);

  core::Headers headers = request.headers;
  // The reply is parsed as an event stream straight from its bytes, so compression is declined.
  // The client's content length belongs to its own body, not to the one built below.
  headers.set("accept", "text/event-stream");
  headers.set("accept-encoding", "identity");
  headers.remove("content-length");
  auto forward_context = forward::context_for(request.state, request.context);
  forward::ForwardRequest outgoing;
  outgoing.method = "POST";
  outgoing.path = "/responses";
  outgoing.headers = std::move(headers);
  outgoing.body = bridge_request_body(model, text, body ? body->if_contains("settings") : nullptr);
  outgoing.providers = std::move(candidates);
  outgoing.context = &forward_context;
  outgoing.extensions = &request.extensions;
  auto outcome = co_await forward::forward_request(std::move(outgoing));
  if (!outcome) {
    if (outcome.error().provider) request.context.provider = outcome.error().provider;
    co_return proxy::error::fail(std::move(outcome.error().error));
  }
  // Set before the stream is read, so the context names the provider even when a later step fails.
  request.context.provider = outcome->provider;
  request.context.upstream_model = outcome->reply.request_model;
  // Read first, because the response is moved away on the next line.
  const auto status = outcome->reply.response.status();
  auto bytes = co_await read_stream(std::move(outcome->reply.response));
  if (!bytes) co_return proxy::error::fail(std::move(bytes.error()));
  // Checked only after the body has been read, so that the error can quote its first 300
  // characters.
  if (status < 200 || status > 299) {
    co_return proxy::error::fail(ProxyError::forward_failed(proxy::core::search_bridge_status_text(
        proxy::core::ui_language_index(), true, status, excerpt_300(*bytes))));
  }
  const auto events = parse_sse_events(*bytes);
  // Comes before the answer is read: tokens the provider reported are recorded even if the events
  // hold no usable answer.
  record_usage(request, events, model);
  auto answer = read_search_answer(events, turn);
  if (!answer) co_return proxy::error::fail(std::move(answer.error()));
  // Only a successful answer stores its references, for the commands of later turns to resolve.
  refs.store(key, turn, answer->new_refs);
  co_return bridge_reply(std::move(answer->text), std::move(answer->results));
}

// 404, 405 and 501 count by status alone. A 500 counts only if its body contains "does not
// support" in any letter case; without a body it does not.
bool is_unsupported_error(const ProxyError& error) {
  if (error.kind != proxy::ProxyErrorKind::UpstreamError) return false;
  if (error.status == 404 || error.status == 405 || error.status == 501) return true;
  if (error.status != 500) return false;
  return error.body && text::ascii_lower(*error.body).find("does not support") != std::string::npos;
}

void mark_unsupported(const app_config::Provider& provider) {
  unsupported_providers().mark(provider_key(provider));
}

void clear_unsupported(const app_config::Provider& provider) {
  unsupported_providers().clear(provider_key(provider));
}

// Builds the keys with the same function as marking and clearing, otherwise no mark would be
// found. The decision over the whole list is left to the shared memory.
bool skip_native_search(const std::vector<proxy::upstream::ProviderRef>& providers) {
  std::vector<std::string> keys;
  keys.reserve(providers.size());
  for (const auto& p : providers) keys.push_back(provider_key(*p));
  return unsupported_providers().skip(keys);
}

}  // namespace larkspan::tool_servers::alpha_search_bridge
