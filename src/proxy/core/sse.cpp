#include "proxy/core/sse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace larkspan::proxy::sse {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the valid UTF-8 prefix of `bytes`; `incomplete` tells whether the
/// first invalid sequence is only cut off by the end; `bad` is how many bytes
/// the decoder marks invalid there.
std::size_t valid_prefix(std::string_view bytes, bool& incomplete, std::size_t& bad) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  incomplete = false;
  bad = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      // Runs of ASCII, the bulk of an event stream, eight bytes at a time.
      std::uint64_t word = 0;
      while (i + sizeof word <= n) {
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += sizeof word;
      }
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      bad = 1;
      return i;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= n) {
        incomplete = true;
        return i;
      }
      const auto d = static_cast<unsigned char>(bytes[i + j]);
      const unsigned char l = j == 1 ? lo : 0x80;
      const unsigned char h = j == 1 ? hi : 0xBF;
      if (d < l || d > h) {
        bad = j;
        return i;
      }
    }
    i += need + 1;
  }
  return i;
}

void decode_into(std::string& out, std::string_view bytes, std::string* pending) {
  while (!bytes.empty()) {
    bool incomplete = false;
    std::size_t bad = 0;
    std::size_t ok = valid_prefix(bytes, incomplete, bad);
    out.append(bytes.substr(0, ok));
    if (ok == bytes.size()) return;
    if (incomplete) {
      if (pending) {
        pending->assign(bytes.substr(ok));
      } else {
        out.append(kReplacement);
      }
      return;
    }
    out.append(kReplacement);
    bytes.remove_prefix(ok + bad);
  }
}

}  // namespace

void push_chunk(SseBuffer& buffer, std::string_view bytes) {
  if (buffer.start > 0) {
    // Drop the events already taken: once per chunk, and only the unread tail moves.
    buffer.text.erase(0, buffer.start);
    buffer.scanned -= std::min(buffer.scanned, buffer.start);
    buffer.start = 0;
  }
  if (!buffer.pending.empty()) {
    if (buffer.pending.size() < 4) {
      std::string joined = std::move(buffer.pending);
      buffer.pending.clear();
      joined.append(bytes);
      decode_into(buffer.text, joined, &buffer.pending);
      return;
    }
    std::string stale = std::move(buffer.pending);
    buffer.pending.clear();
    decode_into(buffer.text, stale, nullptr);
  }
  decode_into(buffer.text, bytes, &buffer.pending);
}

std::optional<std::pair<std::size_t, std::size_t>> find_event_end(std::string_view text) {
  std::size_t i = text.find('\n');
  while (i != std::string_view::npos) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return std::make_pair(i, std::size_t{2});
    if (i > 0 && text[i - 1] == '\r' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      return std::make_pair(i - 1, std::size_t{4});
    }
    i = text.find('\n', i + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> take_event(SseBuffer& buffer) {
  const std::string_view all(buffer.text);
  // Text before `scanned` holds no separator; one may have begun in its last
  // three characters and been completed by the new chunk.
  const std::size_t from = std::max(buffer.start, buffer.scanned > 3 ? buffer.scanned - 3 : std::size_t{0});
  auto end = find_event_end(all.substr(from));
  if (!end) {
    buffer.scanned = all.size();
    return std::nullopt;
  }
  const std::size_t at = from + end->first;
  const std::size_t separator = end->second;
  const std::string_view event = all.substr(buffer.start, at - buffer.start);
  buffer.start = at + separator;
  buffer.scanned = buffer.start;
  return event;
}

void EventCutter::feed(std::string_view chunk, Sink sink, void* context) {
  if (chunk.empty()) return;
  if (!open_.empty()) {
    // The open event ends in this chunk, or with a separator that begins in its last three
    // bytes (at most three bytes of a separator can be missing).
    const std::size_t keep = std::min<std::size_t>(3, open_.size());
    const std::size_t take = std::min<std::size_t>(3, chunk.size());
    char window[6];
    std::memcpy(window, open_.data() + open_.size() - keep, keep);
    std::memcpy(window + keep, chunk.data(), take);
    std::size_t consumed = 0;
    if (auto across = find_event_end(std::string_view(window, keep + take)); across && across->first < keep) {
      open_.resize(open_.size() - keep + across->first);
      consumed = across->first + across->second - keep;
    } else if (auto end = find_event_end(chunk)) {
      open_.append(chunk.substr(0, end->first));
      consumed = end->first + end->second;
    } else {
      open_.append(chunk);
      return;
    }
    sink(context, open_);
    open_.clear();
    // One long event must not keep its room for the rest of the stream.
    if (open_.capacity() > 64 * 1024) std::string().swap(open_);
    chunk.remove_prefix(consumed);
  }
  while (auto end = find_event_end(chunk)) {
    sink(context, chunk.substr(0, end->first));
    chunk.remove_prefix(end->first + end->second);
  }
  open_.assign(chunk);
}

void EventCutter::clear() { std::string().swap(open_); }

bool valid_utf8(std::string_view bytes) {
  bool incomplete = false;
  std::size_t bad = 0;
  return valid_prefix(bytes, incomplete, bad) == bytes.size();
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  decode_into(out, bytes, nullptr);
  return out;
}

std::string_view unread(const SseBuffer& buffer) {
  return std::string_view(buffer.text).substr(buffer.start);
}

void clear(SseBuffer& buffer) {
  buffer.text.clear();
  buffer.pending.clear();
  buffer.start = 0;
  buffer.scanned = 0;
}

std::pair<std::vector<std::string_view>, std::string_view> split_events(std::string_view text) {
  std::vector<std::string_view> events;
  while (auto end = find_event_end(text)) {
    events.push_back(text.substr(0, end->first));
    text.remove_prefix(end->first + end->second);
  }
  return {std::move(events), text};
}

std::optional<std::string_view> strip_field_prefix(std::string_view line, std::string_view name) {
  if (!line.starts_with(name)) return std::nullopt;
  std::string_view rest = line.substr(name.size());
  if (rest.starts_with(": ")) return rest.substr(2);
  if (rest.starts_with(":")) return rest.substr(1);
  return std::nullopt;
}

std::optional<SseEvent> parse_sse_block(std::string_view block) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::optional<std::string> name;
  std::vector<std::string_view> data;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t nl = block.find('\n', start);
    std::string_view line =
        block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (auto v = strip_field_prefix(line, "event")) {
      std::string_view t = *v;
      while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
      while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
      name = std::string(t);
    } else if (auto d = strip_field_prefix(line, "data")) {
      data.push_back(*d);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (data.empty()) return std::nullopt;
  SseEvent out;
  out.event = std::move(name);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out.data.push_back('\n');
    out.data.append(data[i]);
  }
  return out;
}

std::string error_chain_text(std::span<const std::string> chain) {
  if (chain.empty()) return {};
  std::string text = chain.front();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const std::string& cause = chain[i];
    if (!cause.empty() && text.find(cause) == std::string::npos) {
      text += ": ";
      text += cause;
    }
  }
  return text;
}

}  // namespace larkspan::proxy::sse
