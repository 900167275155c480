// The fact records of the capability scan's checks: what each check found, as it
// is kept in the snapshot and shown to the user interface. Plain records with their
// field lists; read and written only through the record reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "codex/records/compat_records.hpp"

namespace larkspan::capability_scan {

/// The API dialect a target is spoken to in.
enum class ScanDialect { Responses, Chat, Anthropic };
// These texts are the form kept in the snapshot. An enumerator can be renamed freely, but a
// changed text no longer matches items saved before.
inline constexpr record::Spelling<ScanDialect> kScanDialectSpellings[] = {
    {ScanDialect::Responses, "responses"},
    {ScanDialect::Chat, "chat"},
    {ScanDialect::Anthropic, "anthropic"}};
// The argument is a tag whose value is ignored: its type picks the overload, and
// argument-dependent lookup can find it because it stands in the enum's namespace.
constexpr std::span<const record::Spelling<ScanDialect>> record_spellings(ScanDialect) {
  return kScanDialectSpellings;
}

/// How one live model request ended.
enum class ModelOutcome { Ok, ModelUnavailable, Auth, RateLimited, UpstreamError, Timeout, Network };
// A new enumerator needs a line here as well; the compiler does not notice a missing one, since
// the array takes its size from the list.
inline constexpr record::Spelling<ModelOutcome> kModelOutcomeSpellings[] = {
    {ModelOutcome::Ok, "ok"},
    {ModelOutcome::ModelUnavailable, "model_unavailable"},
    {ModelOutcome::Auth, "auth"},
    {ModelOutcome::RateLimited, "rate_limited"},
    {ModelOutcome::UpstreamError, "upstream_error"},
    {ModelOutcome::Timeout, "timeout"},
    {ModelOutcome::Network, "network"}};
constexpr std::span<const record::Spelling<ModelOutcome>> record_spellings(ModelOutcome) {
  return kModelOutcomeSpellings;
}

/// The judgement on the judge's backend after the calibration questions.
enum class CalibrationVerdict { Reliable, Unreliable, Error, NotConfigured };
inline constexpr record::Spelling<CalibrationVerdict> kCalibrationVerdictSpellings[] = {
    {CalibrationVerdict::Reliable, "reliable"},
    {CalibrationVerdict::Unreliable, "unreliable"},
    {CalibrationVerdict::Error, "error"},
    {CalibrationVerdict::NotConfigured, "not_configured"}};
constexpr std::span<const record::Spelling<CalibrationVerdict>> record_spellings(CalibrationVerdict) {
  return kCalibrationVerdictSpellings;
}

/// What the quota check of one local agent concluded.
enum class QuotaOutcome { Available, Exhausted, SignedOut, Error, Timeout, Unsupported };
inline constexpr record::Spelling<QuotaOutcome> kQuotaOutcomeSpellings[] = {
    {QuotaOutcome::Available, "available"},  {QuotaOutcome::Exhausted, "exhausted"},
    {QuotaOutcome::SignedOut, "signed_out"}, {QuotaOutcome::Error, "error"},
    {QuotaOutcome::Timeout, "timeout"},      {QuotaOutcome::Unsupported, "unsupported"}};
constexpr std::span<const record::Spelling<QuotaOutcome>> record_spellings(QuotaOutcome) {
  return kQuotaOutcomeSpellings;
}

/// One body-size probe: the declared size and the status received (413 refused,
/// 0 the time limit passed without a reply). Written as a two-element array.
struct Rung {
  std::uint64_t size = 0;
  std::uint16_t status = 0;
  // BodyLimit's defaulted comparison compares its rungs one by one and needs this operator to be
  // usable.
  bool operator==(const Rung&) const = default;
};

/// The largest request body a gateway takes.
struct BodyLimit {
  std::optional<std::uint64_t> accepted_bytes;
  std::optional<std::uint64_t> rejected_bytes;
  // Can stand beside an accepted size. The driver may reuse such a record, but it measures again
  // when there is an error and no accepted size.
  std::optional<std::string> error;
  std::vector<Rung> rungs;
  std::uint64_t ladder_top = 0;
  bool operator==(const BodyLimit&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = BodyLimit;
    // The written names are set apart from the member names, so a member can be renamed without
    // touching saved snapshots.
    return define("BodyLimit", field("acceptedBytes", &S::accepted_bytes),
                  field("rejectedBytes", &S::rejected_bytes), field("error", &S::error),
                  field("rungs", &S::rungs).defaulted(), field("ladderTop", &S::ladder_top).defaulted());
  }
};

/// What a gateway's model list showed.
struct ModelsFacts {
  // False until set, so a record that was never filled does not read as a working list. A count of
  // 0 needs this flag beside it, because 0 is also the count's starting value.
  bool ok = false;
  std::uint64_t count = 0;
  std::optional<std::string> error;
  std::vector<std::string> missing;
  std::vector<std::string> image_models;
  bool operator==(const ModelsFacts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelsFacts;
    return define("ModelsFacts", field("ok", &S::ok), field("count", &S::count), field("error", &S::error),
                  field("missing", &S::missing).defaulted(),
                  field("imageModels", &S::image_models).defaulted());
  }
};

/// One model tried with a live request.
struct ModelCheck {
  std::string model;
  // Starts as Ok, so code that builds a record must set the outcome on each failure path.
  ModelOutcome outcome = ModelOutcome::Ok;
  // Empty when there is no status to give, whereas Rung writes 0 for a missing reply.
  std::optional<std::uint16_t> status;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> message;
  bool exposed = false;
  bool operator==(const ModelCheck&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelCheck;
    return define("ModelCheck", field("model", &S::model), field("outcome", &S::outcome),
                  field("status", &S::status), field("latencyMs", &S::latency_ms),
                  field("message", &S::message), field("exposed", &S::exposed));
  }
};

/// The facts of kind "model_check".
struct ModelCheckFacts {
  // Image relays get no record of this kind from a scan: run_targets skips them before the model
  // check is called.
  std::string provider_id;
  std::string provider_name;
  bool current = false;
  ScanDialect dialect = ScanDialect::Responses;
  std::vector<ModelCheck> checks;
  std::optional<std::string> skipped;
  bool operator==(const ModelCheckFacts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelCheckFacts;
    return define("ModelCheckFacts", field("providerId", &S::provider_id),
                  field("providerName", &S::provider_name), field("current", &S::current),
                  field("dialect", &S::dialect), field("checks", &S::checks), field("skipped", &S::skipped));
  }
};

namespace gateway {
/// The facts of kind "gateway": one target's endpoint, model list and body limit.
struct Facts {
  // Several checks name their record Facts, but the namespaces make them distinct types, which is
  // what lets cached_body_limit pick out gateway facts with std::get_if.
  std::string provider_id;
  std::string provider_name;
  // cached_body_limit compares this with the target's redacted endpoint. It must hold that same
  // form, or a stored body limit never matches and cannot be reused.
  std::string endpoint;
  ScanDialect dialect = ScanDialect::Responses;
  bool current = false;
  bool image_relay = false;
  ModelsFacts models;
  // May rest on an earlier scan: unless a remeasure is asked for, the driver hands a stored limit
  // that still qualifies to the gateway check.
  BodyLimit body_limit;
  bool operator==(const Facts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Facts;
    return define("Facts", field("providerId", &S::provider_id), field("providerName", &S::provider_name),
                  field("endpoint", &S::endpoint), field("dialect", &S::dialect),
                  field("current", &S::current), field("imageRelay", &S::image_relay).defaulted(),
                  field("models", &S::models), field("bodyLimit", &S::body_limit));
  }
};
}  // namespace gateway

namespace official {
/// One quota window.
struct Window {
  // The default equals a used-up window, so it must be set whenever a Window is created.
  double remaining_percent = 0.0;
  std::optional<std::int64_t> resets_at;
  bool operator==(const Window&) const = default;

  static constexpr auto schema() {
    using namespace record;
    return define("Window", field("remainingPercent", &Window::remaining_percent),
                  field("resetsAt", &Window::resets_at));
  }
};

/// The facts of kind "official_quota".
struct Facts {
  bool signed_in = false;
  std::optional<std::string> plan_type;
  // An absent window is not the same as one at 0.0 percent: the first gives no figure, the second
  // says that nothing remains.
  std::optional<Window> short_window;
  std::optional<Window> weekly;
  std::optional<Window> monthly;
  bool exhausted = false;
  bool auth_blocked = false;
  std::optional<std::string> last_error;
  bool operator==(const Facts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Facts;
    // The first window is written as "short"; its member has a longer name because short is a C++
    // keyword.
    return define("Facts", field("signedIn", &S::signed_in), field("planType", &S::plan_type),
                  field("short", &S::short_window), field("weekly", &S::weekly),
                  field("monthly", &S::monthly), field("exhausted", &S::exhausted),
                  field("authBlocked", &S::auth_blocked), field("lastError", &S::last_error));
  }
};
}  // namespace official

namespace quorvel_check {
/// The facts of kind "quorvel": the health of the judge's backend.
struct Facts {
  // The driver takes this record again after a calibration, so that the stored status follows the
  // verdict just saved.
  bool available = false;
  std::optional<std::string> backend;
  std::optional<std::string> model;
  std::optional<std::string> transport;
  std::uint32_t consecutive_failures = 0;
  bool paused = false;
  std::optional<std::string> last_error;
  bool disabled_by_scan = false;
  std::optional<std::int64_t> disabled_until;
  bool operator==(const Facts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Facts;
    return define("Facts", field("available", &S::available), field("backend", &S::backend),
                  field("model", &S::model), field("transport", &S::transport),
                  field("consecutiveFailures", &S::consecutive_failures), field("paused", &S::paused),
                  field("lastError", &S::last_error), field("disabledByScan", &S::disabled_by_scan),
                  field("disabledUntil", &S::disabled_until));
  }
};
}  // namespace quorvel_check

/// One calibration question and the backend's answer.
struct CalibrationAnswer {
  std::string id;
  bool expected = false;
  // Empty means there is no number, while 0.0 is a number like others, so test the optional before
  // reading it.
  std::optional<double> yes;
  bool operator==(const CalibrationAnswer&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CalibrationAnswer;
    return define("CalibrationAnswer", field("id", &S::id), field("expected", &S::expected),
                  field("yes", &S::yes));
  }
};

/// The facts of kind "quorvel_calibration".
struct Calibration {
  // Starts as NotConfigured with the other fields empty, so an untouched record already describes
  // a judge without a backend.
  CalibrationVerdict verdict = CalibrationVerdict::NotConfigured;
  std::optional<std::string> backend;
  std::optional<std::string> backend_key;
  std::vector<CalibrationAnswer> answers;
  std::optional<std::string> error;
  bool operator==(const Calibration&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Calibration;
    return define("Calibration", field("verdict", &S::verdict), field("backend", &S::backend),
                  field("backendKey", &S::backend_key), field("answers", &S::answers).defaulted(),
                  field("error", &S::error));
  }
};

namespace local_cli {
/// One catalogued agent that was found.
struct Found {
  std::string id;
  std::string label;
  std::string path;
  // Empty leaves the agent in the list: it counts as found even when its version is not known.
  std::optional<std::string> version;
  bool quota_check = false;
  bool operator==(const Found&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Found;
    return define("Found", field("id", &S::id), field("label", &S::label), field("path", &S::path),
                  field("version", &S::version), field("quotaCheck", &S::quota_check));
  }
};

/// The facts of kind "local_clis".
struct Facts {
  // An empty list is a completed check that found nothing; a check that could not be carried out
  // is stored as FailedFacts instead.
  std::vector<Found> found;
  bool operator==(const Facts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    return define("Facts", field("found", &Facts::found));
  }
};
}  // namespace local_cli

/// The quota check of one local agent.
struct Quota {
  std::string id;
  std::string label;
  // Starts as Error, the opposite of ModelCheck, so an entry whose outcome was never set does not
  // pass for a usable agent.
  QuotaOutcome outcome = QuotaOutcome::Error;
  std::optional<std::string> detail;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const Quota&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Quota;
    return define("Quota", field("id", &S::id), field("label", &S::label), field("outcome", &S::outcome),
                  field("detail", &S::detail), field("elapsedMs", &S::elapsed_ms));
  }
};

/// The facts of kind "cli_quota".
struct QuotaFacts {
  // Wrapped in a struct so that the list has a type of its own among the detail facts and is
  // written under the key "results".
  std::vector<Quota> results;
  bool operator==(const QuotaFacts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    return define("QuotaFacts", field("results", &QuotaFacts::results));
  }
};

namespace codex_version {
/// The facts of kind "codex_version": installed Codex copies against the compatibility data.
struct Facts {
  std::vector<codex_records::Binary> binaries;
  // check_codex_version fills the fields below whatever this flag says, so a reader must test it
  // before taking an empty advisory list as good news.
  bool compat_available = false;
  std::optional<std::string> latest_stable;
  std::optional<std::string> max_probed_stable;
  std::vector<codex_records::CompatAdvisoryView> advisories;
  std::vector<codex_records::CompatStaleKey> stale_keys;
  // Works only while the codex_records types above are comparable themselves; a member without
  // operator== would delete this one.
  bool operator==(const Facts&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Facts;
    return define("Facts", field("binaries", &S::binaries), field("compatAvailable", &S::compat_available),
                  field("latestStable", &S::latest_stable), field("maxProbedStable", &S::max_probed_stable),
                  field("advisories", &S::advisories).defaulted(),
                  field("staleKeys", &S::stale_keys).defaulted());
  }
};
}  // namespace codex_version

}  // namespace larkspan::capability_scan

namespace larkspan::record {
// Rung has no schema because it is written as an array, not as named fields. The specialisation is
// declared in this header so that code reading or writing a BodyLimit sees it before the general
// Codec would be chosen.
template <>
struct Codec<capability_scan::Rung> {
  static bool read(const Node& in, capability_scan::Rung& out, Reader& r);
  // A refused probe of 8'404'992 bytes is written as [8404992, 413].
  static boost::json::value write(const capability_scan::Rung& rung);
};
}  // namespace larkspan::record
