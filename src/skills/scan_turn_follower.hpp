// Runs one turn on a scan thread of the skills scan's app-server and follows its
// notifications to the model's final answer. The turn must stay a pure question:
// any item other than reasoning or a message, or a second model call, interrupts
// it. Blocking (run it on the blocking pool); it never waits past the caller's deadline.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codex/app_server/native_runtime.hpp"

namespace larkspan::skills::scan {

inline constexpr std::string_view kToolUse = "doctor.skills.errors.toolUse";

/// The answer text (empty when the turn gave none), or the failure text.
using TurnOutcome = std::expected<std::string, std::string>;

/// Starts the turn ("turn/start" with the prompt and the schema, null when none)
/// and follows it; nothing when `deadline` passes first.
std::optional<TurnOutcome> follow_turn(codex_app_server::NativeRuntime& runtime, std::string_view thread_id,
                                       std::string_view prompt,
                                       const std::optional<boost::json::value>& output_schema,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace larkspan::skills::scan
