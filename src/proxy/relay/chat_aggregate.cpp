#include "proxy/relay/chat_aggregate.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "proxy/core/sse.hpp"
#include "proxy/relay/body_text.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::proxy::relay {

namespace json = boost::json;

namespace {

bool counts(const json::value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_string().empty();
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_double()) return v.get_double() != 0.0;
  return true;
}

bool non_empty_string(const json::value* v) { return v && v->is_string() && !v->get_string().empty(); }

/// A non-negative integer index, when the value is one.
std::optional<std::uint64_t> index_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

void merge_part(ChatAggregation& state, const json::value& part) {
  if (const auto* o = part.if_object()) {
    if (const auto* c = o->if_contains("content")) {
      if (c->is_string()) {
        state.content += c->get_string();
      } else if (c->is_array()) {
        for (const auto& p : c->get_array()) {
          const auto* po = p.if_object();
          if (!po) continue;
          if (const auto* t = po->if_contains("text"); t && t->is_string())
            state.content += t->get_string();
          else if (const auto* r = po->if_contains("refusal"); r && r->is_string())
            state.content += r->get_string();
        }
      }
    }
    if (const auto* r = o->if_contains("refusal"); r && r->is_string()) state.content += r->get_string();
  }
  if (auto reasoning = codex_chat_common::reasoning_from_message(part)) state.reasoning += *reasoning;
  if (const auto* o = part.if_object()) {
    if (const auto* calls = o->if_contains("tool_calls"); calls && calls->is_array()) {
      std::uint64_t position = 0;
      for (const auto& call : calls->get_array()) merge_tool_call_delta(state.tool_calls, call, position++);
    } else if (const auto* fc = o->if_contains("function_call"); fc && !fc->is_null()) {
      json::object call;
      call["index"] = 0;
      const auto* id = fc->is_object() ? fc->get_object().if_contains("id") : nullptr;
      call["id"] = id && id->is_string() ? *id : json::value("");
      call["type"] = "function";
      call["function"] = *fc;
      merge_tool_call_delta(state.tool_calls, call, 0);
    }
  }
}

}  // namespace

void merge_tool_call_delta(std::map<std::uint64_t, json::value>& tool_calls, const json::value& call,
                           std::uint64_t position) {
  const auto* co = call.if_object();
  std::uint64_t index = index_of(co ? co->if_contains("index") : nullptr).value_or(position);
  auto it = tool_calls.find(index);
  if (it == tool_calls.end())
    it = tool_calls
             .emplace(index, json::object{{"id", ""},
                                          {"type", "function"},
                                          {"function", json::object{{"name", ""}, {"arguments", ""}}}})
             .first;
  auto& entry = it->second.get_object();
  if (!co) return;
  if (const auto* id = co->if_contains("id"); non_empty_string(id)) entry["id"] = *id;
  const auto* fn = co->if_contains("function");
  if (!fn || !fn->is_object()) return;
  auto& efn = entry["function"].as_object();
  if (const auto* name = fn->get_object().if_contains("name"); non_empty_string(name)) efn["name"] = *name;
  if (const auto* args = fn->get_object().if_contains("arguments")) {
    auto& current = efn["arguments"];
    if (!current.is_string()) return;
    if (args->is_string())
      current.as_string().append(args->get_string());
    else if (args->is_object() || args->is_array())
      current.as_string().append(json_text::compact(*args));
  }
}

std::optional<json::value> finish_tool_call(std::uint64_t index, json::value entry) {
  auto& o = entry.as_object();
  auto empty = [](const json::value* v) { return !v || (v->is_string() && v->get_string().empty()); };
  boost::system::error_code ec;
  const auto* name = entry.find_pointer("/function/name", ec);
  const auto* args = entry.find_pointer("/function/arguments", ec);
  if (empty(o.if_contains("id")) && empty(name) && empty(args)) return std::nullopt;
  if (!non_empty_string(o.if_contains("id"))) o["id"] = fmt::format("tool_call_{}", index);
  if (!non_empty_string(name)) {
    if (auto* fn = o.if_contains("function"); fn && fn->is_object()) fn->as_object()["name"] = "unknown_tool";
  }
  return entry;
}

ProxyResult<void> merge_chat_chunk(ChatAggregation& state, std::string_view event_name, std::string_view data,
                                   bool complete) {
  auto trimmed = text::trim(data);
  if (trimmed.empty()) return {};
  if (trimmed == "[DONE]") {
    state.done = true;
    return {};
  }
  boost::system::error_code ec;
  auto chunk = json_read::parse(trimmed, ec);
  if (ec) {
    if (complete)
      return fail(ProxyError::transform_error(
          fmt::format("Failed to parse upstream SSE chunk: {}", json_read::error_text(ec))));
    return {};
  }
  if (auto error = codex_chat_common::map_error_body(event_name, chunk))
    return fail(ProxyError::transform_error(std::move(error->message)));
  const auto* o = chunk.if_object();
  if (!o) return {};
  for (auto [key, slot] : {std::pair{"id", &state.id}, {"created", &state.created}, {"model", &state.model}})
    if (slot->is_null())
      if (const auto* v = o->if_contains(key); v && counts(*v)) *slot = *v;
  if (const auto* u = o->if_contains("usage"); u && !u->is_null()) state.usage = *u;
  const auto* choices = o->if_contains("choices");
  if (!choices || !choices->is_array()) return {};
  for (const auto& choice : choices->get_array()) {
    const auto* ch = choice.if_object();
    if (!ch) continue;
    if (const auto* idx = ch->if_contains("index")) {
      auto n = index_of(idx);
      if (n && *n != 0) continue;
    }
    state.choice_seen = true;
    if (state.finish_reason.is_null())
      if (const auto* fr = ch->if_contains("finish_reason"); fr && !fr->is_null()) state.finish_reason = *fr;
    const json::value* part = nullptr;
    const auto* delta = ch->if_contains("delta");
    if (delta && delta->is_object() && !delta->get_object().empty()) {
      part = delta;
    } else if (const auto* message = ch->if_contains("message")) {
      state.content.clear();
      state.reasoning.clear();
      state.tool_calls.clear();
      part = message;
    } else if (delta) {
      part = delta;
    }
    if (part) merge_part(state, *part);
    break;
  }
  return {};
}

ProxyResult<json::value> aggregate_chat_sse(std::string_view body_text) {
  auto text = strip_boms(body_text);
  auto [events, rest] = sse::split_events(text);
  ChatAggregation state;
  auto merge_block = [&](std::string_view block, bool complete) -> ProxyResult<void> {
    auto parsed = sse::parse_sse_block(block);
    if (!parsed) return {};
    return merge_chat_chunk(state, parsed->event.value_or(""), parsed->data, complete);
  };
  for (auto block : events)
    if (auto r = merge_block(block, true); !r) return fail(r.error());
  if (auto r = merge_block(rest, false); !r) return fail(r.error());
  if (!state.choice_seen)
    return fail(ProxyError::transform_error("No chat completion choices in upstream SSE"));
  if (state.finish_reason.is_null() && !state.done)
    return fail(ProxyError::transform_error(
        "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"));
  json::array calls;
  for (auto& [index, entry] : state.tool_calls)
    if (auto finished = finish_tool_call(index, std::move(entry))) calls.push_back(std::move(*finished));
  json::object message;
  message["role"] = "assistant";
  message["content"] = state.content;
  if (!state.reasoning.empty()) message["reasoning_content"] = state.reasoning;
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  json::object out;
  out["id"] = counts(state.id) ? state.id : json::value(usage::new_uuid_v4());
  out["object"] = "chat.completion";
  out["created"] = state.created;
  out["model"] = state.model;
  out["choices"] = json::array{
      json::object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", state.finish_reason}}};
  if (state.usage) out["usage"] = *state.usage;
  return json::value(std::move(out));
}

json::value chat_chunk_object(const json::value& reply, json::array choices) {
  const auto* o = reply.if_object();
  auto member = [&](std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    return v ? *v : json::value(nullptr);
  };
  json::object chunk;
  chunk["id"] = member("id");
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = member("created");
  chunk["model"] = member("model");
  chunk["choices"] = std::move(choices);
  if (o && o->contains("system_fingerprint")) chunk["system_fingerprint"] = o->at("system_fingerprint");
  return chunk;
}

std::optional<std::string> replay_chat_json_as_sse(const json::value& reply) {
  const auto* o = reply.if_object();
  const auto* choices = o ? o->if_contains("choices") : nullptr;
  if (!choices || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
  json::array deltas;
  json::array finishes;
  std::uint64_t position = 0;
  for (const auto& choice : choices->get_array()) {
    const auto* ch = choice.if_object();
    const json::value* idx = ch ? ch->if_contains("index") : nullptr;
    json::value index = idx ? *idx : json::value(position);
    json::value delta = json::object{};
    if (const auto* m = ch ? ch->if_contains("message") : nullptr) {
      delta = *m;
      if (auto* dm = delta.if_object()) {
        if (auto* calls = dm->if_contains("tool_calls"); calls && calls->is_array()) {
          std::uint64_t i = 0;
          for (auto& call : calls->as_array()) {
            if (call.is_null()) {
              call = json::object{{"index", i}};
            } else if (auto* co = call.if_object(); co && !co->contains("index")) {
              (*co)["index"] = i;
            }
            ++i;
          }
        }
      }
    }
    const json::value* fr = ch ? ch->if_contains("finish_reason") : nullptr;
    deltas.push_back(json::object{{"index", index}, {"delta", std::move(delta)}});
    finishes.push_back(json::object{
        {"index", index}, {"delta", json::object{}}, {"finish_reason", fr ? *fr : json::value(nullptr)}});
    ++position;
  }
  auto a = chat_chunk_object(reply, std::move(deltas));
  auto b = chat_chunk_object(reply, std::move(finishes));
  if (o->contains("usage")) b.as_object()["usage"] = o->at("usage");
  return fmt::format("data: {}\n\ndata: {}\n\ndata: [DONE]\n\n", json_text::compact(a),
                     json_text::compact(b));
}

}  // namespace larkspan::proxy::relay
