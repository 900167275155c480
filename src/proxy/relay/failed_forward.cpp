#include "proxy/relay/failed_forward.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <cmath>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/relay/body_text.hpp"
#include "proxy/relay/reply_texts.hpp"
#include "proxy/relay/upstream_explain.hpp"

namespace larkspan::proxy::relay {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kEmptyErrorResponse{
    "Upstream returned an empty error response", "上游返回了一个空的错误响应", "上游回傳了一個空的錯誤回應",
    "上流が空のエラーレスポンスを返しました"};

std::string_view pick(const std::array<std::string_view, 4>& t, core::LanguageIndex lang) {
  return t[lang < 4 ? lang : 1];
}

/// The error value's message: the first of "message", "detail" and "status_msg" that is
/// present (else "/base_resp/status_msg"), when that is a string; otherwise the value's own
/// text when it is a string, or its compact JSON.
json::value error_message_of(const json::value& source) {
  const json::value* found = nullptr;
  if (const auto* o = source.if_object()) {
    for (std::string_view key : {"message", "detail", "status_msg"})
      if ((found = o->if_contains(key))) break;
    if (!found) {
      boost::system::error_code ec;
      found = source.find_pointer("/base_resp/status_msg", ec);
    }
  }
  if (found && found->is_string()) return found->get_string();
  if (source.is_string()) return source.get_string();
  return json::value(json_text::compact(source));
}

}  // namespace

json::value map_chat_error(const json::value* value, core::LanguageIndex lang) {
  json::object error;
  if (!value) {
    error["message"] = pick(kEmptyErrorResponse, lang);
    error["type"] = "upstream_error";
    error["code"] = nullptr;
    error["param"] = nullptr;
  } else if (value->is_string()) {
    error["message"] = value->get_string();
    error["type"] = "upstream_error";
    error["code"] = nullptr;
    error["param"] = nullptr;
  } else {
    const json::value* source = value;
    if (const auto* o = value->if_object())
      if (const auto* inner = o->if_contains("error")) source = inner;
    error["message"] = error_message_of(*source);
    const auto* so = source->if_object();
    const json::value* type = so ? so->if_contains("type") : nullptr;
    error["type"] = type && type->is_string() ? *type : json::value("upstream_error");
    const json::value* code = so ? so->if_contains("code") : nullptr;
    if (!code) {
      boost::system::error_code ec;
      code = source->find_pointer("/base_resp/status_code", ec);
    }
    error["code"] = code ? *code : json::value(nullptr);
    const json::value* param = so ? so->if_contains("param") : nullptr;
    error["param"] = param ? *param : json::value(nullptr);
  }
  json::object out;
  out["error"] = std::move(error);
  return out;
}

bool is_official_provider(const app_config::Provider& provider) {
  return provider.id == "codex-official" && provider.category && *provider.category == "official";
}

std::string whole_percent(double value) {
  double r = std::nearbyint(value);  // default rounding mode: halves to even
  return fmt::format("{:.0f}", r);
}

ProxyResult<core::Reply> proxy_error_response(const handler_context::HandlerContext& context,
                                              std::string_view endpoint, ProxyError error,
                                              std::optional<OfficialFirstReason> reason) {
  return proxy_error_response(context, endpoint, std::move(error), reason, core::ui_language_index());
}

ProxyResult<core::Reply> proxy_error_response(const handler_context::HandlerContext& context,
                                              std::string_view endpoint, ProxyError error,
                                              std::optional<OfficialFirstReason> reason,
                                              core::LanguageIndex lang) {
  if (lang > 3) lang = 1;
  std::uint16_t status = error::status_code(error);
  if (status < 100 || status > 999) status = 500;
  const std::string& provider_name = context.provider->name;
  const std::string& model = context.model;
  const bool upstream = error.kind == ProxyErrorKind::UpstreamError;

  json::value body;
  bool html = false;
  bool still_too_large = false;
  std::uint64_t images_removed = 0;
  if (!upstream) {
    json::object e;
    e["message"] = error::proxy_error_localized(lang, error);
    e["type"] = "proxy_error";
    e["code"] = error::error_code(error);
    e["param"] = nullptr;
    json::object o;
    o["error"] = std::move(e);
    body = std::move(o);
  } else if (!error.body) {
    body = map_chat_error(nullptr, lang);
  } else {
    boost::system::error_code ec;
    json::value parsed = json_read::parse(*error.body, ec);
    if (ec) parsed = json::string(*error.body);
    html = looks_like_html(*error.body);
    boost::system::error_code pec;
    if (const auto* code = parsed.find_pointer("/error/code", pec);
        code && code->is_string() && code->get_string() == "larkspan_payload_still_too_large") {
      still_too_large = true;
      if (const auto* n = parsed.find_pointer("/error/images_removed", pec)) {
        if (n->is_uint64()) images_removed = n->get_uint64();
        if (n->is_int64() && n->get_int64() >= 0) images_removed = static_cast<std::uint64_t>(n->get_int64());
      }
    }
    body = map_chat_error(&parsed, lang);
  }

  if (auto* root = body.if_object()) {
    if (auto* e = root->if_contains("error"); e && e->is_object()) {
      auto& eo = e->get_object();
      std::string cause;
      if (const auto* m = eo.if_contains("message");
          m && m->is_string() && !text::trim(m->get_string()).empty())
        cause = std::string(m->get_string());
      else
        cause = error::proxy_error_localized(lang, error);
      std::optional<std::string> message;
      if (upstream)
        message =
            explain_upstream_error(lang, error.status, provider_name, model, endpoint, html, cause,
                                   still_too_large, images_removed, is_official_provider(*context.provider));
      if (!message) {
        std::string status_part = upstream ? core::fill(pick(texts::kFailedStatusPart, lang),
                                                        {{"status", std::to_string(error.status)}})
                                           : std::string();
        message = core::fill(pick(texts::kFailedContext, lang), {{"endpoint", endpoint},
                                                                 {"provider", provider_name},
                                                                 {"model", model},
                                                                 {"status part", status_part},
                                                                 {"cause", cause}});
      }
      eo["message"] = compact_log_text(*message, 1800);
      const auto* type = eo.if_contains("type");
      if (!type || !type->is_string() || text::trim(type->get_string()).empty()) eo["type"] = "proxy_error";
      const auto* code = eo.if_contains("code");
      if (!code || code->is_null()) eo["code"] = error::error_code(error);
      if (!eo.contains("param")) eo["param"] = nullptr;
      eo["provider"] = provider_name;
      eo["model"] = model;
      eo["endpoint"] = endpoint;
      if (upstream) eo["upstream_status"] = error.status;
    }
  }

  if (reason) {
    boost::system::error_code ec;
    if (auto* slot = body.find_pointer("/error/message", ec)) {
      static const std::array<std::string_view, 4>* kSentences[] = {
          &texts::kNoticeSignInRejectedSentence, &texts::kNoticeQuotaUsedUpSentence,
          &texts::kNoticeQuotaNotReadSentence, &texts::kNoticeBelowReserveSentence};
      static const std::array<std::string_view, 4>* kHints[] = {
          &texts::kNoticeSignInRejectedHint, &texts::kNoticeQuotaUsedUpHint, &texts::kNoticeQuotaNotReadHint,
          &texts::kNoticeBelowReserveHint};
      static const std::array<std::string_view, 4>* kWindows[] = {
          &texts::kNoticeWindow0, &texts::kNoticeWindow1, &texts::kNoticeWindow2};
      std::uint8_t kind = reason->kind < 4 ? reason->kind : 0;
      std::string window(pick(*kWindows[reason->window < 3 ? reason->window : 0], lang));
      std::string remaining = whole_percent(reason->remaining_percent);
      std::string reserve = whole_percent(reason->reserve_percent);
      std::string sentence = core::fill(
          pick(*kSentences[kind], lang),
          {{"provider", provider_name}, {"window", window}, {"remaining", remaining}, {"reserve", reserve}});
      std::string existing = slot->is_string() ? std::string(slot->get_string()) : std::string();
      std::string joined =
          core::join_words(lang != 0, {sentence, existing, std::string(pick(*kHints[kind], lang))});
      *slot = compact_log_text(joined, 2200);
    }
  }

  core::Reply reply;
  reply.status = status;
  reply.headers.set("Content-Type", "application/json");
  reply.body = json_text::compact(body);
  reply.extensions.insert(core::ResponseErrorSummary{error::error_log_summary(error)});
  error::add_retry_after(error, reply);
  return reply;
}

}  // namespace larkspan::proxy::relay
