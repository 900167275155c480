// The dataset's tables: stale keys, version windows, the advisory filter and the verdict.
#include <gtest/gtest.h>

#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::codex_compat {
namespace {

// Builds an entry for the top-level table with no action set, so it is not removable unless a test
// sets one.
CompatKey key(std::string name, std::string status, std::optional<std::string> removed_in = std::nullopt,
              std::optional<std::string> first_missing_in = std::nullopt) {
  CompatKey k;
  k.key = std::move(name);
  k.table = "top";
  k.status = std::move(status);
  k.removed_in = std::move(removed_in);
  k.first_missing_in = std::move(first_missing_in);
  return k;
}

TEST(CompatTables, KeyIsStale) {
  const std::optional<std::string> unknown;
  // Without a threshold, "removed" is stale even for an unknown version. With one, the installed
  // version must be known and reach it: 0.49.9 is below 0.50.0. A prerelease suffix is ignored, so
  // 0.46.0-alpha.3 reaches 0.46.0, but "v0.46.0" has no leading number and does not. When both
  // thresholds are set, removed_in decides: 0.46.5 has passed 0.46.0 but not 0.47.0. The two-part
  // threshold "0.46" does not match even 1.0.0.
  struct Case {
    CompatKey key;
    std::optional<std::string> installed;
    bool stale;
  } cases[] = {
      {key("a", "removed"), unknown, true},
      {key("a", "other"), "9.9.9", false},
      {key("a", "deprecated", "0.50.0"), "0.49.9", false},
      {key("a", "deprecated", "0.50.0"), "0.50.0", true},
      {key("a", "deprecated", "0.50.0"), unknown, false},
      {key("a", "missing", std::nullopt, "0.46.0"), "0.46.0-alpha.3", true},
      {key("a", "missing", std::nullopt, "0.46.0"), "v0.46.0", false},
      {key("a", "missing", "0.47.0", "0.46.0"), "0.46.5", false},
      {key("a", "removed", "0.46"), "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_is_stale(c.key, c.installed), c.stale) << c.key.key << " " << c.installed.value_or("?");
}

TEST(CompatTables, VersionInWindow) {
  // Both ends belong to the window, and an absent end leaves that side open.
  const CompatAffects window{"0.40.0", "0.45.2"};
  EXPECT_TRUE(version_in_window("0.40.0", window));
  EXPECT_TRUE(version_in_window("0.45.2", window));
  EXPECT_FALSE(version_in_window("0.45.3", window));
  EXPECT_FALSE(version_in_window("0.46", window));
  EXPECT_TRUE(version_in_window("9.0.0", CompatAffects{"0.40.0", std::nullopt}));
  EXPECT_TRUE(version_in_window("0.0.1", CompatAffects{}));
  // A bound that cannot be read as a version excludes the version, unlike an absent bound, which
  // admits it.
  EXPECT_FALSE(version_in_window("0.41.0", CompatAffects{"x", std::nullopt}));
}

// The defaults describe an open advisory without limits, which applies to any known installed
// version unless a test narrows it.
CompatAdvisory advisory(std::string id, CompatAffects window, std::string action = "none",
                        std::optional<std::string> fixed_in = std::nullopt, std::string severity = "warn") {
  CompatAdvisory a;
  a.id = std::move(id);
  a.status = "open";
  a.severity = std::move(severity);
  a.client_action = std::move(action);
  a.affects = std::move(window);
  a.larkspan_fixed_in = std::move(fixed_in);
  return a;
}

// The latest release is one minor version ahead of the highest probed one, so the tests can tell
// upgrade risk apart from the unverified state.
CompatPayload payload(std::string latest = "0.51.0") {
  CompatPayload p;
  p.codex.latest_stable = std::move(latest);
  p.codex.max_probed_stable = "0.50.0";
  return p;
}

std::vector<std::string> reported(const CompatPayload& p, std::optional<std::string> installed) {
  std::vector<std::string> ids;
  // Packs each advisory into one string: "+a" if it affects the installed version, "+u" if
  // upgrading is a risk. The config text is empty because stale keys play no part here.
  for (const auto& view : report_from(p, "t", installed, "").advisories)
    ids.push_back(view.id + (view.affects_installed ? "+a" : "") + (view.upgrade_risk ? "+u" : ""));
  return ids;
}

TEST(CompatTables, AdvisoryFilter) {
  auto p = payload();
  // "fixed" is hidden and "unfixed" is shown, so the program version compared with them is at
  // least 0.5.96 and below 0.5.97. It is not passed to report_from, so raising it to 0.5.97 would
  // hide "unfixed" and break the expectations below. An unreadable fix version, "soon", does not
  // hide an advisory.
  p.advisories = {advisory("in", {"0.40.0", "0.45.2"}), advisory("fixed", {}, "none", "0.5.96"),
                  advisory("unfixed", {}, "none", "0.5.97"), advisory("odd-fix", {}, "none", "soon"),
                  advisory("hold", {"0.50.0", "0.52.0"}, "hold-upgrade")};
  p.advisories.push_back(advisory("closed", {}));
  p.advisories.back().status = "resolved";
  // 0.45.2 lies outside the window of "hold", but the latest release 0.51.0 lies inside it, so the
  // entry is listed as an upgrade risk and not as affecting the installation.
  EXPECT_EQ(reported(p, "0.45.2"), (std::vector<std::string>{"in+a", "unfixed+a", "odd-fix+a", "hold+u"}));
  EXPECT_EQ(reported(p, "0.49.1"), (std::vector<std::string>{"unfixed+a", "odd-fix+a", "hold+u"}));
  // With no installed version even the advisories without limits are left out.
  EXPECT_TRUE(reported(p, std::nullopt).empty());
  // The latest release is now past the end of the window at 0.52.0, so upgrading no longer lands
  // in it and the advisory disappears.
  auto later = payload("0.53.0");
  later.advisories = {advisory("hold", {"0.50.0", "0.52.0"}, "hold-upgrade")};
  EXPECT_TRUE(reported(later, "0.49.1").empty());

  const auto report = report_from(p, "t", "0.50.1", "");
  // 0.50.1 is above the highest probed version, 0.50.0, which itself still counts as verified.
  EXPECT_TRUE(report.installed_unverified);
  EXPECT_FALSE(report_from(p, "t", "0.50.0", "").installed_unverified);
  EXPECT_FALSE(report_from(p, "t", std::nullopt, "").installed_unverified);
}

TEST(CompatTables, StaleKeysPresentInTheFile) {
  auto p = payload();
  p.keys = {key("model_providers.foo", "removed"), key("gone", "removed", "0.1.0"), key("absent", "removed")};
  p.keys[1].action = "remove";
  // Same key name under another table. It must not add a second "gone" for the top-level one.
  CompatKey elsewhere = key("gone", "removed");
  elsewhere.table = "features";
  p.keys.push_back(elsewhere);
  const auto names = [&](std::string_view text, std::optional<std::string> installed) {
    std::vector<std::string> out;
    for (const auto& k : report_from(p, "t", installed, text).stale_keys)
      out.push_back(k.key + (k.removable ? "!" : ""));
    return out;
  };
  // The result follows the dataset's order, not the file's, where "gone" comes first.
  EXPECT_EQ(names("gone = 1\n[model_providers.foo]\nx = 1\n", "0.2.0"),
            (std::vector<std::string>{"model_providers.foo", "gone!"}));
  // A dotted key also finds an entry inside an inline table. "gone" drops out because its
  // threshold cannot be compared with an unknown version.
  EXPECT_EQ(names("model_providers = { foo = 1 }\ngone = 1\n", std::nullopt),
            (std::vector<std::string>{"model_providers.foo"}));
  // Here model_providers is a string, so it has no member foo, even though the text matches.
  EXPECT_TRUE(names("model_providers = \"foo\"\n", "0.2.0").empty());
  // Text that is not valid TOML yields no stale keys instead of an error.
  EXPECT_TRUE(names("not toml = [", "0.2.0").empty());
  const auto stale = report_from(p, "t", "0.2.0", "gone = 1\n").stale_keys;
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(record::to_compact(stale[0]),
            R"({"key":"gone","status":"removed","removedIn":"0.1.0","removable":true})");
}

TEST(CompatTables, Verdict) {
  auto p = payload();
  codex_records::CompatProbe ok;
  ok.version = "0.50.0";
  ok.config_load = "ok";
  ok.probed_at = "2026-01-01";
  p.versions = {ok};
  EXPECT_EQ(verdict_from(p, false, "0.50.0").status, "noKnownIssues");
  // The second argument lowers a good verdict to unverified, but a failed probe still reports
  // issues when it is set, as checked below.
  EXPECT_EQ(verdict_from(p, true, "0.50.0").status, "unverified");
  // No probe exists for 0.49.0, so there is no date to give, and nulls are written out.
  EXPECT_EQ(record::to_compact(verdict_from(p, false, "0.49.0")),
            R"({"status":"unverified","probedAt":null,"platform":null})");
  // The probe itself is still good. A critical advisory covering the version is enough to turn the
  // verdict into issues.
  p.advisories = {advisory("crit", {"0.50.0", "0.50.0"}, "none", std::nullopt, "critical")};
  EXPECT_EQ(record::to_compact(verdict_from(p, false, "0.50.0")),
            R"({"status":"issues","probedAt":"2026-01-01","platform":null})");
  p.advisories.clear();
  p.versions[0].regressions.emplace_back("r");
  EXPECT_EQ(verdict_from(p, false, "0.50.0").status, "issues");
  p.versions[0].regressions.clear();
  p.versions[0].config_load = "fail";
  EXPECT_EQ(verdict_from(p, true, "0.50.0").status, "issues");
  // An empty load result is neither a pass nor a failure, so nothing is claimed about the version.
  p.versions[0].config_load = "";
  EXPECT_EQ(verdict_from(p, false, "0.50.0").status, "unverified");
}

TEST(CompatTables, OwnKeys) {
  // Matching is exact and case-sensitive, except that "model_providers." also covers what follows
  // the dot. "model_providersx" has no dot and is not an own key.
  for (const char* own : {"model_provider", "model_providers", "chatgpt_base_url", "model_catalog_json",
                          "model_providers.", "model_providers.custom"})
    EXPECT_TRUE(is_own_key(own)) << own;
  for (const char* other : {"Model_provider", " model_provider", "features.x", "model_providersx"})
    EXPECT_FALSE(is_own_key(other)) << other;
}

TEST(CompatTables, FeedUrlKeepsOnlyTheMirrorsOrigin) {
  EXPECT_EQ(feed_url_on_mirror("http://127.0.0.1:8123/a/b.json?q=1#frag", kFeedPath),
            "http://127.0.0.1:8123/v1/compat/codex/latest.json");
  // An address that cannot be parsed falls back to the built-in data host.
  EXPECT_EQ(feed_url_on_mirror("not a url", kFeedPath),
            std::string(kDataHostOrigin) + "/v1/compat/codex/latest.json");
}

}  // namespace
}  // namespace larkspan::codex_compat
