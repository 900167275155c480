// The capability scan's snapshot records: one item per check result, the tagged
// envelope of its facts and the file record of "capability-scan.json". Read
// strictly (one bad item makes the whole file unreadable); never touches files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/support/record.hpp"
#include "capability_scan/facts.hpp"

namespace larkspan::capability_scan {

/// The verdict of one check.
enum class CheckStatus { Skipped, Ok, Warn, Fail };
inline constexpr record::Spelling<CheckStatus> kCheckStatusSpellings[] = {{CheckStatus::Skipped, "skipped"},
                                                                          {CheckStatus::Ok, "ok"},
                                                                          {CheckStatus::Warn, "warn"},
                                                                          {CheckStatus::Fail, "fail"}};
constexpr std::span<const record::Spelling<CheckStatus>> record_spellings(CheckStatus) {
  return kCheckStatusSpellings;
}

/// The facts of a check that could not be carried out.
struct FailedFacts {
  std::string error;
  bool operator==(const FailedFacts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    return define("Failed", field("error", &FailedFacts::error));
  }
};

/// The facts of one check together with the kind naming them; written as
/// {"kind": ..., "facts": ...}. The alternatives follow the kind table's order.
using DetailFacts = std::variant<codex_version::Facts, gateway::Facts, local_cli::Facts, official::Facts,
                                 quorvel_check::Facts, ModelCheckFacts, QuotaFacts, Calibration, FailedFacts>;
struct Detail {
  DetailFacts facts;
  bool operator==(const Detail&) const = default;

  /// "codex_version", "gateway", ... "failed".
  std::string_view kind() const;
};

/// The latest result of one check.
struct ScanItem {
  std::string id;
  std::int64_t checked_at = 0;
  CheckStatus status = CheckStatus::Skipped;
  bool live = false;
  Detail detail;
  bool operator==(const ScanItem&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ScanItem;
    return define("ScanItem", field("id", &S::id), field("checkedAt", &S::checked_at),
                  field("status", &S::status), field("live", &S::live), field("detail", &S::detail));
  }
};

/// The content of "capability-scan.json": the items in id order.
struct Stored {
  std::vector<ScanItem> items;
  bool operator==(const Stored&) const = default;

  static constexpr auto schema() {
    using namespace record;
    return define("Stored", field("items", &Stored::items).defaulted());
  }
};

/// What the user interface receives: every stored item and the checks still running.
struct ScanView {
  std::vector<ScanItem> items;
  std::vector<std::string> running;

  static constexpr auto schema() {
    using namespace record;
    return define("ScanView", field("items", &ScanView::items), field("running", &ScanView::running));
  }
};

/// The nine kind names, in declaration order.
std::span<const std::string_view> detail_kinds();

}  // namespace larkspan::capability_scan

namespace larkspan::record {
template <>
struct Codec<capability_scan::Detail> {
  static bool read(const Node& in, capability_scan::Detail& out, Reader& r);
  static boost::json::value write(const capability_scan::Detail& detail);
};
}  // namespace larkspan::record
