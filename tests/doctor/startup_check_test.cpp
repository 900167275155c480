// The start-up check: items from a reduced scan and the compatibility status, their
// order, the cached report.
#include "doctor/startup_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "doctor/doctor_fixture.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::doctor::startup_check {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::run_on_runtime;

// Checks the start-up check from both ends. The first test hands items_from a hand-built doctor
// report and compatibility report, most of whose advisories come from this helper, and checks
// which entries become items, in what order and with what evidence. The second calls run twice in
// a temporary home with a broken config, a fake codex and replaced probes. Its forced run has to
// come first, because the plain run after it is expected to return that same report without asking
// for the compatibility status again.
codex_compat::CompatAdvisoryView advisory(std::string id, std::string severity, std::string action) {
  codex_compat::CompatAdvisoryView view;
  view.id = std::move(id);
  view.severity = std::move(severity);
  view.client_action = std::move(action);
  view.affects_installed = true;
  return view;
}

TEST(StartupCheckItems, SourcesFiltersAndOrder) {
  DoctorReport report;
  report.add_check("connection", "warning", "routeNotReady", "Larkspan");
  // Leaves no item although its status equals that of routeNotReady above, so a status of warning
  // or fail does not select a check by itself.
  report.add_check("installation", "warning", "versionMismatch", "Codex", {"0.1.0", "0.2.0"});
  report.add_check("installation", "fail", "installationMissing", "Codex");
  report.add_check("config", "info", "invalidToml", "x");  // wrong status: not an item
  codex_compat::CompatReport compat;
  // An upgrade risk: the installed version is not affected, the next one would be.
  auto risk = advisory("risky", "warn", "hold-upgrade");
  risk.affects_installed = false;
  risk.upgrade_risk = true;
  // Only two of these four become items: "quiet" asks for no action and "odd" has a severity below
  // warn. Critical turns into fail and warn into warning.
  compat.advisories = {advisory("quiet", "warn", "none"), advisory("boom", "critical", "upgrade"),
                       advisory("odd", "notice", "upgrade"), risk};
  // A stale key the program can remove, and one it cannot (the feed's action is not "remove").
  compat.stale_keys = {{"old_key", "removed", std::string("0.30.0"), true},
                       {"kept", "deprecated", std::nullopt, false}};
  auto items = items_from(report, compat);
  std::vector<std::string> codes;
  for (const auto& item : items)
    codes.push_back(item.code + ":" + item.status + ":" + item.subject +
                    (item.removable ? ":removable" : ""));
  // Failures come before warnings whatever their source. Within one status the advisories lead,
  // then the stale keys, then the doctor's own checks, so "boom" precedes installationMissing and
  // "kept" precedes routeNotReady.
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "compatAdvisory:fail:boom", "installationMissing:fail:Codex",
                       "compatAdvisory:warning:risky", "compatStaleKey:warning:old_key:removable",
                       "compatStaleKey:warning:kept", "routeNotReady:warning:Larkspan"}));
  EXPECT_TRUE(items[0].advisory);
  EXPECT_TRUE(items[0].evidence.empty());  // no Codex version known
  ASSERT_TRUE(items[2].advisory);
  EXPECT_TRUE(items[2].advisory->as_object().at("upgradeRisk").as_bool());
  EXPECT_EQ(items[3].evidence, std::vector<std::string>{"0.30.0"});
  EXPECT_TRUE(items[4].evidence.empty());
  // An item without an advisory drops that key instead of writing null. The comparison is on text,
  // so the order of the keys counts too.
  const auto text = boost::json::serialize(record::to_value(items[1]));
  EXPECT_EQ(
      text,
      R"({"code":"installationMissing","status":"fail","subject":"Codex","evidence":[],"removable":false})");
}

class StartupCheckRun : public testing::DoctorHome {};

TEST_F(StartupCheckRun, ForcedRunReportsBrokenConfigAndLaterCallsGetTheSameReport) {
  write(codex_dir() / "config.toml", "a = 1\nb = 2\nc = = 3\n");
  fake_codex("codex-cli 0.40.0");
  StartupProbes probes;
  probes.scan.route = [] { return std::optional<RouteState>(RouteState{false, false, false}); };
  int compat_calls = 0;
  probes.compat_status =
      [&compat_calls](
          std::optional<std::string> version) -> boost::asio::awaitable<codex_compat::CompatReport> {
    // Counts how often the status is really asked for. The lambda holds a reference to the
    // counter, so the counter has to outlive both runs.
    ++compat_calls;
    codex_compat::CompatReport report;
    report.installed_version = version;
    co_return report;
  };
  auto forced = run_on_runtime(run(true, probes));
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->codex_version, "0.40.0");
  ASSERT_FALSE(forced->items.empty());
  EXPECT_EQ(forced->items.front().code, "invalidToml");
  EXPECT_EQ(forced->items.front().status, "fail");
  EXPECT_EQ(forced->items.front().evidence, std::vector<std::string>{"line 3"});
  EXPECT_FALSE(forced->items.front().removable);
  const auto text = boost::json::serialize(record::to_value(*forced));
  EXPECT_EQ(text.find("\"advisory\""), std::string::npos);
  EXPECT_TRUE(forced->checked_at.ends_with("+00:00"));

  auto plain = run_on_runtime(run(false, probes));
  ASSERT_TRUE(plain);
  // The texts include checked_at, but two quick runs could share a timestamp; the call count on
  // the next line is what proves that nothing was computed again.
  EXPECT_EQ(boost::json::serialize(record::to_value(*plain)), text);
  EXPECT_EQ(compat_calls, 1);
}

}  // namespace
}  // namespace larkspan::doctor::startup_check
