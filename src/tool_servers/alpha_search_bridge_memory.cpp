/*
 * Holds what searches need to remember: each conversation's references with its turn counter, and
 * the times at which providers were marked and last probed. take_turn hands out the number under
 * which store later files the references that resolve looks up. mark starts a provider's waiting
 * period, and skip both reads and advances its probe time.
 */
#include "tool_servers/alpha_search_bridge_memory.hpp"

#include <algorithm>

namespace larkspan::tool_servers::alpha_search_bridge {

// The caller must hold mutex_ and use the returned reference only under that lock. A new key
// arriving at 128 entries drops them all, so those conversations lose their references and start
// again at turn 0.
ConversationRefs::Entry& ConversationRefs::entry_locked(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (entries_.size() >= kMaxMapEntries) entries_.clear();
  return entries_[key];
}

std::uint64_t ConversationRefs::take_turn(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& entry = entry_locked(key);
  return entry.next_turn++;
}

std::optional<std::string> ConversationRefs::resolve(const std::string& key, std::string_view ref_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto ref = it->second.refs.find(std::string(ref_id));
  if (ref == it->second.refs.end()) return std::nullopt;
  return ref->second;
}

void ConversationRefs::store(const std::string& key, std::uint64_t turn,
                             const std::vector<std::pair<std::string, std::string>>& refs) {
  if (refs.empty()) return;
  std::lock_guard lock(mutex_);
  auto& entry = entry_locked(key);
  // The entry may have been dropped since take_turn: storing turn 7 into a fresh entry sets the
  // counter to 8, so its ids are not issued twice. A counter already further on stays put.
  entry.next_turn = std::max(entry.next_turn, turn + 1);
  for (const auto& [id, url] : refs) {
    if (auto it = entry.refs.find(id); it != entry.refs.end()) {
      it->second = url;
      continue;
    }
    // Goes on instead of stopping, since a later id may already be known and still needs its new
    // URL.
    if (entry.refs.size() >= kMaxRefsPerConversation) continue;
    entry.refs.emplace(id, url);
  }
}

void ConversationRefs::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void UnsupportedProviders::mark(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!entries_.contains(key) && entries_.size() >= kMaxMapEntries) entries_.clear();
  // Marking counts as a probe, so the first re-probe is due 300 s later.
  entries_[key] = Entry{now, now};
}

void UnsupportedProviders::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

bool UnsupportedProviders::skip(const std::vector<std::string>& keys, Clock::time_point now) {
  using std::chrono::seconds;
  std::lock_guard lock(mutex_);
  bool still_unsupported = false;
  bool probe_due = false;
  for (const auto& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    if (now - it->second.marked_at > seconds(3599)) {
      entries_.erase(it);
      continue;
    }
    still_unsupported = true;
    if (now - it->second.last_probe >= seconds(300)) {
      // Probing does not renew marked_at. For a mark at 0 s, a call at 310 s returns false and one
      // at 320 s returns true; the next probe is due at 610 s. The loop runs on so that each due
      // provider has its time moved.
      it->second.last_probe = now;
      probe_due = true;
    }
  }
  return still_unsupported && !probe_due;
}

bool UnsupportedProviders::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

void UnsupportedProviders::clear_all() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ConversationRefs& conversation_refs() {
  static ConversationRefs refs;
  return refs;
}

UnsupportedProviders& unsupported_providers() {
  static UnsupportedProviders providers;
  return providers;
}

}  // namespace larkspan::tool_servers::alpha_search_bridge
