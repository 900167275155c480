/*
 * Judges a refused Responses request and, where the refusal points at the dialect, builds a copy
 * marked for Chat Completions. resolve_dialect filters by provider, path, body and routing answers
 * before refusal_signature reads the status and the message. The strike functions keep a
 * process-wide count of refusals per provider and model, which the caller raises and clears.
 * prefer_fallback_error picks the error to report when the resend fails too, and remember_dialect
 * stores the learned dialect and announces it.
 */
#include "proxy/forward/dialect_fallback.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <expected>
#include <limits>
#include <map>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/runtime/guarded_job.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/text.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/model_routing/learned_dialect.hpp"
#include "proxy/server/handler_context.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/model_mapper.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/model_routing_writes.hpp"

namespace larkspan::proxy::forward {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxStrikeEntries = 256;
constexpr std::size_t kMaxStrikeKeyBytes = 4096;
constexpr std::size_t kMaxReasonChars = 200;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (contains(text, w)) return true;
  return false;
}

// Strict: a missing member, the string "true" or the number 1 all count as false.
bool true_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

bool is_responses_path_only(std::string_view path) {
  // Drops the query, so "/responses?a=1" passes while "/responses/compact" does not. Without a '?'
  // find gives npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  return path == "/responses" || path == "/v1/responses";
}

bool has_compaction_trigger(const json::object& body) {
  const auto* input = body.if_contains("input");
  if (!input || !input->is_array()) return false;
  for (const auto& item : input->get_array()) {
    const auto* o = item.if_object();
    if (!o) continue;
    const auto* t = o->if_contains("type");
    if (t && t->is_string() && t->get_string() == "compaction_trigger") return true;
  }
  return false;
}

/// The ASCII lower-cased readable message of an upstream error ("" without a body).
std::string lowered_message(const ProxyError& error) {
  // Lower-casing touches ASCII letters alone, so the Chinese phrases in the word lists match as
  // written.
  if (!error.body) return {};
  return text::ascii_lower(handler_context::upstream_error_message(*error.body));
}

struct Strike {
  std::uint32_t count = 0;
  Clock::time_point changed;
};

struct StrikeTable {
  std::mutex mutex;
  std::map<std::string, Strike, std::less<>> entries;
};

StrikeTable& strikes() {
  // Built on first use, which C++ makes thread-safe, and kept until the process ends; entries may
  // be touched only with its mutex held.
  static StrikeTable table;
  return table;
}

std::string strike_key(std::string_view provider_id, std::string_view model) {
  std::string key;
  key.reserve(provider_id.size() + 1 + model.size());
  // The NUL between the parts keeps pairs apart that would otherwise join to the same text, such
  // as ("ab", "c") and ("a", "bc").
  key.append(provider_id).push_back('\0');
  key.append(model);
  return key;
}

/// The first `limit` characters of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so only the first byte of a character counts and
    // the cut never splits one. With limit 2, "协议x" is cut at byte 6, before the x.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace

std::string_view signature_name(RefusalSignature signature) {
  return signature == RefusalSignature::Strong ? "Strong" : "Weak";
}

bool is_route_not_found(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kWords = {"page not found", "cannot post", "no route",
                                                             "unknown path"};
  // A bare "not found" means the route only if no model is mentioned; "model x not found" says
  // that the endpoint exists and answered.
  return contains_any(text, kWords) || (contains(text, "not found") && !contains(text, "model"));
}

bool is_model_not_found(std::string_view text) {
  if (contains(text, "invalid model") || contains(text, "unknown model")) return true;
  static constexpr std::array<std::string_view, 3> kWords = {"not found", "does not exist", "not exist"};
  return contains(text, "model") && contains_any(text, kWords);
}

bool is_no_channel_error(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kWords = {"unavailable", "not available", "无可用渠道",
                                                             "暂无可用服务", "no available channel"};
  return contains_any(text, kWords);
}

// Sorts a refusal by status first, then by message, from the clearest sign to the vaguest. Nothing
// means the error says nothing about the dialect, so a resend as Chat is not justified. The order
// of the tests matters, as the first match wins.
std::optional<RefusalSignature> refusal_signature(const ProxyError& error) {
  if (error.kind != ProxyErrorKind::UpstreamError) return std::nullopt;
  const auto status = error.status;
  switch (status) {
    case 401:
    case 403:
    case 408:
    case 409:
    case 413:
    case 429:
      // Login, permission, timeout, conflict, size and rate refusals would meet a Chat request
      // just as well, so their text is not even read.
      return std::nullopt;
    case 405:
    case 501:
      return RefusalSignature::Strong;
    default:
      break;
  }
  const std::string text = lowered_message(error);
  static constexpr std::array<std::string_view, 4> kParameter = {
      "unsupported parameter", "unknown parameter", "unrecognized parameter", "invalid parameter"};
  // Must come before the protocol words: "unknown parameter for /responses" complains about a
  // field, not about the endpoint, and would otherwise count as Strong.
  if (contains_any(text, kParameter)) return std::nullopt;
  if (status == 404) {
    if (is_model_not_found(text)) return std::nullopt;
    // "page not found" is Strong, whereas a 404 with an empty body is Weak, because nothing in it
    // names the route.
    return is_route_not_found(text) ? RefusalSignature::Strong : RefusalSignature::Weak;
  }
  if (status != 400 && status != 415 && status != 422 && status != 500 && status != 502 && status != 503) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 7> kProtocol = {
      "request protocol",     "/responses", "responses api", "responses endpoint",
      "unsupported endpoint", "wire_api",   "请求协议"};
  if (contains_any(text, kProtocol)) return RefusalSignature::Strong;
  static constexpr std::array<std::string_view, 3> kChineseRefusal = {"不支持", "不可用", "端点"};
  if (contains(text, "协议") && contains_any(text, kChineseRefusal)) return RefusalSignature::Strong;
  static constexpr std::array<std::string_view, 5> kNotImplemented = {"convert", "request failed", "endpoint",
                                                                      "responses", "wire"};
  if (contains(text, "not implemented") && contains_any(text, kNotImplemented))
    return RefusalSignature::Strong;
  // From here on the wording is too vague for a 4xx. A 503 with "no available channel" becomes
  // Weak, a 400 with the same text gives nothing.
  if (status < 500) return std::nullopt;
  if (contains(text, "api type")) return RefusalSignature::Strong;
  if (contains(text, "endpoint") && (contains(text, "openai-response") || contains(text, "responses"))) {
    return RefusalSignature::Strong;
  }
  // Last, since an outage reads the same way: a 503 that also names "/responses" has already been
  // returned as Strong.
  if (is_no_channel_error(text)) return RefusalSignature::Weak;
  return std::nullopt;
}

// Cheap tests on provider, path and body come first, then the model mapping, then the routing
// questions, where a single yes keeps the request native. The refusal itself is classified last.
std::optional<ChatFallback> resolve_dialect(const app_config::Provider& provider, std::string_view path,
                                            const json::value& body, const ProxyError& error,
                                            const DialectRouting& routing) {
  if (!upstream::is_managed_provider(provider)) return std::nullopt;
  if (!is_responses_path_only(path)) return std::nullopt;
  const auto* o = body.if_object();
  // The second flag is the one set below on a resend, so a body already forced to Chat cannot
  // yield another fallback.
  if (!o || true_member(*o, "_larkspan_skip_model_routing") ||
      true_member(*o, "_larkspan_force_chat_dialect")) {
    return std::nullopt;
  }
  if (has_compaction_trigger(*o)) return std::nullopt;
  if (upstream::is_chat_conversion_path(provider, path) ||
      upstream::is_anthropic_conversion_path(provider, path)) {
    return std::nullopt;
  }
  // The routing questions and the strikes go by the mapped model name; the mapped body is used for
  // nothing else.
  const json::value mapped = upstream::model_mapper::map_model(body, provider);
  std::string model;
  if (const auto* m = mapped.is_object() ? mapped.get_object().if_contains("model") : nullptr;
      m && m->is_string()) {
    model = std::string(text::trim(m->get_string()));
  }
  if (model.empty()) return std::nullopt;
  // Without model routing and the catalogue there is no telling whether the
  // model may change its dialect: it stays native.
  if (!routing.is_picker_model || !routing.routed_elsewhere || !routing.pinned_to_responses ||
      !routing.is_official_slug || !routing.rejects_images) {
    return std::nullopt;
  }
  if (routing.is_picker_model(model)) return std::nullopt;
  if (routing.routed_elsewhere(provider, model)) return std::nullopt;
  if (routing.pinned_to_responses(provider, model)) return std::nullopt;
  if (routing.is_official_slug(provider, model)) return std::nullopt;
  if (routing.rejects_images(error)) return std::nullopt;
  auto signature = refusal_signature(error);
  if (!signature) return std::nullopt;
  // Copies the incoming body, not the mapped one, and leaves the caller's untouched. model is
  // moved here, so it must not be read afterwards.
  ChatFallback fallback{body, std::move(model), *signature};
  fallback.body.get_object()["_larkspan_force_chat_dialect"] = true;
  return fallback;
}

std::uint32_t count_dialect_strike(std::string_view provider_id, std::string_view model) {
  const std::string key = strike_key(provider_id, model);
  // 0 tells the caller that nothing was counted; a stored pair returns at least 1.
  if (key.size() > kMaxStrikeKeyBytes) return 0;
  auto& table = strikes();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(key);
  if (it == table.entries.end()) {
    // Makes room before inserting: a full table of 256 drops to 255 by losing the pair whose count
    // changed longest ago. Existing pairs skip this, so counting them evicts nobody.
    while (table.entries.size() > kMaxStrikeEntries - 1) {
      auto oldest = table.entries.begin();
      for (auto e = table.entries.begin(); e != table.entries.end(); ++e) {
        if (e->second.changed < oldest->second.changed) oldest = e;
      }
      table.entries.erase(oldest);
    }
    it = table.entries.emplace(key, Strike{}).first;
  }
  auto& strike = it->second;
  if (strike.count < std::numeric_limits<std::uint32_t>::max()) ++strike.count;
  strike.changed = Clock::now();
  return strike.count;
}

void clear_dialect_strikes(std::string_view provider_id, std::string_view model) {
  auto& table = strikes();
  std::lock_guard lock(table.mutex);
  // Erases the entry instead of zeroing it, which frees its slot; the next strike starts again at
  // 1.
  if (auto it = table.entries.find(strike_key(provider_id, model)); it != table.entries.end())
    table.entries.erase(it);
}

bool prefer_fallback_error(const ProxyError& kept, const ProxyError& resend) {
  if (resend.kind == ProxyErrorKind::RequestSendBudgetExceeded ||
      resend.kind == ProxyErrorKind::RequestDeadlineExceeded) {
    // The request ran out of its own sends or time, and that has to reach the caller whatever the
    // native send said.
    return true;
  }
  if (kept.kind != ProxyErrorKind::UpstreamError || resend.kind != ProxyErrorKind::UpstreamError)
    return false;
  // Only a resend that was understood but rejected tells more than the first error. Kept 404 and
  // resend 400 gives the resend's error; kept 400 with a text and resend 422 keeps the first.
  if (resend.status != 400 && resend.status != 415 && resend.status != 422) return false;
  if (kept.status == 404 || kept.status == 405 || kept.status == 501) return true;
  return !kept.body || text::trim(*kept.body).empty();
}

std::string classify_unsupported(const ProxyError& error, bool weak) {
  if (error.kind != ProxyErrorKind::UpstreamError) return error::error_log_summary(error);
  const std::string message = lowered_message(error);
  std::string_view label = "protocol";
  if (weak) {
    label = "unavailable";
  } else if (error.status == 404 || error.status == 405 || is_route_not_found(message)) {
    label = "missing_endpoint";
  } else if (error.status == 501 || contains(message, "not implemented")) {
    label = "not_implemented";
  }
  return "HTTP " + std::to_string(error.status) + ": " + std::string(label);
}

boost::asio::awaitable<void> remember_dialect(std::string model, const app_config::Provider& provider,
                                              const ProxyError& error, bool weak,
                                              const DialectRouting& routing) {
  std::string reason = cut_chars(classify_unsupported(error, weak), kMaxReasonChars);
  // Copied so that neither the job nor the code after the await depends on the provider, error and
  // routing references.
  const std::string provider_id = provider.id;
  // Named before the await: g++ 12 mishandles the captures of a lambda temporary inside co_await.
  auto store = [given = routing.store_learned_dialect, provider_id, model, reason]() {
    // An empty hook falls back to the model-routing settings.
    return given ? given(provider_id, model, reason)
                 : model_routing::record_learned_dialect(provider_id, model, reason);
  };
  auto job = co_await runtime::guarded_blocking_job(std::move(store));
  // Two layers can fail: job is empty when the task itself broke, *job holds an error when the
  // store ran and refused. Either one ends here without an event.
  if (!job) {
    spdlog::warn("[Codex] [Dialect] 记住 model={} 的方言任务失败: {}", model, job.error());
    co_return;
  }
  if (!*job) {
    spdlog::warn("[Codex] [Dialect] 记住 model={} 的方言失败: {}", model, job->error().display());
    co_return;
  }
  spdlog::info("[Codex] [Dialect] 已记住 model={} 在 provider={} 上走 Chat Completions（模型目录里可改回）",
               model, provider_id);
  // The dialect is stored by now, so a failing notification is logged and must not escape to the
  // caller.
  try {
    emit_event("model-routing-changed", json::object{{"providerId", provider_id},
                                                     {"model", model},
                                                     {"upstreamDialect", "chat"},
                                                     {"source", "fallback"}});
  } catch (const std::exception& e) {
    spdlog::warn("[Codex] [Dialect] 通知前端模型目录变更失败: {}", e.what());
  }
}

}  // namespace larkspan::proxy::forward
