#include "proxy/convert/anthropic/message_assembly.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/anthropic/carriers.hpp"
#include "proxy/convert/anthropic/content_blocks.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/convert/local_summary.hpp"
#include "proxy/convert/responses_tools.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

using json_members::string_member_or_empty;

bool has_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string();
}

std::string_view block_type(const json::value& block) {
  const auto* o = block.if_object();
  return o ? string_member_or_empty(*o, "type") : std::string_view{};
}

/// The call id of a call item: `call_id`, else `id`, else empty.
std::string_view call_id_or_id(const json::object& item) {
  if (has_string(item, "call_id")) return string_member_or_empty(item, "call_id");
  return string_member_or_empty(item, "id");
}

json::object* last_message_with_role(json::array& messages, std::string_view role) {
  if (messages.empty()) return nullptr;
  auto* m = messages.back().if_object();
  if (!m || string_member_or_empty(*m, "role") != role) return nullptr;
  auto* content = m->if_contains("content");
  return content && content->is_array() ? m : nullptr;
}

/// Inserts after the leading blocks of the given types.
void insert_after_leading(json::array& content, std::initializer_list<std::string_view> types,
                          json::object block) {
  auto it = content.begin();
  while (it != content.end()) {
    const auto t = block_type(*it);
    bool leading = false;
    for (auto want : types) leading = leading || t == want;
    if (!leading) break;
    ++it;
  }
  content.insert(it, std::move(block));
}

void push_text(json::array& messages, std::string_view role, std::string_view text) {
  if (is_sendable_text(text)) push_block(messages, role, text_block(text));
}

void message_rule(json::array& messages, const json::object& item, std::optional<std::string_view> type) {
  if (type) convert::report_dropped_typed_item("Codex/Anthropic", *type, item);
  const auto* role_value = item.if_contains("role");
  std::string_view role =
      role_value && role_value->is_string() ? std::string_view(role_value->get_string()) : "";
  if (role == "developer" || role == "system") return;
  const std::string_view target = role == "assistant" ? "assistant" : "user";
  const auto* content = item.if_contains("content");
  if (!content) return;
  if (const auto* s = content->if_string()) {
    push_text(messages, target, *s);
    return;
  }
  const auto* parts = content->if_array();
  if (!parts) return;
  for (const auto& part_value : *parts) {
    const auto* part = part_value.if_object();
    if (!part) continue;
    const auto part_type = string_member_or_empty(*part, "type");
    if (part_type == "input_text" || part_type == "output_text") {
      push_text(messages, target, string_member_or_empty(*part, "text"));
    } else if (part_type == "refusal") {
      push_text(messages, target, string_member_or_empty(*part, "refusal"));
    } else if (part_type == "input_image") {
      if (auto block = image_block(part_value)) push_block(messages, target, std::move(*block));
    } else if (part_type == "input_file") {
      if (auto block = document_block(part_value)) push_block(messages, target, std::move(*block));
    }
  }
}

bool incomplete_call(const json::object& item, std::string_view type) {
  if (string_member_or_empty(item, "status") != "incomplete") return false;
  std::string_view id = call_id_or_id(item);
  spdlog::warn("[Codex/Anthropic] Dropping incomplete historical tool call: type={}, call_id={}", type, id);
  return true;
}

json::object tool_use_block(std::string_view id, std::string_view name, json::value input) {
  json::object block;
  block["type"] = "tool_use";
  block["id"] = sanitize_tool_use_id(id);
  block["name"] = name;
  block["input"] = std::move(input);
  return block;
}

ProxyResult<void> function_call_rule(json::array& messages, const json::object& item,
                                     const ChatToolTable& tools) {
  std::string call_id(call_id_or_id(item));
  const std::string_view name = string_member_or_empty(item, "name");
  std::string upstream_name(name);
  if (const auto ns = string_member_or_empty(item, "namespace"); !ns.empty())
    upstream_name = convert::chat_name_for_call(tools, name, ns);

  const std::string_view arguments = string_member_or_empty(item, "arguments");
  json::value input = json::object{};
  if (!text::trim(arguments).empty()) {
    boost::system::error_code ec;
    json::value parsed = json_read::parse(arguments, ec);
    if (ec) {
      spdlog::warn(
          "[Codex/Anthropic] replaying function_call '{}' with empty arguments: stored arguments are not "
          "valid JSON ({} "
          "bytes): {}",
          name, arguments.size(), ec.message());
    } else if (!parsed.is_object()) {
      return error::fail(ProxyError::invalid_request("Function call arguments for '" + std::string(name) +
                                                     "' must be a JSON object"));
    } else {
      input = std::move(parsed);
    }
  }
  input = chat::stream::drop_empty_read_pages(name, input);
  if (auto upstream_id = decode_envelope_call_id(call_id)) {
    input = json::object{{"arguments", std::move(input)}};
    call_id = std::move(*upstream_id);
  }
  push_block(messages, "assistant", tool_use_block(call_id, upstream_name, std::move(input)));
  return {};
}

void custom_call_rule(json::array& messages, const json::object& item) {
  json::value value = json::string();
  if (const auto* input = item.if_contains("input")) value = *input;
  push_block(messages, "assistant",
             tool_use_block(call_id_or_id(item), string_member_or_empty(item, "name"),
                            json::object{{"input", std::move(value)}}));
}

void tool_search_rule(json::array& messages, const json::object& item) {
  json::value input = json::object{};
  if (const auto* a = item.if_contains("arguments"); a && a->is_object()) input = *a;
  push_block(messages, "assistant", tool_use_block(call_id_or_id(item), "tool_search", std::move(input)));
}

/// The `content` of a tool_result block and its error flag.
std::pair<json::value, bool> tool_result_content(const json::object& item, const json::value& item_value) {
  const auto* output = item.if_contains("output");
  if (!output) return {json::string(json_canonical::write_canonical(item_value)), false};
  if (const auto* s = output->if_string()) {
    if (auto media = tool_result_media_note(*output)) return {std::move(media->first), media->second};
    return {*s, false};
  }
  if (const auto* parts = output->if_array()) {
    json::array blocks;
    bool is_error = false;
    for (const auto& part_value : *parts) {
      const auto* part = part_value.if_object();
      const auto part_type = part ? string_member_or_empty(*part, "type") : std::string_view{};
      if (part_type == "input_text" || part_type == "output_text") {
        if (!has_string(*part, "text")) continue;
        const auto text = string_member_or_empty(*part, "text");
        if (codex_responses_sse::is_tool_result_error_marker(text)) {
          is_error = true;
        } else {
          blocks.push_back(text_block(text));
        }
      } else if (part_type == "input_file" || part_type == "input_image") {
        auto block = part_type == "input_file" ? document_block(part_value) : image_block(part_value);
        if (block) {
          blocks.push_back(std::move(*block));
        } else {
          blocks.push_back(text_block(json_canonical::write_canonical(part_value)));
        }
      } else if (auto media = tool_result_media_note(part_value)) {
        for (auto& b : media->first) blocks.push_back(std::move(b));
        is_error = is_error || media->second;
      } else {
        blocks.push_back(text_block(json_canonical::write_canonical(part_value)));
      }
    }
    return {std::move(blocks), is_error};
  }
  if (auto media = tool_result_media_note(*output)) return {std::move(media->first), media->second};
  return {json::string(json_canonical::write_canonical(*output)), false};
}

void tool_result_rule(json::array& messages, const json::object& item, const json::value& item_value) {
  std::string id(string_member_or_empty(item, "call_id"));
  if (auto upstream_id = decode_envelope_call_id(id)) id = std::move(*upstream_id);
  auto [content, is_error] = tool_result_content(item, item_value);
  json::object block;
  block["type"] = "tool_result";
  block["tool_use_id"] = sanitize_tool_use_id(id);
  block["content"] = std::move(content);
  if (is_error) block["is_error"] = true;
  if (auto* last = last_message_with_role(messages, "user")) {
    insert_after_leading(last->at("content").get_array(), {"tool_result"}, std::move(block));
  } else {
    messages.push_back(json::object{{"role", "user"}, {"content", json::array{std::move(block)}}});
  }
}

void reasoning_rule(json::array& messages, const json::object& item) {
  const auto* encrypted = item.if_contains("encrypted_content");
  if (!encrypted || !encrypted->is_string()) return;
  auto block = decode_thinking_carrier(encrypted->get_string());
  if (!block) return;
  if (auto* last = last_message_with_role(messages, "assistant")) {
    insert_after_leading(last->at("content").get_array(), {"thinking", "redacted_thinking"},
                         std::move(block->get_object()));
  } else {
    push_block(messages, "assistant", std::move(block->get_object()));
  }
}

void compaction_rule(json::array& messages, const json::object& item) {
  const auto* encrypted = item.if_contains("encrypted_content");
  std::optional<std::string> summary;
  if (encrypted && encrypted->is_string()) summary = convert::decode_local_summary(encrypted->get_string());
  if (!summary) {
    spdlog::warn("[Codex→Anthropic] 丢弃无法解码的 compaction 历史项（非本代理生成的密文）");
    return;
  }
  push_block(messages, "user", text_block(convert::handoff_text(*summary)));
}

}  // namespace

void push_block(json::array& messages, std::string_view role, json::object block) {
  if (auto* last = last_message_with_role(messages, role)) {
    last->at("content").get_array().push_back(std::move(block));
    return;
  }
  json::object message;
  message["role"] = role;
  message["content"] = json::array{std::move(block)};
  messages.push_back(std::move(message));
}

ProxyResult<json::array> responses_to_anthropic_messages(const json::array& items,
                                                         const ChatToolTable& tools) {
  json::array messages;
  for (const auto& item_value : items) {
    const auto* item = item_value.if_object();
    if (!item) continue;
    const auto* type_value = item->if_contains("type");
    std::optional<std::string_view> type;
    if (type_value && type_value->is_string()) type = type_value->get_string();
    const std::string_view t = type.value_or("");

    if (t == "input_text") {
      push_text(messages, "user", string_member_or_empty(*item, "text"));
    } else if (t == "input_image") {
      if (auto block = image_block(item_value)) push_block(messages, "user", std::move(*block));
    } else if (t == "reasoning") {
      reasoning_rule(messages, *item);
    } else if (t == "compaction") {
      compaction_rule(messages, *item);
    } else if (t == "function_call") {
      if (incomplete_call(*item, t)) continue;
      if (auto r = function_call_rule(messages, *item, tools); !r)
        return std::unexpected(std::move(r.error()));
    } else if (t == "custom_tool_call") {
      if (incomplete_call(*item, t)) continue;
      custom_call_rule(messages, *item);
    } else if (t == "tool_search_call") {
      if (incomplete_call(*item, t)) continue;
      tool_search_rule(messages, *item);
    } else if (t == "function_call_output" || t == "custom_tool_call_output" || t == "tool_search_output") {
      tool_result_rule(messages, *item, item_value);
    } else if (t == "compaction_trigger" || t == "additional_tools") {
      continue;
    } else {
      message_rule(messages, *item, type);
    }
  }
  return messages;
}

}  // namespace larkspan::proxy::anthropic
