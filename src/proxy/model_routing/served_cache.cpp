/*
 * Holds served catalogues in one mutex-guarded map keyed by connection and fingerprint. Storing
 * drops the connection's other keys, then evicts by age until the total fits the budget. Lookups
 * return copies, so callers hold no reference into the map once the lock is released.
 */
#include "proxy/model_routing/served_cache.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "base/support/json_text.hpp"

namespace larkspan::proxy::model_routing {

namespace {

struct StoredCatalog {
  ServedCatalog entry;
  std::uint64_t size = 0;
  std::chrono::steady_clock::time_point stored_at;
};

struct ServedCache {
  std::mutex mutex;
  std::map<std::string, StoredCatalog, std::less<>> entries;
};

ServedCache& served_cache() {
  static ServedCache cache;
  return cache;
}

}  // namespace

std::string served_key(std::string_view connection_id, std::uint64_t fingerprint) {
  // Zero padding fixes the width: fingerprint 255 for "p1" gives "p1|00000000000000ff".
  return fmt::format("{}|{:016x}", connection_id, fingerprint);
}

void remember_served(const std::string& key, ServedCatalog entry) {
  // A key without '|' gives npos, so the whole key becomes the prefix.
  const std::string_view prefix = std::string_view(key).substr(0, key.find('|'));
  // Measured before locking, as serialising a large body would hold up other users, and before the
  // entry is moved from.
  const std::uint64_t size =
      json_text::compact(entry.body).size() + key.size() + (entry.etag ? entry.etag->size() : 0);
  auto& cache = served_cache();
  std::lock_guard guard(cache.mutex);
  std::erase_if(cache.entries, [&](const auto& item) {
    const std::string& k = item.first;
    if (k == key) return false;
    // The '|' test keeps connection "ab" from removing the entries of "abc".
    return k == prefix || (k.size() > prefix.size() && k.starts_with(prefix) && k[prefix.size()] == '|');
  });
  // Tested after the erase, so an oversized catalogue still removes the connection's other keys.
  if (size > kMaxCatalogBytes) return;
  cache.entries[key] = StoredCatalog{std::move(entry), size, std::chrono::steady_clock::now()};
  auto total = [&] {
    std::uint64_t sum = 0;
    for (const auto& [k, v] : cache.entries) sum += v.size;
    return sum;
  };
  // Four entries of exactly 8 MiB meet the budget and stay; a fifth pushes out the one stored
  // first.
  while (!cache.entries.empty() && total() > kServedCacheBudget) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    cache.entries.erase(oldest);
  }
}

std::optional<ServedCatalog> served_entry_exact(std::string_view key) {
  auto& cache = served_cache();
  std::lock_guard guard(cache.mutex);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second.entry;
}

std::optional<ServedCatalog> served_entry_for_connection(std::string_view id) {
  auto& cache = served_cache();
  std::lock_guard guard(cache.mutex);
  if (auto it = cache.entries.find(id); it != cache.entries.end()) return it->second.entry;
  for (const auto& [key, stored] : cache.entries) {
    if (key.size() > id.size() && key.starts_with(id) && key[id.size()] == '|') return stored.entry;
  }
  return std::nullopt;
}

void clear_served_cache() {
  auto& cache = served_cache();
  std::lock_guard guard(cache.mutex);
  cache.entries.clear();
}

}  // namespace larkspan::proxy::model_routing
