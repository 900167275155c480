// The report and the verdict built from the compatibility dataset.
#include "base/support/semver.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/server/codex_client_gate.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::codex_compat {

namespace {

using Triple = proxy::codex_client_gate::Version;

std::optional<Triple> triple(std::string_view text) { return proxy::codex_client_gate::parse_version(text); }

bool below(const Triple& a, const Triple& b) {
  return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

/// The application version is at or above the advisory's "larkspanFixedIn" (a value that
/// is not a semantic version fixes nothing).
bool fixed_by_this_app(const CompatAdvisory& advisory) {
  if (!advisory.larkspan_fixed_in) return false;
  auto fixed = semver::parse(*advisory.larkspan_fixed_in);
  auto app = semver::parse(kAppVersion);
  return fixed && app && semver::compare(*app, *fixed) >= 0;
}

CompatAdvisoryView view_of(const CompatAdvisory& a, bool affects_installed, bool upgrade_risk) {
  return CompatAdvisoryView{a.id,         a.severity,          a.kind,  a.client_action, affects_installed,
                            upgrade_risk, a.larkspan_fixed_in, a.links, a.i18n};
}

}  // namespace

bool key_is_stale(const CompatKey& key, const std::optional<std::string>& installed_version) {
  if (key.status != "deprecated" && key.status != "removed" && key.status != "missing") return false;
  const auto& threshold = key.removed_in ? key.removed_in : key.first_missing_in;
  if (!threshold) return true;
  if (!installed_version) return false;
  auto installed = triple(*installed_version);
  auto bound = triple(*threshold);
  return installed && bound && !below(*installed, *bound);
}

bool version_in_window(std::string_view version, const CompatAffects& window) {
  auto v = triple(version);
  if (!v) return false;
  if (window.min) {
    auto min = triple(*window.min);
    if (!min || below(*v, *min)) return false;
  }
  if (window.max) {
    auto max = triple(*window.max);
    if (!max || below(*max, *v)) return false;
  }
  return true;
}

bool key_is_present(const CompatKey& key, const toml_edit::Document& doc) {
  return key.table == "top" && codex_config::get_item_path(doc, key.key).has_value();
}

CompatReport report_from(const CompatPayload& payload, std::string fetched_at,
                         const std::optional<std::string>& installed_version, std::string_view config_text) {
  CompatReport report;
  report.available = true;
  report.fetched_at = std::move(fetched_at);
  report.latest_stable = payload.codex.latest_stable;
  report.max_probed_stable = payload.codex.max_probed_stable;
  report.installed_version = installed_version;

  auto parsed = codex_config::parse_document(config_text);
  const toml_edit::Document doc = parsed ? std::move(*parsed) : toml_edit::Document();
  for (const CompatKey& key : payload.keys) {
    if (!key_is_stale(key, installed_version) || !key_is_present(key, doc)) continue;
    report.stale_keys.push_back(CompatStaleKey{key.key, key.status, key.removed_in, key.action == "remove"});
  }

  const auto installed = installed_version ? triple(*installed_version) : std::nullopt;
  for (const CompatAdvisory& advisory : payload.advisories) {
    if (advisory.status != "open" || fixed_by_this_app(advisory) || !installed_version) continue;
    const bool affects = version_in_window(*installed_version, advisory.affects);
    bool upgrade_risk = false;
    if (advisory.client_action == "hold-upgrade" && advisory.affects.min && installed) {
      auto min = triple(*advisory.affects.min);
      upgrade_risk =
          min && below(*installed, *min) && version_in_window(payload.codex.latest_stable, advisory.affects);
    }
    if (affects || upgrade_risk) report.advisories.push_back(view_of(advisory, affects, upgrade_risk));
  }

  auto probed = triple(payload.codex.max_probed_stable);
  report.installed_unverified = installed && probed && below(*probed, *installed);
  return report;
}

CompatStatus verdict_from(const CompatPayload& payload, bool stale, const std::string& installed_version) {
  const CompatReport report = report_from(payload, std::string(), installed_version, std::string_view());
  const codex_records::CompatProbe* probe = nullptr;
  for (const auto& p : payload.versions) {
    if (p.version == installed_version) {
      probe = &p;
      break;
    }
  }
  CompatStatus out;
  if (probe) {
    out.probed_at = probe->probed_at;
    out.platform = probe->platform;
  }
  const bool serious =
      std::any_of(report.advisories.begin(), report.advisories.end(), [](const CompatAdvisoryView& a) {
        return a.affects_installed && (a.client_action == "hold-upgrade" || a.severity == "critical");
      });
  if (serious)
    out.status = "issues";
  else if (!probe)
    out.status = "unverified";
  else if (probe->config_load == "fail" || !probe->regressions.empty())
    out.status = "issues";
  else if (stale)
    out.status = "unverified";
  else if (probe->config_load == "ok")
    out.status = "noKnownIssues";
  else
    out.status = "unverified";
  return out;
}

}  // namespace larkspan::codex_compat
