// The judge's health records: one per connection (health key) in one
// process-wide in-memory map, with the pause after three counted failures in a
// row, the learned transport and question-kind support, and the freshness rule
// of what was learned. The map's lock is held for one read or write only, never
// across a network call. Used by the judge client, availability, status and routing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/questions.hpp"
#include "quorvel/records.hpp"

namespace larkspan::quorvel {

inline constexpr std::uint32_t kPauseAfterFailures = 3;
inline constexpr std::int64_t kPauseSeconds = 600;
inline constexpr std::int64_t kTransportFreshSeconds = 86'400;

/// The current Unix time in seconds.
std::int64_t now_unix_secs();

/// The kinds asked in one call.
struct KindsAsked {
  bool score = false;
  bool choice = false;
};
KindsAsked kinds_of(const std::vector<DecisionQuestion>& questions);

// The rules, on one record (pure).
void apply_failure(QuorvelHealth& record, std::string_view message, std::int64_t now);
void apply_success(QuorvelHealth& record, GatewayDialect transport, KindsAsked kinds, std::int64_t now);
void apply_transport(QuorvelHealth& record, GatewayDialect transport, std::int64_t now);
void apply_kind_support(QuorvelHealth& record, QuestionKind kind, bool supported, std::int64_t now);
bool probe_is_fresh(const QuorvelHealth& record, std::int64_t now);

// The process-wide map.
QuorvelHealth health_of(std::string_view key);
QuorvelHealth record_failure(std::string_view key, std::string_view message);
void record_success(std::string_view key, GatewayDialect transport, KindsAsked kinds);
void record_transport(std::string_view key, GatewayDialect transport);
void record_kind_support(std::string_view key, QuestionKind kind, bool supported);
/// Removes every record whose key starts with "official|".
void forget_official_health();
/// Empties the map (tests).
void forget_all_health();

}  // namespace larkspan::quorvel
