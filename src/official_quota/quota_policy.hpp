// Official quota policy: the versioned dataset that says which quota windows
// each ChatGPT plan carries, built in and optionally replaced by a newer cached
// download in "official-quota-policy.json". Called by the status view and the
// start-up warm-up; the quota refresh task and command start the download.
// Never trusts a cached file or download that fails validation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "official_quota/official_quota.hpp"

namespace larkspan::official_quota::quota_policy {

using official_quota::QuotaWindow;

struct Plan {
  std::vector<QuotaWindow> windows;
  std::string evidence_status;
  std::string note;
  static constexpr auto schema() {
    using namespace record;
    return define("Plan", field("windows", &Plan::windows), field("evidenceStatus", &Plan::evidence_status),
                  field("note", &Plan::note));
  }
};

/// Plans by name, written in ascending name order; a name given twice is refused
/// ("duplicate plan"), where a plain map would keep the later one.
struct Plans : std::map<std::string, Plan> {};

}  // namespace larkspan::official_quota::quota_policy

namespace larkspan::record {
template <>
struct Codec<official_quota::quota_policy::Plans> {
  static bool read(const Node& in, official_quota::quota_policy::Plans& out, Reader& r);
  static boost::json::value write(const official_quota::quota_policy::Plans& plans) {
    return Codec<std::map<std::string, official_quota::quota_policy::Plan>>::write(plans);
  }
};
}  // namespace larkspan::record

namespace larkspan::official_quota::quota_policy {

struct Policy {
  std::string dataset;
  std::uint64_t schema_version = 0;
  std::uint64_t revision = 0;
  std::string verified_at;
  std::vector<std::string> sources;
  Plans plans;
  static constexpr auto schema() {
    using namespace record;
    return define("Policy", field("dataset", &Policy::dataset),
                  field("schemaVersion", &Policy::schema_version), field("revision", &Policy::revision),
                  field("verifiedAt", &Policy::verified_at), field("sources", &Policy::sources),
                  field("plans", &Policy::plans));
  }
};

struct Cache {
  std::string url;
  std::int64_t fetched_at = 0;
  std::optional<std::string> etag;
  Policy payload;
  static constexpr auto schema() {
    using namespace record;
    return define("Cache", field("url", &Cache::url), field("fetched_at", &Cache::fetched_at),
                  field("etag", &Cache::etag).write_null(), field("payload", &Cache::payload));
  }
};

struct QuotaPolicyStatus {
  std::string source;
  std::uint64_t revision = 0;
  std::string verified_at;
  std::optional<std::int64_t> fetched_at;
  bool stale = false;
  static constexpr auto schema() {
    using namespace record;
    using S = QuotaPolicyStatus;
    return define("QuotaPolicyStatus", field("source", &S::source), field("revision", &S::revision),
                  field("verifiedAt", &S::verified_at), field("fetchedAt", &S::fetched_at).write_null(),
                  field("stale", &S::stale));
  }
};

struct QuotaPolicyView {
  std::vector<QuotaWindow> applicable_windows;
  QuotaPolicyStatus status;
};

std::filesystem::path policy_path();
std::string policy_url();
/// Validates a candidate dataset (size, form and content rules).
AppResult<Policy> validate_policy(std::string_view bytes);
/// The built-in dataset.
const Policy& builtin_policy();
/// The windows that apply to a plan and where the policy in force comes from.
QuotaPolicyView current_policy(const std::optional<std::string>& plan_type,
                               const std::vector<QuotaWindow>& observed);

/// Downloads a newer dataset when the cached one is an hour old (conditional on
/// its ETag), at most once per ten minutes after a failure. Never fails; the
/// outcome shows in `current_policy` and the cache file.
boost::asio::awaitable<void> fetch_policy();
/// Starts `fetch_policy` on the shared runtime; waiting on the future ends when
/// it has finished (blocking-pool callers that run other work meanwhile).
std::future<void> start_fetch_policy();

/// Forgets the loaded cache and the failure marker (tests).
void reset_for_tests();

}  // namespace larkspan::official_quota::quota_policy
