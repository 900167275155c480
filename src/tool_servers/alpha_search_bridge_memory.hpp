// The search bridge's two process-wide memories, in memory only: the references each
// conversation handed out (so a later search can open them) with its turn counter, and the
// providers that refused /alpha/search (so the handler goes straight to the bridge for an
// hour, re-probing every five minutes). Each is one map behind its own mutex, held only for a
// single map operation; a map with 128 or more entries is emptied before a new key goes in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspan::tool_servers::alpha_search_bridge {

inline constexpr std::size_t kMaxMapEntries = 128;
inline constexpr std::size_t kMaxRefsPerConversation = 512;

class ConversationRefs {
 public:
  /// The turn number of a new search of the conversation (its entry created when missing).
  std::uint64_t take_turn(const std::string& key);
  /// The URL a reference stands for in the conversation, when known.
  std::optional<std::string> resolve(const std::string& key, std::string_view ref_id) const;
  /// Stores a search's new references: `next_turn` becomes at least `turn` + 1; refs are
  /// inserted while the entry holds at most 511 (an existing id is overwritten).
  void store(const std::string& key, std::uint64_t turn,
             const std::vector<std::pair<std::string, std::string>>& refs);
  void clear();

 private:
  struct Entry {
    std::unordered_map<std::string, std::string> refs;
    std::uint64_t next_turn = 0;
  };
  Entry& entry_locked(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

class UnsupportedProviders {
 public:
  using Clock = std::chrono::steady_clock;

  void mark(const std::string& key, Clock::time_point now = Clock::now());
  void clear(const std::string& key);
  /// True when at least one provider still counts as unsupported and no re-probe is due
  /// (an entry older than 3,599 s is dropped; a re-probe is due 300 s after the last probe).
  bool skip(const std::vector<std::string>& keys, Clock::time_point now = Clock::now());
  bool contains(const std::string& key) const;
  void clear_all();

 private:
  struct Entry {
    Clock::time_point marked_at;
    Clock::time_point last_probe;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

/// The process-wide memories.
ConversationRefs& conversation_refs();
UnsupportedProviders& unsupported_providers();

}  // namespace larkspan::tool_servers::alpha_search_bridge
