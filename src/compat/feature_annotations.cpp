/*
 * Serves the flag annotations from memory, file or network, in that order of preference. A call
 * takes the fetch lock, loads the cache, and answers from it if it is fresh or if a recent failure
 * still pauses fetching. Otherwise it asks the feed, and a usable reply is stored in the file and
 * in memory before the view is returned. Each failure is logged or noted and falls back to the old
 * cache or an empty view.
 */
#include "compat/feature_annotations.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fstream>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"

namespace larkspan::compat {

std::expected<AnnotationsDataset, std::string> parse_dataset(std::string_view body) {
  auto parsed = record::parse_value(body);
  if (!parsed) return std::unexpected("无法识别返回内容。\n" + parsed.error().text());
  const auto* doc = parsed->if_object();
  const auto* dataset = doc ? doc->if_contains("dataset") : nullptr;
  if (dataset == nullptr || !dataset->is_string() || dataset->get_string() != "codex-feature-flags")
    return std::unexpected(std::string("返回内容不是 Codex 功能列表。"));
  AnnotationsDataset out;
  // The tag is optional: a missing or non-string tag leaves it empty, while a wrong dataset name
  // or a missing flags array rejects the document.
  if (const auto* tag = doc->if_contains("snapshot_tag"); tag && tag->is_string())
    out.snapshot_tag = std::string(tag->get_string());
  const auto* flags = doc->if_contains("flags");
  if (flags == nullptr || !flags->is_array())
    return std::unexpected(std::string("返回内容缺少功能列表（flags）。"));
  out.flags = codex_records::read_feed_list<RemoteFeatureFlag>(*flags);
  // An empty list counts as a failure, so a reply with no readable flags cannot replace a good
  // cache.
  if (out.flags.empty()) return std::unexpected(std::string("功能列表为空，或内容无法读取。"));
  return out;
}

FeatureAnnotationsView view_from_cache(const AnnotationsCache& cache) {
  FeatureAnnotationsView view;
  view.snapshot_tag = cache.snapshot_tag;
  for (const auto& flag : cache.flags) view.flags.insert_or_assign(flag.key, flag);
  return view;
}

namespace {

// Releases the coroutine lock on every way out, exceptions included. The lock is taken with
// co_await, which a constructor cannot do, so it must already be held when this is built.
struct LockRelease {
  codex_compat::FetchLock& lock;
  ~LockRelease() { lock.unlock(); }
};

}  // namespace

AnnotationsFeed::AnnotationsFeed(std::function<std::filesystem::path()> cache_path,
                                 std::function<std::string()> url, Clock now)
    : cache_path_(std::move(cache_path)), url_(std::move(url)), now_(std::move(now)) {}

std::optional<AnnotationsCache> AnnotationsFeed::load_cache() {
  {
    // The mutex covers only the in-memory copy and is free during the file read below.
    std::lock_guard lock(copy_mutex_);
    if (copy_) return copy_;
  }
  auto bytes = codex_compat::read_cache_file(cache_path_(), kMaxAnnotationsBytes);
  if (!bytes) return std::nullopt;
  auto cache = record::from_text<AnnotationsCache>(*bytes);
  // An unreadable cache file is treated as no cache, which leads to a new fetch instead of an
  // error.
  if (!cache) {
    spdlog::debug("[features] {} 解析失败，忽略: {}", kAnnotationsFileName, cache.error().text());
    return std::nullopt;
  }
  std::lock_guard lock(copy_mutex_);
  copy_ = *cache;
  return std::move(*cache);
}

void AnnotationsFeed::store_cache(const AnnotationsCache& cache) {
  const auto path = cache_path_();
  if (!codex_compat::write_cache_file(path, record::to_compact(cache)))
    spdlog::warn("[features] 写注释缓存失败（仅进程内保留）: {}", "cannot write " + path.string());
  // Memory is updated even if the file write failed, so this process still benefits from the
  // fetch.
  std::lock_guard lock(copy_mutex_);
  copy_ = cache;
}

bool AnnotationsFeed::recently_failed() {
  std::lock_guard lock(failed_mutex_);
  // The steady clock keeps the pause unaffected by changes to the system time. A failure 599
  // seconds ago still pauses fetching; at 600 seconds it no longer does.
  return failed_at_ && std::chrono::steady_clock::now() - *failed_at_ < std::chrono::seconds(600);
}

void AnnotationsFeed::note_failed_attempt() {
  std::lock_guard lock(failed_mutex_);
  failed_at_ = std::chrono::steady_clock::now();
}

void AnnotationsFeed::clear_failed_attempt() {
  std::lock_guard lock(failed_mutex_);
  failed_at_.reset();
}

boost::asio::awaitable<FeatureAnnotationsView> AnnotationsFeed::annotations() {
  // Overlapping calls wait here. The next one then finds the cache just stored or the failure just
  // noted, and does not repeat the request.
  co_await fetch_lock_.lock();
  LockRelease release{fetch_lock_};
  co_return co_await annotations_locked();
}

boost::asio::awaitable<FeatureAnnotationsView> AnnotationsFeed::annotations_locked() {
  const std::string url = url_();
  std::optional<AnnotationsCache> cache = co_await runtime::on_blocking_pool([this] { return load_cache(); });
  // Data fetched from another address is dropped along with its entity tag, which would mean
  // nothing to the current one.
  if (cache && cache->url != url) cache.reset();
  const auto view_or_empty = [&] { return cache ? view_from_cache(*cache) : FeatureAnnotationsView{}; };
  if (cache && codex_compat::is_fresh(cache->fetched_at, now_())) co_return view_from_cache(*cache);
  if (recently_failed()) co_return view_or_empty();

  // Arguments named first: GCC 12 mishandles conditional temporaries inside co_await.
  std::optional<std::string> etag = cache ? cache->etag : std::nullopt;
  std::string unreachable = "无法获取功能说明。";
  auto reply =
      co_await codex_compat::get_feed(url, std::move(etag), kMaxAnnotationsBytes, std::move(unreachable));
  std::string failure;
  if (reply && reply->not_modified) {
    // Without a cache no entity tag was sent, so "not modified" confirms nothing and counts as a
    // failure.
    if (!cache) {
      note_failed_attempt();
      co_return FeatureAnnotationsView{};
    }
    clear_failed_attempt();
    AnnotationsCache renewed = *cache;
    // Only the fetch time changes; flags and tag are kept. Storing it restarts the freshness
    // period.
    renewed.fetched_at = UtcInstant{now_()};
    auto store = [this, renewed] { store_cache(renewed); };
    co_await runtime::on_blocking_pool(std::move(store));
    co_return view_from_cache(renewed);
  }
  if (!reply) {
    failure = reply.error();
  } else if (reply->status < 200 || reply->status > 299) {
    failure = fmt::format("获取功能说明失败，状态码 HTTP {}。", reply->status);
  } else if (auto dataset = parse_dataset(reply->body); !dataset) {
    failure = dataset.error();
  } else {
    spdlog::info("[features] 注释数据拉取成功: {} 条（snapshot {}）", dataset->flags.size(),
                 dataset->snapshot_tag.value_or("?"));
    clear_failed_attempt();
    AnnotationsCache fresh{url, UtcInstant{now_()}, reply->etag, dataset->snapshot_tag,
                           std::move(dataset->flags)};
    auto store = [this, fresh] { store_cache(fresh); };
    co_await runtime::on_blocking_pool(std::move(store));
    co_return view_from_cache(fresh);
  }
  spdlog::debug("[features] 注释数据拉取失败（退回缓存/纯代号展示）: {}", failure);
  note_failed_attempt();
  co_return view_or_empty();
}

std::filesystem::path annotations_cache_path() { return config::get_app_config_dir() / kAnnotationsFileName; }

std::string annotations_dataset_url() { return codex_compat::feed_url_for(kAnnotationsPath); }

AnnotationsFeed& annotations_feed() {
  static auto* feed =
      new AnnotationsFeed([] { return annotations_cache_path(); }, [] { return annotations_dataset_url(); },
                          [] { return std::chrono::system_clock::now(); });
  return *feed;
}

}  // namespace larkspan::compat
