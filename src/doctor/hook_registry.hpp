// The hook product registry: the maker's list of products known to install Codex hooks,
// fetched from the model catalogue mirror's origin, validated, cached in
// codex-hook-products.json and kept in memory (fresh for an hour, 600 s back-off after a
// failure). Never fails: without an acceptable registry the answer is null.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/support/record.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::doctor::hook_registry {

inline constexpr std::string_view kRegistryPath = "/v1/hooks/codex/latest.json";
inline constexpr std::string_view kCacheFileName = "codex-hook-products.json";

struct Cache {
  std::string url;
  std::int64_t fetched_at = 0;
  std::optional<std::string> etag;
  boost::json::value registry;

  static constexpr auto schema() {
    using namespace record;
    return define("RegistryCache", field("url", &Cache::url), field("fetched_at", &Cache::fetched_at),
                  field("etag", &Cache::etag).write_null(), field("registry", &Cache::registry));
  }
};

/// True only when the document meets every rule of the registry format.
bool validate_registry(const boost::json::value& document);
bool validate_references(const boost::json::value& references);
/// The product's language table when it has "en" and "zh", at most 20 entries, each valid.
const boost::json::object* i18n_table(const boost::json::object& product);

/// The registry address on the mirror URL's origin; nothing when the mirror URL does not parse.
std::optional<std::string> registry_url(std::string_view mirror_url);

/// The registry of one process: the entry, the failure mark and the lock.
class RegistryState {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  RegistryState(std::function<std::filesystem::path()> cache_path, Clock now);

  /// The registry for the URL, or null.
  boost::asio::awaitable<boost::json::value> lookup(std::string url);

 private:
  std::function<std::filesystem::path()> cache_path_;
  Clock now_;
  codex_compat::FetchLock lock_;
  std::optional<Cache> entry_;
  std::optional<std::pair<std::string, std::int64_t>> failure_;
};

/// The process-wide state over the data folder's cache file and the system clock.
RegistryState& registry_state();

}  // namespace larkspan::doctor::hook_registry
