// The maker's feature-flag annotations: the dataset fetched at most hourly (revalidated with
// its entity tag, paused ten minutes after a failure), kept in codex-features-annotations.json
// and in this process, and handed to the user interface keyed by flag name. Never fails: without
// data the view is empty.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex/records/codex_records.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::compat {

using codex_compat::UtcInstant;
using codex_records::RemoteFeatureFlag;

inline constexpr std::string_view kAnnotationsPath = "/v1/features/codex/latest.json";
inline constexpr std::string_view kAnnotationsFileName = "codex-features-annotations.json";
inline constexpr std::uint64_t kMaxAnnotationsBytes = 4'194'304;

/// The content of codex-features-annotations.json.
struct AnnotationsCache {
  std::string url;
  UtcInstant fetched_at;
  std::optional<std::string> etag;
  std::optional<std::string> snapshot_tag;
  std::vector<RemoteFeatureFlag> flags;
  bool operator==(const AnnotationsCache&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = AnnotationsCache;
    return define("AnnotationsCache", field("url", &S::url), field("fetched_at", &S::fetched_at),
                  field("etag", &S::etag).write_null(), field("snapshot_tag", &S::snapshot_tag).write_null(),
                  field("flags", &S::flags));
  }
};

/// What the user interface gets.
struct FeatureAnnotationsView {
  std::optional<std::string> snapshot_tag;
  std::map<std::string, RemoteFeatureFlag> flags;  // by key; the last of equal keys
  bool operator==(const FeatureAnnotationsView&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = FeatureAnnotationsView;
    return define("FeatureAnnotationsView", field("snapshotTag", &S::snapshot_tag),
                  field("flags", &S::flags));
  }
};

/// The snapshot tag and the flags of a dataset document.
struct AnnotationsDataset {
  std::optional<std::string> snapshot_tag;
  std::vector<RemoteFeatureFlag> flags;
};
/// Reads the dataset document; the failure is one of its four texts.
std::expected<AnnotationsDataset, std::string> parse_dataset(std::string_view body);

FeatureAnnotationsView view_from_cache(const AnnotationsCache& cache);

/// The annotation feed of one process: the in-process copy, the failed-attempt time and
/// the fetch lock.
class AnnotationsFeed {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  AnnotationsFeed(std::function<std::filesystem::path()> cache_path, std::function<std::string()> url,
                  Clock now);
  AnnotationsFeed(const AnnotationsFeed&) = delete;
  AnnotationsFeed& operator=(const AnnotationsFeed&) = delete;

  /// The command: the fresh cache, a fetch, or what is left after a failure.
  boost::asio::awaitable<FeatureAnnotationsView> annotations();

 private:
  std::optional<AnnotationsCache> load_cache();
  void store_cache(const AnnotationsCache& cache);
  bool recently_failed();
  void note_failed_attempt();
  void clear_failed_attempt();
  boost::asio::awaitable<FeatureAnnotationsView> annotations_locked();

  std::function<std::filesystem::path()> cache_path_;
  std::function<std::string()> url_;
  Clock now_;
  std::mutex copy_mutex_;
  std::optional<AnnotationsCache> copy_;
  std::mutex failed_mutex_;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  codex_compat::FetchLock fetch_lock_;
};

std::filesystem::path annotations_cache_path();
std::string annotations_dataset_url();
/// The process-wide feed (created on first use, never destroyed).
AnnotationsFeed& annotations_feed();

}  // namespace larkspan::compat
