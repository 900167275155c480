// The login and desktop application commands through the command table, with a
// stand-in powershell.exe on PATH (and without one).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "sessions/desktop/commands.hpp"
#include "settings/store.hpp"
#include "support/fake_powershell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sessions::desktop {
namespace {

using larkspan::testing::FakePowershell;
using larkspan::testing::NoPowershell;
using larkspan::testing::ScopedEnv;
using larkspan::testing::TempHome;

// Member order matters: home is declared first and so destroyed last, after the table and the
// context.
struct Fixture {
  TempHome home;
  // Unsets the variable for the test, so a value from the developer's shell cannot replace the
  // default .codex folder in the temporary home.
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  commands::CommandTable table;
  commands::FeatureContext context;
  // The settings store and the remembered application status outlive a single test. Both are
  // cleared before the commands are registered, so no test sees an earlier result.
  Fixture() {
    settings::testing::reset_settings_store();
    codex_desktop::forget_desktop_app_status();
    context.table = &table;
    EXPECT_TRUE(register_commands(table, context));
  }
  // Runs before the members are destroyed, so the shared state is cleared while the temporary home
  // still exists.
  ~Fixture() {
    codex_desktop::forget_desktop_app_status();
    settings::testing::reset_settings_store();
  }
  // The payload is JSON text, and the call returns only once the command has finished. Run counts
  // can therefore be read straight afterwards.
  commands::CommandOutcome call(std::string_view name, std::string_view payload = "{}") {
    return commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
  }
};

// Gives one text for both outcomes, so a single comparison checks success and value together, and
// a failing test prints the error instead of a bare false.
std::string text_of(const commands::CommandOutcome& outcome) {
  return outcome.ok ? json_text::compact(outcome.value) : outcome.error_text();
}

TEST(DesktopCommands, WithTheApplicationInstalled) {
  Fixture f;
  FakePowershell powershell(f.home.path());
  larkspan::testing::write_file(f.home.path() / ".codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-test-1"})");

  // An API key in auth.json is reported as the method but does not count as being logged in.
  EXPECT_EQ(text_of(f.call("get_codex_login_status", R"({"fresh":true})")),
            R"({"codexAvailable":true,"loggedIn":false,"state":"signed_out","authMethod":"api_key"})");
  EXPECT_EQ(powershell.runs(), 1);
  // "fresh" left out or null is false: the installed check just made is read again.
  for (std::string_view payload : {"{}", R"({"fresh":null})", R"({"fresh":false})"}) {
    EXPECT_EQ(text_of(f.call("get_codex_login_status", payload)),
              R"({"codexAvailable":true,"loggedIn":false,"state":"signed_out","authMethod":"api_key"})")
        << payload;
  }
  // Still one run after three more calls: the status was answered from the remembered check.
  EXPECT_EQ(powershell.runs(), 1);
  // Only a boolean, null or nothing is accepted; a string is an error, not true.
  EXPECT_FALSE(f.call("get_codex_login_status", R"({"fresh":"yes"})").ok);

  // Modes are compared with their case, so "Browser" is refused.
  auto refused = f.call("launch_codex_login", R"({"mode":"Browser"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "Unsupported login mode; expected 'browser' or 'device'.");
  EXPECT_EQ(powershell.runs(), 1);  // nothing started

  EXPECT_EQ(text_of(f.call("launch_codex_login", R"({"mode":"device"})")),
            R"({"launched":true,"mode":"device"})");
  EXPECT_EQ(powershell.args(), "-NoProfile\n-NonInteractive\n-Command\n");
  EXPECT_TRUE(
      powershell.script().starts_with("[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false); "));
  EXPECT_NE(powershell.script().find("if (Start-Packaged) { exit 0 }"), std::string::npos);

  EXPECT_EQ(text_of(f.call("launch_codex")), R"({"launched":true,"restartRequired":false})");
  EXPECT_EQ(text_of(f.call("open_chatgpt_remote_settings")), "true");
  EXPECT_EQ(text_of(f.call("codex_desktop_restart")), R"({"launched":true,"restartRequired":false})");
  EXPECT_NE(powershell.script().find("CloseMainWindow"), std::string::npos);
  // No proxy service in this context: no active turns to tell.
  EXPECT_EQ(text_of(f.call("codex_desktop_runtime_status")),
            R"({"installed":true,"running":true,"activeTurns":null,"restartSupported":true})");

  // From here the script starts but fails, which must turn into an error and not into "launched":
  // false.
  powershell.set_exit_code(1);
  EXPECT_EQ(text_of(f.call("launch_codex_login", R"({"mode":"browser"})")),
            "The official ChatGPT app is not installed or could not be launched.");
}

TEST(DesktopCommands, WithoutPowershell) {
  Fixture f;
  NoPowershell none;
  EXPECT_EQ(text_of(f.call("get_codex_login_status", R"({"fresh":true})")),
            R"({"codexAvailable":false,"loggedIn":false,"state":"unavailable","authMethod":null})");
  EXPECT_EQ(text_of(f.call("codex_desktop_runtime_status")),
            R"({"installed":false,"running":false,"activeTurns":null,"restartSupported":true})");
  // Only the beginning is compared, because the rest of the message gives the reason the program
  // could not be started.
  const auto launched = text_of(f.call("launch_codex"));
  EXPECT_TRUE(launched.starts_with("Could not launch the official ChatGPT app.\npowershell.exe: "))
      << launched;
}

TEST(DesktopCommands, ACustomCodexFolder) {
  Fixture f;
  FakePowershell powershell(f.home.path());
  // Declared after the fixture, so it overrides the unset variable and is undone before the
  // fixture goes.
  ScopedEnv custom("CODEX_HOME", (f.home.path() / "custom").string());
  EXPECT_EQ(text_of(f.call("get_codex_login_status", R"({"fresh":false})")),
            R"({"codexAvailable":false,"loggedIn":false,"state":"check_failed","authMethod":null})");
  EXPECT_EQ(text_of(f.call("launch_codex_login", R"({"mode":"browser"})")),
            "ChatGPT desktop only uses the default ~/.codex directory; remove the custom Codex configuration "
            "directory before continuing.");
  // Both commands must decide from the folder alone, without starting PowerShell even once.
  EXPECT_EQ(powershell.runs(), 0);
}

}  // namespace
}  // namespace larkspan::sessions::desktop
