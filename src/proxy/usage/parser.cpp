/*
 * Reads token counts, model and reply id out of parsed JSON replies and event streams, and judges
 * whether a reply ends its turn and why a stream stopped. A whole reply is sorted by the key names
 * in its usage object and then read by one shared routine. A stream is searched for a terminal
 * event first, whose response takes that same path; failing that, the last event with usage
 * counts. The functions keep no state, and input of an unexpected shape gives an empty or Unknown
 * answer instead of an error.
 */
#include "proxy/usage/parser.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <limits>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::proxy::usage {

namespace json = boost::json;

static_assert(json_read::kMaxDepth == 256, "the depth texts name the parse's limit");

namespace {

// Asked before building a log text that means walking or serialising JSON, so that work is skipped
// when debug logging is off.
bool debug_on() { return spdlog::should_log(spdlog::level::debug); }

// Lists member names without their values, so the content of a reply stays out of the log.
std::string keys_text(const json::value& body) {
  std::string out = "[";
  if (const auto* obj = body.if_object()) {
    bool first = true;
    for (const auto& member : *obj) {
      if (!first) out += ", ";
      first = false;
      json_text::append_string(out, member.key());
    }
  }
  out += "]";
  return out;
}

// The first place that exists decides, even when its value is no count: a null under the first key
// gives 0 although a nested field may hold 50. The first name is a plain key, the other two are
// JSON pointers.
std::uint32_t count_at(const json::value& usage, std::string_view first, std::string_view second,
                       std::string_view third) {
  const auto* obj = usage.if_object();
  if (!obj) return 0;
  if (const auto* v = obj->if_contains(first)) return as_count(*v).value_or(0);
  boost::system::error_code ec;
  if (const auto* v = usage.find_pointer(second, ec)) return as_count(*v).value_or(0);
  if (const auto* v = usage.find_pointer(third, ec)) return as_count(*v).value_or(0);
  return 0;
}

// Input and output counts are both required, since a row priced from one of them would be wrong;
// cache counts merely default to 0.
std::optional<UsageTokens> read_usage(const json::value& body, std::string_view input_key,
                                      std::string_view output_key, bool log) {
  const auto* obj = body.if_object();
  const json::value* usage = obj ? obj->if_contains("usage") : nullptr;
  if (!usage) {
    if (log && debug_on()) spdlog::debug("[Codex] 响应中没有 usage 字段，body keys: {}", keys_text(body));
    return std::nullopt;
  }
  const auto* uobj = usage->if_object();
  std::optional<std::uint32_t> input;
  std::optional<std::uint32_t> output;
  if (uobj) {
    // A value such as "12" (a string) or -1 leaves the optional empty, just like a missing key.
    if (const auto* v = uobj->if_contains(input_key)) input = as_count(*v);
    if (const auto* v = uobj->if_contains(output_key)) output = as_count(*v);
  }
  if (!uobj || !input || !output) {
    if (log && debug_on())
      spdlog::debug("[Codex] usage 字段缺少 input_tokens 或 output_tokens，usage: {}",
                    json_text::compact(*usage));
    return std::nullopt;
  }
  UsageTokens tokens;
  tokens.input_tokens = *input;
  tokens.output_tokens = *output;
  tokens.cache_read_tokens = cache_read_tokens(*usage);
  tokens.cache_creation_tokens = cache_creation_tokens(*usage);
  if (const auto* m = obj->if_contains("model"); m && m->is_string())
    tokens.model = std::string(m->get_string());
  tokens.response_id = reply_id(body);
  return tokens;
}

// The view points into the event's own string and is valid only as long as the event is. An empty
// view stands for no usable type.
std::string_view type_of(const json::value& event) {
  if (const auto* obj = event.if_object())
    if (const auto* t = obj->if_contains("type"); t && t->is_string()) return t->get_string();
  return {};
}

// "response.failed" is deliberately absent: it carries no finished reply, and stream_end_reason
// handles it apart.
bool is_terminal_type(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete";
}

}  // namespace

// Clamps instead of wrapping: 5000000000 becomes 4294967295. Negative numbers, fractions, even
// 12.0, and non-numbers give none.
std::optional<std::uint32_t> as_count(const json::value& value) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_uint64())
    return value.get_uint64() > kMax ? kMax : static_cast<std::uint32_t>(value.get_uint64());
  if (value.is_int64()) {
    auto v = value.get_int64();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v) > kMax ? kMax : static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::uint32_t cache_read_tokens(const json::value& usage) {
  return count_at(usage, "cache_read_input_tokens", "/input_tokens_details/cached_tokens",
                  "/prompt_tokens_details/cached_tokens");
}

std::uint32_t cache_creation_tokens(const json::value& usage) {
  return count_at(usage, "cache_creation_input_tokens", "/input_tokens_details/cache_write_tokens",
                  "/prompt_tokens_details/cache_write_tokens");
}

std::optional<std::string> reply_id(const json::value& body) {
  // An empty id counts as none, so a stream search moves on to an event with a real one.
  if (const auto* obj = body.if_object())
    if (const auto* id = obj->if_contains("id"); id && id->is_string() && !id->get_string().empty())
      return std::string(id->get_string());
  return std::nullopt;
}

std::optional<UsageTokens> parse_usage_body(const json::value& body) {
  const auto* obj = body.if_object();
  const json::value* usage = obj ? obj->if_contains("usage") : nullptr;
  if (!usage) return std::nullopt;
  const auto* uobj = usage->if_object();
  // Tested first, so a usage object with both key styles is read by prompt_tokens and
  // completion_tokens; if that fails, the other style is not tried.
  if (uobj && uobj->contains("prompt_tokens")) {
    spdlog::debug("[Codex] 检测到 OpenAI 格式 (prompt_tokens)");
    return parse_openai_usage(body);
  }
  if (uobj && uobj->contains("input_tokens")) {
    spdlog::debug("[Codex] 检测到 Codex 格式 (input_tokens)");
    return parse_codex_usage(body);
  }
  if (debug_on()) spdlog::debug("[Codex] 无法识别响应格式，usage: {}", json_text::compact(*usage));
  return std::nullopt;
}

std::optional<UsageTokens> parse_codex_usage(const json::value& body) {
  return read_usage(body, "input_tokens", "output_tokens", true);
}

std::optional<UsageTokens> parse_openai_usage(const json::value& body) {
  return read_usage(body, "prompt_tokens", "completion_tokens", false);
}

std::optional<UsageTokens> parse_stream_usage(Events events) {
  spdlog::debug("[Codex] 智能解析流式事件，共 {} 个事件", events.size());
  for (const auto& event : events) {
    const auto* obj = event.if_object();
    if (!obj) continue;
    auto type = type_of(event);
    if (!is_terminal_type(type)) continue;
    const auto* response = obj->if_contains("response");
    // A terminal event without a response is passed over. The first one that has it settles the
    // result, even if its usage turns out unreadable.
    if (!response) continue;
    spdlog::debug("[Codex] 找到 {} 事件", type);
    return parse_usage_body(*response);
  }
  spdlog::debug("[Codex] 尝试 OpenAI 流式格式");
  return parse_openai_stream_usage(events);
}

std::optional<UsageTokens> parse_openai_stream_usage(Events events) {
  spdlog::debug("[Codex] 解析 OpenAI 流式事件，共 {} 个事件", events.size());
  // Walks backwards because such streams carry their usage near the end, and earlier chunks may
  // hold null there.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* obj = it->if_object();
    if (!obj) continue;
    const auto* usage = obj->if_contains("usage");
    if (!usage || usage->is_null()) continue;
    if (debug_on()) spdlog::debug("[Codex] 找到 usage: {}", json_text::compact(*usage));
    auto tokens = parse_openai_usage(*it);
    if (!tokens) return std::nullopt;
    // The event with the usage may lack an id, so the first id from the front of the stream is
    // used.
    if (!tokens->response_id) {
      for (const auto& event : events) {
        if (auto id = reply_id(event)) {
          tokens->response_id = std::move(id);
          break;
        }
      }
    }
    return tokens;
  }
  spdlog::debug("[Codex] 未找到 usage 信息");
  return std::nullopt;
}

// The order of checks matters: an explicit end_turn of false wins over everything, while true
// proves nothing and the output is still examined. A missing output is Unknown even if the status
// says "incomplete".
TurnEnd reply_ends_turn(const json::value& reply) {
  const auto* obj = reply.if_object();
  if (!obj) return TurnEnd::Unknown;
  if (const auto* end = obj->if_contains("end_turn"); end && end->is_bool() && !end->get_bool())
    return TurnEnd::No;
  const auto* output = obj->if_contains("output");
  if (!output || !output->is_array()) return TurnEnd::Unknown;
  if (const auto* status = obj->if_contains("status");
      status && status->is_string() && status->get_string() != "completed")
    return TurnEnd::No;
  static constexpr std::string_view kCallTypes[] = {"function_call", "custom_tool_call", "local_shell_call",
                                                    "shell_call",    "apply_patch_call", "exec_command_call",
                                                    "computer_call", "mcp_call"};
  // A tool call means the client must answer, so the turn goes on. An empty output array, or one
  // with messages alone, ends it.
  for (const auto& item : output->get_array()) {
    auto type = type_of(item);
    if (type.empty()) continue;
    for (auto call : kCallTypes)
      if (type == call) return TurnEnd::No;
    if (type == "tool_search_call") {
      // get_object is valid here because a non-empty type proves the item is an object. Only a
      // search run by the server lets the turn end; a missing execution counts as the client's.
      const auto* execution = item.get_object().if_contains("execution");
      if (!execution || !execution->is_string() || execution->get_string() != "server") return TurnEnd::No;
    }
  }
  return TurnEnd::Yes;
}

TurnEnd stream_ends_turn(Events events) {
  for (const auto& event : events) {
    const auto* obj = event.if_object();
    if (!obj || !is_terminal_type(type_of(event))) continue;
    const auto* response = obj->if_contains("response");
    if (!response) continue;
    auto answer = reply_ends_turn(*response);
    // Unlike the usage search, an Unknown answer does not settle the matter; a later terminal
    // event may still decide.
    if (answer != TurnEnd::Unknown) return answer;
  }
  return TurnEnd::Unknown;
}

std::optional<std::string> stream_end_reason(Events events) {
  const std::string kUnfinished(kUnfinishedStreamText);
  if (events.empty()) return kUnfinished;
  bool failed = false;
  for (const auto& event : events) {
    auto type = type_of(event);
    if (is_terminal_type(type)) return std::nullopt;
    // Noted without returning, because a terminal event further on still means the stream finished
    // and outweighs the failure.
    if (type == "response.failed") failed = true;
  }
  if (failed) return std::string("The upstream reported that the response failed");
  return kUnfinished;
}

}  // namespace larkspan::proxy::usage
