// The brake: a background task that, once a minute while mission control is on, looks
// at the goals of Codex's threads and notifies the user of a goal that runs long or with
// many tokens without a budget, or that stopped. Never stops or messages Codex and never
// touches the guards; which alerts are new is the state's business.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/support/app_error.hpp"
#include "mission/state.hpp"

namespace larkspan::mission::brake {

/// Shows one desktop notification (title, body).
using Notifier = std::function<AppResult<void>(std::string_view title, std::string_view body)>;

/// The title and body of one alert in a user-interface language ("en", "zh", "zh-TW", "ja").
std::pair<std::string, std::string> goal_alert_notification(std::string_view language,
                                                            const GoalAlert& alert);

/// One pass: records the alerts of the goals and shows the new ones (nothing while switched off).
void run_pass(MissionState& state, const Notifier& notify);

/// Starts the task on the shared runtime: a pass at once, then one every 60 seconds.
void start(MissionState& state, Notifier notify);

}  // namespace larkspan::mission::brake
