/*
 * Builds the proxy's error values and turns them into display text, user text in four languages,
 * log summaries and HTTP replies. The kind drives it all: it indexes one table of names, statuses
 * and codes, and the switches use it to pick the wording and the payload field to read. A factory
 * fills only the fields of its kind, and the text functions read just those. into_response is the
 * last step: it chooses status and body and attaches the log summary and the upstream's
 * retry-after.
 */
#include "proxy/core/proxy_error.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "proxy/core/server_stop.hpp"

namespace larkspan::proxy::error {
namespace {

using K = ProxyErrorKind;

// Leaves number and status at 0 and body and retry_after unset; factories whose kind carries more
// fill those fields afterwards.
ProxyError make(K kind, std::string detail = {}) {
  ProxyError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

struct KindInfo {
  std::string_view name;
  std::uint16_t status;
  std::string_view code;
};

// Rows stand in the order of ProxyErrorKind, because info uses the enum value as the index:
// Timeout is 19, so it is the twentieth row. A new kind needs its row at the same position and a
// larger array size; one row too few still compiles and leaves an empty last row. The 0 of
// UpstreamError is no real status: that kind brings its own.
constexpr std::array<KindInfo, 23> kKinds = {{
    {"UpstreamBodyTooLarge", 502, "larkspan_proxy_error"},
    {"AlreadyRunning", 409, "larkspan_proxy_error"},
    {"NotRunning", 503, "larkspan_proxy_error"},
    {"BindFailed", 500, "larkspan_proxy_error"},
    {"StopTimeout", 500, "larkspan_proxy_error"},
    {"StopFailed", 500, "larkspan_proxy_error"},
    {"ForwardFailed", 502, "larkspan_forward_failed"},
    {"NoAvailableProvider", 503, "larkspan_no_available_provider"},
    {"AllProvidersCircuitOpen", 503, "larkspan_all_providers_circuit_open"},
    {"NoProvidersConfigured", 503, "larkspan_no_providers_configured"},
    {"ProviderUnhealthy", 503, "larkspan_provider_unhealthy"},
    {"UpstreamError", 0, "larkspan_upstream_error"},
    {"RequestSendBudgetExceeded", 503, "larkspan_request_send_budget_exceeded"},
    {"RequestDeadlineExceeded", 504, "larkspan_request_deadline_exceeded"},
    {"MaxRetriesExceeded", 503, "larkspan_max_retries_exceeded"},
    {"DatabaseError", 500, "larkspan_database_error"},
    {"ConfigError", 400, "larkspan_config_error"},
    {"TransformError", 422, "larkspan_transform_error"},
    {"InvalidRequest", 400, "larkspan_invalid_request"},
    {"Timeout", 504, "larkspan_timeout"},
    {"StreamIdleTimeout", 504, "larkspan_timeout"},
    {"AuthError", 401, "larkspan_auth_error"},
    {"InternalError", 500, "larkspan_internal_error"},
}};

const KindInfo& info(K kind) { return kKinds[static_cast<std::size_t>(kind)]; }

/// Localized texts of indexes 1 to 3 (Simplified, Traditional, Japanese).
/// Texts of the kinds with a detail end where the detail is appended.
using Localized = std::array<std::string_view, 3>;

// Gives null for the five server start and stop kinds, which makes proxy_error_localized fall back
// to English. The number in each name is the enum value. Texts with {} are format strings, so a
// stray brace in them would make fmt throw at run time.
const Localized* localized_table(K kind) {
  static const Localized k0 = {"上游响应体超过了大小上限：{} 字节", "上游回應內容超過了大小上限：{} 位元組",
                               "上流のレスポンス本文がサイズ上限を超えました：{} バイト"};
  static const Localized k6 = {"未能转发请求：", "未能轉送請求：", "転送できませんでした："};
  static const Localized k7 = {"无可用的连接", "無可用的連線", "利用できる接続がありません"};
  static const Localized k8 = {
      "所有连接均处于熔断状态，暂无可用渠道", "所有連線均處於熔斷狀態，暫無可用渠道",
      "すべての接続がサーキットブレーカーにより停止しているため、現在利用できるチャネルがありません"};
  static const Localized k9 = {"尚未配置连接", "尚未設定連線", "接続がまだ設定されていません"};
  static const Localized k10 = {"连接状态异常：", "連線狀態異常：", "接続の状態が異常です："};
  static const Localized k11 = {"上游错误（HTTP {}）", "上游錯誤（HTTP {}）", "上流のエラー（HTTP {}）"};
  static const Localized k12 = {"此次请求已达到上游发送次数上限，请重试。",
                                "此次請求已達到上游傳送次數上限，請重試。",
                                "上流への送信回数の上限に達しました。もう一度お試しください。"};
  static const Localized k13 = {"此次请求已达到总等待时间上限，请重试。",
                                "此次請求已達到總等候時間上限，請重試。",
                                "リクエスト全体の待機時間の上限に達しました。もう一度お試しください。"};
  static const Localized k14 = {"所有连接均已失败，重试次数已用完", "所有連線均已失敗，重試次數已用完",
                                "すべての接続が失敗し、再試行の上限に達しました"};
  static const Localized k15 = {"数据库错误：", "資料庫錯誤：", "データベースのエラー："};
  static const Localized k16 = {"配置有误：", "設定有誤：", "設定に問題があります："};
  static const Localized k17 = {"请求或响应的格式转换失败：", "請求或回應的格式轉換失敗：",
                                "リクエストまたはレスポンスの形式変換でエラーが発生しました："};
  static const Localized k18 = {"请求无效：", "請求無效：", "無効なリクエストです："};
  static const Localized k19 = {"请求超时：", "請求逾時：", "リクエストがタイムアウトしました："};
  static const Localized k20 = {"流式响应 {} 秒内无数据，已超时", "串流回應 {} 秒內無資料，已逾時",
                                "ストリーミング応答が {} 秒間途絶えたため、タイムアウトしました"};
  static const Localized k21 = {"鉴权未通过：", "驗證未通過：", "認証に失敗しました："};
  static const Localized k22 = {"内部错误：", "內部錯誤：", "内部エラー："};
  switch (kind) {
    case K::UpstreamBodyTooLarge:
      return &k0;
    case K::ForwardFailed:
      return &k6;
    case K::NoAvailableProvider:
      return &k7;
    case K::AllProvidersCircuitOpen:
      return &k8;
    case K::NoProvidersConfigured:
      return &k9;
    case K::ProviderUnhealthy:
      return &k10;
    case K::UpstreamError:
      return &k11;
    case K::RequestSendBudgetExceeded:
      return &k12;
    case K::RequestDeadlineExceeded:
      return &k13;
    case K::MaxRetriesExceeded:
      return &k14;
    case K::DatabaseError:
      return &k15;
    case K::ConfigError:
      return &k16;
    case K::TransformError:
      return &k17;
    case K::InvalidRequest:
      return &k18;
    case K::Timeout:
      return &k19;
    case K::StreamIdleTimeout:
      return &k20;
    case K::AuthError:
      return &k21;
    case K::InternalError:
      return &k22;
    default:
      return nullptr;
  }
}

/// Collapses runs of white space to one space and cuts to 180 characters.
std::string collapse_and_cut(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool in_space = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      in_space = true;
      continue;
    }
    // The space is written only when the next visible character comes, so white space at both ends
    // vanishes: " a \n b " becomes "a b".
    if (in_space && !collapsed.empty()) collapsed += ' ';
    in_space = false;
    collapsed += c;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so a
    // three-byte character counts once and is never split.
    if ((static_cast<unsigned char>(collapsed[i]) & 0xC0) != 0x80) {
      // Reached at the first byte of the 181st character; a text of exactly 180 stays whole.
      if (chars == 180) return collapsed.substr(0, i) + "...";
      ++chars;
    }
  }
  return collapsed;
}

}  // namespace

ProxyError ProxyError::upstream_body_too_large(std::uint64_t size) {
  auto e = make(K::UpstreamBodyTooLarge);
  e.number = size;
  return e;
}
ProxyError ProxyError::already_running() { return make(K::AlreadyRunning); }
ProxyError ProxyError::not_running() { return make(K::NotRunning); }
// Shares the kind with not_running, so status 503 and the code are the same; only the detail
// differs, which fmt_display appends.
ProxyError ProxyError::server_stopped() {
  return make(K::NotRunning, std::string(core::kStoppedInFlightText));
}
ProxyError ProxyError::bind_failed(std::string d) { return make(K::BindFailed, std::move(d)); }
ProxyError ProxyError::stop_timeout() { return make(K::StopTimeout); }
ProxyError ProxyError::stop_failed(std::string d) { return make(K::StopFailed, std::move(d)); }
ProxyError ProxyError::forward_failed(std::string d) { return make(K::ForwardFailed, std::move(d)); }
ProxyError ProxyError::no_available_provider() { return make(K::NoAvailableProvider); }
ProxyError ProxyError::all_providers_circuit_open() { return make(K::AllProvidersCircuitOpen); }
ProxyError ProxyError::no_providers_configured() { return make(K::NoProvidersConfigured); }
ProxyError ProxyError::provider_unhealthy(std::string d) { return make(K::ProviderUnhealthy, std::move(d)); }
// The status may lie outside the HTTP range; into_response corrects it for the reply. retry_after
// is no parameter, so a caller that has the value must set it on the result, or the reply goes out
// without it.
ProxyError ProxyError::upstream_error(std::uint16_t status, std::optional<std::string> body) {
  auto e = make(K::UpstreamError);
  e.status = status;
  e.body = std::move(body);
  return e;
}
ProxyError ProxyError::request_send_budget_exceeded() { return make(K::RequestSendBudgetExceeded); }
ProxyError ProxyError::request_deadline_exceeded() { return make(K::RequestDeadlineExceeded); }
ProxyError ProxyError::max_retries_exceeded() { return make(K::MaxRetriesExceeded); }
ProxyError ProxyError::database_error(std::string d) { return make(K::DatabaseError, std::move(d)); }
ProxyError ProxyError::config_error(std::string d) { return make(K::ConfigError, std::move(d)); }
ProxyError ProxyError::transform_error(std::string d) { return make(K::TransformError, std::move(d)); }
ProxyError ProxyError::invalid_request(std::string d) { return make(K::InvalidRequest, std::move(d)); }
ProxyError ProxyError::timeout(std::string d) { return make(K::Timeout, std::move(d)); }
ProxyError ProxyError::stream_idle_timeout(std::uint64_t seconds) {
  auto e = make(K::StreamIdleTimeout);
  e.number = seconds;
  return e;
}
ProxyError ProxyError::auth_error(std::string d) { return make(K::AuthError, std::move(d)); }
ProxyError ProxyError::internal_error(std::string d) { return make(K::InternalError, std::move(d)); }

std::string ProxyError::display() const { return fmt_display(*this); }

std::string truncate_chars(std::string_view text) { return text::clip_chars(text, 300); }

std::string upstream_error_text(std::uint16_t status, const std::optional<std::string>& body) {
  // An empty body (one never read, or over the read limit) is no body.
  if (!body || body->empty()) return fmt::format("Upstream error (HTTP {})", status);
  // Only this quoted copy is cut; the error keeps its full body, which into_response can send on
  // whole.
  return fmt::format("Upstream error (HTTP {}): {}", status, truncate_chars(*body));
}

std::string fmt_display(const ProxyError& e) {
  // Without a default, a compiler with switch warnings on can point out a kind that has no text.
  // The return after the switch serves only values outside the enum.
  switch (e.kind) {
    case K::UpstreamBodyTooLarge:
      return fmt::format("Upstream response body exceeds the size limit: {} bytes", e.number);
    case K::AlreadyRunning:
      return "Server is already running";
    case K::NotRunning:
      return e.detail.empty() ? std::string("Server is not running") : "Server is not running: " + e.detail;
    case K::BindFailed:
      return "Failed to bind address: " + e.detail;
    case K::StopTimeout:
      return "Stop timed out";
    case K::StopFailed:
      return "Stop failed: " + e.detail;
    case K::ForwardFailed:
      return "Request forwarding failed: " + e.detail;
    case K::NoAvailableProvider:
      return "No provider available";
    case K::AllProvidersCircuitOpen:
      return "All providers are circuit-open; no channel available";
    case K::NoProvidersConfigured:
      return "No provider configured";
    case K::ProviderUnhealthy:
      return "Provider unhealthy: " + e.detail;
    case K::UpstreamError:
      return upstream_error_text(e.status, e.body);
    case K::RequestSendBudgetExceeded:
      return "The request reached its upstream send limit. Please try again.";
    case K::RequestDeadlineExceeded:
      return "The request reached its total waiting time limit. Please try again.";
    case K::MaxRetriesExceeded:
      return "Maximum retries exceeded";
    case K::DatabaseError:
      return "Database error: " + e.detail;
    case K::ConfigError:
      return "Configuration error: " + e.detail;
    case K::TransformError:
      return "Format conversion error: " + e.detail;
    case K::InvalidRequest:
      return "Invalid request: " + e.detail;
    case K::Timeout:
      return "Timeout: " + e.detail;
    case K::StreamIdleTimeout:
      return fmt::format("Streaming response idle timeout: no data for {}s", e.number);
    case K::AuthError:
      return "Authentication failed: " + e.detail;
    case K::InternalError:
      return "Internal error: " + e.detail;
  }
  return "Internal error";
}

std::uint16_t status_code(const ProxyError& e) {
  // The table holds 0 for this kind. A caller that sends this value must check its range, as
  // into_response does.
  if (e.kind == K::UpstreamError) return e.status;
  return info(e.kind).status;
}

std::string_view error_code(const ProxyError& e) { return info(e.kind).code; }

std::string_view kind_name(ProxyErrorKind kind) { return info(kind).name; }

std::string proxy_error_text(const ProxyError& e) {
  // Kinds not listed here share the display text, so rewording one of them in fmt_display changes
  // the user text too.
  switch (e.kind) {
    case K::ForwardFailed:
      return "Forwarding failed: " + e.detail;
    case K::MaxRetriesExceeded:
      return "All providers failed; retries exhausted";
    case K::TransformError:
      return "Request/response transform error: " + e.detail;
    case K::Timeout:
      return "Request timed out: " + e.detail;
    default:
      return fmt_display(e);
  }
}

std::string proxy_error_localized(core::LanguageIndex index, const ProxyError& e) {
  // Besides choosing English, this keeps index - 1 below within 0 to 2, the bounds of Localized.
  if (index == 0 || index > 3) return proxy_error_text(e);
  const Localized* table = localized_table(e.kind);
  // None of these kinds is reworded in proxy_error_text, so the display text is also their English
  // user text.
  if (table == nullptr) return fmt_display(e);
  const std::string_view text = (*table)[index - 1];
  switch (e.kind) {
    case K::UpstreamBodyTooLarge:
    case K::StreamIdleTimeout:
      // The pattern is picked at run time, hence fmt::runtime. With number 30, index 1 gives "流式响应
      // 30 秒内无数据，已超时".
      return fmt::format(fmt::runtime(text), e.number);
    case K::UpstreamError: {
      std::string out = fmt::format(fmt::runtime(text), e.status);
      // The body is appended after formatting, so braces in it are not read as placeholders.
      // Status 500 with body "busy" gives "上流のエラー（HTTP 500）：busy" at index 3.
      if (e.body && !e.body->empty()) {
        out += "：";
        out += truncate_chars(*e.body);
      }
      return out;
    }
    case K::ForwardFailed:
    case K::ProviderUnhealthy:
    case K::DatabaseError:
    case K::ConfigError:
    case K::TransformError:
    case K::InvalidRequest:
    case K::Timeout:
    case K::AuthError:
    case K::InternalError:
      // These texts end in a full-width colon, so the detail follows directly. A kind with a
      // detail must be listed above, or the default branch drops it.
      return std::string(text) + e.detail;
    default:
      return std::string(text);
  }
}

// Differs from proxy_error_localized at index 0 only: ForwardFailed with detail "x" reads "Request
// forwarding failed: x" here and "Forwarding failed: x" there.
std::string proxy_error_message(core::LanguageIndex index, const ProxyError& e) {
  if (index == 0) return fmt_display(e);
  return proxy_error_localized(index, e);
}

// Does not depend on the interface language. An upstream error shows its status alone, without the
// body. For the other kinds listed here the 180 characters cover the detail but not the prefix; in
// the default branch they cover the whole display text.
std::string error_log_summary(const ProxyError& e) {
  switch (e.kind) {
    case K::UpstreamError:
      return fmt::format("上游 HTTP {}", e.status);
    case K::ForwardFailed:
      return "请求转发失败: " + collapse_and_cut(e.detail);
    case K::ConfigError:
      return "配置错误: " + collapse_and_cut(e.detail);
    case K::TransformError:
      return "响应转换失败: " + collapse_and_cut(e.detail);
    case K::Timeout:
      return "请求超时: " + collapse_and_cut(e.detail);
    case K::AuthError:
      return "认证失败: " + collapse_and_cut(e.detail);
    default:
      return collapse_and_cut(fmt_display(e));
  }
}

// A retry_after on another kind is ignored. Both return paths of into_response need this call, the
// early one for JSON bodies included.
void add_retry_after(const ProxyError& error, core::Reply& reply) {
  if (error.kind == K::UpstreamError && error.retry_after)
    reply.headers.set("retry-after", *error.retry_after);
}

core::Reply into_response(ProxyError error) {
  return into_response(std::move(error), core::ui_language_index());
}

// An upstream error keeps the upstream's status and, where it is JSON, its body; other kinds get
// the table's status and a body made here.
core::Reply into_response(ProxyError error, core::LanguageIndex index) {
  std::uint16_t status = 0;
  boost::json::value body;
  // Gives {"error":{"message":"...","type":"..."}}. The type tells an upstream's failure from the
  // proxy's own; the stable code is not included.
  auto error_object = [](std::string message, std::string_view type) {
    boost::json::object inner;
    inner["message"] = std::move(message);
    inner["type"] = type;
    boost::json::object outer;
    outer["error"] = std::move(inner);
    return boost::json::value(std::move(outer));
  };

  if (error.kind == K::UpstreamError) {
    // A status such as 0 or 42 becomes 502, while 429 goes through unchanged. A message built
    // below still shows the number received.
    status = (error.status >= 100 && error.status <= 999) ? error.status : 502;
    if (!error.body) {
      std::string message = index == 0 ? fmt::format("Upstream error (status {})", error.status)
                                       : proxy_error_localized(index, error);
      body = error_object(std::move(message), "upstream_error");
    } else {
      boost::system::error_code ec;
      // A check only: the parsed value is dropped, and the reply is made from the text.
      json_read::parse(*error.body, ec);
      if (!ec) {
        // Valid JSON goes out byte for byte, so content and key order stay.
        core::Reply reply;
        reply.status = status;
        reply.headers.append("content-type", "application/json");
        // Empties the body inside error, so nothing after this may rely on it. The summary and
        // retry-after below read only kind, status and retry_after; a summary that quoted the body
        // would have to be made first.
        reply.body = std::move(*error.body);
        reply.extensions.insert(core::ResponseErrorSummary{error_log_summary(error)});
        add_retry_after(error, reply);
        return reply;
      }
      // Text that is not JSON, such as an HTML page, becomes the message in full, without the
      // 300-character cut.
      body = error_object(*error.body, "upstream_error");
    }
  } else {
    status = info(error.kind).status;
    std::string message = index == 0 ? fmt_display(error) : proxy_error_localized(index, error);
    body = error_object(std::move(message), "proxy_error");
  }

  core::Reply reply = core::json_reply(status, body);
  reply.extensions.insert(core::ResponseErrorSummary{error_log_summary(error)});
  add_retry_after(error, reply);
  return reply;
}

}  // namespace larkspan::proxy::error
