#include "proxy/convert/responses_tools.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "base/support/text.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::proxy::convert {
namespace {

namespace json = boost::json;
using Kind = ChatToolEntry::Kind;

constexpr std::string_view kCustomInputDescription =
    "Raw string input for the original custom tool. Preserve formatting exactly and follow the original tool "
    "definition embedded in the description.";
constexpr std::string_view kToolSearchDescription =
    "Search and load Codex tools, plugins, connectors, and MCP namespaces for the current task.";
constexpr std::string_view kLocalSearchServer = "larkspan-search";

constexpr std::array<std::string_view, 16> kReportedHistoryTypes = {"local_shell_call",
                                                                    "local_shell_call_output",
                                                                    "computer_call",
                                                                    "computer_call_output",
                                                                    "mcp_call",
                                                                    "mcp_list_tools",
                                                                    "mcp_approval_request",
                                                                    "mcp_approval_response",
                                                                    "apply_patch_call",
                                                                    "apply_patch_call_output",
                                                                    "exec_command_call",
                                                                    "exec_command_call_output",
                                                                    "image_generation_call",
                                                                    "code_interpreter_call",
                                                                    "file_search_call",
                                                                    "web_search_call"};

json::object function_tool(json::object function) {
  json::object tool;
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

void report_hosted(const ChatToolTable& table) {
  for (const auto& type : table.hosted_left_out) {
    const bool search = type.starts_with("web_search");
    std::string_view kind =
        search ? (table.local_search_present ? "hosted_search_replaced" : "hosted_search_dropped")
               : "hosted_tool_dropped";
    const bool info = search && table.local_search_present;
    if (info) {
      spdlog::info("[Codex/Chat] dropping hosted tool `{}`: not available through this dialect ({})", type,
                   kind);
    } else {
      spdlog::warn("[Codex/Chat] dropping hosted tool `{}`: not available through this dialect ({})", type,
                   kind);
    }
    notices::push_notice(kind, std::nullopt, std::nullopt,
                         info ? notices::NoticeSeverity::Info : notices::NoticeSeverity::Warning, type);
  }
}

}  // namespace

std::optional<std::string> tool_name(const json::object& entry) {
  const json::value* name = nullptr;
  if (const auto* fn = entry.if_contains("function");
      fn && fn->is_object() && fn->get_object().contains("name")) {
    name = fn->get_object().if_contains("name");
  } else {
    name = entry.if_contains("name");
  }
  if (name == nullptr || !name->is_string()) return std::nullopt;
  auto trimmed = text::trim(name->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string namespaced_tool_name(std::string_view namespace_, std::string_view name) {
  std::string joined;
  joined.reserve(namespace_.size() + name.size() + 2);
  joined.append(namespace_).append("__").append(name);
  if (joined.size() <= 64) return joined;
  const std::string suffix = "__" + json_canonical::sha256_hex(joined);
  // The longest prefix of whole characters within 46 bytes.
  std::size_t cut = 46;
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  joined.resize(cut);
  joined.append(suffix);
  return joined;
}

std::string chat_name_for_call(const ChatToolTable& table, std::string_view name,
                               std::optional<std::string_view> namespace_) {
  if (!namespace_ || namespace_->empty()) return std::string(name);
  auto it = table.aliases.find(std::pair<std::string, std::string>(*namespace_, name));
  if (it != table.aliases.end()) return it->second;
  return namespaced_tool_name(*namespace_, name);
}

namespace {

// `out` as the parameters object of a function: "type" "object".
json::object with_object_type(json::object out) {
  if (const auto* type = out.if_contains("type");
      type == nullptr || !type->is_string() || type->get_string() != "object") {
    out["type"] = "object";
  }
  return out;
}

json::object empty_parameters() {
  json::object out;
  out["type"] = "object";
  out["properties"] = json::object();
  return out;
}

// The parameters taken out of a definition the caller gave up (moved, not copied, when the
// definition is in `storage` already).
json::object take_parameters(json::value* value, const json::storage_ptr& storage) {
  if (value == nullptr || !value->is_object()) return with_object_type(empty_parameters());
  return with_object_type(json::object(std::move(value->get_object()), storage));
}

// A member of `entry`: moved out of it when the caller gave the entry up
// (`owned` is the same object, writable), else copied.
json::value member_value(const json::value& value, json::object* owned, std::string_view key,
                         const json::storage_ptr& storage) {
  if (owned != nullptr) {
    if (auto* v = owned->if_contains(key)) return json::value(std::move(*v), storage);
  }
  return json::value(value, storage);
}

void function_tool_from(ChatToolTable& table, const json::object& entry, json::object* owned,
                        std::optional<std::string_view> namespace_);

}  // namespace

json::object normalize_parameters(const json::value* value) {
  if (value == nullptr || !value->is_object()) return with_object_type(empty_parameters());
  return with_object_type(json::object(value->get_object(), json::storage_ptr()));
}

void custom_tool_to_function(ChatToolTable& table, const json::object& entry) {
  auto name = tool_name(entry);
  if (!name) return;
  std::string description = "Original tool definition:\n```json\n";
  description += json_canonical::write_canonical(entry);
  description += "\n```";
  json::object function;
  function["name"] = *name;
  function["description"] = description;
  function["parameters"] = json::object{
      {"type", "object"},
      {"properties",
       json::object{{"input", json::object{{"type", "string"}, {"description", kCustomInputDescription}}}}},
      {"required", json::array{"input"}}};
  table.register_tool(*name, {*name, std::nullopt, Kind::Custom}, function_tool(std::move(function)));
}

void function_tool_to_chat(ChatToolTable& table, const json::object& entry,
                           std::optional<std::string_view> namespace_) {
  function_tool_from(table, entry, nullptr, namespace_);
}

namespace {

void function_tool_from(ChatToolTable& table, const json::object& entry, json::object* owned,
                        std::optional<std::string_view> namespace_) {
  auto name = tool_name(entry);
  if (!name) return;
  if (namespace_) {
    if (namespace_->find(kLocalSearchServer) != std::string_view::npos) table.local_search_present = true;
  } else if (name->find(kLocalSearchServer) != std::string::npos && name->ends_with("web_search")) {
    table.local_search_present = true;
  }
  const std::string chat_name = namespace_ ? namespaced_tool_name(*namespace_, *name) : *name;
  const json::storage_ptr& storage = table.storage;
  json::value function(storage);
  if (const auto* nested = entry.if_contains("function")) {
    function = member_value(*nested, owned, "function", storage);
    if (auto* f = function.if_object()) {
      if (const auto* d = f->if_contains("description"); d && d->is_null()) f->stable_erase("description");
      (*f)["parameters"] = take_parameters(f->if_contains("parameters"), storage);
      (*f)["name"] = chat_name;
      if (const auto* strict = entry.if_contains("strict")) (*f)["strict"] = *strict;
    }
  } else {
    json::object f(storage);
    f["name"] = chat_name;
    if (const auto* d = entry.if_contains("description"); d && !d->is_null()) {
      f["description"] = member_value(*d, owned, "description", storage);
    }
    if (owned) {
      f["parameters"] = take_parameters(owned->if_contains("parameters"), storage);
    } else {
      f["parameters"] = normalize_parameters(entry.if_contains("parameters"));
    }
    if (const auto* strict = entry.if_contains("strict")) f["strict"] = *strict;
    function = std::move(f);
  }
  json::object tool(storage);
  tool["type"] = "function";
  tool["function"] = std::move(function);
  std::optional<std::string> ns = namespace_ ? std::optional<std::string>(*namespace_) : std::nullopt;
  table.register_tool(chat_name, {*name, std::move(ns), Kind::Function}, std::move(tool));
}

void namespace_tool_from(ChatToolTable& table, const json::object& entry, json::object* owned) {
  const auto* ns = entry.if_contains("name");
  if (ns == nullptr || !ns->is_string()) return;
  const char* const key = entry.contains("tools") ? "tools" : "children";
  const json::value* children = entry.if_contains(key);
  if (children == nullptr || !children->is_array() || children->get_array().empty()) return;
  json::array* owned_children = nullptr;
  if (owned != nullptr) owned_children = owned->if_contains(key)->if_array();
  const std::string namespace_name(ns->get_string());
  const auto& list = children->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* c = list[i].if_object();
    if (c == nullptr) continue;
    const auto* type = c->if_contains("type");
    if (type && type->is_string() && type->get_string() == "function") {
      function_tool_from(table, *c, owned_children ? (*owned_children)[i].if_object() : nullptr,
                         namespace_name);
    }
  }
}

// One entry of a "tools" array; `owned` is the same entry, writable, when the
// caller gave it up.
void tool_from(ChatToolTable& table, const json::value& entry, json::object* owned) {
  const auto* object = entry.if_object();
  if (object != nullptr) {
    const auto* type = object->if_contains("type");
    if (type && type->is_string() && type->get_string() == "function") {
      function_tool_from(table, *object, owned, std::nullopt);
      return;
    }
    if (type && type->is_string() && type->get_string() == "namespace") {
      namespace_tool_from(table, *object, owned);
      return;
    }
  }
  tools_to_chat(table, entry);
}

}  // namespace

void namespace_tool_to_chat(ChatToolTable& table, const json::object& entry) {
  namespace_tool_from(table, entry, nullptr);
}

void tools_to_chat(ChatToolTable& table, const json::value& entry) {
  if (entry.is_string()) {
    custom_tool_to_function(table, json::object{{"type", "custom"}, {"name", entry.get_string()}});
    return;
  }
  const auto* object = entry.if_object();
  if (object == nullptr) return;
  const auto* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string_view t = type->get_string();
  if (t == "custom") {
    custom_tool_to_function(table, *object);
  } else if (t == "function") {
    function_tool_to_chat(table, *object, std::nullopt);
  } else if (t == "namespace") {
    namespace_tool_to_chat(table, *object);
  } else if (t == "tool_search") {
    json::object function;
    function["name"] = "tool_search";
    function["description"] = kToolSearchDescription;
    function["parameters"] = json::object{
        {"type", "object"},
        {"properties",
         json::object{
             {"query", json::object{{"type", "string"},
                                    {"description", "Search query for tools or connectors to load."}}},
             {"limit", json::object{{"type", "integer"},
                                    {"description", "Maximum number of tool groups to return."}}}}},
        {"required", json::array{"query"}}};
    table.register_tool("tool_search", {"tool_search", std::nullopt, Kind::ToolSearch},
                        function_tool(std::move(function)));
  } else {
    table.hosted_left_out.emplace_back(t);
  }
}

void collect_additional_tools(const json::value& value, ChatToolTable& table) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) collect_additional_tools(element, table);
    return;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return;
  if (const auto* type = object->if_contains("type");
      type && type->is_string() &&
      (type->get_string() == "additional_tools" || type->get_string() == "tool_search_output")) {
    if (const auto* tools = object->if_contains("tools"); tools && tools->is_array()) {
      for (const auto& tool : tools->get_array()) tools_to_chat(table, tool);
    }
  }
  for (const auto& member : *object) collect_additional_tools(member.value(), table);
}

ChatToolTable drop_hosted_tools(const json::value& request) {
  auto table = build_tool_table(request);
  report_hosted(table);
  return table;
}

ChatToolTable take_tool_table(json::value& request, json::storage_ptr storage) {
  ChatToolTable table;
  table.storage = std::move(storage);
  if (auto* object = request.if_object()) {
    if (auto* tools = object->if_contains("tools"); tools && tools->is_array()) {
      for (auto& entry : tools->get_array()) tool_from(table, entry, entry.if_object());
    }
    if (const auto* input = object->if_contains("input")) collect_additional_tools(*input, table);
  }
  report_hosted(table);
  return table;
}

ChatToolTable build_tool_table(const json::value& request) {
  ChatToolTable table;
  if (const auto* object = request.if_object()) {
    if (const auto* tools = object->if_contains("tools"); tools && tools->is_array()) {
      for (const auto& entry : tools->get_array()) tools_to_chat(table, entry);
    }
    if (const auto* input = object->if_contains("input")) collect_additional_tools(*input, table);
  }
  return table;
}

void report_dropped_typed_item(std::string_view label, std::string_view type, const json::object& item) {
  if (item.contains("role") || item.contains("content")) return;
  if (std::find(kReportedHistoryTypes.begin(), kReportedHistoryTypes.end(), type) ==
      kReportedHistoryTypes.end())
    return;
  spdlog::warn("[{}] dropping history item of type `{}`: not representable in this dialect", label, type);
  notices::push_notice("typed_tool_item_dropped", std::nullopt, std::nullopt,
                       notices::NoticeSeverity::Warning, std::string(type));
}

}  // namespace larkspan::proxy::convert
