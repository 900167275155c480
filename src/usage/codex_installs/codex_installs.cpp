/*
 * Turns the Codex binaries found on the machine into one fact with a recommendation for each and
 * an overall level. The scan probes the candidates on the blocking pool, then collects one answer
 * per found version, in the same order. installs_fact joins the two lists by index, so that order
 * must be kept. recommendation_for rates each pair, and fact_level reduces the finished fact to
 * its worst rating.
 */
#include "usage/codex_installs/codex_installs.hpp"

#include <algorithm>
#include <set>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/cli/report_text.hpp"
#include "proxy/server/codex_client_gate.hpp"

namespace larkspan::codex_installs {

namespace fs = std::filesystem;
using codex_records::BinaryRecommendation;

namespace {

/// (major, minor, patch), ignoring anything from the first "-" or "+".
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> numbers(std::string_view text) {
  const auto parsed = proxy::codex_client_gate::parse_version(text);
  if (!parsed) return std::nullopt;
  // Tuples compare from left to right as numbers, so (0, 10, 0) ranks above (0, 9, 5), which a
  // text comparison would reverse.
  return std::make_tuple(parsed->major, parsed->minor, parsed->patch);
}

}  // namespace

BinaryRecommendation recommendation_for(std::string_view version, const CompatAnswer& answer) {
  if (!answer.available) return BinaryRecommendation::Unknown;
  // Comes before the version checks, so a known problem is reported even when the latest stable
  // version is missing or cannot be parsed.
  if (std::any_of(answer.advisories.begin(), answer.advisories.end(),
                  [](const auto& a) { return a.affects_installed; }))
    return BinaryRecommendation::Affected;
  if (!answer.latest_stable) return BinaryRecommendation::Unknown;
  const auto mine = numbers(version);
  const auto latest = numbers(*answer.latest_stable);
  if (!mine || !latest) return BinaryRecommendation::Unknown;
  if (answer.unverified) return BinaryRecommendation::Unverified;
  // A version newer than the latest stable one also counts as current. Upgrade risks are looked at
  // below this point, since they matter just to a binary that is behind.
  if (*mine >= *latest) return BinaryRecommendation::Current;
  if (std::any_of(answer.advisories.begin(), answer.advisories.end(),
                  [](const auto& a) { return a.upgrade_risk; }))
    return BinaryRecommendation::Hold;
  return BinaryRecommendation::Upgrade;
}

CodexInstallsFact installs_fact(const std::vector<std::pair<fs::path, std::string>>& probed,
                                const std::vector<CompatAnswer>& answers,
                                const std::function<bool(const fs::path&)>& in_app_bin) {
  CodexInstallsFact fact;
  // Both stable versions come from the first answer that names a latest one, so the pair is not
  // mixed from two answers.
  bool latest_taken = false;
  std::set<std::string> advisory_ids;
  for (std::size_t i = 0; i < probed.size() && i < answers.size(); ++i) {
    const auto& [path, version] = probed[i];
    const CompatAnswer& answer = answers[i];
    fact.compat_available = fact.compat_available || answer.available;
    if (!latest_taken && answer.latest_stable) {
      fact.latest_stable = answer.latest_stable;
      fact.max_probed_stable = answer.max_probed_stable;
      latest_taken = true;
    }
    if (fact.stale_keys.empty()) fact.stale_keys = answer.stale_keys;
    // Advisories shared by several versions are listed once in the fact; the first copy of an id
    // is kept.
    for (const auto& advisory : answer.advisories)
      if (advisory_ids.insert(advisory.id).second) fact.advisories.push_back(advisory);
    Binary binary;
    binary.path = text::lossy_utf8(path.string());
    binary.version = version;
    // Without a predicate the binary is treated as a command-line one and gets an installer.
    const bool app = in_app_bin && in_app_bin(path);
    binary.source = app ? codex_records::BinarySource::ChatgptApp : codex_records::BinarySource::Cli;
    if (!app) {
      std::string canonical = codex_cli::canonicalize_or_keep(path).string();
      // Gives installer_of one separator to look for, whatever the platform.
      std::replace(canonical.begin(), canonical.end(), '\\', '/');
      binary.installer = codex_records::installer_of(canonical);
    }
    binary.recommendation = recommendation_for(version, answer);
    for (const auto& advisory : answer.advisories) binary.advisory_ids.push_back(advisory.id);
    fact.binaries.push_back(std::move(binary));
  }
  return fact;
}

// No binaries at all is a failure. Otherwise the worst binary decides, and Unknown does not lower
// the level.
std::string fact_level(const CodexInstallsFact& fact) {
  if (fact.binaries.empty()) return "fail";
  int worst = 0;  // 0 ok, 1 warn, 2 fail
  for (const auto& binary : fact.binaries) {
    int level = 0;
    switch (binary.recommendation) {
      case BinaryRecommendation::Hold:
      case BinaryRecommendation::Upgrade:
      case BinaryRecommendation::Unverified:
        level = 1;
        break;
      case BinaryRecommendation::Affected: {
        level = 1;
        // The binary holds just ids, so the severity is looked up in the fact's merged list.
        for (const auto& id : binary.advisory_ids)
          for (const auto& advisory : fact.advisories)
            if (advisory.id == id && advisory.severity == "critical") level = 2;
        break;
      }
      case BinaryRecommendation::Current:
      case BinaryRecommendation::Unknown:
        break;
    }
    worst = std::max(worst, level);
  }
  // Stale keys lift "ok" to "warn" but cannot cause "fail".
  if (worst < 2 && !fact.stale_keys.empty()) worst = std::max(worst, 1);
  return worst == 2 ? "fail" : worst == 1 ? "warn" : "ok";
}

boost::asio::awaitable<std::pair<std::string, CodexInstallsFact>> scan_codex_installs(fs::path codex_home,
                                                                                      CompatLookup lookup) {
  auto probe_task = [codex_home] {
    return codex_cli::probe_codex_candidates(codex_cli::codex_cli_candidates(), codex_home);
  };
  auto probing = ::larkspan::runtime::on_blocking_pool(std::move(probe_task));
  const auto probed = co_await std::move(probing);
  std::vector<CompatAnswer> answers;
  for (const auto& [path, version] : probed.found) {
    // Without a lookup a default answer is still added, which keeps both lists the same length; it
    // is rated Unknown.
    if (lookup) {
      auto asking = lookup(version);
      answers.push_back(co_await std::move(asking));
    } else {
      answers.emplace_back();
    }
  }
  auto fact = installs_fact(probed.found, answers, &codex_cli::is_in_codex_app_bin);
  // Must run before the fact is moved into the result.
  auto level = fact_level(fact);
  co_return std::make_pair(std::move(level), std::move(fact));
}

}  // namespace larkspan::codex_installs
