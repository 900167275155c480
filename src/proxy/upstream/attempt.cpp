#include "proxy/upstream/attempt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/support/json_text.hpp"
#include "base/support/json_text_append.hpp"
#include "base/support/text.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/convert/anthropic/cache_injector.hpp"
#include "proxy/convert/anthropic/request_conversion.hpp"
#include "proxy/convert/anthropic/thinking_optimizer.hpp"
#include "proxy/convert/chat/chat_request.hpp"
#include "proxy/convert/responses_namespace.hpp"
#include "proxy/convert/responses_xai.hpp"
#include "proxy/core/body_filter.hpp"
#include "proxy/core/content_encoding.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/sse.hpp"
#include "proxy/upstream/body_rules.hpp"
#include "proxy/upstream/client_selection.hpp"
#include "proxy/upstream/device_credential_error.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/endpoint.hpp"
#include "proxy/upstream/failure_texts.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/model_mapper.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "proxy/upstream/reasoning_style.hpp"
#include "proxy/upstream/upstream_url.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::proxy::upstream {
namespace asio = boost::asio;
namespace json = boost::json;
namespace hc = larkspan::http_client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kErrorBodyLimit = 4u * 1024 * 1024;
constexpr std::size_t kWholeBodyLimit = 128u * 1024 * 1024;
constexpr std::size_t kStreamCheckItems = 128;
constexpr std::size_t kStreamCheckBytes = 262144;
constexpr std::chrono::seconds kDefaultWait{600};

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

core::LanguageIndex language() { return core::ui_language_index(); }

/// The body's model when it is a string that is not empty.
std::optional<std::string> body_model(const ShapedBody& body) {
  auto m = body.model();
  if (m && !m->empty()) return std::string(*m);
  return std::nullopt;
}

std::optional<std::string> codings_of(const hc::Headers& headers) {
  return content_encoding::header_encodings(headers);
}

/// A body's bytes readied for inspection: decoded, or the raw bytes when there is nothing to
/// decode or decoding fails (`coded`: they are still in a coding the headers name).
struct InspectedBody {
  std::string bytes;
  bool coded = false;
};

InspectedBody inspected_body(const hc::Headers& headers, std::string bytes, std::uint64_t limit) {
  auto codings = codings_of(headers);
  if (!codings) return {std::move(bytes), false};
  auto decoded = content_encoding::decode_body(*codings, bytes, limit);
  if (auto* s = std::get_if<std::string>(&decoded)) return {std::move(*s), false};
  return {std::move(bytes), true};
}

std::string decoded_for_inspection(const hc::Headers& headers, std::string bytes, std::uint64_t limit) {
  return inspected_body(headers, std::move(bytes), limit).bytes;
}

/// An error reply's text: none only for a reply without bytes. Bytes that are not UTF-8 are
/// told with each invalid sequence replaced; bytes in a coding that could not be undone hold no
/// text to show, only their size.
std::optional<std::string> error_body_text(InspectedBody body) {
  if (body.bytes.empty()) return std::nullopt;
  if (text::is_valid_utf8(body.bytes)) return std::move(body.bytes);
  if (body.coded) return fmt::format("not UTF-8 text, {} bytes", body.bytes.size());
  return text::lossy_utf8(body.bytes);
}

template <typename T>
using Timed = std::optional<T>;  // none: the wait passed

/// Runs `op` for at most `limit`.
template <typename T>
asio::awaitable<Timed<T>> within(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::duration_cast<Clock::duration>(limit));
  // A cancelled wait is a value, not an exception thrown in the losing branch.
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    if (const auto [ec] = std::get<1>(outcome); ec) throw boost::system::system_error(ec);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(outcome));
}

const std::array<std::string_view, 4> kStreamEndedEarly = {
    "the streaming response ended before its first byte arrived", "流式响应在收到首包之前就已结束",
    "串流回應在收到第一筆資料之前就已結束", "ストリーミング応答が最初のデータを受け取る前に終了しました"};

/// The state the steps of one attempt share.
struct Plan {
  Plan(const AttemptRequest& r, const AttemptServices& s, ShapedBody::CopyInto copy_into)
      : req(r),
        svc(s),
        client(r.client_body ? r.client_body
               : r.body      ? ClientBody::of_tree(r.body, r.body_bytes)
                             : nullptr),
        body(client, copy_into) {}
  const AttemptRequest& req;
  const AttemptServices& svc;
  /// The client's body as the request has it (none: empty).
  ClientBodyPtr client;
  bool is_official = false;
  bool managed = false;
  bool lk_dev_managed = false;
  /// A workspace channel: its origin came from the workspace service.
  bool outside_origin = false;
  bool full_url = false;
  bool chat = false;
  bool chat_by_route = false;
  bool anthropic = false;
  bool impersonate_claude_code = false;
  bool model_marker_stripped = false;
  bool client_auth_passthrough = false;
  bool is_streaming = false;
  bool identity_encoding = false;
  bool stream_check = false;
  UpstreamDialect dialect = UpstreamDialect::Responses;
  std::optional<CompactionRoute> compaction_route;
  std::string base;
  std::string endpoint_path;
  std::optional<std::string> query;
  std::string url;
  /// What the request reads of `url`, from the provider's memo.
  std::shared_ptr<const UrlFacts> url_facts;
  std::optional<std::string> request_model;
  std::shared_ptr<const convert::ChatToolTable> chat_tools;
  chat::history::ChatHistoryContext chat_history;
  upstream::HeaderList auth_headers;
  ShapedBody body;  // the working body, then the final upstream body
  hc::Headers outgoing;
  std::string body_bytes;
  /// The client's bytes, sent instead of `body_bytes` when shaping changed nothing.
  RequestBytesPtr client_bytes;
  std::string target;
  std::chrono::nanoseconds attempt_timeout{kDefaultWait};
  Clock::time_point started_at;
};

void evict_if_managed(const Plan& p) {
  if (p.managed) evict_managed_client(p.url, p.lk_dev_managed);
}

/// The bytes that go upstream as the body.
std::string_view sent_body(const Plan& p) {
  return p.client_bytes ? std::string_view(p.client_bytes->text) : std::string_view(p.body_bytes);
}

// ---- model, dialect, endpoint and URL -----------------------------------------------

ProxyResult<void> choose_dialect_and_url(Plan& p) {
  const PreparedProvider& provider = *p.req.provider;
  const auto& path = p.req.path;
  if (p.svc.resolve_picker_model) p.svc.resolve_picker_model(p.body, provider, path);
  if (auto target = upstream::model_mapper::mapped_model(p.body.model(), provider)) {
    p.body.edit().get_object()["model"] = *target;
  }

  const bool chat_path = upstream::is_chat_conversion_path(provider, path);
  const bool anthropic_path = upstream::is_anthropic_conversion_path(provider, path);
  bool force_chat = false;
  // The flag is a private member: a body without one has none.
  const auto* facts = p.body.facts();
  if (const auto* o = facts && !facts->private_params ? nullptr : p.body.view().if_object()) {
    if (const auto* f = o->if_contains("_larkspan_force_chat_dialect")) {
      force_chat = f->is_bool() && f->get_bool();
      p.body.edit().get_object().stable_erase("_larkspan_force_chat_dialect");
    }
  }
  bool anthropic_by_pool = false;
  if (!anthropic_path && !chat_path && !force_chat && p.svc.pool_wants_anthropic) {
    anthropic_by_pool = p.svc.pool_wants_anthropic(provider, path, p.body);
  }
  p.anthropic = anthropic_path || anthropic_by_pool;
  if (chat_path) {
    p.chat = true;
    p.dialect = UpstreamDialect::ChatCompletions;
  } else if (p.anthropic) {
    p.dialect = UpstreamDialect::AnthropicMessages;
  } else if (force_chat) {
    p.chat = p.chat_by_route = true;
    p.dialect = UpstreamDialect::ChatCompletions;
  } else {
    const bool by_pool = p.svc.pool_wants_chat && p.svc.pool_wants_chat(provider, path, p.body);
    p.chat = p.chat_by_route = by_pool;
    p.dialect = by_pool ? UpstreamDialect::ChatCompletions : UpstreamDialect::Responses;
  }
  const std::string model_text = body_model(p.body).value_or("");
  if (anthropic_by_pool) {
    spdlog::info(
        "[Codex] model={} 按池条目走 Anthropic 方言 (provider={}, /v1/messages + cache_control 断点)",
        model_text, provider.id);
  }
  if (p.chat_by_route) {
    spdlog::info("[Codex] model={} 按{}走 Chat Completions 方言 (provider={}, /chat/completions)", model_text,
                 force_chat ? "方言回退" : "池条目", provider.id);
  }
  if (!p.anthropic) {
    if (auto stripped = upstream::model_mapper::model_without_local_1m(p.body.model())) {
      p.body.edit().get_object()["model"] = *stripped;
    }
  }
  if (p.svc.route_compaction)
    p.compaction_route = p.svc.route_compaction(provider, path, p.body, p.anthropic);
  if (!p.anthropic && !p.chat && p.svc.expand_compaction_items) {
    if (auto n = p.svc.expand_compaction_items(p.body); n > 0) {
      spdlog::info("[Codex] 已把 {} 条本代理生成的 compaction 历史项翻译回 user 消息 (provider={})", n,
                   provider.id);
    }
  }

  // Endpoint path and query.
  if (p.chat) {
    auto t = chat_endpoint_path(path);
    p.endpoint_path = std::move(t.path);
    p.query = t.query;
  } else if (p.anthropic) {
    auto t = messages_endpoint_path(path);
    p.endpoint_path = std::move(t.path);
    p.query = t.query;
  } else {
    p.endpoint_path = path;
    if (auto q = split_query(path).second) p.query = std::string(*q);
  }
  std::optional<std::string_view> query;
  if (p.query && !p.query->empty()) query = *p.query;

  // URL.
  const bool base_is_chat = p.chat && base_url_ends_with(p.base, "/chat/completions");
  const bool base_is_messages = p.anthropic && !p.chat && base_url_ends_with(p.base, "/v1/messages");
  if (split_query(p.endpoint_path).first == "/alpha/search" && p.full_url) {
    auto derived = derive_alpha_search_url(p.base, query);
    if (!derived) return std::unexpected(derived.error());
    p.url = std::move(*derived);
  } else if (!base_is_chat && !base_is_messages && !p.full_url) {
    p.url = upstream::join_endpoint_url(p.base, p.endpoint_path);
  } else {
    p.url = full_url_with_query(p.base, query);
  }
  if (!p.managed) {
    if (auto problem = validate_upstream_url(p.url)) return error::fail(ProxyError::forward_failed(*problem));
  }
  p.url_facts = p.req.provider->url_facts.facts_of(p.url);
  return {};
}

// ---- body by dialect ----------------------------------------------------------------

// A continued Chat turn: the calls that its tool outputs answer, stored from
// earlier replies in this history scope, go back into the input before them.
void put_back_history_calls(Plan& p, json::value& chat_in) {
  std::string_view model;
  std::optional<std::string> previous_id;
  std::set<std::string> calls, outputs;
  if (const auto* o = chat_in.if_object()) {
    if (const auto* m = o->if_contains("model"); m && m->is_string()) model = m->get_string();
    if (auto* prev = o->if_contains("previous_response_id");
        prev && prev->is_string() && !prev->get_string().empty()) {
      previous_id = std::string(prev->get_string());
    }
    if (const auto* input = o->if_contains("input")) {
      if (const auto* items = input->if_array()) {
        collect_call_ids(*items, calls, outputs);
      } else if (input->is_object()) {
        collect_call_ids(json::array{*input}, calls, outputs);
      }
    }
  }
  p.chat_history.store = p.svc.chat_history;
  const auto& facts = p.req.provider->facts;
  p.chat_history.key_prefix =
      chat::history::header_fingerprint(*p.req.provider, facts.settings_text, facts.overrides_text,
                                        p.req.conversation_key, model, p.url, p.req.headers, p.auth_headers);
  if (!p.chat_history.key_prefix) return;
  std::set<std::string> wanted = calls;
  wanted.insert(outputs.begin(), outputs.end());
  auto recall = p.svc.chat_history->load(*p.chat_history.key_prefix, previous_id, wanted);
  StoredCalls stored;
  if (recall.previous) {
    for (const auto& [id, item] : recall.previous->items) stored.cached_calls.emplace(id, item);
  }
  for (const auto& [id, item] : recall.searched.items) stored.cached_calls.emplace(id, item);
  for (auto& [id, item] : chat::history::collect_missing_calls(recall, outputs, calls)) {
    stored.pending_calls.push_back(std::move(item));
  }
  if (auto n = restore_tool_calls(chat_in, stored); n > 0) {
    spdlog::debug("[Codex] Restored or enriched {} cached function call item(s) for Chat upstream", n);
  }
}

asio::awaitable<ProxyResult<void>> build_body(Plan& p) {
  const PreparedProvider& provider = *p.req.provider;
  const auto* meta = provider.meta ? &*provider.meta : nullptr;
  if (p.dialect == UpstreamDialect::ChatCompletions) {
    json::value chat_in = p.body.take_own();
    if (p.svc.chat_history) {
      put_back_history_calls(p, chat_in);
    } else if (p.svc.history_scope_key && p.svc.load_history) {
      std::optional<std::string> previous_id;
      std::set<std::string> calls, outputs, answered;
      if (auto* o = chat_in.if_object()) {
        if (auto* prev = o->if_contains("previous_response_id");
            prev && prev->is_string() && !prev->get_string().empty()) {
          previous_id = std::string(prev->get_string());
        }
        if (auto* input = o->if_contains("input")) {
          json::array single;
          const json::array* items = input->if_array();
          if (!items && input->is_object()) {
            single.push_back(*input);
            items = &single;
          }
          if (items) collect_call_ids(*items, calls, outputs);
        }
      }
      std::set_intersection(calls.begin(), calls.end(), outputs.begin(), outputs.end(),
                            std::inserter(answered, answered.begin()));
      auto load_op = p.svc.load_history(*p.svc.history_scope_key, previous_id, std::move(answered));
      StoredCalls stored = co_await std::move(load_op);
      if (auto n = restore_tool_calls(chat_in, stored); n > 0) {
        spdlog::debug("[Codex] Restored or enriched {} cached function call item(s) for Chat upstream", n);
      }
    }
    std::optional<std::string> client_cache_key;
    if (auto* o = chat_in.if_object()) {
      if (auto* k = o->if_contains("prompt_cache_key"); k && k->is_string())
        client_cache_key = std::string(k->get_string());
    }
    if (!p.compaction_route && !p.chat_by_route)
      upstream::substitute_catalog_model_for_chat(provider, chat_in);
    ChatConversion conversion{&provider, upstream::supports_json_schema_output(provider),
                              std::make_shared<convert::ChatToolTable>()};
    p.chat_tools = conversion.tools;
    auto converted = p.svc.to_chat ? p.svc.to_chat(std::move(chat_in), conversion)
                                   : convert_to_chat_request(std::move(chat_in), conversion);
    if (!converted) co_return std::unexpected(converted.error());
    std::optional<std::string_view> first, second;
    if (client_cache_key) first = *client_cache_key;
    if (p.req.conversation_key) second = *p.req.conversation_key;
    upstream::prompt_cache_key_mode(provider, *converted, first, second);
    p.body.replace(std::move(*converted));
  } else if (p.dialect == UpstreamDialect::AnthropicMessages) {
    if (!p.compaction_route) upstream::substitute_catalog_model(provider, p.body.edit());
    apply_anthropic_output_limit(p.body.edit(), meta,
                                 p.compaction_route ? p.compaction_route->max_output_tokens : std::nullopt);
    AnthropicConversion conversion{8192, std::make_shared<convert::ChatToolTable>()};
    json::value anthropic_in = p.body.take_own();
    auto converted = p.svc.to_anthropic ? p.svc.to_anthropic(std::move(anthropic_in), conversion)
                                        : convert_to_anthropic_request(std::move(anthropic_in), conversion);
    if (!converted) co_return std::unexpected(converted.error());
    p.body.replace(std::move(*converted));
    p.chat_tools = std::move(conversion.tools);
    if (auto* o = p.body.edit().if_object()) {
      if (auto* m = o->if_contains("model"); m && m->is_string()) {
        std::string stripped(upstream::model_mapper::strip_1m_marker(m->get_string()));
        if (stripped != m->get_string()) {
          p.model_marker_stripped = true;
          *m = stripped;
        }
      }
    }
    if (p.impersonate_claude_code) claude_code_system_prompt(p.body.edit());
    // Tuning of the Anthropic body: never of a Responses or Chat body.
    const cache_injector::Switches switches{true, p.req.thinking_optimizer, p.req.cache_breakpoints};
    thinking_optimizer::optimize_thinking(p.body.edit(), switches);
    cache_injector::inject_cache_control(p.body.edit(), switches);
  }

  // Steps every dialect shares.
  if (p.dialect == UpstreamDialect::Responses && upstream::is_xai_provider(provider)) {
    auto flattened = responses_namespace::flatten_namespace_tools(p.body.edit());
    if (!flattened) co_return std::unexpected(std::move(flattened.error()));
    if (*flattened)
      spdlog::debug("[Codex] Flattened namespace tools for native Responses upstream (provider={})",
                    provider.id);
    std::optional<std::string> model = p.compaction_route
                                           ? std::optional<std::string>(p.compaction_route->model)
                                           : upstream::provider_model(provider);
    responses_xai::sanitize_request(p.body.edit(), provider.id, model, provider.settings_config);
  }
  if (!(p.compaction_route && p.compaction_route->skip_media_pass) && p.req.hooks.sanitize_media) {
    p.req.hooks.sanitize_media(p.body, provider);
  }
  const auto* facts = p.body.facts();
  if (facts ? facts->private_params : body_filter::has_private_params(p.body.view()))
    body_filter::strip_private_params_in_place(p.body.edit());
  if (meta && meta->local_proxy_request_overrides && meta->local_proxy_request_overrides->body) {
    if (apply_body_override_object(p.body.edit(), &*meta->local_proxy_request_overrides->body)) {
      body_filter::strip_private_params_in_place(p.body.edit());
    }
  }
  if (p.dialect == UpstreamDialect::Responses &&
      (is_responses_path(p.req.path) || is_compact_path(p.req.path)) && p.svc.repair_tool_outputs) {
    auto repaired = co_await p.svc.repair_tool_outputs(p.body);
    if (!repaired) co_return std::unexpected(repaired.error());
  }
  if (auto m = body_model(p.body)) p.request_model = std::move(m);
  // The trace is a debug line: it reads the whole tree, so only when it is written.
  if (p.svc.log_cache_trace && spdlog::should_log(spdlog::level::debug)) {
    std::optional<std::string_view> api_format;
    if (p.dialect == UpstreamDialect::ChatCompletions) api_format = "chat";
    if (p.dialect == UpstreamDialect::AnthropicMessages) api_format = "anthropic";
    // The conversation key is the session id the client provided, and only that.
    p.svc.log_cache_trace(api_format, provider, p.endpoint_path, p.body.view(),
                          p.req.conversation_key.has_value());
  }
  if (const auto* shaped_facts = p.body.facts()) {
    p.is_streaming =
        is_streaming_request(p.endpoint_path, shaped_facts->stream.value_or(false), p.req.headers);
  } else {
    p.is_streaming = is_streaming_request(p.endpoint_path, p.body.view(), p.req.headers);
  }
  p.identity_encoding = p.dialect == UpstreamDialect::ChatCompletions || p.is_streaming || p.anthropic;
  co_return ProxyResult<void>{};
}

// ---- headers and serialized body ----------------------------------------------------

/// The shaped body is still the client's, member for member, and the client's bytes say no
/// more than it (no repeated key): they go out as they came instead of being written again.
/// A converted dialect never is. When no step changed the body, it is the client's parse
/// itself and nothing needs comparing; a step that changed something may have changed it back.
bool shaping_changed_nothing(const Plan& p) {
  if (!p.client) return false;
  const auto& bytes = p.client->bytes();
  return bytes && !bytes->repeated_keys && p.dialect == UpstreamDialect::Responses &&
         (!p.body.edited() || p.body.view() == p.client->tree());
}

ProxyResult<void> build_headers(Plan& p) {
  const PreparedProvider& provider = *p.req.provider;
  const auto* meta = provider.meta ? &*provider.meta : nullptr;
  HeaderPlan plan;
  plan.is_official = p.is_official;
  plan.is_managed = p.managed;
  plan.anthropic = p.anthropic;
  plan.impersonate_claude_code = p.impersonate_claude_code;
  plan.model_marker_stripped = p.model_marker_stripped;
  plan.client_auth_passthrough = p.client_auth_passthrough;
  plan.identity_encoding = p.identity_encoding;
  if (meta) plan.custom_user_agent = meta->custom_user_agent;
  plan.auth_headers = p.auth_headers;
  plan.url = p.url;
  plan.host_text = &p.url_facts->host_text;
  p.outgoing = build_outgoing_headers(p.req.headers, plan);
  if (p.req.method != "GET" && p.req.method != "HEAD") {
    if (shaping_changed_nothing(p)) {
      p.client_bytes = p.client->bytes();
    } else {
      // A shaped or converted body is about the size of the client's: one buffer, no regrowth.
      if (const auto* bytes = p.client ? p.client->bytes().get() : nullptr)
        p.body_bytes.reserve(bytes->text.size() + bytes->text.size() / 8 + 1024);
      json_text::append_compact(p.body_bytes, p.body.view());
    }
  }
  if (!p.outgoing.contains("content-type")) p.outgoing.set("content-type", "application/json");
  filter_request_headers(p.outgoing, meta && meta->local_proxy_request_overrides
                                         ? &*meta->local_proxy_request_overrides
                                         : nullptr);
  if (auto guard = reject_placeholder_when_managed(p.url_facts->managed_auth_service, p.outgoing); !guard)
    return std::unexpected(guard.error());
  // Only a request to the maker's service is signed.
  if (p.svc.sign_request && service_identity::origins::is_service_origin(p.url_facts->origin))
    p.svc.sign_request(p.req.method, p.url, p.outgoing, sent_body(p));
  p.target = p.url_facts->loggable_target;
  return {};
}

// ---- reply classification -----------------------------------------------------------

asio::awaitable<ProxyResult<UpstreamReply>> classify_error_reply(Plan& p, hc::Response response) {
  const std::uint16_t status = response.status();
  hc::Headers headers = response.headers();
  const auto wait = p.is_streaming
                        ? (p.req.first_byte_limit.count() ? p.req.first_byte_limit : kDefaultWait)
                        : (p.req.whole_reply_limit.count() ? p.req.whole_reply_limit : kDefaultWait);
  std::string bytes;
  // Named values only inside co_await expressions: g++ 12 may destroy temporaries there twice.
  UpstreamResponse source(ClientForm{std::move(response)});
  auto read_op = collect_body(std::move(source), kErrorBodyLimit);
  auto read = co_await within(std::move(read_op), wait);
  if (!read) {
    spdlog::warn("[Forwarder] {}s 内没读完 HTTP {} 错误体，按空错误体处理", whole_seconds(wait), status);
  } else if (!*read) {
    spdlog::warn("[Forwarder] 读取 HTTP {} 错误体失败，按空错误体处理: {}", status,
                 error::error_log_summary(read->error()));
  } else {
    bytes = std::move(**read);
  }
  // No bytes (a Content-Length of 0, or nothing read in time) is no body: the reply then says
  // that the upstream's error response was empty.
  std::optional<std::string> text =
      error_body_text(inspected_body(headers, std::move(bytes), kErrorBodyLimit));
  std::uint16_t final_status = status;
  // The maker's service refusing this device's key, or OpenAI refusing the official account.
  // Any signed request takes the service's clock, bound credential or not: the one resend
  // after a clock-skew refusal is signed with the same device key and would fail again.
  if ((status == 401 || status == 403) && service_identity::device_key::url_is_service_origin(p.url)) {
    if (service_identity::device_key::bearer_has_device_key(p.outgoing.get("authorization"))) {
      if (auto replaced = device_credential_error(status, headers, text)) text = std::move(*replaced);
    } else if (p.outgoing.contains(service_identity::device_key::kTimestampHeader)) {
      service_identity::device_key::apply_server_time(headers);
    }
  }
  if (status == 401 && p.is_official) {
    if (auto replaced = service_identity::auth_sync::report_openai_rejection()) {
      final_status = 403;
      text = std::move(*replaced);
    }
  }
  if (p.svc.replace_error) {
    if (auto replaced = p.svc.replace_error(status, headers, text)) {
      final_status = replaced->first;
      text = std::move(replaced->second);
    }
  }
  if (p.svc.capture_upstream_error) {
    auto capture_op = p.svc.capture_upstream_error(final_status, text, p.body.view());
    co_await std::move(capture_op);
  }
  auto failure = ProxyError::upstream_error(final_status, std::move(text));
  if (auto wait = headers.get("retry-after"); wait && !wait->empty())
    failure.retry_after = std::string(*wait);
  co_return error::fail(std::move(failure));
}

/// Scans the first events of a Responses stream; keeps every item it read.
asio::awaitable<ProxyResult<UpstreamReply>> stream_start_check(Plan& p, std::uint16_t status,
                                                               hc::Headers headers, BodyStreamPtr stream) {
  std::vector<StreamItem> kept;
  std::size_t kept_bytes = 0;
  // The events are cut where they lie in the kept chunks; only an event still open is copied.
  sse::EventCutter events;
  bool decided = false;
  std::optional<ProxyError> failed;
  auto on_event = [&](std::string_view event) {
    if (decided) return;
    StreamVerdict verdict = p.svc.classify_stream_start(event);
    if (verdict.kind == StreamVerdict::Kind::Pass) {
      decided = true;
    } else if (verdict.kind == StreamVerdict::Kind::Fail) {
      decided = true;
      failed = verdict.error.value_or(ProxyError::forward_failed("upstream stream failed"));
    }
  };
  while (!decided) {
    auto item = co_await stream->next();
    if (!item) break;
    if (std::holds_alternative<StreamError>(*item)) {
      kept.push_back(std::move(*item));
      break;
    }
    if (p.req.progress) *p.req.progress = ReplyProgress::HeldStart;
    const std::string& chunk = std::get<std::string>(*item);
    kept_bytes += chunk.size();
    kept.push_back(std::move(*item));
    if (kept.size() > kStreamCheckItems - 1 || kept_bytes > kStreamCheckBytes) break;
    events.feed(std::get<std::string>(kept.back()), on_event);
    if (failed) co_return error::fail(std::move(*failed));
  }
  co_return UpstreamReply{
      streamed_with_prefix(status, std::move(headers), std::move(kept), std::move(stream)), p.dialect,
      p.request_model, p.chat_tools, p.chat_history};
}

asio::awaitable<ProxyResult<UpstreamReply>> classify_success(Plan& p, hc::Response response) {
  const std::uint16_t status = response.status();
  UpstreamResponse reply(ClientForm{std::move(response)});
  const auto lang = language();

  if (p.is_streaming && p.req.first_byte_limit.count() > 0) {
    const auto elapsed = Clock::now() - p.started_at;
    auto remaining = p.req.first_byte_limit - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    if (remaining.count() < 0) remaining = std::chrono::nanoseconds(0);
    hc::Headers headers = std::move(reply.headers());  // the reply's body alone is read on
    auto stream = into_body_stream(std::move(reply));
    Timed<std::optional<StreamItem>> first;
    if (stream->at_hand()) {
      // The first piece came with the head: no wait to time.
      auto got = co_await stream->next();
      first.emplace(std::move(got));
    } else {
      auto next_op = stream->next();
      first = co_await within(std::move(next_op), remaining);
    }
    if (!first) {
      evict_if_managed(p);
      co_return error::fail(ProxyError::timeout(
          core::first_byte_timeout_text(lang, whole_seconds(p.req.first_byte_limit), true)));
    }
    if (!*first) {
      evict_if_managed(p);
      co_return error::fail(
          ProxyError::forward_failed(std::string(kStreamEndedEarly[std::min<std::size_t>(lang, 3)])));
    }
    if (auto* e = std::get_if<StreamError>(&**first)) {
      evict_if_managed(p);
      co_return error::fail(
          ProxyError::forward_failed("Failed to read the first streamed chunk: " + e->text));
    }
    reply = streamed_with_first(status, std::move(headers), std::move(std::get<std::string>(**first)),
                                std::move(stream));
  }
  // A whole reply returns with its head: the relay reads its body under the whole-reply limit
  // counted from the head, not under the request's deadline, which counts the wait for the head.

  if (p.stream_check) {
    auto ct = content_type(reply);
    std::string media =
        ct ? text::ascii_lower(text::trim(std::string_view(*ct).substr(0, ct->find(';')))) : "";
    bool identity = true;
    for (auto v : reply.headers().get_all("content-encoding")) {
      if (text::ascii_lower(text::trim(v)) != "identity") identity = false;
    }
    if (media == "text/event-stream" && identity) {
      hc::Headers headers = std::move(reply.headers());  // the reply's body alone is read on
      BodyStreamPtr stream = into_body_stream(std::move(reply));
      auto checked = co_await stream_start_check(p, status, std::move(headers), std::move(stream));
      co_return checked;
    }
  }

  if (p.dialect == UpstreamDialect::AnthropicMessages && !(p.is_streaming && !is_json_content_type(reply))) {
    hc::Headers headers = reply.headers();
    const auto limit =
        p.req.whole_reply_limit.count() ? p.req.whole_reply_limit : std::chrono::nanoseconds(kDefaultWait);
    auto whole_op = collect_body(std::move(reply), kWholeBodyLimit);
    auto whole = co_await within(std::move(whole_op), limit);
    if (!whole) {
      evict_if_managed(p);
      co_return error::fail(ProxyError::timeout(core::body_wait_timeout_text(lang, whole_seconds(limit))));
    }
    if (!*whole) {
      if (whole->error().kind == ProxyErrorKind::ForwardFailed) evict_if_managed(p);
      co_return std::unexpected(whole->error());
    }
    std::string inspected = decoded_for_inspection(headers, **whole, kWholeBodyLimit);
    if (auto envelope = error_envelope_text(inspected)) {
      co_return error::fail(
          ProxyError::transform_error("Anthropic upstream returned a 2xx error envelope: " + *envelope));
    }
    reply = UpstreamResponse(BufferedForm{status, std::move(headers), std::move(**whole)});
  }
  co_return UpstreamReply{std::move(reply), p.dialect, p.request_model, p.chat_tools, p.chat_history};
}

// ---- transport ----------------------------------------------------------------------

asio::awaitable<ProxyResult<UpstreamReply>> send_and_classify(Plan& p) {
  const auto route = p.url_facts->route;
  auto proxy = upstream::effective_proxy_url(route);
  if (!proxy) co_return error::fail(ProxyError::internal_error(proxy.error().display()));
  std::optional<std::string> proxy_url = *proxy;
  if (!proxy_url) proxy_url = net::outbound_proxy::global_proxy_url();
  const bool socks_proxy = proxy_url && proxy_url->size() >= 6 && proxy_url->starts_with("socks5");
  p.started_at = Clock::now();
  if (p.is_streaming && p.dialect == UpstreamDialect::Responses && is_responses_path(p.req.path) &&
      !p.req.headers.contains("x-codex-turn-state") && !p.outgoing.contains("x-codex-turn-state") &&
      p.svc.preflight_check_request && p.svc.classify_stream_start) {
    // The shaped body is checked too unless it is still the client's.
    // The client's body by its facts when they stand for it; the shaped body too unless it is
    // still the client's.
    const auto* facts = p.client ? p.client->facts() : nullptr;
    const bool client_ok =
        p.client && (facts ? facts->stateless : p.svc.preflight_check_request(p.client->tree()));
    p.stream_check = client_ok && (p.client_bytes || p.svc.preflight_check_request(p.body.view()));
  }
  // The raw client keeps the client's header-name spelling on HTTP/1.1; a SOCKS proxy, a
  // managed upstream and an OAuth provider take the clients of their own.
  const bool exact_case = preserve_exact_header_case(*p.req.provider);
  const bool raw = exact_case && !socks_proxy && !p.managed && !p.outside_origin;
  spdlog::debug(
      "[Forwarder] transport: {} (managed_network={}, preserve_exact_header_case={}, socks_proxy={})",
      p.managed          ? "managed client"
      : p.outside_origin ? "workspace channel client"
      : raw              ? "raw HTTP/1.1 client"
                         : "global client",
      p.managed, exact_case, socks_proxy);

  ProxyResult<hc::Client> client = error::fail(ProxyError::internal_error("no client"));
  if (p.managed) {
    auto build_op = p.svc.managed_client ? p.svc.managed_client(p.url, p.lk_dev_managed)
                                         : managed_client_for(p.url, p.lk_dev_managed);
    client = co_await std::move(build_op);
  } else if (p.outside_origin) {
    auto build_op = public_client_for(p.url);
    client = co_await std::move(build_op);
  } else if (p.svc.general_client) {
    client = p.svc.general_client(p.url);
  } else {
    client = raw ? raw_client_for(route) : global_client_or_fallback(route);
  }
  if (!client) co_return std::unexpected(client.error());

  hc::Request request;
  request.method = p.req.method;
  request.url = p.url;
  if (p.is_streaming) {
    request.total_timeout = std::chrono::seconds(86400);
  } else if (p.req.whole_reply_limit.count() > 0) {
    // Only a stand-by of the proxy's own clocks, never reached first: the head comes within the
    // request's deadline (at most the limit after the send), the body within the limit after the
    // head (the relay times it).
    request.total_timeout = std::chrono::duration_cast<hc::Duration>(2 * p.req.whole_reply_limit);
  } else {
    request.total_timeout = std::chrono::hours(24 * 365);  // no client-side limit of its own
  }
  request.headers = p.outgoing;
  if (raw && p.req.header_cases) restore_header_cases(request.headers, *p.req.header_cases);
  if (p.req.hooks.take_send) {
    if (auto taken = p.req.hooks.take_send(); !taken) co_return std::unexpected(taken.error());
  }
  if (p.client_bytes) {
    request.shared_body = std::shared_ptr<const std::string>(p.client_bytes, &p.client_bytes->text);
  } else {
    request.body = std::move(p.body_bytes);
  }
  // The shaped tree is serialised: unless an error capture reads it later, it is freed before
  // the wait for the upstream (its storage too, which may be an arena of its own), so a
  // request in flight holds its body once, as sent.
  if (!p.svc.capture_upstream_error) p.body.release();
  const auto first_byte_limit = p.req.first_byte_limit.count() ? p.req.first_byte_limit : p.attempt_timeout;
  if (p.is_streaming) request.head_timeout = std::chrono::duration_cast<hc::Duration>(first_byte_limit);
  request.trace = p.req.trace;

  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    if (p.is_streaming && sent.error().kind == hc::ErrorKind::HeadTimeout) {
      evict_if_managed(p);
      co_return error::fail(ProxyError::timeout(
          core::first_byte_timeout_text(language(), whole_seconds(first_byte_limit), false)));
    }
    if (sent.error().is_connect() || sent.error().is_timeout()) evict_if_managed(p);
    co_return error::fail(send_error_text(sent.error()));
  }
  if (p.req.progress) *p.req.progress = ReplyProgress::Headers;
  const auto status = sent->status();
  if (status < 200 || status >= 300) {
    auto failed = co_await classify_error_reply(p, std::move(*sent));
    co_return failed;
  }
  auto classified = co_await classify_success(p, std::move(*sent));
  co_return classified;
}

}  // namespace

ProxyResult<json::value> convert_to_chat_request(json::value body, const ChatConversion& conversion) {
  std::optional<app_config::CodexChatReasoningConfig> style;
  if (conversion.provider)
    style = upstream::chat_reasoning_style(*conversion.provider, body,
                                           conversion.provider->facts.written_base_url);
  convert::ChatToolTable local;
  auto& tools = conversion.tools ? *conversion.tools : local;
  auto converted = convert::take_chat_request(body, style, conversion.supports_json_schema, tools);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return json::value(std::move(*converted));
}

ProxyResult<json::value> convert_to_anthropic_request(json::value body,
                                                      const AnthropicConversion& conversion) {
  auto converted =
      anthropic::anthropic_request_from_responses(std::move(body), conversion.default_max_tokens);
  if (!converted) return std::unexpected(std::move(converted.error()));
  if (conversion.tools) *conversion.tools = std::move(converted->tools);
  return std::move(converted->body);
}

asio::awaitable<ProxyResult<UpstreamReply>> forward_attempt(const AttemptRequest& req,
                                                            const AttemptServices& svc) {
  const PreparedProvider& provider = *req.provider;
  // The attempt's own copy of the client's body, made by the first step that changes it. A
  // body sent on as Responses is copied into an arena that goes with the attempt; one that a
  // converter takes apart is parsed from the client's bytes into an arena the converter gets
  // whole, and what the converter hands on (tool tables, history) it copies out of it.
  const bool converted_path = upstream::is_chat_conversion_path(provider, req.path) ||
                              upstream::is_anthropic_conversion_path(provider, req.path);
  Plan p(req, svc, converted_path ? ShapedBody::CopyInto::ConversionArena : ShapedBody::CopyInto::Arena);

  // Base URL, provider flags, official account.
  auto base = upstream::provider_base_url(provider);
  if (!base) co_return std::unexpected(base.error());
  p.base = std::move(*base);
  p.full_url = provider.meta && provider.meta->is_full_url.value_or(false) &&
               !upstream::is_codex_oauth_provider(provider) && !upstream::is_xai_oauth_provider(provider);
  p.is_official = upstream::is_official_provider(provider);
  p.managed = is_managed_provider(provider);
  p.lk_dev_managed = provider.id == "lk-dev-managed";
  p.outside_origin = provider.id.starts_with(app_config::kWorkspaceChannelPrefix);
  if (p.is_official) {
    if (auto ok = check_official_client_auth(req.headers, svc.load_official_auth); !ok)
      co_return std::unexpected(ok.error());
  }

  // Dialect, endpoint and URL.
  if (auto r = choose_dialect_and_url(p); !r) co_return std::unexpected(r.error());
  p.impersonate_claude_code =
      p.anthropic && provider.meta && provider.meta->impersonate_claude_code.value_or(false);

  // Request model and credentials.
  p.request_model = body_model(p.body);
  if (auto key = upstream::provider_api_key(provider)) {
    auto headers = upstream::auth_headers(*key);
    if (!headers) co_return std::unexpected(headers.error());
    p.auth_headers = std::move(*headers);
  }
  p.client_auth_passthrough =
      p.auth_headers.empty() && !p.is_official && upstream::provider_codex_settings(provider);

  // Body and headers.
  if (auto r = co_await build_body(p); !r) co_return std::unexpected(r.error());
  if (auto r = build_headers(p); !r) co_return std::unexpected(r.error());

  // Logs (never the body itself).
  std::optional<std::string> final_model;
  if (auto m = p.body.model()) final_model = std::string(*m);
  spdlog::info("[{}] >>> 请求目标: {} (model={})", "Codex", p.target,
               final_model ? std::string_view(*final_model) : std::string_view("<none>"));
  if (req.hooks.record_outbound_target) req.hooks.record_outbound_target(p.target, final_model);
  if (spdlog::should_log(spdlog::level::debug)) {
    // The hash is of the body's canonical form: equal bodies hash alike however they were written.
    spdlog::debug("[{}] >>> 请求体已准备: bytes={}, hash={} (content omitted)", "Codex", sent_body(p).size(),
                  json_canonical::canonical_hash(&p.body.view()));
  }

  // Limits, send, classification.
  p.attempt_timeout =
      req.whole_reply_limit.count() ? req.whole_reply_limit : std::chrono::nanoseconds(kDefaultWait);
  auto outcome = co_await send_and_classify(p);
  co_return outcome;
}

}  // namespace larkspan::proxy::upstream
