// The doctor's support bundle: one ZIP with the report the user is looking at, the proxy
// notices, the log and crash-log tails (secrets removed), the latest call-output
// diagnostic and a few facts about the program. Written beside the destination and
// renamed into place, so the destination never holds half an archive. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::doctor {

inline constexpr std::string_view kExportFailed = "doctor.exportFailed";
inline constexpr std::string_view kBadDestination = "doctor.badDestination";
inline constexpr std::uint64_t kAppLogTail = 1'048'576;
inline constexpr std::uint64_t kCrashLogTail = 262'144;

/// The last `limit` bytes of a file as UTF-8 (invalid sequences replaced), behind the
/// "[… earlier lines omitted …]" line when cut; nothing when it cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t limit);

/// The destination, trimmed, when it is an absolute ".zip" path in an existing folder.
std::expected<std::filesystem::path, std::string> check_destination(std::string_view given);

/// The three lines of environment.txt.
std::string environment_text();

std::expected<void, std::string> write_export_bundle(const std::filesystem::path& destination,
                                                     std::string_view report_json,
                                                     std::string_view notices_json,
                                                     const std::optional<std::string>& diagnostics);

}  // namespace larkspan::doctor
