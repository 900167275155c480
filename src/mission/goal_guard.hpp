// The goal guard: Codex's PreToolUse hook asks it before every tool call of a thread.
// For an active goal it records the event, nudges once for a completion check, stores
// the check Codex proposes, and at completion runs the check (a user's or a project's;
// one Codex proposed only once the user confirmed it) and blocks while it fails.
// Called by the mission MCP endpoint; never fails (every failure is one of its replies)
// and never holds a blocking lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "mission/state.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::mission::goal_guard {

/// Age below which the cached thread goals are used for ordinary tool calls.
inline constexpr auto kGoalsCacheAge = std::chrono::seconds(3);
/// Least time between two saves caused by ordinary hook events.
inline constexpr std::int64_t kTouchSaveInterval = 60;

/// The hook's answer: empty (go on), a block reply or a system-message reply.
boost::asio::awaitable<std::string> run_goal_check(MissionState& state, std::string thread_id,
                                                   std::string folder, std::string tool_name,
                                                   boost::json::value tool_input);

/// The goal of a thread, from the cache for ordinary calls, read fresh otherwise.
boost::asio::awaitable<std::optional<codex_app_server::ThreadGoal>> thread_goal(MissionState& state,
                                                                                std::string_view thread_id,
                                                                                bool fresh);

/// True when the command holds a construct that masks a failure ("|| true", a pipe into tail, ...).
bool is_weak_command(std::string_view command);

/// The refusal of a completion whose check Codex proposed and the user has not confirmed.
std::string unconfirmed_check_text(proxy::core::LanguageIndex index, std::string_view command);

}  // namespace larkspan::mission::goal_guard
