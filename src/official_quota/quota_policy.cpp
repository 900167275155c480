/*
 * Decides which policy dataset is in force, the built-in one or a downloaded copy, and answers
 * which quota windows apply to a plan. Readers go through current_policy, which only consults
 * memory and the cache file; downloads go through fetch_policy, which queues on one lock, works on
 * a copy of the shared state and writes the copy back at the end. The mutex in that state is held
 * for short steps and not across a suspension. Text from the network, the cache file and the
 * built-in literal passes the same validate_policy, and a cached record counts only for the
 * current address and a revision not below the built-in one.
 */
#include "official_quota/quota_policy.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/url.hpp>
#include <fstream>
#include <mutex>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/model_routing/catalog_error.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "settings/accessors.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::official_quota::quota_policy {

namespace {

constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991ULL;
// One limit for three places: the cache file read, the response body and the text given to
// validate_policy.
constexpr std::size_t kMaxBytes = 65'536;
constexpr std::int64_t kStaleAfter = 3'600;
constexpr std::int64_t kRetryAfterFailure = 600;
constexpr std::string_view kDefaultOrigin = "https://data.larkspan.dev";
constexpr std::string_view kPolicyPath = "/v1/quotas/codex/latest.json";

constexpr std::string_view kBuiltin = R"({
  "dataset": "codex-quota-policy",
  "schemaVersion": 1,
  "revision": 2026100501,
  "verifiedAt": "2026-10-05",
  "sources": [
    "https://help.chatgpt.com/docs/pricing"
  ],
  "plans": {
    "business": {"windows": [], "evidenceStatus": "unconfirmed", "note": "The plan label does not distinguish Standard Business from flexible credit-based usage."},
    "edu": {"windows": [], "evidenceStatus": "unconfirmed", "note": "The plan label does not distinguish flexible credit-based usage from standard limits."},
    "enterprise": {"windows": [], "evidenceStatus": "unconfirmed", "note": "The plan label does not distinguish flexible credit-based usage from standard limits."},
    "free": {"windows": [], "evidenceStatus": "unconfirmed", "note": "A fixed monthly or other recurring quota window is not confirmed by the official pricing documentation."},
    "go": {"windows": [], "evidenceStatus": "unconfirmed", "note": "A fixed recurring quota window is not confirmed by the official pricing documentation."},
    "plus": {"windows": ["short", "weekly"], "evidenceStatus": "confirmed", "note": "Five-hour allowance; weekly limits may also apply."},
    "pro": {"windows": ["weekly"], "evidenceStatus": "confirmed", "note": "No five-hour limit; weekly limits may apply."},
    "prolite": {"windows": [], "evidenceStatus": "unconfirmed", "note": "No official evidence establishes that this plan label has the same quota windows as Pro."},
    "self_serve_business_prolite": {"windows": [], "evidenceStatus": "unconfirmed", "note": "No official evidence establishes the quota windows associated with this plan label."},
    "self_serve_business_usage_based": {"windows": [], "evidenceStatus": "unconfirmed", "note": "No official evidence establishes fixed quota windows associated with this plan label."},
    "team": {"windows": [], "evidenceStatus": "unconfirmed", "note": "The plan label alone does not establish the current Business billing model or its quota windows."}
  }
})";

bool valid_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // Checking the digits first means the std::stoi calls below cannot throw.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (d[i] < '0' || d[i] > '9') return false;
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const int m = std::stoi(std::string(d.substr(5, 2)));
  const int day = std::stoi(std::string(d.substr(8, 2)));
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gains a day in leap years: 2024-02-29 passes, while 2026-02-29 is refused because 29
  // exceeds 28.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool official_host(std::string_view host) {
  for (std::string_view domain : {"openai.com", "chatgpt.com"}) {
    if (host == domain) return true;
    // The character before the suffix must be a dot, so only true subdomains match. For
    // "help.chatgpt.com" index 16 - 11 - 1 = 4 holds the dot; for "notchatgpt.com" index 2 holds a
    // "t" and the host is refused.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool valid_source(const std::string& s) {
  auto url = url_read::absolute_uri(s);
  if (!url || url->scheme() != "https" || url->has_password() || !url->encoded_user().empty() ||
      url->encoded_host().empty())
    return false;
  // official_host compares exact bytes, so the host is lowered first.
  return official_host(text::ascii_lower(std::string(url->encoded_host())));
}

// Checks the meaning of a dataset whose form the record reader has already accepted. Plan names
// are limited to lower-case letters, digits, "_" and "-", which lets current_policy find them with
// a lowered key.
bool valid_content(const Policy& p) {
  if (!valid_date(p.verified_at)) return false;
  if (p.sources.empty() || p.sources.size() > 20) return false;
  for (const auto& s : p.sources)
    if (!valid_source(s)) return false;
  if (p.plans.empty() || p.plans.size() > 100) return false;
  for (const auto& [name, plan] : p.plans) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    if (text::trim(plan.note).empty() || plan.note.size() > 6000) return false;
    for (std::size_t i = 0; i < plan.windows.size(); ++i)
      for (std::size_t j = i + 1; j < plan.windows.size(); ++j)
        if (plan.windows[i] == plan.windows[j]) return false;
    // An unconfirmed plan must list no windows, so an unproven claim cannot reach the view; a
    // confirmed plan may list some or none.
    if (plan.evidence_status == "unconfirmed") {
      if (!plan.windows.empty()) return false;
    } else if (plan.evidence_status != "confirmed") {
      return false;
    }
  }
  return p.dataset == "codex-quota-policy" && p.schema_version == 1 && p.revision >= 1 &&
         p.revision <= kMaxRevision;
}

/// A time that lies less than `window` seconds before now (a time after now,
/// left by a clock set back, counts as old).
bool within(std::int64_t now, std::int64_t at, std::int64_t window) {
  // With a window of 3600 and now at 10000, a time of 6401 is inside, 6400 is not, and 10001 gives
  // age -1 and is not.
  const auto age = now - at;
  return age >= 0 && age < window;
}

struct FailureMarker {
  std::string url;
  std::int64_t at = 0;
};

// Copied and replaced as a whole by fetch_locked. loaded_path records which file was tried,
// whether or not it gave a usable record.
struct StateData {
  std::optional<Cache> cached;
  std::optional<std::filesystem::path> loaded_path;
  std::optional<FailureMarker> failure;
};

struct PolicyState {
  std::mutex mutex;
  StateData data;
};

PolicyState& policy_state() {
  static PolicyState s;
  return s;
}

// Reads the cache file once per path; a changed path drops the old record and the failure marker.
// The caller must hold the mutex or pass a private copy.
void load_cache(StateData& s) {
  const auto path = policy_path();
  if (s.loaded_path == path) return;
  s = StateData{};
  // Set before the read, so a missing or invalid file is not read again on each call.
  s.loaded_path = path;
  auto read = config::read_state_bytes(path, kMaxBytes);
  if (!read) return;
  const std::string& bytes = *read;
  auto cache = record::from_text<Cache>(bytes);
  if (!cache) return;
  // Reading a Cache checks only its form; writing the payload back to text lets validate_policy
  // apply the content rules too.
  if (!validate_policy(record::to_compact(cache->payload))) return;
  s.cached = std::move(*cache);
}

/// The cached record when it is in force for `url`.
const Cache* usable_cache(const StateData& s, const std::string& url) {
  // An equal revision favours the cache. Once the built-in revision is higher than the cached one,
  // the cached record is passed over, as it is when the address has changed.
  if (s.cached && s.cached->url == url && s.cached->payload.revision >= builtin_policy().revision)
    return &*s.cached;
  return nullptr;
}

/// Lets one download run at a time. Never destroyed: its channel belongs to the runtime's
/// io_context, which is gone by the time the exit handlers run.
codex_compat::FetchLock& fetch_lock() {
  static auto* const lock = new codex_compat::FetchLock;
  return *lock;
}

/// Downloads the dataset; the new cache record (without its time) or the failure text.
boost::asio::awaitable<std::expected<Cache, std::string>> download(const StateData& copy,
                                                                   const std::string& url) {
  // Points into the caller's copy, which stays alive because fetch_locked awaits this coroutine
  // directly.
  const Cache* usable = usable_cache(copy, url);
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.timeout = std::chrono::seconds(8);
  auto client = proxy::upstream::build_http_client(proxy::upstream::route_for(url), options);
  if (!client) co_return std::unexpected(client.error().display());
  http_client::Request request;
  request.url = url;
  request.headers.append("Accept", "application/json");
  // The condition is sent only with a usable record, so a 304 has a record to confirm; a 304
  // without one is treated as a failure below.
  if (usable && usable->etag) request.headers.append("If-None-Match", *usable->etag);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(std::string("quota policy request failed"));
  const unsigned status = response->status();
  if (status == 304) {
    if (!usable) co_return std::unexpected(std::string("304 without policy"));
    co_return *usable;
  }
  if (status < 200 || status > 299) {
    namespace http = boost::beast::http;
    co_return std::unexpected(fmt::format(
        "HTTP {} {}", status, std::string_view(http::obsolete_reason(http::int_to_status(status)))));
  }
  std::optional<std::string> etag;
  // A tag that fails usable_etag is dropped while the policy is kept; the next request then
  // carries no condition.
  if (auto value = response->headers().get("etag"); value && codex_compat::usable_etag(*value))
    etag = std::string(*value);
  auto body = co_await proxy::model_routing::read_body_capped(*response, kMaxBytes);
  if (!body) co_return std::unexpected(proxy::model_routing::catalog_error_text(body.error()));
  auto policy = validate_policy(*body);
  if (!policy) co_return std::unexpected(policy.error().display());
  // A download may repeat the revision in force but not go below it: against 2026100501,
  // 2026100500 is refused and 2026100501 is accepted.
  const std::uint64_t in_force = usable ? usable->payload.revision : builtin_policy().revision;
  if (policy->revision < in_force) co_return std::unexpected(std::string("older policy revision"));
  // The zero time is overwritten by fetch_locked, which also renews the time of a record returned
  // after a 304.
  co_return Cache{url, 0, std::move(etag), std::move(*policy)};
}

/// Stores the record as the cache file; failures leave the old file.
void write_cache(const std::filesystem::path& path, const Cache& record) {
  if (path.has_parent_path() && !config::ensure_dir(path.parent_path())) return;
  (void)config::write_state_file(path, record::to_compact(record));
}

// Must run under fetch_lock: the state is copied out, changed across suspensions and stored whole
// at the end, so two overlapping runs would overwrite each other's result.
boost::asio::awaitable<void> fetch_locked() {
  StateData copy;
  {
    auto& s = policy_state();
    std::lock_guard lock(s.mutex);
    copy = s.data;
  }
  const auto url = policy_url();
  const auto path = policy_path();
  const auto now = official_quota::now_unix_secs();
  load_cache(copy);
  const Cache* usable = usable_cache(copy, url);
  const bool fresh = usable && within(now, usable->fetched_at, kStaleAfter);
  // The failure marker is tied to its address, so a new mirror is tried at once instead of waiting
  // out the ten minutes.
  const bool resting =
      copy.failure && copy.failure->url == url && within(now, copy.failure->at, kRetryAfterFailure);
  if (!fresh && !resting) {
    // Starting from a failure means an exception from download takes the same path as a returned
    // error and leaves a marker.
    std::expected<Cache, std::string> outcome = std::unexpected(std::string("quota policy request failed"));
    try {
      outcome = co_await download(copy, url);
    } catch (const std::exception&) {
    }
    if (outcome) {
      outcome->fetched_at = now;
      // The task owns copies of the path and record, so it does not depend on outcome, which is
      // moved from afterwards.
      auto write = [path, record = *outcome] { write_cache(path, record); };
      co_await runtime::on_blocking_pool(std::move(write));
      copy.cached = std::move(*outcome);
      copy.failure.reset();
    } else {
      spdlog::debug("[quota-policy] Keeping local policy: {}", outcome.error());
      // The cached record is left as it was, so a stale policy stays in force after a failed
      // download.
      copy.failure = FailureMarker{url, now};
    }
  }
  // Runs even when nothing was downloaded, which publishes what load_cache read into the copy.
  auto& s = policy_state();
  std::lock_guard lock(s.mutex);
  s.data = std::move(copy);
}

}  // namespace

std::filesystem::path policy_path() { return config::get_app_config_dir() / "official-quota-policy.json"; }

std::string policy_url() {
  const auto mirror = settings::get_model_catalog_source().mirror_url;
  auto parsed = url_read::absolute_uri(mirror);
  boost::urls::url url =
      parsed ? boost::urls::url(*parsed) : boost::urls::url(*url_read::absolute_uri(kDefaultOrigin));
  // Replaces the mirror's own path, so only its scheme, host and port carry over. With the user
  // info removed as well, credentials in the mirror setting reach neither the request address nor
  // the cache file.
  url.set_path(kPolicyPath);
  url.remove_query();
  url.remove_fragment();
  url.remove_userinfo();
  return std::string(url.buffer());
}

AppResult<Policy> validate_policy(std::string_view bytes) {
  // Size is tested before parsing, so oversized text is never parsed.
  if (bytes.size() > kMaxBytes) return fail(AppError::msg("policy too large"));
  auto parsed = record::from_text<Policy>(bytes);
  if (!parsed) return fail(AppError::msg(parsed.error().text()));
  if (!valid_content(*parsed)) return fail(AppError::msg("invalid quota policy"));
  return std::move(*parsed);
}

const Policy& builtin_policy() {
  // The result is dereferenced unchecked, so any edit to kBuiltin must keep it valid under
  // valid_content.
  static const Policy p = *validate_policy(kBuiltin);
  return p;
}

QuotaPolicyView current_policy(const std::optional<std::string>& plan_type,
                               const std::vector<QuotaWindow>& observed) {
  auto& s = policy_state();
  std::lock_guard lock(s.mutex);
  load_cache(s.data);
  const auto url = policy_url();
  const auto now = official_quota::now_unix_secs();
  const Policy* in_force = &builtin_policy();
  QuotaPolicyView view;
  if (const Cache* cached = usable_cache(s.data, url)) {
    // Points into the shared state and is valid only while the lock is held; the view receives
    // copies.
    in_force = &cached->payload;
    // Stale is only reported: an hour-old record still supplies the windows. The bundled policy
    // has no fetch time and is never marked stale.
    view.status = {"codexData", in_force->revision, in_force->verified_at, cached->fetched_at,
                   !within(now, cached->fetched_at, kStaleAfter)};
  } else {
    view.status = {"bundled", in_force->revision, in_force->verified_at, std::nullopt, false};
  }
  // Observed windows win over the policy. Otherwise " Plus " is trimmed and lowered to "plus" for
  // the lookup; a missing or unknown plan leaves the list empty.
  if (!observed.empty()) {
    view.applicable_windows = observed;
  } else if (plan_type) {
    const auto key = text::ascii_lower(text::trim(*plan_type));
    if (auto it = in_force->plans.find(key); it != in_force->plans.end())
      view.applicable_windows = it->second.windows;
  }
  return view;
}

boost::asio::awaitable<void> fetch_policy() {
  auto& gate = fetch_lock();
  // A caller that waited here checks the state afresh afterwards, so it normally finds the record
  // or failure marker just stored and skips its own download.
  co_await gate.lock();
  try {
    // The exception is caught here so that control reaches unlock; otherwise later callers would
    // wait for the lock indefinitely.
    co_await fetch_locked();
  } catch (const std::exception& e) {
    spdlog::debug("[quota-policy] Keeping local policy: {}", e.what());
  }
  gate.unlock();
}

std::future<void> start_fetch_policy() {
  // The download goes on if the future is dropped, since a future from use_future does not block
  // when destroyed.
  return boost::asio::co_spawn(runtime::executor(), fetch_policy(), boost::asio::use_future);
}

void reset_for_tests() {
  auto& s = policy_state();
  std::lock_guard lock(s.mutex);
  // Clearing loaded_path makes the next load_cache read the file again; the file itself is left in
  // place.
  s.data = StateData{};
}

}  // namespace larkspan::official_quota::quota_policy

namespace larkspan::record {

bool Codec<official_quota::quota_policy::Plans>::read(const Node& in,
                                                      official_quota::quota_policy::Plans& out, Reader& r) {
  if (in.kind != Node::Kind::Object) return r.invalid_type(in, "a map");
  out.clear();
  for (std::size_t i = 0; i < in.members.size(); ++i) {
    Reader::Step step(r, true, i);
    official_quota::quota_policy::Plan plan{};
    if (!Codec<official_quota::quota_policy::Plan>::read(in.members[i].value, plan, r)) return false;
    // emplace keeps an existing entry and reports false, so a second "plus" fails the read at that
    // key instead of replacing the first.
    if (!out.emplace(in.members[i].key, std::move(plan)).second) {
      return r.fail(fmt::format("duplicate plan `{}`", in.members[i].key), Where::KeyEnd);
    }
  }
  return true;
}

}  // namespace larkspan::record
