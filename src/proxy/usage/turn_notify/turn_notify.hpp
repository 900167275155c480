// The per-turn cost notice: after a request-log row of a finished user turn
// was committed, sends "turn-cost" to the user interface and, while the main
// window is not focused, a desktop notification. Gated by the setting
// "turn_cost_notify" and a 0.005 dollar floor. Never affects the row or the reply.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/database.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::usage::turn_notify {

struct TurnCostEvent {
  std::string thread_id;
  std::optional<std::string> thread_name;
  std::optional<std::string> project_dir;
  std::string model;
  std::string turn_cost_usd;
  std::uint64_t turn_requests = 0;
  std::uint64_t turn_input_tokens = 0;
  std::uint64_t turn_cache_read_tokens = 0;
  std::uint64_t turn_output_tokens = 0;
  std::string session_cost_usd;
  std::uint64_t session_requests = 0;
  std::optional<double> session_cache_hit_pct;
  bool official = false;
};

/// Looks up a thread's name in Codex's session index (none when unknown).
using ThreadNameReader = std::function<std::optional<std::string>(std::string_view thread_id)>;
/// The user-interface language tag, read when a notification is shown.
using LanguageReader = std::function<std::string()>;

/// Not a sub-agent request and not one of Codex's own background jobs.
bool is_user_turn(const logger::TurnMetadata& turn);
/// The "turn-cost" payload (camelCase keys in their fixed order).
boost::json::value turn_cost_payload(const TurnCostEvent& event);
/// The notification's title and body for a language tag ("en", "ja", "zh-TW", else Simplified Chinese).
std::pair<std::string, std::string> toast_texts(const TurnCostEvent& event, std::string_view language);

/// The step's gates and figures for a written row (blocking: database reads): the event to
/// send (its thread name still to read), none when nothing is announced.
std::optional<TurnCostEvent> turn_cost_event(database::Database& db, const logger::UsageLogRow& row,
                                             TurnEnd turn_end);
/// The step for a committed row in two parts: right after the commit (the lock held), the
/// gates and the figures when the running totals keep them (`event`); when the thread's
/// totals must be read again, `finish` reads them as they stood at the commit on a connection
/// of its own, for the caller to run once the lock is let go, so that nobody waits for it.
struct TurnCostStart {
  std::optional<TurnCostEvent> event;
  std::function<std::optional<TurnCostEvent>()> finish;
};
TurnCostStart begin_turn_cost_event(database::Database& db, const logger::UsageLogRow& row, TurnEnd turn_end);
/// Sends a prepared event: the thread's name, "turn-cost", the toast while the main window is
/// not focused, the info line. Reads no database.
void send_turn_cost(TurnCostEvent event, const ThreadNameReader& thread_names,
                    const LanguageReader& ui_language);

/// The whole step, run after the row was committed (blocking: database reads).
void turn_cost_step(database::Database& db, const logger::UsageLogRow& row, TurnEnd turn_end,
                    const ThreadNameReader& thread_names, const LanguageReader& ui_language);

}  // namespace larkspan::proxy::usage::turn_notify
