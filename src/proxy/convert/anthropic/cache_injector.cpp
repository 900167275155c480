#include "proxy/convert/anthropic/cache_injector.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace larkspan::proxy::cache_injector {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxBreakpoints = 4;

std::size_t count_in(const json::value* list) {
  std::size_t n = 0;
  if (const auto* a = list ? list->if_array() : nullptr)
    for (const auto& element : *a)
      if (const auto* o = element.if_object(); o && o->contains("cache_control")) ++n;
  return n;
}

std::size_t existing_breakpoints(const json::object& body) {
  std::size_t n = count_in(body.if_contains("tools")) + count_in(body.if_contains("system"));
  if (const auto* messages = body.if_contains("messages"); messages && messages->is_array())
    for (const auto& message : messages->get_array())
      if (const auto* m = message.if_object()) n += count_in(m->if_contains("content"));
  return n;
}

bool is_thinking_block(const json::value& block) {
  const auto* o = block.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  return type && type->is_string() &&
         (type->get_string() == "thinking" || type->get_string() == "redacted_thinking");
}

/// The last element of a non-empty array gets a breakpoint unless it has one.
/// Returns whether the step used a label (a non-object element still does).
enum class LastElement { NoList, AlreadyMarked, Used };
LastElement mark_last(json::value* list) {
  auto* a = list ? list->if_array() : nullptr;
  if (!a || a->empty()) return LastElement::NoList;
  auto& last = a->back();
  if (auto* o = last.if_object()) {
    if (o->contains("cache_control")) return LastElement::AlreadyMarked;
    (*o)["cache_control"] = ephemeral_cache_control();
  }
  return LastElement::Used;
}

bool is_user_message(const json::value& message) {
  const auto* o = message.if_object();
  if (!o) return false;
  const auto* role = o->if_contains("role");
  return role && role->is_string() && role->get_string() == "user";
}

}  // namespace

json::object ephemeral_cache_control() { return json::object{{"type", "ephemeral"}}; }

bool mark_message_breakpoint(json::value& message) {
  auto* m = message.if_object();
  if (!m) return false;
  auto* content = m->if_contains("content");
  auto* blocks = content ? content->if_array() : nullptr;
  if (!blocks || blocks->empty()) return false;
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    auto* block = it->if_object();
    if (!block) return false;
    if (is_thinking_block(*it)) continue;
    if (block->contains("cache_control")) return false;
    (*block)["cache_control"] = ephemeral_cache_control();
    return true;
  }
  return false;
}

void inject_cache_control(json::value& body, const Switches& switches) {
  if (!switches.enabled || !switches.cache_injection) return;
  auto* b = body.if_object();
  if (!b) return;

  const std::size_t existing = existing_breakpoints(*b);
  if (existing >= kMaxBreakpoints) {
    if (existing > kMaxBreakpoints)
      spdlog::warn(
          "[OPT] cache: existing breakpoint count {} exceeds the supported total of 4; preserving caller "
          "input",
          existing);
    spdlog::info("[OPT] cache: no-op(existing={})", existing);
    return;
  }
  std::size_t budget = kMaxBreakpoints - existing;
  std::vector<std::string_view> labels;
  auto take = [&](std::string_view label) {
    labels.push_back(label);
    return --budget == 0;
  };

  bool exhausted = false;
  if (mark_last(b->if_contains("tools")) == LastElement::Used) exhausted = take("tools");

  if (!exhausted) {
    if (auto* system = b->if_contains("system"); system && system->is_string()) {
      // Built in the body's storage, the long text moves instead of being copied.
      json::object block(system->storage());
      block["type"] = "text";
      block["text"] = std::move(system->get_string());
      json::array blocks(system->storage());
      blocks.push_back(std::move(block));
      *system = std::move(blocks);
    }
    if (mark_last(b->if_contains("system")) == LastElement::Used) exhausted = take("system");
  }

  auto* messages_value = b->if_contains("messages");
  auto* messages = messages_value ? messages_value->if_array() : nullptr;
  if (!exhausted && messages) {
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (mark_message_breakpoint(*it)) {
        exhausted = take("msgs-latest");
        break;
      }
    }
  }
  if (!exhausted && messages && messages->size() >= 4) {
    bool passed_latest = false;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (!is_user_message(*it)) continue;
      if (!passed_latest) {
        passed_latest = true;
        continue;
      }
      if (mark_message_breakpoint(*it)) take("msgs-prior-user");
      break;
    }
  }
  spdlog::info("[OPT] cache: {}bp({},5m,pre={})", labels.size(), fmt::join(labels, "+"), existing);
}

}  // namespace larkspan::proxy::cache_injector
