// The maker's Codex compatibility dataset: release summary, stale configuration keys,
// advisories and version probes, and the lenient reader of the feed document. The
// compatibility report and the stale-key removal read it; nothing here fetches or stores.
// A feed list element that does not form its record is dropped, never the whole dataset.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/records/compat_records.hpp"

namespace larkspan::codex_records {

/// The release summary of the dataset.
struct CompatCodex {
  std::string latest_stable;
  std::optional<std::string> latest_alpha;
  std::string max_probed_stable;
  bool operator==(const CompatCodex&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatCodex;
    return define("CompatCodex", field("latestStable", &S::latest_stable),
                  field("latestAlpha", &S::latest_alpha).write_null(),
                  field("maxProbedStable", &S::max_probed_stable));
  }
};

/// A key of config.toml that a Codex release deprecated, removed or no longer reads.
struct CompatKey {
  std::string key;
  std::string table;
  std::string status;
  std::optional<std::string> risk;
  std::optional<std::string> removed_in;
  std::optional<std::string> first_missing_in;
  std::optional<std::string> action;
  bool operator==(const CompatKey&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatKey;
    return define("CompatKey", field("key", &S::key), field("table", &S::table).defaulted(),
                  field("status", &S::status).defaulted(), field("risk", &S::risk),
                  field("removedIn", &S::removed_in), field("firstMissingIn", &S::first_missing_in),
                  field("action", &S::action));
  }
};

/// An inclusive window of Codex versions; a bound without value is open.
struct CompatAffects {
  std::optional<std::string> min;
  std::optional<std::string> max;
  bool operator==(const CompatAffects&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatAffects;
    return define("CompatAffects", field("min", &S::min).write_null(), field("max", &S::max).write_null());
  }
};

/// One known problem of Codex.
struct CompatAdvisory {
  std::string id;
  std::string severity;
  std::string kind;
  std::string status;
  std::string client_action;
  CompatAffects affects;
  std::vector<std::string> keys;
  std::optional<std::string> larkspan_fixed_in;
  std::vector<std::string> links;
  std::map<std::string, CompatAdvisoryLocale> i18n;  // by language tag, byte order
  bool operator==(const CompatAdvisory&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatAdvisory;
    return define(
        "CompatAdvisory", field("id", &S::id), field("severity", &S::severity).defaulted(),
        field("kind", &S::kind).defaulted(), field("status", &S::status).defaulted(),
        field("clientAction", &S::client_action).defaulted(), field("affects", &S::affects).defaulted(),
        field("keys", &S::keys).defaulted().omit_empty(), field("larkspanFixedIn", &S::larkspan_fixed_in),
        field("links", &S::links).defaulted().omit_empty(), field("i18n", &S::i18n).defaulted().omit_empty());
  }
};

/// What the maker's probe of one Codex version found.
struct CompatProbe {
  std::string version;
  std::string config_load;
  std::optional<std::string> probed_at;
  std::optional<std::string> platform;
  std::vector<boost::json::value> regressions;  // kept verbatim
  bool operator==(const CompatProbe&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatProbe;
    return define("CompatProbe", field("version", &S::version),
                  field("configLoad", &S::config_load).defaulted(),
                  field("probedAt", &S::probed_at).write_null(), field("platform", &S::platform).write_null(),
                  field("regressions", &S::regressions).defaulted());
  }
};

/// The dataset proper, as kept in memory and under "payload" in the cache file.
struct CompatPayload {
  CompatCodex codex;
  std::vector<CompatKey> keys;
  std::vector<CompatAdvisory> advisories;
  std::vector<CompatProbe> versions;
  bool operator==(const CompatPayload&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatPayload;
    return define("CompatPayload", field("codex", &S::codex), field("keys", &S::keys),
                  field("advisories", &S::advisories), field("versions", &S::versions).defaulted());
  }
};

/// The verdict on one installed Codex version.
struct CompatStatus {
  std::string status;  // "issues", "noKnownIssues" or "unverified"
  std::optional<std::string> probed_at;
  std::optional<std::string> platform;
  bool operator==(const CompatStatus&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CompatStatus;
    return define("CompatStatus", field("status", &S::status), field("probedAt", &S::probed_at).write_null(),
                  field("platform", &S::platform).write_null());
  }
};

/// Why a feed document was refused; `text` is the user-facing failure text.
struct CompatFeedRefusal {
  enum class Kind { NotJson, WrongDataset, WrongSchema, BadCodex };
  Kind kind = Kind::NotJson;
  std::string text;
};

/// Reads the feed document: checks the envelope ("dataset", "schemaVersion", "codex", in
/// that order), then reads "keys", "advisories" and "versions" element by element.
std::expected<CompatPayload, CompatFeedRefusal> read_compat_feed(std::string_view body);

}  // namespace larkspan::codex_records
