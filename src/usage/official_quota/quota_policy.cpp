/*
 * Decides which quota windows apply to a plan and reports which policy document was in force. A
 * policy is a JSON document that maps plan names to windows; one is built in, another may lie in a
 * cache file, and both pass the same validation. The cached one is loaded under a mutex into
 * shared state and is used only if it belongs to the configured URL and is not older than the
 * built-in revision. Windows actually observed take precedence over what either policy says.
 */
#include "usage/official_quota/quota_policy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fstream>
#include <mutex>

#include "base/config/paths.hpp"
#include "settings/accessors.hpp"
#include "base/support/text.hpp"

namespace larkspan::official_quota_policy {

namespace {

// Equals 2^53 - 1, up to which a double represents each integer exactly.
constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991ULL;
// Limits both a policy text and the whole cache file around it.
constexpr std::size_t kMaxBytes = 65'536;
// In seconds; a copy exactly this old already counts as stale.
constexpr std::int64_t kStaleAfter = 3'600;
constexpr std::string_view kDefaultOrigin = "https://data.larkspan.dev";
constexpr std::string_view kPolicyPath = "/v1/quotas/codex/latest.json";

// Must pass `validate_policy`, because `builtin_policy` dereferences the result without a check.
// Raising `revision` here makes cached copies with a lower one lose to it.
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
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (d[i] < '0' || d[i] > '9') return false;
  // The loop above has admitted only digits, so `stoi` cannot throw here.
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const int m = std::stoi(std::string(d.substr(5, 2)));
  const int day = std::stoi(std::string(d.substr(8, 2)));
  // The month has to be checked before it indexes `kDays`.
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets one extra day in leap years: 2024-02-29 passes, 2026-02-29 does not.
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool official_host(std::string_view host) {
  for (std::string_view domain : {"openai.com", "chatgpt.com"}) {
    if (host == domain) return true;
    // Accepts subdomains. The character before the domain must be a dot with something in front of
    // it, so a longer name that merely ends in the same letters is refused, as is a bare leading
    // dot.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool valid_source(const std::string& s) {
  auto url = boost::urls::parse_absolute_uri(s);
  if (!url || url->scheme() != "https" || url->has_password() || !url->encoded_user().empty() ||
      url->encoded_host().empty())
    return false;
  // Lowercased because `official_host` compares exact characters while host names ignore case.
  return official_host(text::ascii_lower(std::string(url->encoded_host())));
}

bool valid_content(const Policy& p) {
  if (!valid_date(p.verified_at)) return false;
  if (p.sources.empty() || p.sources.size() > 20) return false;
  for (const auto& s : p.sources)
    if (!valid_source(s)) return false;
  if (p.plans.empty() || p.plans.size() > 100) return false;
  for (const auto& [name, plan] : p.plans) {
    if (name.empty() || name.size() > 64) return false;
    // Names must be lowercase because `current_policy` lowercases the plan type before its lookup;
    // an uppercase key would never be found.
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    if (text::trim(plan.note).empty() || plan.note.size() > 6000) return false;
    for (std::size_t i = 0; i < plan.windows.size(); ++i)
      for (std::size_t j = i + 1; j < plan.windows.size(); ++j)
        if (plan.windows[i] == plan.windows[j]) return false;
    // An unconfirmed plan must not name windows, while a confirmed one may have an empty list.
    if (plan.evidence_status == "unconfirmed") {
      if (!plan.windows.empty()) return false;
    } else if (plan.evidence_status != "confirmed") {
      return false;
    }
  }
  return p.dataset == "codex-quota-policy" && p.schema_version == 1 && p.revision >= 1 && p.revision <= kMaxRevision;
}

// The mutex guards both members. `loaded_path` is the path last tried, whether or not it gave a
// usable cache.
struct PolicyState {
  std::mutex mutex;
  std::optional<Cache> cached;
  std::optional<std::filesystem::path> loaded_path;
};

PolicyState& policy_state() {
  static PolicyState s;
  return s;
}

// The caller must hold the mutex.
void load_cache(PolicyState& s) {
  const auto path = policy_path();
  if (s.loaded_path == path) return;
  s.cached.reset();
  // Set before reading, so a missing or rejected file also counts as tried and is not opened again
  // on each call.
  s.loaded_path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  // One byte more than the limit: reading 65,537 bytes shows that the file is too large without
  // reading the rest.
  std::string bytes(kMaxBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxBytes) return;
  auto cache = record::from_text<Cache>(bytes);
  if (!cache) return;
  // The payload is written back to JSON so that it goes through the same checks as any other
  // policy text.
  if (!validate_policy(record::to_compact(cache->payload))) return;
  s.cached = std::move(*cache);
}

}  // namespace

std::filesystem::path policy_path() { return config::get_app_config_dir() / "official-quota-policy.json"; }

std::string policy_url() {
  const auto mirror = settings::get_model_catalog_source().mirror_url;
  auto parsed = boost::urls::parse_absolute_uri(mirror);
  boost::urls::url url = parsed ? boost::urls::url(*parsed) : boost::urls::url(*boost::urls::parse_absolute_uri(kDefaultOrigin));
  // Only the scheme, host and port of the mirror survive; its path, query, fragment and user info
  // are replaced or dropped. The result also serves as the key that a cached policy must match.
  url.set_path(kPolicyPath);
  url.remove_query();
  url.remove_fragment();
  url.remove_userinfo();
  return std::string(url.buffer());
}

AppResult<Policy> validate_policy(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return fail(AppError::msg("policy too large"));
  auto parsed = record::from_text<Policy>(bytes);
  if (!parsed) return fail(AppError::msg(parsed.error().text()));
  if (!valid_content(*parsed)) return fail(AppError::msg("invalid quota policy"));
  return std::move(*parsed);
}

const Policy& builtin_policy() {
  // Parsed once, at the first call; the reference stays valid for later callers.
  static const Policy p = *validate_policy(kBuiltin);
  return p;
}

QuotaPolicyView current_policy(const std::optional<std::string>& plan_type, const std::vector<QuotaWindow>& observed) {
  auto& s = policy_state();
  std::lock_guard lock(s.mutex);
  load_cache(s);
  const auto url = policy_url();
  const auto now = official_quota::now_unix_secs();
  // May come to point into the shared cache, so it is used only while the lock is held.
  const Policy* in_force = &builtin_policy();
  QuotaPolicyView view;
  // At equal revisions the cached copy wins. After a change of mirror the URL differs, and the
  // built-in policy applies.
  if (s.cached && s.cached->url == url && s.cached->payload.revision >= builtin_policy().revision) {
    in_force = &s.cached->payload;
    const auto age = now - s.cached->fetched_at;
    // An age of 3,599 seconds is fresh and 3,600 is stale. A negative age, from a fetch time ahead
    // of the clock, is stale too.
    view.status = {"codexData", in_force->revision, in_force->verified_at, s.cached->fetched_at,
                   age >= kStaleAfter || age < 0};
  } else {
    view.status = {"bundled", in_force->revision, in_force->verified_at, std::nullopt, false};
  }
  // Observed windows replace the plan's, yet the status still describes the policy in force.
  if (!observed.empty()) {
    view.applicable_windows = observed;
  } else if (plan_type) {
    // " Plus " becomes "plus" and, with the built-in policy, gives the short and weekly windows.
    // An unknown plan leaves the list untouched.
    const auto key = text::ascii_lower(text::trim(*plan_type));
    if (auto it = in_force->plans.find(key); it != in_force->plans.end()) view.applicable_windows = it->second.windows;
  }
  return view;
}

void reset_for_tests() {
  auto& s = policy_state();
  std::lock_guard lock(s.mutex);
  s.cached.reset();
  // Clearing the path as well is what makes the next `load_cache` read the file again.
  s.loaded_path.reset();
}

}  // namespace larkspan::official_quota_policy
