/*
 * Keeps what was learned about each connection and decides when that knowledge is stale. The
 * apply_ functions change one record using a time handed in; the record_ functions read the clock
 * first, then run the matching rule through update, which finds, changes and copies the record in
 * one locked step. The first write for a key creates its record, while health_of returns an empty
 * one without storing it. Callers get copies, so a record they hold does not follow later writes.
 */
#include "quorvel/health.hpp"

#include <chrono>
#include <map>

#include "base/support/guarded.hpp"

namespace larkspan::quorvel {

namespace {

struct HealthTag {};
using HealthMap = std::map<std::string, QuorvelHealth, std::less<>>;

Guarded<HealthMap>& health_map() { return process_wide<HealthTag, HealthMap>(); }

template <typename F>
QuorvelHealth update(std::string_view key, F&& change) {
  return health_map().update([&](HealthMap& map) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), QuorvelHealth{}).first;
    change(it->second);
    return it->second;
  });
}

}  // namespace

std::int64_t now_unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KindsAsked kinds_of(const std::vector<DecisionQuestion>& questions) {
  KindsAsked kinds;
  for (const auto& q : questions) {
    kinds.score = kinds.score || q.kind == QuestionKind::Score;
    kinds.choice = kinds.choice || q.kind == QuestionKind::Choice;
  }
  return kinds;
}

// The count is cleared by a success, not by the end of a pause. A third failure at 1000 pauses
// until 1600; a fourth at 1700 pauses again at once, until 2300.
void apply_failure(QuorvelHealth& record, std::string_view message, std::int64_t now) {
  record.checked_at = now;
  record.consecutive_failures += 1;
  record.last_error = std::string(message);
  if (record.consecutive_failures >= kPauseAfterFailures) record.paused_until = now + kPauseSeconds;
}

void apply_success(QuorvelHealth& record, GatewayDialect transport, KindsAsked kinds, std::int64_t now) {
  // Has to run before the transport is overwritten below. A repeated success keeps the old
  // learning time, so success alone does not extend freshness: learned at 1000 and confirmed at
  // 50000, the record still counts from 1000.
  if (!(record.transport == transport && record.transport_learned_at)) record.transport_learned_at = now;
  record.checked_at = now;
  record.last_ok_at = now;
  record.paused_until.reset();
  record.last_error.reset();
  record.consecutive_failures = 0;
  record.transport = transport;
  if (transport == GatewayDialect::Native) {
    // A success says something only about the kinds asked; the other flag keeps its earlier value,
    // unknown included.
    if (kinds.score) record.supports_score = true;
    if (kinds.choice) record.supports_choice = true;
  } else {
    record.supports_score = false;
    record.supports_choice = false;
  }
}

void apply_transport(QuorvelHealth& record, GatewayDialect transport, std::int64_t now) {
  record.transport = transport;
  record.transport_learned_at = now;
  record.checked_at = now;
}

void apply_kind_support(QuorvelHealth& record, QuestionKind kind, bool supported, std::int64_t now) {
  if (kind == QuestionKind::Score) record.supports_score = supported;
  if (kind == QuestionKind::Choice) record.supports_choice = supported;
  // Restarts the freshness span, so a refused kind is held against the connection for a limited
  // time only.
  record.transport_learned_at = now;
}

bool probe_is_fresh(const QuorvelHealth& record, std::int64_t now) {
  if (!record.transport) return false;
  if (!record.transport_learned_at) return *record.transport == GatewayDialect::Native;
  // An unset flag differs from false and passes here, so a native record starts to age only once a
  // kind was refused.
  if (*record.transport == GatewayDialect::Native && record.supports_score != false &&
      record.supports_choice != false) {
    return true;
  }
  // Learned at 1000, a record is fresh up to 87399 and stale from 87400.
  return now - *record.transport_learned_at < kTransportFreshSeconds;
}

QuorvelHealth health_of(std::string_view key) {
  return health_map().read([&](const HealthMap& map) {
    auto it = map.find(key);
    return it == map.end() ? QuorvelHealth{} : it->second;
  });
}

QuorvelHealth record_failure(std::string_view key, std::string_view message) {
  const auto now = now_unix_secs();
  return update(key, [&](QuorvelHealth& r) { apply_failure(r, message, now); });
}

void record_success(std::string_view key, GatewayDialect transport, KindsAsked kinds) {
  const auto now = now_unix_secs();
  update(key, [&](QuorvelHealth& r) { apply_success(r, transport, kinds, now); });
}

void record_transport(std::string_view key, GatewayDialect transport) {
  const auto now = now_unix_secs();
  update(key, [&](QuorvelHealth& r) { apply_transport(r, transport, now); });
}

void record_kind_support(std::string_view key, QuestionKind kind, bool supported) {
  const auto now = now_unix_secs();
  update(key, [&](QuorvelHealth& r) { apply_kind_support(r, kind, supported, now); });
}

void forget_official_health() {
  health_map().update([](HealthMap& map) {
    std::erase_if(map, [](const auto& entry) { return entry.first.starts_with("official|"); });
  });
}

void forget_all_health() {
  health_map().update([](HealthMap& map) { map.clear(); });
}

}  // namespace larkspan::quorvel
