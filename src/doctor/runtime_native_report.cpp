/*
 * Reads the JSON diagnosis of the Codex tool and turns each check in it into a finding.
 * parse_native_report accepts or refuses the report as a whole, then native_check_to_finding maps
 * one check at a time, sending its details through detail_value. Copied prose passes through the
 * redaction helpers before it reaches a finding.
 */
#include "doctor/runtime_native_report.hpp"

#include <boost/json/serialize.hpp>

#include "base/support/text.hpp"
#include "codex/cli/report_text.hpp"

namespace larkspan::doctor::runtime {

namespace {

constexpr std::string_view kSensitiveWords[] = {"token", "secret", "password", "api key", "auth issue"};

std::string detail_value(std::string_view id, std::string_view name, const boost::json::value& value) {
  // This case must come before the word test: the name contains "auth issue", which would
  // otherwise hide the whole value.
  if (id == "auth.credentials" && name == "stored auth issue") {
    if (value.is_string()) return codex_cli::safe_auth_issue_text(value);
    if (const auto* items = value.if_array()) {
      boost::json::array kept;
      for (const auto& item : *items) kept.emplace_back(codex_cli::safe_auth_issue_text(item));
      return boost::json::serialize(kept);
    }
    // A stored issue that is neither text nor a list has no known form to filter, so nothing of it
    // is shown.
    return "<redacted>";
  }
  const std::string lower = text::ascii_lower(name);
  for (const auto word : kSensitiveWords)
    if (lower.find(word) != std::string::npos) return "<redacted>";
  // Strings are passed on directly, since serializing them would add quotes and escapes; other
  // values appear as JSON text.
  if (const auto* s = value.if_string())
    return codex_cli::redact_report_text(std::string_view(s->data(), s->size()));
  return codex_cli::redact_report_text(boost::json::serialize(value));
}

}  // namespace

DoctorCheck native_check_to_finding(std::string_view id, const NativeCheck& check) {
  DoctorCheck out;
  out.category = "native";
  out.native = true;
  // A status outside the three known ones becomes "warning", so it is neither lost nor ranked with
  // the ok findings.
  out.status =
      check.status == "ok" || check.status == "warning" || check.status == "fail" ? check.status : "warning";
  // Terminal checks are informative only: even a "fail" becomes "info", and they share one code in
  // place of their id.
  if (id.size() >= 9 && id.starts_with("terminal.")) {
    out.status = "info";
    out.code = "nativeTerminal";
  } else {
    out.code = std::string(id);
  }
  out.summary = codex_cli::redact_report_text(check.summary);
  if (check.remediation) out.remediation = codex_cli::redact_report_text(*check.remediation);
  for (const auto& [name, value] : check.details)
    out.evidence.push_back(codex_cli::redact_report_text(name) + ": " + detail_value(id, name, value));
  for (const auto& issue : check.issues) {
    // The fields present, joined; an issue with none gives an empty line.
    std::string line;
    // With only cause "a" and expected "b", the line is "a · b"; absent parts leave no separator
    // behind.
    for (const auto* part : {&issue.cause, &issue.measured, &issue.expected, &issue.remedy}) {
      if (!*part) continue;
      if (!line.empty()) line += " \xC2\xB7 ";
      line += **part;
    }
    out.evidence.push_back(codex_cli::redact_report_text(line));
  }
  return out;
}

std::optional<std::vector<DoctorCheck>> parse_native_report(std::string_view bytes) {
  auto report = record::from_text<NativeReport>(bytes);
  if (!report || report->schema_version != 1 || report->checks.empty()) return std::nullopt;
  std::vector<DoctorCheck> findings;
  for (const auto& [id, check] : report->checks) findings.push_back(native_check_to_finding(id, check));
  return findings;
}

}  // namespace larkspan::doctor::runtime
