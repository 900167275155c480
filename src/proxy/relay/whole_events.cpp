#include "proxy/relay/whole_events.hpp"

#include <algorithm>
#include <utility>

namespace larkspan::proxy::relay {

std::size_t WholeEvents::scan(std::string_view bytes) {
  constexpr auto npos = std::string_view::npos;
  std::size_t open_from = line_open_ || event_open_ ? 0 : npos;
  std::size_t pos = 0;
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
    if (end != pos && !line_open_) {
      if (!event_open_) open_from = pos;
      line_open_ = true;
      if (bytes[pos] != ':') event_has_field_ = true;
    }
    if (end == npos) break;
    if (line_open_) {
      event_open_ = true;
    } else if (event_open_) {
      event_open_ = false;
      ++blocks_;
      if (event_has_field_) ++events_;
      event_has_field_ = false;
      open_from = npos;
    }
    line_open_ = false;
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos == bytes.size())
        after_cr_ = true;
      else if (bytes[pos] == '\n')
        ++pos;
    }
  }
  return open_from;
}

std::string WholeEvents::pass(std::string chunk) {
  const std::uint64_t ended_before = blocks_;
  const std::size_t open_from = scan(chunk);
  const bool ended_one = blocks_ != ended_before;
  if (passing_) {
    // The event that outgrew the limit goes on as it comes, up to its end.
    if (!ended_one) return chunk;
    passing_ = false;
  }
  std::string out;
  if (!held_.empty() && !ended_one) {
    held_.append(chunk);
  } else if (open_from == std::string::npos) {
    if (held_.empty()) return chunk;
    out = std::exchange(held_, {});
    out.append(chunk);
  } else if (held_.empty() && open_from == 0) {
    held_ = std::move(chunk);
  } else if (held_.empty()) {
    // Only the open event's start is copied; the whole events before it go on in the chunk.
    held_.assign(chunk, open_from);
    chunk.resize(open_from);
    out = std::move(chunk);
  } else {
    out = std::exchange(held_, {});
    out.append(chunk, 0, open_from);
    held_.assign(chunk, open_from);
  }
  if (held_.size() > hold_limit_) {
    out.append(std::exchange(held_, {}));
    passing_ = true;
  }
  return out;
}

std::string WholeEvents::release() { return std::exchange(held_, {}); }

}  // namespace larkspan::proxy::relay
