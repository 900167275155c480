#include "usage/codex_compat/data_feed.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/config/state_file.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/model_routing/catalog_error.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_compat {

std::optional<std::string> read_cache_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto bytes = config::read_state_bytes(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool write_cache_file(const std::filesystem::path& path, std::string_view text) {
  // Atomic and owner-only: a reader never sees half a feed.
  return config::write_state_file(path, text).has_value();
}

std::string feed_url_on_mirror(std::string_view mirror_url, std::string_view path) {
  auto parsed = url_read::uri(mirror_url);
  if (!parsed || !parsed->has_authority()) return std::string(kDataHostOrigin) + std::string(path);
  boost::urls::url url(*parsed);
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

std::string feed_url_for(std::string_view path) {
  return feed_url_on_mirror(settings::get_model_catalog_source().mirror_url, path);
}

bool is_fresh(const UtcInstant& fetched_at, std::chrono::system_clock::time_point now) {
  // A fetch time later than now (a clock set back) counts as an age of zero.
  if (fetched_at.at > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at.at).count() <= 3599;
}

bool usable_etag(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

FetchLock::FetchLock() : slot_(runtime::executor(), 1) {}

boost::asio::awaitable<void> FetchLock::lock() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
}

void FetchLock::unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<std::expected<FeedReply, std::string>> get_feed(std::string url,
                                                                       std::optional<std::string> etag,
                                                                       std::uint64_t cap,
                                                                       std::string unreachable) {
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.timeout = std::chrono::seconds(8);
  auto client = proxy::upstream::build_http_client(proxy::upstream::route_for(url), options);
  if (!client) co_return std::unexpected(client.error().display());
  http_client::Request request;
  request.url = url;
  request.headers.append("Accept", "application/json");
  if (etag) request.headers.append("If-None-Match", *etag);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(unreachable + "\n" + response.error().message);
  FeedReply reply;
  reply.status = response->status();
  if (reply.status == 304) {
    reply.not_modified = true;
    co_return reply;
  }
  if (auto value = response->headers().get("etag"); value && usable_etag(*value))
    reply.etag = std::string(*value);
  auto body = co_await proxy::model_routing::read_body_capped(*response, cap);
  if (!body) co_return std::unexpected(proxy::model_routing::catalog_error_text(body.error()));
  reply.body = std::move(*body);
  co_return reply;
}

}  // namespace larkspan::codex_compat

namespace larkspan::record {

bool Codec<codex_compat::UtcInstant>::read(const Node& in, codex_compat::UtcInstant& out, Reader& r) {
  if (in.kind != Node::Kind::String) return r.invalid_type(in, "an RFC 3339 date-time");
  auto at = proxy::core::parse_rfc3339(in.string);
  if (!at) return r.invalid_value(in, "an RFC 3339 date-time");
  out.at = *at;
  return true;
}

boost::json::value Codec<codex_compat::UtcInstant>::write(const codex_compat::UtcInstant& v) {
  return boost::json::string(proxy::core::rfc3339_utc_z(v.at));
}

}  // namespace larkspan::record
