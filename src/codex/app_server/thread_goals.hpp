// The goals Codex keeps for its threads, read from the newest goals database of a Codex
// home ("goals_<n>.sqlite", table thread_goals). Called by mission control (goal guard,
// brake, goal checks); blocking file and SQLite work, so asynchronous callers run it on
// the blocking pool. Never writes Codex's database and never fails: errors give no goals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"

namespace larkspan::codex_app_server {

/// The goal of one Codex thread.
struct ThreadGoal {
  std::string goal_id;
  std::string objective;  // at most 2,000 characters
  std::string status;     // "budget_limited" / "usage_limited" read as "budgetLimited" / "usageLimited"
  std::optional<std::int64_t> token_budget;
  std::int64_t tokens_used = 0;
  std::int64_t time_used_seconds = 0;
  std::int64_t updated_at = 0;  // Unix seconds

  static constexpr auto schema() {
    using namespace larkspan::record;
    using G = ThreadGoal;
    return define("ThreadGoal", field("goalId", &G::goal_id), field("objective", &G::objective),
                  field("status", &G::status), field("tokenBudget", &G::token_budget).write_null(),
                  field("tokensUsed", &G::tokens_used), field("timeUsedSeconds", &G::time_used_seconds),
                  field("updatedAt", &G::updated_at));
  }
};

/// Thread id -> goal.
using ThreadGoals = std::map<std::string, ThreadGoal>;

/// The file "<prefix><n>.sqlite" in `folder` with the largest n, when there is one: n an
/// unsigned 32-bit decimal number with an optional leading "+", nothing after it but
/// ".sqlite", and the whole name valid UTF-8.
std::optional<std::filesystem::path> find_versioned_db(const std::filesystem::path& folder,
                                                       std::string_view prefix);

/// The newest goals database of a Codex home (highest number), when there is one.
std::optional<std::filesystem::path> newest_goals_database(const std::filesystem::path& codex_home);

/// The goals of a Codex home; a later row of the same thread replaces an earlier one, a
/// row that cannot be read is skipped; no database or a failed query gives no goals.
ThreadGoals read_thread_goals(const std::filesystem::path& codex_home);

/// The goals of the current Codex home (resolved at every call).
ThreadGoals load_thread_goals();

}  // namespace larkspan::codex_app_server
