// Codex compatibility advisories: the maker's compatibility dataset fetched at most hourly
// (revalidated, cached in codex-compat.json, paused 600 s after a failure), the report of
// which advisories and stale config.toml keys concern the installed Codex, the one-word
// verdict on a Codex version, and the removal of a stale key. Called by the compatibility
// commands, the diagnostics and the capability scan. No failure of the feed reaches a caller
// as an error; it never removes a key the program writes itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/records/codex_records.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::codex_compat {

using codex_records::CompatAdvisory;
using codex_records::CompatAdvisoryView;
using codex_records::CompatAffects;
using codex_records::CompatKey;
using codex_records::CompatPayload;
using codex_records::CompatStaleKey;
using codex_records::CompatStatus;

inline constexpr std::string_view kFeedPath = "/v1/compat/codex/latest.json";
inline constexpr std::string_view kCacheFileName = "codex-compat.json";
/// This application's version, compared with an advisory's "larkspanFixedIn".
inline constexpr std::string_view kAppVersion = "0.5.96";
inline constexpr std::uint64_t kMaxFeedBytes = 1'048'576;

/// The content of codex-compat.json.
struct CompatCache {
  std::string url;
  UtcInstant fetched_at;
  std::optional<std::string> etag;
  std::uint32_t schema_version = 0;
  CompatPayload payload;
  bool operator==(const CompatCache&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatCache;
    return define("CompatCache", field("url", &S::url), field("fetched_at", &S::fetched_at),
                  field("etag", &S::etag).write_null(),
                  field("schema_version", &S::schema_version).defaulted(), field("payload", &S::payload));
  }
};

/// The compatibility report.
struct CompatReport {
  bool available = false;
  std::optional<std::string> fetched_at;  // RFC 3339, "+00:00"
  std::optional<std::string> latest_stable;
  std::optional<std::string> max_probed_stable;
  std::optional<std::string> installed_version;
  bool installed_unverified = false;
  std::vector<CompatStaleKey> stale_keys;
  std::vector<CompatAdvisoryView> advisories;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatReport;
    return define("CompatReport", field("available", &S::available), field("fetchedAt", &S::fetched_at),
                  field("latestStable", &S::latest_stable), field("maxProbedStable", &S::max_probed_stable),
                  field("installedVersion", &S::installed_version),
                  field("installedUnverified", &S::installed_unverified), field("staleKeys", &S::stale_keys),
                  field("advisories", &S::advisories));
  }
};

// ---- The dataset's tables ---------------------------------------------------------------

/// The key's status is acted on and the installed version is at or above its threshold
/// ("removedIn", else "firstMissingIn"); a key without threshold is stale for every version.
bool key_is_stale(const CompatKey& key, const std::optional<std::string>& installed_version);
/// The version lies in the inclusive window (a bound without value is open).
bool version_in_window(std::string_view version, const CompatAffects& window);
/// A "top" key present in config.toml's document (root key, or entry of a root table).
bool key_is_present(const CompatKey& key, const toml_edit::Document& doc);
/// The report built from a dataset (fetch time given as text) and config.toml's text.
CompatReport report_from(const CompatPayload& payload, std::string fetched_at,
                         const std::optional<std::string>& installed_version, std::string_view config_text);
/// The verdict from a dataset whose freshness is known.
CompatStatus verdict_from(const CompatPayload& payload, bool stale, const std::string& installed_version);

// ---- The feed and its cache ---------------------------------------------------------------

/// The compatibility feed of one process: the cache slot, the failure mark and the fetch lock.
class CompatFeed {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  CompatFeed(std::function<std::filesystem::path()> cache_path, std::function<std::string()> url, Clock now);
  CompatFeed(const CompatFeed&) = delete;
  CompatFeed& operator=(const CompatFeed&) = delete;

  /// The fresh cache, a new fetch, or the cache left after a failure (maybe stale); nothing
  /// when there is none. Never fails.
  boost::asio::awaitable<std::optional<CompatCache>> fetch_dataset();
  /// The report for an installed Codex version.
  boost::asio::awaitable<CompatReport> compat_status(std::optional<std::string> installed_version);
  /// The verdict on one installed Codex version.
  boost::asio::awaitable<CompatStatus> version_compatibility(std::string installed_version);

 private:
  std::optional<CompatCache> load_cache();
  void write_cache(const CompatCache& cache);
  bool recently_failed();
  boost::asio::awaitable<std::optional<CompatCache>> fetch_locked();

  std::function<std::filesystem::path()> cache_path_;
  std::function<std::string()> url_;
  Clock now_;
  std::mutex slot_mutex_;
  std::optional<CompatCache> slot_;
  std::mutex mark_mutex_;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  FetchLock fetch_lock_;
};

/// codex-compat.json in the data folder.
std::filesystem::path cache_path();
/// The feed URL on the model catalogue's mirror host.
std::string feed_url();
/// The process-wide feed (created on first use, never destroyed).
CompatFeed& compat_feed();

boost::asio::awaitable<std::optional<CompatCache>> fetch_dataset();
boost::asio::awaitable<CompatReport> compat_status(std::optional<std::string> installed_version);
boost::asio::awaitable<CompatStatus> version_compatibility(std::string installed_version);

// ---- Removal of a stale key ---------------------------------------------------------------

inline constexpr std::string_view kKeyNotRemovable = "compat.keyNotRemovable";
inline constexpr std::string_view kUnavailable = "compat.unavailable";

/// "model_provider", "model_providers", "chatgpt_base_url", "model_catalog_json" and every
/// key beginning with "model_providers.".
bool is_own_key(std::string_view key);
/// Removes the key path from config.toml through the guarded writer (3 attempts on a
/// conflict): true when removed, false when there is no file or no such key.
AppResult<bool> remove_stale_key(const std::filesystem::path& codex_home, std::string_view key);
/// The first "top" key with the action "remove" that is stale for the installed version.
bool dataset_allows_removal(const CompatPayload& payload, std::string_view key,
                            const std::optional<std::string>& installed_version);

/// The removal command: own keys refused, the dataset consulted, the installed Codex found.
/// Failures are texts: the two codes, the discovery's text, or the edit's failure.
boost::asio::awaitable<std::expected<bool, std::string>> remove_key_command(CompatFeed& feed,
                                                                            std::string key);

}  // namespace larkspan::codex_compat
