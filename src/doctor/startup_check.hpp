// The start-up environment check: the serious findings of a reduced doctor scan plus the
// compatibility advisories and stale keys of the installed Codex, after giving the proxy
// route up to 10 s to come up. The last report is kept for the process and handed out
// again until a caller forces a new run; callers wait for a run in progress.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "doctor/scan.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::doctor::startup_check {

struct StartupCheckItem {
  std::string code;
  std::string status;
  std::string subject;
  std::vector<std::string> evidence;
  std::optional<boost::json::value> advisory;  // left out when absent
  bool removable = false;

  static constexpr auto schema() {
    using namespace record;
    using S = StartupCheckItem;
    return define("StartupCheckItem", field("code", &S::code), field("status", &S::status),
                  field("subject", &S::subject), field("evidence", &S::evidence),
                  field("advisory", &S::advisory), field("removable", &S::removable));
  }
};

struct StartupCheckReport {
  std::string checked_at;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> codex_version;
  std::vector<StartupCheckItem> items;

  static constexpr auto schema() {
    using namespace record;
    using S = StartupCheckReport;
    return define("StartupCheckReport", field("checkedAt", &S::checked_at),
                  field("durationMs", &S::duration_ms), field("codexVersion", &S::codex_version).write_null(),
                  field("items", &S::items));
  }
};

/// The doctor codes that may become items, in table order.
extern const std::vector<std::string_view> kAttentionCodes;

/// "critical" gives "fail"; "warn" gives "warning" unless the client action is "none".
std::optional<std::string> advisory_status(const codex_compat::CompatAdvisoryView& advisory);

/// The items of a scan report and a compatibility status, sorted (fail first, then by code).
std::vector<StartupCheckItem> items_from(const DoctorReport& report,
                                         const std::optional<codex_compat::CompatReport>& compat);

struct StartupProbes {
  ScanProbes scan;
  std::function<boost::asio::awaitable<codex_compat::CompatReport>(std::optional<std::string>)> compat_status;
};

/// The cached report, or (forced or first) a new run. Errors: the scan's error text.
boost::asio::awaitable<std::expected<StartupCheckReport, std::string>> run(bool force, StartupProbes probes);

}  // namespace larkspan::doctor::startup_check
