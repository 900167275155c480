/*
 * Pushes and pulls team memory over HTTP and turns each answer into one of three results: done,
 * not offered, or an error text. Each call opens its own channel and signs its request before
 * sending. Both pushes share one sender, while the pull gathers its answer piece by piece and
 * gives the whole body to an interpreter that does no I/O. The interpreter cleans and caps the
 * received text and computes entry ids locally. Only the flags push takes a lock, since it sends a
 * complete list.
 */
#include "memory/sync.hpp"

#include <fmt/format.h>

#include "accounts/connection_provision.hpp"
#include "base/runtime/async_lock.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "service_identity/device_key.hpp"

namespace larkspan::memory::sync {

namespace {

constexpr std::size_t kMaxPulledRepos = 500;
constexpr std::size_t kMaxPulledEntries = 500;
constexpr std::size_t kMaxPulledText = 2000;
constexpr std::size_t kMaxPulledName = 200;
constexpr std::string_view kPushFailed = "team memory push failed: ";
constexpr std::string_view kFlagsFailed = "team memory flags failed: ";

// Created on first use and shared by every `push_flags` call in the process.
runtime::RuntimeLock& flags_lock() {
  static auto* const lock = new runtime::RuntimeLock();  // never destroyed (see the lock)
  return *lock;
}

// Gives callers an ordinary "no" for these two statuses; others such as 403 or 500 stay errors.
bool offered_not(std::uint16_t status) { return status == 404 || status == 501; }

http_client::Request signed_request(const Connection& connection, std::string method, std::string url,
                                    std::string body) {
  http_client::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.set("Authorization", "Bearer " + connection.credential);
  // The emptiness test must come before `body` is moved from. A GET has no body and so gets no
  // content type.
  if (!body.empty()) request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  // Signing comes last, so the signer is given the finished method, address, headers and body.
  service_identity::device_key::sign_request_builder(request, connection.credential);
  return request;
}

/// Sends a body-carrying call; accepted, not offered, or "{prefix}{error}".
boost::asio::awaitable<std::expected<bool, std::string>> send_push(const Connection& connection,
                                                                   std::string_view path, std::string method,
                                                                   std::string body,
                                                                   std::string_view prefix) {
  auto channel = open_channel(connection, path);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto request = signed_request(connection, std::move(method), channel->url, std::move(body));
  auto sent = co_await channel->client.send(std::move(request));
  if (!sent) co_return std::unexpected(fmt::format("{}{}", prefix, sent.error().message));
  const auto status = sent->status();
  // 204 gives true, 404 gives false, and 503 gives the prefix followed by "HTTP 503". The answer's
  // body is not read.
  if (status >= 200 && status <= 299) co_return true;
  if (offered_not(status)) co_return false;
  co_return std::unexpected(fmt::format("{}HTTP {}", prefix, status));
}

}  // namespace

std::expected<Channel, std::string> open_channel(const Connection& connection, std::string_view path) {
  auto url = service_identity::auth_sync::parse_service_origin(connection.service_origin, path);
  if (!url) return std::unexpected(url.error().display());
  auto client = accounts::service_http_client(*url);
  if (!client)
    return std::unexpected(fmt::format("team memory channel unavailable: {}", client.error().display()));
  return Channel{std::move(*client), std::move(*url)};
}

// `connection` is held by reference across suspension, so the caller must keep it alive until the
// result arrives. `groups` is owned by the coroutine.
boost::asio::awaitable<std::expected<bool, std::string>> push_contributions(
    const Connection& connection, std::vector<ContributionRepo> groups) {
  ContributionBody body;
  body.generated_at = team::time_text_now();
  body.repos = std::move(groups);
  auto text = record::to_compact(body);
  std::string method = "POST";
  auto pushed =
      co_await send_push(connection, kContributionsPath, std::move(method), std::move(text), kPushFailed);
  co_return pushed;
}

std::vector<FlagRef> flags_of(const team::SuppressionMap& map) {
  std::vector<FlagRef> flags;
  for (const auto& [slug, ids] : map) {
    if (!judge::is_valid_slug(slug)) continue;
    for (const auto& id : ids) {
      if (!judge::is_valid_entry_id(id)) continue;
      // The cap counts accepted pairs only, so skipped ones take no place. With 2500 valid pairs
      // the first 2000 in map order are returned.
      if (flags.size() >= kMaxFlags) return flags;
      flags.push_back(FlagRef{slug, id});
    }
  }
  return flags;
}

boost::asio::awaitable<std::expected<bool, std::string>> push_flags(const Connection& connection,
                                                                    std::filesystem::path data_dir) {
  // Held from reading the file until the answer arrives. Without it, a push that read an older
  // list could finish last and replace a newer one.
  auto held = co_await flags_lock().acquire();
  // Marks that cannot be read are never sent as none: that would withdraw every flag.
  auto load = [data_dir] { return team::read_suppressed(data_dir); };
  const auto map = co_await runtime::on_blocking_pool(std::move(load));
  if (!map) co_return std::unexpected(fmt::format("{}{}", kFlagsFailed, map.error()));
  // A map that was read but is empty is still sent, as an empty list.
  FlagsBody body;
  body.flags = flags_of(*map);
  auto text = record::to_compact(body);
  std::string method = "PUT";
  auto pushed = co_await send_push(connection, kFlagsPath, std::move(method), std::move(text), kFlagsFailed);
  co_return pushed;
}

boost::asio::awaitable<Pulled> fetch_resources(const Connection& connection) {
  auto channel = open_channel(connection, kResourcesPath);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto request = signed_request(connection, "GET", channel->url, "");
  auto sent = co_await channel->client.send(std::move(request));
  if (!sent) co_return std::unexpected(fmt::format("team memory pull failed: {}", sent.error().message));
  // The status is judged only after the whole body has been read, so a broken or oversized body is
  // an error even with 404.
  const auto status = sent->status();
  std::string body;
  while (true) {
    auto piece = co_await sent->next();
    if (!piece) co_return std::unexpected(fmt::format("team memory pull failed: {}", piece.error().message));
    // An empty piece value marks the end of the body.
    if (!*piece) break;
    body += **piece;
    // Tested after appending, so the buffer can pass the limit by at most one piece. A body of
    // exactly 4,194,304 bytes is accepted.
    if (body.size() > kMaxPullBytes) {
      sent->cancel();
      co_return std::unexpected(std::string("team memory pull failed: response too large"));
    }
  }
  // Checked on the joined body, because one character's bytes may be split between two pieces.
  if (!text::is_valid_utf8(body))
    co_return std::unexpected(std::string("team memory pull failed: response is not utf-8"));
  co_return pull_resources(status, body);
}

Pulled pull_resources(std::uint16_t status, std::string_view body) {
  // An empty optional means not offered, which differs from a present but empty list. Unlike the
  // pushes, a pull accepts only 200.
  if (offered_not(status)) return std::optional<std::vector<team::TeamResource>>();
  if (status != 200) return std::unexpected(fmt::format("team memory pull failed: HTTP {}", status));
  if (body.size() > kMaxPullBytes)
    return std::unexpected(std::string("team memory pull failed: response too large"));
  auto parsed = record::from_text<PullBody>(body);
  if (!parsed) return std::unexpected(fmt::format("team memory pull failed: {}", parsed.error().text()));
  if (parsed->schema_version != 1)
    return std::unexpected(
        fmt::format("team memory pull failed: unsupported schema version {}", parsed->schema_version));

  std::vector<team::TeamResource> resources;
  // The cap applies to positions, before invalid items are skipped: with 600 repos, numbers 501 to
  // 600 are never looked at, whatever was dropped earlier.
  const std::size_t repo_count = std::min(parsed->repos.size(), kMaxPulledRepos);
  for (std::size_t r = 0; r < repo_count; ++r) {
    const auto& remote = parsed->repos[r];
    if (!judge::is_valid_slug(remote.slug)) continue;
    team::TeamResource resource;
    resource.repo = team::clean_text(remote.repo, kMaxPulledName);
    if (resource.repo.empty()) continue;
    resource.slug = remote.slug;
    const std::size_t entry_count = std::min(remote.entries.size(), kMaxPulledEntries);
    for (std::size_t e = 0; e < entry_count; ++e) {
      const auto& entry = remote.entries[e];
      team::TeamEntry kept;
      kept.text = team::clean_text(entry.text, kMaxPulledText);
      if (kept.text.empty()) continue;
      // The id comes from the cleaned text, so cleaning must happen first. `parse_resource_md`
      // uses the same function on the bullets it reads back.
      kept.id = collect::entry_id(kept.text);
      kept.group = team::clean_text(entry.group, kMaxPulledName);
      kept.contributors = entry.contributors == 0 ? 1 : entry.contributors;
      kept.kind = entry.kind;
      resource.entries.push_back(std::move(kept));
    }
    // A repo with no usable entry is left out. If the list is then written as authoritative, that
    // repo's file from an earlier run is deleted.
    if (!resource.entries.empty()) resources.push_back(std::move(resource));
  }
  return std::optional(std::move(resources));
}

}  // namespace larkspan::memory::sync
