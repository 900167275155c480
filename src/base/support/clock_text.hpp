// Time stamps as text: a system-clock time written in UTC or in the local time zone
// with a strftime pattern. Called by every writer of a stamp (state files, session
// files, backups, logs). Never formats a `system_clock` time point through fmt, which
// reads it in local time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::clock_text {

/// `at` in UTC with a strftime pattern (e.g. "%Y-%m-%dT%H:%M:%SZ"); whole seconds.
std::string format_utc(std::chrono::system_clock::time_point at, std::string_view pattern);
/// `at` in the local time zone with a strftime pattern; whole seconds.
std::string format_local(std::chrono::system_clock::time_point at, std::string_view pattern);

/// RFC 3339 in UTC with whole seconds and the suffix "Z" ("2025-03-09T14:05:00Z").
std::string utc_seconds_z(std::chrono::system_clock::time_point at);
/// The same for the current time.
std::string utc_now_z();
/// Reads exactly the form `utc_seconds_z` writes ("2025-03-09T14:05:00Z"); none otherwise.
std::optional<std::chrono::system_clock::time_point> parse_utc_seconds_z(std::string_view text);

}  // namespace larkspan::clock_text
