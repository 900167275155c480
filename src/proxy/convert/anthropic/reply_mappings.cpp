/*
 * Maps the parts of an Anthropic reply onto their Responses counterparts, each function working on
 * its arguments alone with no state kept between calls. The pair from map_stop_reason supplies the
 * status and incomplete reason that response_object takes, and map_anthropic_usage builds its
 * usage argument. Bad or missing counts become zeros instead of errors. Thinking blocks and
 * enveloped call ids go through the carrier functions, so their encoding stays out of this code.
 */
#include "proxy/convert/anthropic/reply_mappings.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <limits>

#include "proxy/convert/anthropic/carriers.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

// A missing, negative, fractional or non-numeric count reads as 0. Both integer kinds are tested
// because Boost.JSON parses a number that fits a signed 64-bit integer as int64, not uint64.
std::uint64_t count_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Compares against max - b because a + b itself could wrap around; a sum that is too large stays
// at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

// "msg_1" becomes "resp_msg_1", while "resp_1" is returned unchanged.
std::string response_id_from(std::string_view message_id) {
  if (message_id.starts_with("resp_")) return std::string(message_id);
  return "resp_" + std::string(message_id);
}

std::pair<std::string_view, std::optional<std::string_view>> map_stop_reason(
    std::optional<std::string_view> stop_reason) {
  if (stop_reason) {
    if (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded")
      return {"incomplete", "max_output_tokens"};
    if (*stop_reason == "refusal") return {"incomplete", "content_filter"};
    if (*stop_reason == "pause_turn")
      spdlog::warn("[Codex] Received unexpected Anthropic stop_reason=pause_turn, treating it as completed");
  }
  // An absent reason ends here too, as do end_turn, tool_use and words this mapping does not know.
  return {"completed", std::nullopt};
}

json::object map_anthropic_usage(const json::value* usage) {
  const json::object* o = usage ? usage->if_object() : nullptr;
  std::uint64_t a = 0, b = 0, d = 0, e = 0, t = 0;
  if (o) {
    a = count_of(*o, "input_tokens");
    b = count_of(*o, "output_tokens");
    d = count_of(*o, "cache_read_input_tokens");
    e = count_of(*o, "cache_creation_input_tokens");
    if (const auto* details = o->if_contains("output_tokens_details"); details && details->is_object())
      t = count_of(details->get_object(), "thinking_tokens");
  }
  // Anthropic counts cache reads and writes apart from input_tokens, while Responses includes them
  // in its input count. With 10 input, 100 read, 20 written and 5 output tokens, input is 130 and
  // the total 135.
  const std::uint64_t input = saturating_add(saturating_add(a, d), e);
  json::object out;
  out["input_tokens"] = input;
  out["output_tokens"] = b;
  out["total_tokens"] = saturating_add(input, b);
  out["output_tokens_details"] = json::object{{"reasoning_tokens", t}};
  if (d != 0 || e != 0)
    out["input_tokens_details"] = json::object{{"cached_tokens", d}, {"cache_write_tokens", e}};
  if (e != 0) out["cache_creation_input_tokens"] = e;
  return out;
}

json::object response_object(std::string_view id, std::string_view status, std::string_view model,
                             json::array output, json::object usage,
                             std::optional<std::string_view> incomplete_reason) {
  json::object r;
  r["id"] = id;
  r["object"] = "response";
  r["created_at"] = 0;
  r["status"] = status;
  r["model"] = model;
  r["output"] = std::move(output);
  r["usage"] = std::move(usage);
  if (incomplete_reason) r["incomplete_details"] = json::object{{"reason", *incomplete_reason}};
  return r;
}

std::optional<json::object> reasoning_item_from_block(std::string_view item_id, const json::value& block) {
  auto carrier = encode_thinking_carrier(block);
  if (!carrier) return std::nullopt;
  json::array summary;
  // A redacted_thinking block has no readable text, so its summary stays an empty array and the
  // carrier alone holds the content.
  if (const auto* thinking = block.get_object().if_contains("thinking");
      thinking && thinking->is_string() && !thinking->get_string().empty())
    summary.push_back(json::object{{"type", "summary_text"}, {"text", thinking->get_string()}});
  json::object item;
  item["id"] = item_id;
  item["type"] = "reasoning";
  item["summary"] = std::move(summary);
  item["encrypted_content"] = std::move(*carrier);
  return item;
}

std::string tool_call_id(bool enveloped, std::string_view upstream_id) {
  return enveloped ? envelope_call_id(upstream_id) : std::string(upstream_id);
}

}  // namespace larkspan::proxy::anthropic
