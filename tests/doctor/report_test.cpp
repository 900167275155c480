// The finding model: JSON form, status order and the connection and login builders.
#include "doctor/report.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace larkspan::doctor {
namespace {

// Builds reports purely in memory and checks what the shared model does with them, without
// touching files or starting a tool. Findings keep the order in which they are added until
// sort_by_status regroups them, and the builders for route, listener, login and desktop app append
// to the same list. Requests are read from JSON text in the other direction. A builder may also
// add nothing, so several tests compare the whole list of codes or its length.
TEST(DoctorReportModel, ProgramFindingsAndEmptyHeaderAreWrittenWithNulls) {
  DoctorReport report;
  report.generated_at = "2026-01-01T00:00:00+00:00";
  report.codex_home = "/h/.codex";
  report.larkspan_home = "/h/.codex";
  report.add_check("config", "ok", "configRecoveryClear", "/h/.codex");
  // Comparing the whole text pins the order of the members and shows that unset values are written
  // as null instead of being left out.
  EXPECT_EQ(
      boost::json::serialize(record::to_value(report)),
      R"({"generatedAt":"2026-01-01T00:00:00+00:00","projectPath":null,"codexHome":"/h/.codex",)"
      R"("larkspanHome":"/h/.codex","nativeBinary":null,"nativeVersion":null,"checks":[{"category":"config",)"
      R"("status":"ok","code":"configRecoveryClear","subject":"/h/.codex","evidence":[],"native":false,)"
      R"("summary":null,"remediation":null}]})");
}

TEST(DoctorReportModel, StableSortByStatusRank) {
  DoctorReport report;
  // Two entries share "warning" so that stability can be seen: X is added before Y and must stay
  // before it. "error" is included as a status outside the ranked ones.
  for (const auto& [status, code] : std::vector<std::pair<std::string, std::string>>{{"ok", "a"},
                                                                                     {"warning", "X"},
                                                                                     {"info", "b"},
                                                                                     {"warning", "Y"},
                                                                                     {"error", "native"},
                                                                                     {"fail", "F"}})
    report.add_check("config", status, code, "");
  sort_by_status(report.checks);
  std::vector<std::string> order;
  for (const auto& c : report.checks) order.push_back(c.code);
  // The ranks run fail, warning, info, ok, and the unranked "error" goes last, even though it was
  // added before "fail".
  EXPECT_EQ(order, (std::vector<std::string>{"F", "X", "Y", "b", "a", "native"}));
}

TEST(DoctorReportModel, RequestFromObjectOrArray) {
  const auto empty = record::from_text<DoctorRequest>("{}");
  // An explicit null reads the same as a missing member, and an unknown member such as "extra" is
  // ignored.
  const auto null_project = record::from_text<DoctorRequest>(R"({"projectPath":null,"extra":1})");
  ASSERT_TRUE(empty && null_project);
  EXPECT_FALSE(empty->project_path || empty->include_native || empty->include_shell);
  EXPECT_FALSE(null_project->project_path || null_project->include_native || null_project->include_shell);
  // In the array form values are matched by position, project path first, and the ones left off at
  // the end keep their defaults.
  const auto array = record::from_text<DoctorRequest>(R"(["/p"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->project_path, "/p");
  EXPECT_FALSE(array->include_native);
  // Four elements are more than the request takes, so the text is refused instead of cut short. A
  // member given twice is refused as well, and neither value wins.
  EXPECT_FALSE(record::from_text<DoctorRequest>(R"(["/p",true,true,true])"));
  EXPECT_FALSE(record::from_text<DoctorRequest>(R"({"includeShell":true,"includeShell":false})"));
}

TEST(DoctorReportModel, RouteAndListenerTable) {
  struct Case {
    std::optional<RouteState> route;
    std::optional<ListenerStatus> listener;
    std::vector<std::string> codes;
    std::vector<std::string> listener_evidence;
  };
  // The two listeners differ only in the last error. With an error text the finding is
  // listenerBindFailed, without one it is listenerNotRunning.
  const ListenerStatus down{"127.0.0.1", 15721, false, "Cannot bind: ADDRESS already taken"};
  const ListenerStatus quiet{"127.0.0.1", 15721, false, std::nullopt};
  // A listener finding appears only for the state {true, false, false} together with a known
  // listener. The first four rows pass the failing listener too, to show that it is left out when
  // the route is unknown, ready, not required, or in the state {false, true, false}.
  const std::vector<Case> cases = {
      {std::nullopt, down, {"routeUnavailable"}, {}},
      {RouteState{true, true, true}, down, {"routeReady"}, {}},
      {RouteState{false, false, false}, down, {"routeNotRequired"}, {}},
      {RouteState{false, true, false}, down, {"routeNotReady"}, {}},
      {RouteState{true, false, false},
       down,
       {"routeNotReady", "listenerBindFailed"},
       {"listen: 127.0.0.1:15721", "last error: Cannot bind: ADDRESS already taken"}},
      {RouteState{true, false, false},
       quiet,
       {"routeNotReady", "listenerNotRunning"},
       {"listen: 127.0.0.1:15721"}},
      {RouteState{true, false, false}, std::nullopt, {"routeNotReady"}, {}},
  };
  for (const auto& c : cases) {
    DoctorReport report;
    add_route_check(report, c.route);
    add_listener_check(report, c.route, c.listener);
    std::vector<std::string> got;
    for (const auto& check : report.checks) got.push_back(check.code);
    EXPECT_EQ(got, c.codes);
    // Just the rows with two codes carry a listener finding, and it comes second. For the failing
    // listener its evidence is the address line followed by the last error, with upper and lower
    // case kept.
    if (report.checks.size() == 2) {
      EXPECT_EQ(report.checks[1].status, "fail");
      EXPECT_EQ(report.checks[1].evidence, c.listener_evidence);
    }
  }
}

TEST(DoctorReportModel, LoginAndDesktopBuilders) {
  DoctorReport report;
  add_login_check(report, LoginState::SignedIn, AuthMode::ChatGpt);
  add_login_check(report, LoginState::Unavailable, std::nullopt);
  // An empty list of apps adds no finding, so the four calls in this test leave three checks.
  add_desktop_app_check(report, {});
  add_desktop_app_check(report, {"OpenAI.Other 1.0"});
  ASSERT_EQ(report.checks.size(), 3u);
  EXPECT_EQ(report.checks[0].code, "loginSignedIn");
  EXPECT_EQ(report.checks[0].evidence, std::vector<std::string>{"auth: ChatGpt"});
  EXPECT_EQ(report.checks[1].code, "loginUnavailable");
  EXPECT_EQ(report.checks[1].status, "info");
  // Without an auth mode there is no evidence line at all, not one with an empty value.
  EXPECT_TRUE(report.checks[1].evidence.empty());
  EXPECT_EQ(report.checks[2].code, "desktopAppUnrecognized");
}

}  // namespace
}  // namespace larkspan::doctor
