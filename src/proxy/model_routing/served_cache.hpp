// The served-catalogue cache: the last model catalogue the /models route served
// per connection (key "<provider id>|<16 hex fingerprint>"), at most one entry
// per connection, bounded per entry and in total. Filled by the catalogue
// handler, read by the official catalogue readers and the Responses route.
// Holds its mutex only to copy an entry in or out.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::model_routing {

/// A catalogue as served: the body (an object with a `models` array) and its entity tag.
struct ServedCatalog {
  boost::json::value body;
  std::optional<std::string> etag;
};

inline constexpr std::uint64_t kMaxCatalogBytes = 8'388'608;
inline constexpr std::uint64_t kServedCacheBudget = 33'554'432;

/// "<id>|<fingerprint as 16 lower-case hex digits>".
std::string served_key(std::string_view connection_id, std::uint64_t fingerprint);

/// Stores the entry, first removing the connection's other keys; an entry over
/// 8 MiB is not stored; the oldest entries go while the total is over 32 MiB.
void remember_served(const std::string& key, ServedCatalog entry);
std::optional<ServedCatalog> served_entry_exact(std::string_view key);
/// The entry stored under exactly `id`, else the first whose key begins with "<id>|".
std::optional<ServedCatalog> served_entry_for_connection(std::string_view id);

/// Empties the cache (tests).
void clear_served_cache();

}  // namespace larkspan::proxy::model_routing
