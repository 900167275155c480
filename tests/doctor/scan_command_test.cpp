// The scan command end to end: fake `codex` scripts on PATH, a temporary home, the
// feature's command table.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "codex/desktop/chatgpt_app.hpp"
#include "codex_login_cache/login_fixtures.hpp"
#include "commands/command_table.hpp"
#include "doctor/doctor_fixture.hpp"
#include "doctor/feature.hpp"
#include "support/fake_powershell.hpp"

namespace larkspan::doctor {
namespace {

namespace fs = std::filesystem;

// Runs codex_doctor_scan the way a caller would: a JSON payload goes into the command table and a
// JSON report or an error code comes back. SetUp registers the feature, each test then lays out
// its files and fake tools, and call() waits for the outcome. In the report the files and runtime
// findings come first, sorted by status, with route and login added behind them. Tests that look
// for a particular finding therefore search by code or category unless they check the order
// itself.
class ScanCommand : public testing::DoctorHome {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test calls a command that was
  // not registered.
  void SetUp() override { ASSERT_TRUE(feature().register_commands(table, context)); }
  commands::CommandOutcome call(std::string_view payload) {
    return commands::invoke_and_wait(table, "codex_doctor_scan", boost::json::parse(payload));
  }
  commands::CommandTable table;
  // The context holds the address of the table, so the table is declared above it and outlives it.
  commands::FeatureContext context{.table = &table};
};

// Keeps the order of the report, which the ordering checks below depend on.
std::vector<std::string> codes_of(const boost::json::value& report) {
  std::vector<std::string> out;
  for (const auto& check : report.at("checks").as_array()) out.emplace_back(check.at("code").as_string());
  return out;
}

TEST_F(ScanCommand, ReportFromTheCodexOnPathWithABrokenConfig) {
  const auto codex = fake_codex("codex-cli 0.40.0");
  write(codex_dir() / "config.toml", "model = \"x\"\n\n[broken\n");
  auto outcome = call(R"({"request":{}})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  const auto& report = outcome.value.as_object();
  std::vector<std::string> keys;
  for (const auto& member : report) keys.emplace_back(member.key());
  // Boost.JSON objects iterate in insertion order, so this pins the order of the members as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "projectPath", "codexHome", "larkspanHome",
                                            "nativeBinary", "nativeVersion", "checks"}));
  EXPECT_EQ(report.at("nativeBinary"), boost::json::value(codex.string()));
  EXPECT_EQ(report.at("nativeVersion"), boost::json::value("0.40.0"));
  EXPECT_TRUE(report.at("projectPath").is_null());
  // The time is in UTC, written with a numeric offset instead of "Z".
  EXPECT_TRUE(std::string(report.at("generatedAt").as_string()).ends_with("+00:00"));
  // The broken config has status "fail", the first rank, so it leads the list.
  const auto& first = report.at("checks").as_array().front();
  EXPECT_EQ(first.at("code"), boost::json::value("invalidToml"));
  EXPECT_EQ(first.at("status"), boost::json::value("fail"));
  EXPECT_EQ(boost::json::serialize(first.at("evidence")), R"(["line 3"])");

  const auto found = codes_of(outcome.value);
  // A code that is absent gives found.size(), so a result below that size means the finding is
  // there.
  const auto position = [&](std::string_view code) {
    return std::find(found.begin(), found.end(), code) - found.begin();
  };
  EXPECT_LT(position("processDefault"), static_cast<long>(found.size()));
  EXPECT_LT(position("installationFound"), static_cast<long>(found.size()));
  EXPECT_LT(position("shellSkipped"), position("nativeSkipped"));
  // Route, listener and login come after the sorted files and runtime findings.
  const std::vector<std::string> tail(found.end() - 2, found.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"routeUnavailable", "loginUnavailable"}));
  // Ranks may repeat but must not fall from one finding to the next. The last two are left out
  // because they are added after the sort and would break the order.
  int previous = 0;
  for (auto it = found.begin(); it != found.end() - 2; ++it) {
    const auto& check = report.at("checks").as_array()[static_cast<std::size_t>(it - found.begin())];
    const int rank = status_rank(std::string(check.at("status").as_string()));
    EXPECT_GE(rank, previous) << *it;
    previous = rank;
  }
}

TEST_F(ScanCommand, NoToolMeansOnlyInstallationMissing) {
  // Native checks are asked for, yet without a tool there is nothing to run. The report then has
  // installationMissing and does not also say that the native part was skipped.
  auto outcome = call(R"({"request":{"includeNative":true}})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  const auto found = codes_of(outcome.value);
  EXPECT_NE(std::find(found.begin(), found.end(), "installationMissing"), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), "nativeSkipped"), found.end());
  EXPECT_EQ(found.front(), "installationMissing");
  EXPECT_TRUE(outcome.value.at("nativeBinary").is_null());
}

TEST_F(ScanCommand, ProjectPathRules) {
  // Blanks count as no project, so the scan succeeds.
  EXPECT_TRUE(call(R"({"request":{"projectPath":"   "}})").ok);
  auto relative = call(R"({"request":{"projectPath":"relative/dir"}})");
  ASSERT_FALSE(relative.ok);
  EXPECT_EQ(relative.error_text(), "doctor.invalidProject");
  write(home.path() / "file.txt", "x");
  // The path is absolute and exists, but it names a file, which is refused with the same code as a
  // relative path.
  auto file = call(R"({"request":{"projectPath":")" + (home.path() / "file.txt").string() + R"("}})");
  EXPECT_EQ(file.error_text(), "doctor.invalidProject");
}

TEST_F(ScanCommand, NativeDiagnosisIsCopiedRedacted) {
  // The second argument is the diagnosis the fake tool reports. It has one healthy check and one
  // failing check with a URL, a bearer token, a field with a telling name, and issues with
  // different members missing.
  fake_codex("codex-cli 0.40.0", R"({"schemaVersion":1,"checks":{
    "terminal.size":{"status":"ok","summary":"fine"},
    "net.reach":{"status":"error","summary":"GET https://api.example.com failed with Bearer abc.def",
      "details":{"endpoint":"https://api.example.com/v1","API Token":5,"count":3},
      "issues":[{"cause":"slow","measured":"9s","expected":"1s"},{"measured":"4","remedy":"retry"},{}]}}})");
  auto outcome = call(R"({"request":{"includeNative":true}})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  // Both pointers refer into outcome.value, so outcome must stay alive and unchanged while they
  // are used.
  const boost::json::value* net = nullptr;
  const boost::json::value* terminal = nullptr;
  for (const auto& check : outcome.value.at("checks").as_array()) {
    if (check.at("code") == boost::json::value("net.reach")) net = &check;
    if (check.at("code") == boost::json::value("nativeTerminal")) terminal = &check;
  }
  ASSERT_NE(net, nullptr);
  ASSERT_NE(terminal, nullptr);
  // The healthy check shows up under nativeTerminal with status "info" instead of under its own
  // name, while net.reach keeps its name and has its "error" turned into "warning".
  EXPECT_EQ(terminal->at("status"), boost::json::value("info"));
  EXPECT_EQ(net->at("status"), boost::json::value("warning"));
  EXPECT_EQ(net->at("native"), boost::json::value(true));
  EXPECT_EQ(net->at("summary"), boost::json::value("GET <redacted> failed with <redacted>"));
  // Details come sorted by name, not in the order given. "API Token" is hidden because of its
  // name, though its value is just 5, and "endpoint" because its value is a URL. Issues follow,
  // with the members they have joined by a dot: the second has no cause and becomes "4 · retry",
  // and the empty one becomes an empty string.
  EXPECT_EQ(boost::json::serialize(net->at("evidence")),
            R"(["API Token: <redacted>","count: 3","endpoint: <redacted>","slow · 9s · 1s","4 · retry",""])");
}

// The login finding is the desktop session status the login commands give: the program's own
// managed login (its ID token is its access token, it has no refresh token of its own) is
// signed in, and a Codex home that cannot be checked is a failed check, not a signed-out login.
TEST_F(ScanCommand, TheLoginFindingIsTheDesktopSessionStatus) {
  namespace fixtures = codex_login_cache::fixtures;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Signed out and failed are kept apart. A missing cache is signed out without evidence, an API
  // key is signed out but still names its mode, and unreadable JSON is a failed check. The user's
  // own login passes a time 86'400 seconds, one day, in the past and still counts as signed in.
  const struct {
    const char* label;
    std::optional<std::string> auth_json;
    bool custom_home;
    std::string code;
    std::vector<std::string> evidence;
  } cases[] = {
      {"managed login",
       fixtures::managed(fixtures::token(now + 3600)),
       false,
       "loginSignedIn",
       {"auth: ChatGpt"}},
      {"managed login of the tokens mode",
       fixtures::managed(fixtures::token(now + 3600), "chatgptAuthTokens"),
       false,
       "loginSignedIn",
       {"auth: ChatGpt"}},
      {"the user's own login",
       fixtures::own_login(fixtures::token(now - 86'400)),
       false,
       "loginSignedIn",
       {"auth: ChatGpt"}},
      {"an API key", R"({"OPENAI_API_KEY":"sk-test-1"})", false, "loginSignedOut", {"auth: ApiKey"}},
      {"no login cache", std::nullopt, false, "loginSignedOut", {}},
      {"a login cache that is not JSON", "{not json", false, "loginCheckFailed", {}},
      {"a Codex home that cannot be checked", std::nullopt, true, "loginCheckFailed", {}},
  };
  for (const auto& c : cases) {
    larkspan::testing::FakePowershell powershell(home.path());  // the desktop application is installed
    // The desktop app status is remembered between calls, so it is dropped for each row to be
    // judged by its own setup.
    codex_desktop::forget_desktop_app_status();
    // The optional sets the variable just for the row that needs it and ends with the loop pass,
    // so the next row starts without the override.
    std::optional<larkspan::testing::ScopedEnv> custom;
    if (c.custom_home) custom.emplace("CODEX_HOME", (home.path() / "custom").string());
    std::error_code ignored;
    // All rows share one home, and without this "no login cache" would read the file of the row
    // before. The error_code overload keeps a failed removal from throwing.
    fs::remove(codex_dir() / "auth.json", ignored);
    if (c.auth_json) write(codex_dir() / "auth.json", *c.auth_json);
    auto outcome = call(R"({"request":{}})");
    ASSERT_TRUE(outcome.ok) << c.label << ": " << outcome.error_text();
    const boost::json::value* login = nullptr;
    // The finding is looked up by category because its code is what differs between the rows.
    for (const auto& check : outcome.value.at("checks").as_array())
      if (check.at("category") == boost::json::value("login")) login = &check;
    ASSERT_NE(login, nullptr) << c.label;
    EXPECT_EQ(login->at("code"), boost::json::value(c.code)) << c.label;
    std::vector<std::string> evidence;
    for (const auto& item : login->at("evidence").as_array()) evidence.emplace_back(item.as_string());
    EXPECT_EQ(evidence, c.evidence) << c.label;
  }
  // The remembered status would outlast the fake PowerShell and could reach later tests in the
  // same process.
  codex_desktop::forget_desktop_app_status();
}

TEST_F(ScanCommand, SecondScanWhileOneRunsIsBusy) {
  // A tool whose version probe takes a moment keeps the first scan running.
  const fs::path dir = home.path() / "bin";
  write(dir / "codex", "#!/bin/sh\nsleep 1\necho 'codex-cli 0.40.0'\n");
  ::chmod((dir / "codex").c_str(), 0755);
  // The thread writes this outcome, so it is read only after join().
  commands::CommandOutcome first;
  commands::CommandOutcome second;
  std::thread a([&] { first = call(R"({"request":{}})"); });
  // The probe sleeps for one second. Waiting 200 ms lets the first scan get under way and leaves
  // about 800 ms in which the second call must arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  second = call(R"({"request":{}})");
  a.join();
  EXPECT_TRUE(first.ok) << first.error_text();
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error_text(), "doctor.busy");
  // The busy state ends with the first scan, so a later call goes through.
  EXPECT_TRUE(call(R"({"request":{}})").ok);
}

}  // namespace
}  // namespace larkspan::doctor
