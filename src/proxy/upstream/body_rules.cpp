#include "proxy/upstream/body_rules.hpp"

#include <spdlog/spdlog.h>

namespace larkspan::proxy::upstream {
namespace json = boost::json;

bool json_equal(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) {
    // int64 and uint64 holding the same integer are the same integer.
    if ((a.is_int64() || a.is_uint64()) && (b.is_int64() || b.is_uint64())) {
      if (a.is_int64() && a.get_int64() < 0) return false;
      if (b.is_int64() && b.get_int64() < 0) return false;
      auto ua = a.is_int64() ? static_cast<std::uint64_t>(a.get_int64()) : a.get_uint64();
      auto ub = b.is_int64() ? static_cast<std::uint64_t>(b.get_int64()) : b.get_uint64();
      return ua == ub;
    }
    return false;
  }
  switch (a.kind()) {
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto* other = y.if_contains(kv.key());
        if (!other || !json_equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool apply_body_overrides(json::value& target, const json::value& override_value, bool top_level) {
  if (target.is_object() && override_value.is_object()) {
    bool changed = false;
    auto& t = target.get_object();
    for (const auto& kv : override_value.get_object()) {
      if (top_level && kv.key() == "stream") {
        spdlog::warn("[LocalProxyOverrides] Ignoring body override for protected field: stream");
        continue;
      }
      if (auto* existing = t.if_contains(kv.key())) {
        changed |= apply_body_overrides(*existing, kv.value(), false);
      } else {
        t.emplace(kv.key(), kv.value());
        changed = true;
      }
    }
    return changed;
  }
  if (json_equal(target, override_value)) return false;
  target = override_value;
  return true;
}

bool apply_body_override_object(json::value& body, const json::value* override_value) {
  if (!override_value) return false;
  if (!override_value->is_object()) {
    spdlog::warn("[LocalProxyOverrides] Ignoring body override because it is not an object");
    return false;
  }
  return apply_body_overrides(body, *override_value, true);
}

void claude_code_system_prompt(json::value& body) {
  auto* o = body.if_object();
  if (!o) return;
  json::array blocks;
  blocks.push_back(json::object{{"type", "text"}, {"text", kClaudeCodeIdentity}});
  if (auto* system = o->if_contains("system")) {
    if (auto* s = system->if_string()) {
      if (!s->empty()) blocks.push_back(json::object{{"type", "text"}, {"text", *s}});
    } else if (auto* a = system->if_array()) {
      if (!a->empty()) {
        if (auto* first = (*a)[0].if_object()) {
          if (auto* t = first->if_contains("text");
              t && t->is_string() && t->get_string() == kClaudeCodeIdentity)
            return;
        }
        for (const auto& e : *a) blocks.push_back(e);
      }
    }
  }
  (*o)["system"] = std::move(blocks);
}

void apply_anthropic_output_limit(json::value& body, const app_config::ProviderMeta* meta,
                                  std::optional<std::uint64_t> compaction_limit) {
  auto* o = body.if_object();
  if (!o) return;
  if (meta && meta->max_output_tokens && *meta->max_output_tokens != 0) {
    (*o)["max_output_tokens"] = *meta->max_output_tokens;
    return;
  }
  if (auto* m = o->if_contains("max_output_tokens")) {
    if ((m->is_uint64() && m->get_uint64() != 0) || (m->is_int64() && m->get_int64() > 0)) return;
  }
  if (compaction_limit && *compaction_limit != 0) {
    (*o)["max_output_tokens"] = std::min<std::uint64_t>(*compaction_limit, 128000);
  }
}

bool is_streaming_request(std::string_view endpoint_path, const json::value& body,
                          const ::larkspan::http_client::Headers& client) {
  bool stream = false;
  if (auto* o = body.if_object()) {
    if (auto* s = o->if_contains("stream"); s && s->is_bool()) stream = s->get_bool();
  }
  return is_streaming_request(endpoint_path, stream, client);
}

bool is_streaming_request(std::string_view endpoint_path, bool body_stream,
                          const ::larkspan::http_client::Headers& client) {
  if (body_stream) return true;
  // Gemini's stream method or its SSE switch, each enough on its own, anywhere in the path.
  if (endpoint_path.find("streamGenerateContent") != std::string_view::npos) return true;
  if (endpoint_path.find("alt=sse") != std::string_view::npos) return true;
  const auto accept = client.get("accept");
  return accept && is_header_text(*accept) && accept->find("text/event-stream") != std::string_view::npos;
}

}  // namespace larkspan::proxy::upstream
