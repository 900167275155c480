#include "proxy/forward/payload_shrink.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/relay/body_text.hpp"
#include "proxy/server/handler_context.hpp"

namespace larkspan::proxy::payload_shrink {

namespace json = boost::json;

namespace {

struct LearnedLimit {
  std::uint64_t limit = 0;
  std::chrono::steady_clock::time_point learned_at;
  std::chrono::steady_clock::duration lifetime = kLifetime;
};

/// Looks provider ids up by view: a look-up allocates nothing.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, LearnedLimit, IdHash, std::equal_to<>> entries;
  std::optional<std::chrono::steady_clock::time_point> fixed_now;
};

Table& table() {
  static Table t;
  return t;
}

std::chrono::steady_clock::time_point now_locked(const Table& t) {
  return t.fixed_now ? *t.fixed_now : std::chrono::steady_clock::now();
}

bool is_image_part(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return false;
  const auto* t = o->if_contains("type");
  if (t == nullptr || !t->is_string()) return false;
  const std::string_view type(t->get_string());
  return type == "image" || type == "image_url" || type == "input_image";
}

bool is_user_turn(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return false;
  const auto* role = o->if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "user") return false;
  const auto* type = o->if_contains("type");
  return type == nullptr || !type->is_string() || type->get_string() == "message";
}

json::object placeholder_part() {
  json::object part;
  part["type"] = "input_text";
  part["text"] = kPlaceholder;
  return part;
}

std::uint64_t replace_in_array(json::value* member) {
  if (member == nullptr || !member->is_array()) return 0;
  std::uint64_t count = 0;
  for (auto& element : member->get_array()) {
    if (is_image_part(element)) {
      element = placeholder_part();
      ++count;
    }
  }
  return count;
}

}  // namespace

std::string_view phase_name(ShrinkPhase phase) {
  return phase == ShrinkPhase::EarlierTurns ? "earlier turns" : "all images";
}

std::optional<std::uint64_t> learned_limit(std::string_view provider_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(provider_id);
  if (it == t.entries.end()) return std::nullopt;
  if (now_locked(t) - it->second.learned_at > it->second.lifetime) {
    t.entries.erase(it);
    return std::nullopt;
  }
  return it->second.limit;
}

void remember_limit(std::string_view provider_id, std::uint64_t size) {
  if (size == 0) return;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto [it, inserted] = t.entries.try_emplace(std::string(provider_id));
  if (inserted || it->second.limit >= size) {
    it->second.limit = size;
    it->second.learned_at = now_locked(t);
    if (it->second.lifetime < kLifetime) it->second.lifetime = kLifetime;
  }
}

void remember_limit_for(std::string_view provider_id, std::uint64_t size, std::chrono::seconds lifetime) {
  if (size == 0) return;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto [it, inserted] = t.entries.try_emplace(std::string(provider_id));
  if (inserted || it->second.limit >= size) {
    it->second.limit = size;
    it->second.learned_at = now_locked(t);
    it->second.lifetime = lifetime;
  }
}

std::optional<std::chrono::steady_clock::duration> learned_limit_remaining(std::string_view provider_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(provider_id);
  if (it == t.entries.end()) return std::nullopt;
  const auto left = it->second.learned_at + it->second.lifetime - now_locked(t);
  if (left < std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return left;
}

void clear_learned_limit(std::string_view provider_id, std::uint64_t accepted_size) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(provider_id);
  if (it != t.entries.end() && accepted_size >= it->second.limit) t.entries.erase(it);
}

void set_clock_for_tests(std::optional<std::chrono::steady_clock::time_point> now) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.fixed_now = now;
}

std::uint64_t replace_images(json::value& body, ShrinkPhase phase) {
  auto* o = body.if_object();
  if (o == nullptr) return 0;
  auto* input = o->if_contains("input");
  if (input == nullptr || !input->is_array()) return 0;
  auto& items = input->get_array();
  std::size_t end = items.size();
  if (phase == ShrinkPhase::EarlierTurns) {
    end = 0;
    for (std::size_t i = items.size(); i-- > 0;) {
      if (is_user_turn(items[i])) {
        end = i;
        break;
      }
    }
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < end; ++i) {
    auto& element = items[i];
    if (is_image_part(element)) {
      json::object turn;
      turn["type"] = "message";
      turn["role"] = "user";
      turn["content"] = json::array{placeholder_part()};
      element = std::move(turn);
      ++count;
      continue;
    }
    auto* eo = element.if_object();
    if (eo == nullptr) continue;
    if (const auto* t = eo->if_contains("type");
        t && t->is_string() && t->get_string() == "image_generation_call") {
      if (auto* result = eo->if_contains("result"); result && result->is_string() &&
                                                    !result->get_string().empty() &&
                                                    result->get_string() != kPlaceholder) {
        *result = kPlaceholder;
        ++count;
      }
    }
    count += replace_in_array(eo->if_contains("content"));
    count += replace_in_array(eo->if_contains("output"));
  }
  return count;
}

std::string still_too_large_body(const std::optional<std::string>& last_error_body,
                                 std::uint64_t images_removed) {
  std::string message = "Payload Too Large";
  if (last_error_body && !relay::looks_like_html(*last_error_body)) {
    auto readable = handler_context::upstream_error_message(*last_error_body);
    if (!text::trim(readable).empty()) message = std::move(readable);
  }
  json::object inner;
  inner["message"] = message;
  inner["type"] = "payload_too_large";
  inner["code"] = "larkspan_payload_still_too_large";
  inner["images_removed"] = images_removed;
  json::object outer;
  outer["error"] = std::move(inner);
  return json_text::compact(outer);
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace larkspan::proxy::payload_shrink
