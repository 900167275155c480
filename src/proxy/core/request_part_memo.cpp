#include "proxy/core/request_part_memo.hpp"

#include <algorithm>
#include <cstring>

namespace larkspan::proxy {

namespace {

/// Candidates compared whole for one lookup at most (parts alike at the sampled bytes).
constexpr std::size_t kComparedAtMost = 4;

std::uint64_t part_word_at(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t mix_part_word(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

}  // namespace

RequestPartMemo& RequestPartMemo::of_this_thread() {
  thread_local RequestPartMemo memo;
  return memo;
}

std::uint64_t RequestPartMemo::key_of(RequestPartKind kind, std::string_view bytes) {
  // A few words from the start, the middle and the end: enough to tell parts apart before they
  // are compared whole (a part is never shorter than 16 bytes here).
  std::uint64_t h = mix_part_word(bytes.size(), static_cast<std::uint64_t>(kind));
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 16) {
    for (std::size_t at : {std::size_t{0}, n / 4, n / 2, 3 * n / 4, n - 8})
      h = mix_part_word(h, part_word_at(p + std::min(at, n - 8)));
  } else {
    for (char c : bytes) h = mix_part_word(h, static_cast<unsigned char>(c));
  }
  return h;
}

const RequestPartFacts* RequestPartMemo::find(RequestPartKind kind, std::string_view bytes) {
  if (bytes.size() < limits_.smallest_part || bytes.size() > limits_.largest_part) return nullptr;
  std::size_t compared = 0;
  for (auto [it, end] = entries_.equal_range(key_of(kind, bytes)); it != end; ++it) {
    auto& entry = *it->second;
    if (entry.kind != kind || entry.bytes.size() != bytes.size()) continue;
    if (std::memcmp(entry.bytes.data(), bytes.data(), bytes.size()) == 0) {
      entry.used_in_body = body_;
      recency_.splice(recency_.begin(), recency_, it->second);
      return &entry.facts;
    }
    if (++compared == kComparedAtMost) break;
  }
  return nullptr;
}

bool RequestPartMemo::make_room(std::size_t size) {
  while (bytes_ + size > limits_.bytes || entries_.size() >= limits_.entries) {
    // The part used longest ago goes first; what this body used stays, and when the part at the
    // back was used by this body, so was every other.
    if (recency_.empty() || recency_.back().used_in_body == body_) return false;
    const auto oldest = std::prev(recency_.end());
    for (auto [it, end] = entries_.equal_range(oldest->key); it != end; ++it) {
      if (it->second == oldest) {
        entries_.erase(it);
        break;
      }
    }
    bytes_ -= oldest->bytes.size();
    recency_.erase(oldest);
  }
  return true;
}

const RequestPartFacts& RequestPartMemo::keep(RequestPartKind kind, std::string_view bytes,
                                              RequestPartFacts& facts) {
  if (bytes.size() < limits_.smallest_part || bytes.size() > limits_.largest_part) return facts;
  if (!make_room(bytes.size())) return facts;
  auto& entry = recency_.emplace_front();
  entry.key = key_of(kind, bytes);
  entries_.emplace(entry.key, recency_.begin());
  entry.kind = kind;
  entry.bytes.assign(bytes);
  entry.facts = std::move(facts);
  entry.used_in_body = body_;
  bytes_ += bytes.size();
  return entry.facts;
}

}  // namespace larkspan::proxy
