/*
 * Finds where events end in a byte stream, then splits a cut event into lines and fields.
 * `EventEnds::read` does the scanning and carries only four flags between calls, so chunks must
 * come in stream order. `EventCutter` adds a buffer for events that span chunks, while
 * `split_events` runs one scan over a whole body. UTF-8 checking and decoding stand apart and
 * share `valid_prefix`.
 */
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
    // The lead byte sets how many continuation bytes follow, and `lo`/`hi` narrow the first of
    // them: this refuses overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF
    // (F4). C0, C1 and F5 to FF can start nothing.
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
        // The offending byte is not counted, since it may start a character of its own: in E2 82
        // 41 `bad` is 2, and 41 is read again as "A".
        bad = j;
        return i;
      }
    }
    i += need + 1;
  }
  return i;
}

void decode_into(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    bool incomplete = false;
    std::size_t bad = 0;
    std::size_t ok = valid_prefix(bytes, incomplete, bad);
    out.append(bytes.substr(0, ok));
    if (ok == bytes.size()) return;
    // A cut-off tail becomes one replacement however many bytes it has. Otherwise `bad` is at
    // least 1, so the loop always moves on.
    if (incomplete) {
      out.append(kReplacement);
      return;
    }
    out.append(kReplacement);
    bytes.remove_prefix(ok + bad);
  }
}

}  // namespace

std::size_t EventEnds::read(std::string_view bytes, Sink sink, void* context) {
  constexpr auto npos = std::string_view::npos;
  bool began_before = open();
  std::size_t open_from = began_before ? 0 : npos;
  std::size_t pos = 0;
  // This "\n" completes the "\r" that closed the previous chunk. Read as a line of its own it
  // would be blank and end the event too early: "data: a\r" then "\ndata: b" is one event with two
  // lines.
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') pos = 1;
  }
  // The next "\n" and "\r" at or after `pos`, each looked for again only once passed.
  std::size_t next_lf = bytes.find('\n', pos);
  std::size_t next_cr = bytes.find('\r', pos);
  while (pos < bytes.size()) {
    if (next_lf != npos && next_lf < pos) next_lf = bytes.find('\n', pos);
    if (next_cr != npos && next_cr < pos) next_cr = bytes.find('\r', pos);
    const std::size_t end = std::min(next_lf, next_cr);
    // Only a line's first byte tells whether it is a comment, so a line continued from an earlier
    // chunk is not judged again. With no line end left, `end` is npos and differs from `pos`,
    // which marks the unfinished line as open.
    if (end != pos && !line_open_) {
      if (!event_open_) {
        open_from = pos;
        began_before = false;
      }
      line_open_ = true;
      if (bytes[pos] != ':') event_has_field_ = true;
    }
    if (end == npos) break;
    std::size_t next = end + 1;
    if (bytes[end] == '\r') {
      if (next == bytes.size())
        after_cr_ = true;
      else if (bytes[next] == '\n')
        ++next;
    }
    if (line_open_) {
      event_open_ = true;
    } else if (event_open_) {
      event_open_ = false;
      // Here the line is blank, so `end` equals `pos`. For "data: a\n\ndata: b" the sink gets
      // begin 0, end 8, next 9, and the call returns 9.
      sink(context, End{began_before ? 0 : open_from, end, next, began_before, event_has_field_});
      event_has_field_ = false;
      began_before = false;
      open_from = npos;
    }
    line_open_ = false;
    pos = next;
  }
  return open_from;
}

std::string_view without_line_end(std::string_view event) {
  // "\n" must go before "\r", so that "\r\n" is removed whole; at most one line end is taken.
  if (event.ends_with('\n')) event.remove_suffix(1);
  if (event.ends_with('\r')) event.remove_suffix(1);
  return event;
}

bool Lines::next(std::string_view& line) {
  constexpr auto npos = std::string_view::npos;
  if (done_) return false;
  if (next_lf_ != npos && next_lf_ < pos_) next_lf_ = text_.find('\n', pos_);
  if (next_cr_ != npos && next_cr_ < pos_) next_cr_ = text_.find('\r', pos_);
  const std::size_t end = std::min(next_lf_, next_cr_);
  if (end == npos) {
    line = text_.substr(pos_);
    done_ = true;
    return true;
  }
  line = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  // A line end at the text's end starts no further line.
  done_ = pos_ == text_.size();
  return true;
}

void EventCutter::feed(std::string_view chunk, Sink sink, void* context) {
  if (chunk.empty()) return;
  auto on_end = [&](const EventEnds::End& end) {
    if (!end.began_before) {
      sink(context, without_line_end(chunk.substr(end.begin, end.end - end.begin)));
      return;
    }
    // Only events that span chunks pass through the buffer and its hold limit; one lying wholly in
    // a chunk is handed on uncut.
    keep(chunk.substr(0, end.end));
    sink(context, without_line_end(open_));
    open_.clear();
    // One long event must not keep its room for the rest of the stream.
    if (open_.capacity() > 64 * 1024) std::string().swap(open_);
  };
  // `on_end` has emptied the buffer by now if an earlier event ended here, so the open tail starts
  // afresh or continues the same event.
  const std::size_t open_from = ends_.read(chunk, on_end);
  if (open_from != std::string_view::npos) keep(chunk.substr(open_from));
}

void EventCutter::keep(std::string_view bytes) {
  // With a limit of 10 and 8 bytes held, a piece of 5 adds 2 and counts 3 as dropped.
  const std::size_t room = hold_limit_ - std::min(hold_limit_, open_.size());
  if (bytes.size() > room) {
    dropped_ += bytes.size() - room;
    bytes = bytes.substr(0, room);
  }
  open_.append(bytes);
}

// Buffer and scanner state are reset together, or the next chunk would count as the continuation
// of a discarded event. The hold limit and the dropped count stay.
void EventCutter::clear() {
  std::string().swap(open_);
  ends_ = {};
}

bool valid_utf8(std::string_view bytes) {
  bool incomplete = false;
  std::size_t bad = 0;
  return valid_prefix(bytes, incomplete, bad) == bytes.size();
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  // One invalid byte grows to three, so the two spare bytes cover a single such replacement
  // without reallocating.
  out.reserve(bytes.size() + 2);
  decode_into(out, bytes);
  return out;
}

// The views point into `text`, which must outlive them.
std::pair<std::vector<std::string_view>, std::string_view> split_events(std::string_view text) {
  std::vector<std::string_view> events;
  EventEnds ends;
  auto on_end = [&](const EventEnds::End& end) {
    events.push_back(without_line_end(text.substr(end.begin, end.end - end.begin)));
  };
  const std::size_t open_from = ends.read(text, on_end);
  return {std::move(events),
          open_from == std::string_view::npos ? text.substr(text.size()) : text.substr(open_from)};
}

std::optional<std::string_view> strip_field_prefix(std::string_view line, std::string_view name) {
  // The colon must follow the name directly: "database: x" does not match "data". Only one space
  // is dropped, so "data:  x" gives " x".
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
  Lines lines(block);
  for (std::string_view line; lines.next(line);) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (auto v = strip_field_prefix(line, "event")) {
      std::string_view t = *v;
      while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
      while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
      name = std::string(t);
    } else if (auto d = strip_field_prefix(line, "data")) {
      data.push_back(*d);
    }
  }
  // Lines are counted, not bytes: a lone "data:" still gives an event, with empty data.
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
    // Each cause is looked for in the text built so far, earlier causes included: "send failed:
    // timeout", "timeout", "reset" gives "send failed: timeout: reset".
    if (!cause.empty() && text.find(cause) == std::string::npos) {
      text += ": ";
      text += cause;
    }
  }
  return text;
}

}  // namespace larkspan::proxy::sse
