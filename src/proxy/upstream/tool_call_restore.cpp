#include "proxy/upstream/tool_call_restore.hpp"

namespace larkspan::proxy::upstream {
namespace json = boost::json;

namespace {

std::optional<std::string_view> str(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string_view(v->get_string());
  return std::nullopt;
}

bool missing_or_blank(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (auto* s = v->if_string()) return s->empty();
  return false;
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
    auto id = str(*o, "call_id");
    if (!type || !id) continue;
    if (is_call_type(*type)) calls.insert(std::string(*id));
    if (is_output_type(*type)) outputs.insert(std::string(*id));
  }
}

bool enrich_call_item(json::object& item, const json::value& cached) {
  auto* c = cached.if_object();
  if (!c) return false;
  bool changed = false;
  for (std::string_view key : {"name", "arguments", "input", "status", "namespace", "reasoning_content"}) {
    auto* from = c->if_contains(key);
    if (!from || from->is_null()) continue;
    if (auto* s = from->if_string(); s && s->empty()) continue;
    if (missing_or_blank(item, key)) {
      item[key] = *from;
      changed = true;
    }
  }
  return changed;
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
    if (auto* po = p.if_object()) {
      if (auto id = str(*po, "call_id")) pending_ids.insert(std::string(*id));
    }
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
    std::optional<std::string> id;
    if (auto v = str(*io, "call_id")) id = std::string(*v);
    if (is_call_type(*type)) {
      if (id) {
        if (auto it = stored.cached_calls.find(*id); it != stored.cached_calls.end()) {
          if (enrich_call_item(*io, it->second)) ++enriched;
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
        if (auto* po = p.if_object()) {
          if (auto pid = str(*po, "call_id")) seen.insert(std::string(*pid));
        }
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
