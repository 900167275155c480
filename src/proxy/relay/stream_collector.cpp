#include "proxy/relay/stream_collector.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::relay {

namespace json = boost::json;

namespace {

bool non_empty_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && !v->get_string().empty();
}

/// The "data" field values of one event joined by "\n": a view into the event
/// when it has one data line (the usual case), else the values joined in `joined`.
std::string_view data_text(std::string_view event, std::string& joined) {
  std::optional<std::string_view> single;
  bool several = false;
  sse::Lines lines(event);
  for (std::string_view line; lines.next(line);) {
    std::string_view value;
    if (line.starts_with("data: "))
      value = line.substr(6);
    else if (line.starts_with("data:"))
      value = line.substr(5);
    else
      continue;
    if (!single) {
      single = value;
      continue;
    }
    if (!several) {
      joined.assign(*single);
      several = true;
    }
    joined.push_back('\n');
    joined.append(value);
  }
  if (several) return joined;
  return single.value_or(std::string_view());
}

/// The smallest first block of the kept events' trees.
constexpr std::size_t kFirstNodeBlock = 1024;

/// The first block of the tree an event is tested on (an output delta fits).
constexpr std::size_t kOutputTestBlock = 2048;

bool contains(std::string_view text, std::string_view word) {
  // An empty view may have no data at all, which memmem may not be handed.
  return text.size() >= word.size() &&
         ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

/// False when `data` cannot carry model output (`carries_model_output`): that takes a delta
/// type, or a "choices" or "candidates" member, and written without a \u escape each of these
/// names stands in the text as it is.
bool may_carry_model_output(std::string_view data) {
  return contains(data, "\\u") || contains(data, ".delta\"") || contains(data, "\"content_block_delta\"") ||
         contains(data, "\"choices\"") || contains(data, "\"candidates\"");
}

}  // namespace

std::shared_ptr<StreamUsageCollector> new_stream_collector(std::chrono::steady_clock::time_point start,
                                                           EventFilter filter, FinishAction finish) {
  auto c = std::make_shared<StreamUsageCollector>();
  c->start = start;
  c->filter = filter;
  c->finish = std::move(finish);
  return c;
}

bool carries_model_output(const json::value& event) {
  const auto* o = event.if_object();
  if (!o) return false;
  if (const auto* t = o->if_contains("type"); t && t->is_string()) {
    std::string_view type = t->get_string();
    if (type == "content_block_delta") {
      const auto* d = o->if_contains("delta");
      if (!d || !d->is_object()) return false;
      const auto& delta = d->get_object();
      return non_empty_string(delta, "text") || non_empty_string(delta, "thinking") ||
             non_empty_string(delta, "partial_json");
    }
    if (type == "response.output_text.delta" || type == "response.reasoning_text.delta" ||
        type == "response.reasoning_summary_text.delta" || type == "response.custom_tool_call_input.delta" ||
        type == "response.function_call_arguments.delta")
      return non_empty_string(*o, "delta");
  }
  if (const auto* choices = o->if_contains("choices"); choices && choices->is_array()) {
    for (const auto& choice : choices->get_array()) {
      const auto* co = choice.if_object();
      const auto* d = co ? co->if_contains("delta") : nullptr;
      if (!d || !d->is_object()) continue;
      const auto& delta = d->get_object();
      if (non_empty_string(delta, "content") || non_empty_string(delta, "reasoning_content")) return true;
      if (const auto* calls = delta.if_contains("tool_calls"); calls && calls->is_array()) {
        for (const auto& call : calls->get_array()) {
          boost::system::error_code ec;
          const auto* args = call.find_pointer("/function/arguments", ec);
          if (args && args->is_string() && !args->get_string().empty()) return true;
        }
      }
    }
    return false;
  }
  if (const auto* candidates = o->if_contains("candidates"); candidates && candidates->is_array()) {
    for (const auto& candidate : candidates->get_array()) {
      boost::system::error_code ec;
      const auto* parts = candidate.find_pointer("/content/parts", ec);
      if (!parts || !parts->is_array()) continue;
      for (const auto& part : parts->get_array())
        if (const auto* po = part.if_object(); po && non_empty_string(*po, "text")) return true;
    }
  }
  return false;
}

void mark_first_token(StreamUsageCollector& collector, const json::value& event) {
  if (collector.first_token_seen.load(std::memory_order_acquire) || !carries_model_output(event)) return;
  std::lock_guard lock(collector.first_token_mutex);
  if (!collector.first_token_at) {
    collector.first_token_at = std::chrono::steady_clock::now();
    collector.first_token_seen.store(true, std::memory_order_release);
  }
}

void collect_event(StreamUsageCollector& collector, std::string data) {
  std::lock_guard lock(collector.kept_mutex);
  if (collector.head.size() < kKeptHead) {
    collector.head.push_back(std::move(data));
    return;
  }
  if (collector.tail.size() >= kKeptTail) collector.tail.pop_front();
  collector.tail.push_back(std::move(data));
}

void mark_cut(StreamUsageCollector& collector, std::string reason) {
  std::lock_guard lock(collector.kept_mutex);
  collector.cut_reason = std::move(reason);
}

std::optional<std::string> take_cut_reason(StreamUsageCollector& collector) {
  std::lock_guard lock(collector.kept_mutex);
  return std::exchange(collector.cut_reason, std::nullopt);
}

void note_stream_end(StreamUsageCollector& collector, bool client_left) {
  StreamEnd end{std::chrono::steady_clock::now(), std::chrono::system_clock::now(), client_left};
  std::lock_guard lock(collector.kept_mutex);
  if (!collector.end) collector.end = end;
}

std::optional<StreamEnd> stream_end(StreamUsageCollector& collector) {
  std::lock_guard lock(collector.kept_mutex);
  return collector.end;
}

void finish_collector(StreamUsageCollector& collector) {
  if (collector.finished.exchange(true)) return;
  std::vector<std::string> texts;
  {
    std::lock_guard lock(collector.kept_mutex);
    texts = std::move(collector.head);
    collector.head.clear();
    for (auto& t : collector.tail) texts.push_back(std::move(t));
    collector.tail.clear();
  }
  // The kept events' trees take their nodes from one shared store, sized by their texts and
  // given back whole when the last tree goes: no allocation and no free per node.
  std::size_t text_bytes = 0;
  for (const auto& text : texts) text_bytes += text.size();
  const json::storage_ptr nodes =
      json::make_shared_resource<json::monotonic_resource>(std::max(text_bytes, kFirstNodeBlock));
  std::vector<json::value> events;
  events.reserve(texts.size());
  std::size_t too_deep = 0;
  for (const auto& text : texts) {
    boost::system::error_code ec;
    auto parsed = json_read::parse(text, ec, nodes);
    if (!ec)
      events.push_back(std::move(parsed));
    else if (json_read::too_deep(ec))
      ++too_deep;
  }
  collector.too_deep_events = too_deep;
  texts = {};
  std::optional<std::uint64_t> first_token_ms;
  {
    std::lock_guard lock(collector.first_token_mutex);
    if (collector.first_token_at)
      first_token_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*collector.first_token_at - collector.start)
              .count());
  }
  if (collector.finish) collector.finish(std::move(events), first_token_ms);
}

void finish_collector_later(std::shared_ptr<StreamUsageCollector> collector) {
  if (collector->finished.load(std::memory_order_acquire)) return;
  auto hand_off = collector->hand_off;
  auto finish = [collector = std::move(collector)] { finish_collector(*collector); };
  if (hand_off)
    hand_off(std::move(finish));
  else
    boost::asio::post(runtime::blocking_pool(), std::move(finish));
}

void handle_event_text(StreamUsageCollector& collector, std::string_view event_text) {
  // Once the first output was seen, only kept events are looked at, and an event whose whole
  // text holds none of the filter's words holds none in its data: most events end here.
  if (collector.filter != nullptr && collector.first_token_seen.load(std::memory_order_acquire) &&
      !collector.filter(event_text))
    return;
  if (text::trim(event_text).empty()) return;
  std::string joined;
  std::string_view data = data_text(event_text, joined);
  if (text::trim(data) == "[DONE]") return;
  const bool keep = collector.filter == nullptr || collector.filter(data);
  const bool looking = !collector.first_token_seen.load(std::memory_order_acquire);
  if (!keep && !looking) return;
  // The stream's bytes are cut into events undecoded: an event that is kept or tested is
  // decoded first (invalid sequences become U+FFFD).
  std::string decoded;
  if (!sse::valid_utf8(data)) {
    decoded = sse::decode_utf8(data);
    data = decoded;
  }
  if (looking && may_carry_model_output(data)) {
    // The tree of the test lives in this call, its nodes on the stack while they fit.
    unsigned char first_block[kOutputTestBlock];
    json::monotonic_resource nodes(first_block, sizeof first_block);
    boost::system::error_code ec;
    const json::value parsed = json_read::parse(data, ec, &nodes);
    // An event the test cannot read is still kept: the finish tells why it was left out.
    if (!ec) mark_first_token(collector, parsed);
  }
  if (!keep) return;
  if (!decoded.empty())
    collect_event(collector, std::move(decoded));
  else if (data.data() == joined.data())
    collect_event(collector, std::move(joined));
  else
    collect_event(collector, std::string(data));
}

}  // namespace larkspan::proxy::relay
