#include "codex/app_server/thread_goals.hpp"

#include <charconv>
#include <system_error>

#include "base/support/utf8_sequence.hpp"
#include "codex/config/codex_config.hpp"
#include "database/sqlite.hpp"

namespace larkspan::codex_app_server {

namespace {

constexpr std::size_t kObjectiveChars = 2000;
constexpr int kBusyTimeoutMs = 500;

/// The number in "goals_<n>.sqlite", when the name has that form.
std::optional<std::uint64_t> goals_file_number(std::string_view name) {
  constexpr std::string_view prefix = "goals_";
  constexpr std::string_view suffix = ".sqlite";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string first_chars(std::string text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    at += text::utf8_sequence_length(static_cast<unsigned char>(text[at]));
  }
  if (at < text.size()) text.resize(at);
  return text;
}

std::string status_name(std::string status) {
  if (status == "budget_limited") return "budgetLimited";
  if (status == "usage_limited") return "usageLimited";
  return status;
}

}  // namespace

std::optional<std::filesystem::path> newest_goals_database(const std::filesystem::path& codex_home) {
  std::error_code ec;
  std::optional<std::pair<std::uint64_t, std::filesystem::path>> best;
  for (std::filesystem::directory_iterator it(codex_home, ec), end; !ec && it != end; it.increment(ec)) {
    const auto number = goals_file_number(it->path().filename().string());
    if (!number) continue;
    if (!best || *number > best->first) best.emplace(*number, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

ThreadGoals read_thread_goals(const std::filesystem::path& codex_home) {
  ThreadGoals goals;
  const auto path = newest_goals_database(codex_home);
  if (!path) return goals;
  auto conn = database::Connection::open_read_only(*path);
  if (!conn) return goals;
  (void)conn->set_busy_timeout(kBusyTimeoutMs);
  auto stmt = conn->prepare(
      "SELECT thread_id, goal_id, objective, status, token_budget, tokens_used, time_used_seconds, updated_at_ms "
      "FROM thread_goals");
  if (!stmt) return goals;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto thread_id = stmt->column_text(0);
    auto goal_id = stmt->column_text(1);
    auto objective = stmt->column_text(2);
    auto status = stmt->column_text(3);
    auto budget = stmt->column_opt_int(4);
    auto tokens = stmt->column_int(5);
    auto seconds = stmt->column_int(6);
    auto updated_ms = stmt->column_int(7);
    if (!thread_id || !goal_id || !objective || !status || !budget || !tokens || !seconds || !updated_ms) continue;
    ThreadGoal goal;
    goal.goal_id = std::move(*goal_id);
    goal.objective = first_chars(std::move(*objective), kObjectiveChars);
    goal.status = status_name(std::move(*status));
    goal.token_budget = *budget;
    goal.tokens_used = *tokens;
    goal.time_used_seconds = *seconds;
    goal.updated_at = *updated_ms / 1000;
    goals.insert_or_assign(std::move(*thread_id), std::move(goal));
  }
  return goals;
}

ThreadGoals load_thread_goals() { return read_thread_goals(codex_config::get_codex_config_dir()); }

}  // namespace larkspan::codex_app_server
