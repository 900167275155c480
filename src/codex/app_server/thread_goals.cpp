/*
 * Finds the highest-numbered goals database in a Codex home, opens it read-only and turns its rows
 * into a map keyed by thread id. Failures on the way end in an empty or partial map, so a caller
 * cannot tell an error from a home without goals.
 */
#include "codex/app_server/thread_goals.hpp"

#include <charconv>
#include <system_error>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/config/codex_config.hpp"
#include "database/sqlite.hpp"

namespace larkspan::codex_app_server {

namespace {

constexpr std::size_t kObjectiveChars = 2000;
// How long SQLite keeps retrying while another connection holds a conflicting lock, before the
// call fails.
constexpr int kBusyTimeoutMs = 500;

/// The number in "<prefix><n>.sqlite", when the name has that form.
std::optional<std::uint32_t> versioned_file_number(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".sqlite";
  // The strict size comparison demands at least one character between prefix and suffix, which
  // also keeps the subtraction below from wrapping around.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // std::from_chars accepts no plus sign, so one is removed here. "goals_+7.sqlite" gives 7, while
  // "++7" fails the digit test that follows.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Both tests are needed: 4294967296 overflows and sets the error code, whereas "7b" parses as 7
  // but stops before the end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string status_name(std::string status) {
  if (status == "budget_limited") return "budgetLimited";
  if (status == "usage_limited") return "usageLimited";
  return status;
}

}  // namespace

std::optional<std::filesystem::path> find_versioned_db(const std::filesystem::path& folder,
                                                       std::string_view prefix) {
  std::error_code ec;
  std::optional<std::pair<std::uint32_t, std::filesystem::path>> best;
  // The error_code overloads keep file system errors from throwing. A folder that cannot be opened
  // gives no file; an error midway ends the scan with the best found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    const auto number = versioned_file_number(name, prefix);
    if (!number) continue;
    // Compared as numbers, so 10 beats 9, which name order would reverse. For equal numbers, such
    // as "7" and "07", the first one met stays, and directory order is unspecified.
    if (!best || *number > best->first) best.emplace(*number, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<std::filesystem::path> newest_goals_database(const std::filesystem::path& codex_home) {
  return find_versioned_db(codex_home, "goals_");
}

ThreadGoals read_thread_goals(const std::filesystem::path& codex_home) {
  ThreadGoals goals;
  const auto path = newest_goals_database(codex_home);
  if (!path) return goals;
  auto conn = database::Connection::open_read_only(*path);
  if (!conn) return goals;
  (void)conn->set_busy_timeout(kBusyTimeoutMs);
  auto stmt = conn->prepare(
      "SELECT thread_id, goal_id, objective, status, token_budget, tokens_used, time_used_seconds, "
      "updated_at_ms "
      "FROM thread_goals");
  if (!stmt) return goals;
  while (true) {
    auto row = stmt->step();
    // A failed step ends the loop just as the last row does, and the goals gathered until then are
    // returned.
    if (!row || !*row) break;
    auto thread_id = stmt->column_text(0);
    auto goal_id = stmt->column_text(1);
    auto objective = stmt->column_text(2);
    auto status = stmt->column_text(3);
    auto budget = stmt->column_opt_int(4);
    auto tokens = stmt->column_int(5);
    auto seconds = stmt->column_int(6);
    auto updated_ms = stmt->column_int(7);
    // Tests whether each column could be read, not its value, so a row with zero tokens used is
    // kept.
    if (!thread_id || !goal_id || !objective || !status || !budget || !tokens || !seconds || !updated_ms)
      continue;
    ThreadGoal goal;
    goal.goal_id = std::move(*goal_id);
    goal.objective = std::string(text::first_chars(*objective, kObjectiveChars));
    goal.status = status_name(std::move(*status));
    goal.token_budget = *budget;
    goal.tokens_used = *tokens;
    goal.time_used_seconds = *seconds;
    // Integer division drops the milliseconds: 1700000000999 becomes 1700000000.
    goal.updated_at = *updated_ms / 1000;
    goals.insert_or_assign(std::move(*thread_id), std::move(goal));
  }
  return goals;
}

ThreadGoals load_thread_goals() { return read_thread_goals(codex_config::get_codex_config_dir()); }

}  // namespace larkspan::codex_app_server
