// The pattern the maker's small data feeds share (compatibility dataset, feature-flag
// annotations): the feed URL on the model catalogue's mirror host, the UTC fetch time of a
// cache record, freshness, the one-at-a-time fetch lock and the conditional GET. Callers keep
// their own caches and texts; the two cache-file helpers below read and write the bytes only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"

#ifndef LK_DATA_HOST_ORIGIN
#define LK_DATA_HOST_ORIGIN "https://data.larkspan.dev"
#endif

namespace larkspan::codex_compat {

/// The maker's data host used when the mirror URL does not parse (a build setting).
inline constexpr std::string_view kDataHostOrigin = LK_DATA_HOST_ORIGIN;

/// The mirror URL's scheme, host and port with `path`, no query and no fragment; the
/// built-in data host with `path` when the mirror URL does not parse.
std::string feed_url_on_mirror(std::string_view mirror_url, std::string_view path);
/// The same with the model-catalogue source settings' mirror URL.
std::string feed_url_for(std::string_view path);

/// An instant in UTC, read from any RFC 3339 date-time, written with "Z".
struct UtcInstant {
  std::chrono::system_clock::time_point at;
  bool operator==(const UtcInstant&) const = default;
};

/// Fresh while less than an hour has passed since `fetched_at`; a fetch time in the
/// future counts as an age of zero.
bool is_fresh(const UtcInstant& fetched_at, std::chrono::system_clock::time_point now);

/// The whole cache file when it can be read and is not longer than `limit`.
std::optional<std::string> read_cache_file(const std::filesystem::path& path, std::uint64_t limit);
/// Writes a cache file in place (its folder made first): a torn file reads as absent and is
/// fetched again. False when the bytes could not be written.
bool write_cache_file(const std::filesystem::path& path, std::string_view text);

/// Every byte a tab or within 0x20 to 0x7E.
bool usable_etag(std::string_view value);

/// Lets one fetch run at a time across coroutines: a one-slot channel whose slot is the lock.
class FetchLock {
 public:
  FetchLock();
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

/// What a feed answered: 304, or a status with its (capped) body and usable entity tag.
struct FeedReply {
  bool not_modified = false;
  unsigned status = 0;
  std::optional<std::string> etag;
  std::string body;
};

/// GET with "Accept: application/json" and "If-None-Match" when `etag` is given, a 3 s
/// connection and 8 s total limit, on the egress route of the URL. Failures: the client
/// builder's text, `unreachable` + "\n" + the client's text, or the capped reader's text.
boost::asio::awaitable<std::expected<FeedReply, std::string>> get_feed(std::string url,
                                                                       std::optional<std::string> etag,
                                                                       std::uint64_t cap,
                                                                       std::string unreachable);

}  // namespace larkspan::codex_compat

namespace larkspan::record {
template <>
struct Codec<codex_compat::UtcInstant> {
  static bool read(const Node& in, codex_compat::UtcInstant& out, Reader& r);
  static boost::json::value write(const codex_compat::UtcInstant& v);
};
}  // namespace larkspan::record
