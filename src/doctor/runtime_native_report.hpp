// Codex's own diagnosis ("codex doctor --json") read into findings. Every text copied
// from it is redacted and cut first; it never copies a credential-like detail as is.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "doctor/report.hpp"

namespace larkspan::doctor::runtime {

struct NativeIssue {
  std::optional<std::string> cause;
  std::optional<std::string> measured;
  std::optional<std::string> expected;
  std::optional<std::string> remedy;

  static constexpr auto schema() {
    using namespace record;
    using S = NativeIssue;
    return define("NativeIssue", field("cause", &S::cause), field("measured", &S::measured),
                  field("expected", &S::expected), field("remedy", &S::remedy));
  }
};

struct NativeCheck {
  std::string status;
  std::string summary;
  std::map<std::string, boost::json::value> details;
  std::vector<NativeIssue> issues;
  std::optional<std::string> remediation;

  static constexpr auto schema() {
    using namespace record;
    using S = NativeCheck;
    return define("NativeCheck", field("status", &S::status), field("summary", &S::summary),
                  field("details", &S::details).defaulted(), field("issues", &S::issues).defaulted(),
                  field("remediation", &S::remediation));
  }
};

struct NativeReport {
  std::uint64_t schema_version = 0;
  std::map<std::string, NativeCheck> checks;

  static constexpr auto schema() {
    using namespace record;
    using S = NativeReport;
    return define("NativeReport", field("schemaVersion", &S::schema_version), field("checks", &S::checks));
  }
};

/// The findings of a usable report (schema 1, at least one check), in ascending id order;
/// nothing when the output is not such a report.
std::optional<std::vector<DoctorCheck>> parse_native_report(std::string_view bytes);
/// One copied check as a finding.
DoctorCheck native_check_to_finding(std::string_view id, const NativeCheck& check);

}  // namespace larkspan::doctor::runtime
