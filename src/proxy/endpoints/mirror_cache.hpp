// The mirror catalogue's local copy: models-mirror-cache.json in the data
// folder and its process-wide in-memory slot (authoritative once filled).
// Called by the /models catalogue handler. Written atomically, owner-only; a
// file that does not parse counts as absent.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/support/record.hpp"

namespace larkspan::proxy::endpoints {

struct MirrorCache {
  std::string url;
  std::string fetched_at;  // RFC 3339 UTC with "Z"
  std::optional<std::string> etag;
  std::optional<std::string> upstream_fetched_at;
  boost::json::value envelope;

  static constexpr auto schema() {
    using namespace record;
    using S = MirrorCache;
    return define("MirrorCache", field("url", &S::url), field("fetched_at", &S::fetched_at),
                  field("etag", &S::etag).defaulted().write_null(),
                  field("upstream_fetched_at", &S::upstream_fetched_at).defaulted().write_null(),
                  field("envelope", &S::envelope));
  }
};

std::filesystem::path mirror_cache_path();
/// The slot's copy, else the file's content (which then fills the slot).
std::optional<MirrorCache> load_mirror_cache();
/// Writes the file (failures are logged) and always sets the slot.
void save_mirror_cache(const MirrorCache& cache);
/// Empties the slot (tests).
void clear_mirror_slot();

}  // namespace larkspan::proxy::endpoints
