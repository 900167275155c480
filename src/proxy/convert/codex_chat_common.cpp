#include "proxy/convert/codex_chat_common.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::codex_chat_common {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 4> k_default_error_message = {
    "upstream error event in SSE stream", "上游在 SSE 流中发送了错误事件，但未附带说明",
    "上游在 SSE 串流中送出了錯誤事件，但未附帶說明",
    "上流が SSE ストリームでエラーイベントを送信しましたが、説明は含まれていません"};
constexpr std::array<std::string_view, 4> k_error_code_prefix = {"upstream error: ", "上游错误：",
                                                                 "上游錯誤：", "上流のエラー："};

std::size_t language() { return std::min<std::size_t>(core::ui_language_index(), 3); }

// The member's string when it is a string that is not blank.
const json::string* non_blank_member(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& s = value->get_string();
  return is_blank(s) ? nullptr : &s;
}

// The member's string when it is a string that is not empty.
const json::string* non_empty_member(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return nullptr;
  return &value->get_string();
}

std::optional<std::string> number_text(const json::value& value) {
  std::string out;
  switch (value.kind()) {
    case json::kind::int64:
      if (value.get_int64() == 0) return std::nullopt;
      out = std::to_string(value.get_int64());
      return out;
    case json::kind::uint64:
      if (value.get_uint64() == 0) return std::nullopt;
      out = std::to_string(value.get_uint64());
      return out;
    case json::kind::double_: {
      const double d = value.get_double();
      if (d == 0) return std::nullopt;
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    default:
      return std::nullopt;
  }
}

std::string join_blank_line(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

}  // namespace

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

bool is_blank_value(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return true;
    case json::kind::string:
      return is_blank(value.get_string());
    case json::kind::array:
      return value.get_array().empty();
    case json::kind::object:
      return value.get_object().empty();
    default:
      return false;
  }
}

std::optional<std::string> error_code_of(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* type = non_blank_member(*object, "type")) return std::string(*type);
  const auto* code = object->if_contains("code");
  if (code == nullptr) return std::nullopt;
  if (code->is_number()) return number_text(*code);
  if (code->is_string() && !is_blank(code->get_string())) return std::string(code->get_string());
  return std::nullopt;
}

std::optional<std::string> error_message_of(const json::value& value) {
  if (value.is_string()) {
    if (!is_blank(value.get_string())) return std::string(value.get_string());
    return std::nullopt;
  }
  if (const auto* object = value.if_object()) {
    for (std::string_view key : {"message", "detail"}) {
      if (const auto* s = non_blank_member(*object, key)) return std::string(*s);
    }
  }
  if (auto code = error_code_of(value)) return std::string(k_error_code_prefix[language()]) + *code;
  return std::nullopt;
}

std::optional<ChatErrorInfo> map_error_body(std::string_view event_name, const json::value& body) {
  if (const auto* object = body.if_object()) {
    if (const auto* error = object->if_contains("error")) {
      if (auto message = error_message_of(*error))
        return ChatErrorInfo{std::move(*message), error_code_of(*error)};
    }
  }
  if (text::ascii_iequals(event_name, "error")) {
    auto message = error_message_of(body);
    return ChatErrorInfo{message ? std::move(*message) : std::string(k_default_error_message[language()]),
                         error_code_of(body)};
  }
  return std::nullopt;
}

std::optional<std::string> reasoning_detail_text(const json::value& detail) {
  const auto* object = detail.if_object();
  if (object == nullptr) return std::nullopt;
  for (std::string_view key : {"text", "content", "summary"}) {
    if (const auto* s = non_empty_member(*object, key)) return std::string(*s);
  }
  const auto* parts = object->if_contains("parts");
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& part : parts->get_array()) {
    if (auto text = reasoning_detail_text(part)) texts.push_back(std::move(*text));
  }
  if (texts.empty()) return std::nullopt;
  return join_blank_line(texts);
}

std::optional<std::string> reasoning_from_message(const json::value& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return std::nullopt;
  for (std::string_view key : {"reasoning_content", "reasoning"}) {
    if (const auto* s = non_empty_member(*object, key)) return std::string(*s);
  }
  if (const auto* reasoning = object->if_contains("reasoning"); reasoning && reasoning->is_object()) {
    for (std::string_view key : {"content", "text", "summary"}) {
      if (const auto* s = non_empty_member(reasoning->get_object(), key)) return std::string(*s);
    }
  }
  const auto* details = object->if_contains("reasoning_details");
  if (details == nullptr) return std::nullopt;
  if (details->is_string()) {
    if (details->get_string().empty()) return std::nullopt;
    return std::string(details->get_string());
  }
  if (details->is_object()) return reasoning_detail_text(*details);
  if (details->is_array()) {
    std::vector<std::string> texts;
    for (const auto& element : details->get_array()) {
      if (auto text = reasoning_detail_text(element)) texts.push_back(std::move(*text));
    }
    if (texts.empty()) return std::nullopt;
    return join_blank_line(texts);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_think_tags(std::string_view text) {
  // Leading white space: trimming both ends and keeping the start of the result.
  const auto trimmed = text::trim(text);
  std::string_view rest = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  if (!rest.starts_with(open)) return std::nullopt;
  rest.remove_prefix(open.size());
  const auto end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  std::string reasoning(text::trim(rest.substr(0, end)));
  auto after = rest.substr(end + close.size());
  const auto start = after.find_first_not_of("\r\n\t ");
  after = start == std::string_view::npos ? std::string_view{} : after.substr(start);
  return std::pair{std::move(reasoning), std::string(after)};
}

void append_reasoning_content(json::object& message, std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return;
  if (auto* existing = message.if_contains("reasoning_content");
      existing && existing->is_string() && !existing->get_string().empty()) {
    auto& s = existing->get_string();
    s.append("\n\n");
    s.append(trimmed);
    return;
  }
  message["reasoning_content"] = trimmed;
}

void set_reasoning_content(json::value& item, std::optional<std::string_view> text) {
  if (!text || !item.is_object()) return;
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return;
  item.get_object()["reasoning_content"] = trimmed;
}

json::value function_call_item(std::string_view id, std::string_view status, std::string_view call_id,
                               std::string_view name, std::string_view arguments,
                               std::optional<std::string_view> reasoning) {
  json::object item;
  item.reserve(7);
  item["id"] = id;
  item["type"] = "function_call";
  item["status"] = status;
  item["call_id"] = call_id;
  item["name"] = name;
  item["arguments"] = arguments;
  json::value value(std::move(item));
  set_reasoning_content(value, reasoning);
  return value;
}

std::optional<std::string> call_id_of(const json::value& item) {
  const auto* object = item.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member =
      object->contains("call_id") ? object->if_contains("call_id") : object->if_contains("id");
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto trimmed = text::trim(member->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace larkspan::proxy::codex_chat_common
