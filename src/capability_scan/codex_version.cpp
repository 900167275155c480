/*
 * Scans the installed Codex copies, starting from the Codex config directory, and turns the result
 * into one status and one facts record. answer_for is handed to the scan as a callback: it takes a
 * version, awaits the compatibility report and moves its fields into the answer type the scan
 * expects. The scan's level text then becomes the item's status through status_of.
 */
#include "capability_scan/codex_version.hpp"

#include "codex/config/codex_config.hpp"
#include "usage/codex_compat/codex_compat.hpp"
#include "usage/codex_installs/codex_installs.hpp"

namespace larkspan::capability_scan::codex_version {
namespace {

boost::asio::awaitable<codex_installs::CompatAnswer> answer_for(std::string version) {
  auto asking = codex_compat::compat_status(std::move(version));
  auto report = co_await std::move(asking);
  codex_installs::CompatAnswer answer;
  answer.available = report.available;
  answer.latest_stable = std::move(report.latest_stable);
  answer.max_probed_stable = std::move(report.max_probed_stable);
  answer.advisories = std::move(report.advisories);
  answer.stale_keys = std::move(report.stale_keys);
  answer.unverified = report.installed_unverified;
  co_return answer;
}

// Any text other than "fail" or "warn" counts as Ok, so a new level must be added here or it shows
// as a pass.
CheckStatus status_of(std::string_view level) {
  if (level == "fail") return CheckStatus::Fail;
  if (level == "warn") return CheckStatus::Warn;
  return CheckStatus::Ok;
}

}  // namespace

boost::asio::awaitable<std::pair<CheckStatus, Facts>> check_codex_version() {
  auto scanning = codex_installs::scan_codex_installs(codex_config::get_codex_config_dir(), &answer_for);
  auto [level, fact] = co_await std::move(scanning);
  Facts facts;
  facts.binaries = std::move(fact.binaries);
  facts.compat_available = fact.compat_available;
  facts.latest_stable = std::move(fact.latest_stable);
  facts.max_probed_stable = std::move(fact.max_probed_stable);
  facts.advisories = std::move(fact.advisories);
  facts.stale_keys = std::move(fact.stale_keys);
  co_return std::pair{status_of(level), std::move(facts)};
}

}  // namespace larkspan::capability_scan::codex_version
