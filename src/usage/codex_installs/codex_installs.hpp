// The inventory of installed Codex command-line tools for the capability scan: every
// candidate probed for its version, each version's compatibility answer (looked up by
// the caller's function), a recommendation per binary and one fact level. Never fails:
// a probe that finds nothing yields fewer binaries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/record.hpp"
#include "codex/records/compat_records.hpp"

namespace larkspan::codex_installs {

using codex_records::Binary;
using codex_records::CompatAdvisoryView;
using codex_records::CompatStaleKey;

/// What the inventory needs of one version's compatibility answer.
struct CompatAnswer {
  bool available = false;
  std::optional<std::string> latest_stable;
  std::optional<std::string> max_probed_stable;
  std::vector<CompatAdvisoryView> advisories;
  std::vector<CompatStaleKey> stale_keys;
  bool unverified = false;
};

/// The Codex installations fact of the capability scan.
struct CodexInstallsFact {
  std::vector<Binary> binaries;
  bool compat_available = false;
  std::optional<std::string> latest_stable;
  std::optional<std::string> max_probed_stable;
  std::vector<CompatAdvisoryView> advisories;
  std::vector<CompatStaleKey> stale_keys;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexInstallsFact;
    return define("CodexInstallsFact", field("binaries", &S::binaries),
                  field("compatAvailable", &S::compat_available), field("latestStable", &S::latest_stable),
                  field("maxProbedStable", &S::max_probed_stable), field("advisories", &S::advisories),
                  field("staleKeys", &S::stale_keys));
  }
};

/// The recommendation for one version from its answer.
codex_records::BinaryRecommendation recommendation_for(std::string_view version, const CompatAnswer& answer);

/// The fact from the probed (path, version) pairs and their answers, in probe order;
/// `in_app_bin` tells a binary of the desktop application's own folder.
CodexInstallsFact installs_fact(const std::vector<std::pair<std::filesystem::path, std::string>>& probed,
                                const std::vector<CompatAnswer>& answers,
                                const std::function<bool(const std::filesystem::path&)>& in_app_bin);

/// "ok", "warn" or "fail".
std::string fact_level(const CodexInstallsFact& fact);

using CompatLookup = std::function<boost::asio::awaitable<CompatAnswer>(std::string version)>;

/// Probes every candidate (on the blocking pool), asks about each version in turn and
/// condenses the result.
boost::asio::awaitable<std::pair<std::string, CodexInstallsFact>> scan_codex_installs(
    std::filesystem::path codex_home, CompatLookup lookup);

}  // namespace larkspan::codex_installs
