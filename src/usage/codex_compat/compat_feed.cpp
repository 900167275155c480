// Fetching and caching the compatibility dataset.
#include <spdlog/spdlog.h>

#include <fstream>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/core/time_text.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::codex_compat {

namespace {

/// Releases the fetch lock when the fetch ends, however it ends.
struct LockRelease {
  FetchLock& lock;
  ~LockRelease() { lock.unlock(); }
};

}  // namespace

CompatFeed::CompatFeed(std::function<std::filesystem::path()> cache_path, std::function<std::string()> url,
                       Clock now)
    : cache_path_(std::move(cache_path)), url_(std::move(url)), now_(std::move(now)) {}

std::optional<CompatCache> CompatFeed::load_cache() {
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_) return slot_;
  }
  auto bytes = read_cache_file(cache_path_(), kMaxFeedBytes);
  if (!bytes) return std::nullopt;
  auto cache = record::from_text<CompatCache>(*bytes);
  if (!cache) {
    spdlog::debug("[compat] {} 解析失败，忽略: {}", kCacheFileName, cache.error().text());
    return std::nullopt;
  }
  std::lock_guard lock(slot_mutex_);
  slot_ = *cache;
  return std::move(*cache);
}

void CompatFeed::write_cache(const CompatCache& cache) {
  const auto path = cache_path_();
  if (!write_cache_file(path, record::to_compact(cache)))
    spdlog::warn("[compat] 写兼容情报缓存失败（仅进程内保留）: {}", "cannot write " + path.string());
  std::lock_guard lock(slot_mutex_);
  slot_ = cache;
}

bool CompatFeed::recently_failed() {
  std::lock_guard lock(mark_mutex_);
  return failed_at_ && std::chrono::steady_clock::now() - *failed_at_ < std::chrono::seconds(600);
}

boost::asio::awaitable<std::optional<CompatCache>> CompatFeed::fetch_dataset() {
  co_await fetch_lock_.lock();
  LockRelease release{fetch_lock_};
  co_return co_await fetch_locked();
}

boost::asio::awaitable<std::optional<CompatCache>> CompatFeed::fetch_locked() {
  const std::string url = url_();
  std::optional<CompatCache> cache = co_await runtime::on_blocking_pool([this] { return load_cache(); });
  if (cache && cache->url != url) cache.reset();
  if (cache && cache->schema_version == 1 && is_fresh(cache->fetched_at, now_())) co_return cache;
  if (recently_failed()) co_return cache;

  const auto mark_failed = [this] {
    std::lock_guard lock(mark_mutex_);
    failed_at_ = std::chrono::steady_clock::now();
  };
  const auto clear_failed = [this] {
    std::lock_guard lock(mark_mutex_);
    failed_at_.reset();
  };
  const bool revalidate = cache && cache->schema_version == 1;
  std::optional<std::string> etag = revalidate ? cache->etag : std::nullopt;
  std::string unreachable = "无法获取兼容信息。";
  auto reply = co_await get_feed(url, std::move(etag), kMaxFeedBytes, std::move(unreachable));
  std::string failure;
  if (reply && reply->not_modified) {
    if (!revalidate) {
      mark_failed();
      co_return std::nullopt;
    }
    clear_failed();
    CompatCache renewed = *cache;
    renewed.fetched_at = UtcInstant{now_()};
    // Named tasks: GCC 12 mishandles a capturing lambda temporary inside co_await.
    auto write = [this, renewed] { write_cache(renewed); };
    co_await runtime::on_blocking_pool(std::move(write));
    co_return renewed;
  }
  if (!reply) {
    failure = reply.error();
  } else if (reply->status < 200 || reply->status > 299) {
    failure = fmt::format("获取兼容信息失败，状态码 HTTP {}。", reply->status);
  } else if (auto payload = codex_records::read_compat_feed(reply->body); !payload) {
    failure = payload.error().text;
  } else {
    clear_failed();
    CompatCache fresh{url, UtcInstant{now_()}, reply->etag, 1, std::move(*payload)};
    spdlog::info("[compat] 兼容情报拉取成功: {} 键 / {} 通告（latest {}）", fresh.payload.keys.size(),
                 fresh.payload.advisories.size(), fresh.payload.codex.latest_stable);
    auto write = [this, fresh] { write_cache(fresh); };
    co_await runtime::on_blocking_pool(std::move(write));
    co_return fresh;
  }
  spdlog::debug("[compat] 兼容情报拉取失败（退回缓存）: {}", failure);
  mark_failed();
  co_return cache;
}

boost::asio::awaitable<CompatReport> CompatFeed::compat_status(std::optional<std::string> installed_version) {
  auto cache = co_await fetch_dataset();
  if (!cache) co_return CompatReport{};
  std::string config_text = co_await runtime::on_blocking_pool([] {
    auto text = codex_config::read_codex_config_text();
    return text ? std::move(*text) : std::string();
  });
  co_return report_from(cache->payload, proxy::core::rfc3339_utc(cache->fetched_at.at), installed_version,
                        config_text);
}

boost::asio::awaitable<CompatStatus> CompatFeed::version_compatibility(std::string installed_version) {
  auto cache = co_await fetch_dataset();
  if (!cache) co_return CompatStatus{"unverified", std::nullopt, std::nullopt};
  const bool stale = !is_fresh(cache->fetched_at, now_());
  co_return verdict_from(cache->payload, stale, installed_version);
}

std::filesystem::path cache_path() { return config::get_app_config_dir() / kCacheFileName; }

std::string feed_url() { return feed_url_for(kFeedPath); }

CompatFeed& compat_feed() {
  static auto* feed = new CompatFeed([] { return cache_path(); }, [] { return feed_url(); },
                                     [] { return std::chrono::system_clock::now(); });
  return *feed;
}

boost::asio::awaitable<std::optional<CompatCache>> fetch_dataset() { return compat_feed().fetch_dataset(); }
boost::asio::awaitable<CompatReport> compat_status(std::optional<std::string> installed_version) {
  return compat_feed().compat_status(std::move(installed_version));
}
boost::asio::awaitable<CompatStatus> version_compatibility(std::string installed_version) {
  return compat_feed().version_compatibility(std::move(installed_version));
}

}  // namespace larkspan::codex_compat
