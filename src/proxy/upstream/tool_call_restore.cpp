#include "proxy/upstream/tool_call_restore.hpp"

#include "proxy/convert/chat/chat_history.hpp"
#include "proxy/convert/codex_chat_common.hpp"

namespace larkspan::proxy::upstream {
namespace json = boost::json;

namespace {

std::optional<std::string_view> str(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string_view(v->get_string());
  return std::nullopt;
}

}  // namespace

bool is_call_type(std::string_view t) {
  return t == "function_call" || t == "custom_tool_call" || t == "tool_search_call";
}

bool is_output_type(std::string_view t) {
  return t == "function_call_output" || t == "custom_tool_call_output" || t == "tool_search_output";
}

void collect_call_ids(const json::array& items, std::set<std::string>& calls,
                      std::set<std::string>& outputs) {
  for (const auto& item : items) {
    auto* o = item.if_object();
    if (!o) continue;
    auto type = str(*o, "type");
    if (!type) continue;
    auto id = codex_chat_common::call_id_of(item);
    if (!id) continue;
    if (is_call_type(*type))
      calls.insert(std::move(*id));
    else if (is_output_type(*type))
      outputs.insert(std::move(*id));
  }
}

std::size_t restore_tool_calls(json::value& body, const StoredCalls& stored) {
  auto* o = body.if_object();
  if (!o) return 0;
  auto* input = o->if_contains("input");
  // Nothing stored to put back or enrich from: the input stays as it is.
  if (!input || (stored.cached_calls.empty() && stored.pending_calls.empty())) return 0;
  bool single = false;
  // In the body's own storage (an arena on the request path), so that the items move.
  json::array items(o->storage());
  if (input->is_array()) {
    items = std::move(input->get_array());
  } else if (input->is_object()) {
    single = true;
    items.push_back(std::move(*input));
  } else {
    return 0;
  }
  std::set<std::string> pending_ids;
  for (const auto& p : stored.pending_calls) {
    if (auto id = codex_chat_common::call_id_of(p)) pending_ids.insert(std::move(*id));
  }
  std::size_t restored = 0, enriched = 0;
  bool pending_placed = false;
  std::set<std::string> seen;
  json::array out(o->storage());
  out.reserve(items.size() + stored.pending_calls.size());
  for (auto& item : items) {
    auto* io = item.if_object();
    std::optional<std::string_view> type = io ? str(*io, "type") : std::nullopt;
    if (!io || !type || (!is_call_type(*type) && !is_output_type(*type))) {
      out.push_back(std::move(item));
      continue;
    }
    const std::optional<std::string> id = codex_chat_common::call_id_of(item);
    if (is_call_type(*type)) {
      if (id) {
        if (auto it = stored.cached_calls.find(*id); it != stored.cached_calls.end()) {
          if (chat::history::fill_blank_item_fields(item, it->second)) ++enriched;
        }
        seen.insert(*id);
      }
      out.push_back(std::move(item));
      continue;
    }
    if (!pending_placed) {
      pending_placed = true;
      for (const auto& p : stored.pending_calls) {
        out.push_back(p);
        if (auto pid = codex_chat_common::call_id_of(p)) seen.insert(std::move(*pid));
        ++restored;
      }
    }
    if (id && !seen.contains(*id) && !pending_ids.contains(*id)) {
      if (auto it = stored.cached_calls.find(*id); it != stored.cached_calls.end()) {
        out.push_back(it->second);
        seen.insert(*id);
        ++restored;
      }
    }
    out.push_back(std::move(item));
  }
  const std::size_t count = restored + enriched;
  if (count == 0 && single && out.size() == 1) {
    (*o)["input"] = std::move(out[0]);
  } else {
    (*o)["input"] = std::move(out);
  }
  return count;
}

}  // namespace larkspan::proxy::upstream
