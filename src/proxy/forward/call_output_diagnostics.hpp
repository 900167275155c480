// Redacted reports of the tool items of a request whose tool results could not
// be paired with their calls: shapes only, every identifier and name as a
// salted SHA-256 fingerprint comparable within one report. One report file,
// replaced by each new report. The file work runs on the blocking pool; never
// writes conversation content, tool input or output, or a credential.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::proxy::call_output_diagnostics {

/// Most bytes of a report file.
inline constexpr std::size_t kReportLimit = 1'048'576;
/// Most tool items one request summary describes.
inline constexpr std::size_t kItemLimit = 512;

/// A fingerprint object of one member: missing, null, invalid_type, blank or present.
boost::json::object fingerprint(const boost::json::value* value, std::string_view salt);
bool is_tool_item(const boost::json::value& item);
/// The tool-item shapes of a request body, fingerprinted with the salt.
boost::json::object summarize_request(const boost::json::value& body, std::string_view salt);
/// The report of a request the guard refused (a new salt, never written).
boost::json::object local_validation_report(const boost::json::value& body, std::string_view stage,
                                            std::uint64_t invalid_outputs);

/// The snapshot of a request taken after the guard passed, while the setting is on.
struct Capture {
  std::string salt;  // never written
  boost::json::object incoming;
  std::uint64_t rewritten_client_notifications = 0;
};
/// A capture of the received body (after the guard's conversions) with a new salt.
Capture take_capture(const boost::json::value& body, std::uint64_t rewritten_client_notifications);
/// The upstream-rejection report: the capture against the body the refused attempt sent.
boost::json::object build_report(const Capture& capture, const boost::json::value& sent);
/// Status 400 and an error message (error.message, error, or message) naming a call id.
bool is_call_id_rejection(std::uint16_t status, const std::optional<std::string>& body);

/// <data folder>/diagnostics/call-output-latest.json
std::filesystem::path report_path();
/// Writes the report (pretty, at most kReportLimit bytes) atomically; the failure text otherwise.
AppResult<void> write_report_file(const std::filesystem::path& path, const boost::json::object& report);
/// write_report_file to report_path under the process-wide diagnostics lock, whatever the setting says.
AppResult<void> save_report(const boost::json::object& report);
/// save_report only while the callOutputDiagnostics setting is on (read under the same lock).
AppResult<void> save_report_if_enabled(const boost::json::object& report);

}  // namespace larkspan::proxy::call_output_diagnostics
