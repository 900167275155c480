#include "proxy/relay/whole_events.hpp"

#include <utility>

namespace larkspan::proxy::relay {

std::size_t WholeEvents::scan(std::string_view bytes) {
  auto on_end = [this](const sse::EventEnds::End& end) {
    ++blocks_;
    if (end.has_field) ++events_;
  };
  return ends_.read(bytes, on_end);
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
