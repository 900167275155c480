// The ChatGPT desktop application control with a stand-in powershell.exe on PATH: the
// command line and script each action runs, the proxy arguments of a start, the texts
// of the script's exit codes (the Store page opened for code 4), the installed state
// reused for a minute, and what a computer without PowerShell reports.
#include "codex/desktop/chatgpt_app.hpp"

#include <gtest/gtest.h>

#include "codex/desktop/chatgpt_scripts.hpp"
#include "support/fake_powershell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_desktop {
namespace {

using larkspan::testing::FakePowershell;
using larkspan::testing::NoPowershell;
using larkspan::testing::ScopedEnv;
using larkspan::testing::TempHome;

/// An opener script that records its target and exits with the given code.
struct Opener {
  Opener(const std::filesystem::path& dir, int code) : log(dir / "opened.txt") {
    const auto script = dir / "opener.sh";
    larkspan::testing::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + log.string() + "'\nexit " +
                                              std::to_string(code) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    env.emplace("LARKSPAN_OPENER", script.string());
  }
  std::string opened() const { return larkspan::testing::read_file(log); }
  std::filesystem::path log;
  std::optional<ScopedEnv> env;
};

ChatGptLaunchHooks hooks_with_proxy(std::optional<std::string> proxy, std::string language = "en",
                                    std::uint8_t index = 0) {
  ChatGptLaunchHooks hooks;
  hooks.child_proxy_url = [proxy]() -> AppResult<std::optional<std::string>> { return proxy; };
  hooks.child_proxy_env = [](const std::string& url) { return codex_cli::EnvList{{"HTTPS_PROXY", url}}; };
  hooks.ui_language = [language] { return language; };
  hooks.ui_language_index = [index] { return index; };
  return hooks;
}

TEST(ChatGptScripts, EachActionIsWrappedAndLooksUpThePackage) {
  for (auto action : {ChatGptAppAction::InstalledCheck, ChatGptAppAction::RunningCheck,
                      ChatGptAppAction::Launch, ChatGptAppAction::Restart, ChatGptAppAction::Quit}) {
    const auto script = chatgpt_action_script(action, false);
    EXPECT_TRUE(
        script.starts_with("[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false); "
                           "$ErrorActionPreference = 'Stop'; try { $package = $null; "));
    EXPECT_TRUE(
        script.ends_with(" } catch { [Console]::WriteLine('Windows package lookup: ' + "
                         "$_.Exception.Message); exit 6 }"));
    EXPECT_NE(script.find("'OpenAI.Codex', 'OpenAI.ChatGPT-Desktop'"), std::string::npos);
    EXPECT_EQ(script.find("__CHATGPT_PROCESSES__"), std::string::npos);
    const bool prelude = action != ChatGptAppAction::RunningCheck && action != ChatGptAppAction::Quit;
    EXPECT_EQ(script.find("Get-AppxPackageManifest") != std::string::npos, prelude)
        << static_cast<int>(action);
  }
  EXPECT_NE(chatgpt_action_script(ChatGptAppAction::RunningCheck, false)
                .find("; if ($running.Count -gt 0) { exit 0 } else { exit 2 }"),
            std::string::npos);
  EXPECT_TRUE(chatgpt_launch_script(false).ends_with(
      "if (Start-Packaged) { exit 0 }; if (Start-Direct) { exit 0 }; exit 4"));
  const auto proxied = chatgpt_launch_script(true);
  EXPECT_NE(proxied.find("if ($canStartDirectly) { $running = " + std::string(chatgpt_processes())),
            std::string::npos);
  EXPECT_TRUE(proxied.ends_with(
      "exit 3 }; }; if (Start-Direct) { exit 0 }; if (Start-ProxyPackaged) { exit 0 }; exit 5"));
}

TEST(ChatGptApp, RunsPowershellWithTheScriptAndTheProxyArguments) {
  TempHome home;
  FakePowershell powershell(home.path());
  ScopedEnv stale("LARKSPAN_DESKTOP_PROXY_ARGS", std::string("[\"--stale\"]"));
  ScopedEnv https("HTTPS_PROXY", std::nullopt);

  auto launched = run_chatgpt_app_action(ChatGptAppAction::Launch, false, hooks_with_proxy(std::nullopt));
  ASSERT_TRUE(std::holds_alternative<ScriptResult>(launched));
  EXPECT_EQ(powershell.args(), "-NoProfile\n-NonInteractive\n-Command\n");
  EXPECT_EQ(powershell.script(), chatgpt_action_script(ChatGptAppAction::Launch, false));
  EXPECT_EQ(powershell.proxy_args(), "");  // the inherited value never reaches the start

  powershell.set_output("  line one\nline two \n");
  powershell.set_exit_code(7);
  auto proxied =
      run_chatgpt_app_action(ChatGptAppAction::Restart, true, hooks_with_proxy("http://127.0.0.1:7890"));
  ASSERT_TRUE(std::holds_alternative<ScriptResult>(proxied));
  EXPECT_EQ(std::get<ScriptResult>(proxied).exit_code, 7);
  EXPECT_EQ(std::get<ScriptResult>(proxied).output, "line one\nline two");
  EXPECT_EQ(powershell.proxy_args(),
            R"(["--proxy-server=http://127.0.0.1:7890","--proxy-bypass-list=localhost;127.0.0.1;[::1]"])");
  EXPECT_EQ(powershell.https_proxy(), "http://127.0.0.1:7890");

  // The checks carry no proxy arguments at all.
  run_chatgpt_app_action(ChatGptAppAction::RunningCheck, false, hooks_with_proxy("http://127.0.0.1:7890"));
  EXPECT_EQ(powershell.proxy_args(), "[\"--stale\"]");

  ChatGptLaunchHooks broken;
  broken.child_proxy_url = []() -> AppResult<std::optional<std::string>> {
    return fail(AppError::msg("proxy address unknown"));
  };
  const int runs = powershell.runs();
  auto refused = run_chatgpt_app_action(ChatGptAppAction::Launch, false, broken);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "proxy address unknown");
  EXPECT_EQ(powershell.runs(), runs);
}

TEST(ChatGptApp, ExitCodesBecomeTheUsersTexts) {
  TempHome home;
  struct Case {
    std::string name;
    ActionOutcome outcome;
    std::string language;
    std::uint8_t index;
    int opener_exit;
    std::optional<std::string> error;
    bool store_opened;
  };
  const std::string not_installed = "The official ChatGPT app is not installed or could not be launched.";
  const Case cases[] = {
      {"started", ScriptResult{0, "ignored"}, "en", 0, 0, std::nullopt, false},
      {"no package", ScriptResult{1, "details"}, "en", 0, 0, not_installed, false},
      {"no process", ScriptResult{2, ""}, "en", 0, 0, not_installed, false},
      {"negative code", ScriptResult{-1, ""}, "en", 0, 0, not_installed, false},
      {"did not close", ScriptResult{3, "x"}, "en", 0, 0,
       "ChatGPT 未在 20 秒内退出（可能正在等待您确认），请手动退出后再打开", false},
      {"no window, Store page opened", ScriptResult{4, "Window check [C:\\x.exe]: no"}, "en", 0, 0,
       "ChatGPT did not open automatically. Its Microsoft Store page is now open; please click Open there.\n"
       "Window check [C:\\x.exe]: no",
       true},
      {"no window, Store page not opened", ScriptResult{4, ""}, "ja", 3, 1,
       "ChatGPT を自動で開けませんでした。スタート メニューから ChatGPT を開いてください。", true},
      {"no window, other language", ScriptResult{4, ""}, "fr", 1, 0,
       "ChatGPT 没有自动打开。已为您打开 Microsoft Store 中的 ChatGPT 页面，请在该页面点击「打开」。", true},
      {"proxy start failed", ScriptResult{5, "Direct launch [x]: denied"}, "zh-TW", 2, 0,
       "ChatGPT 啟動失敗。\n請查看下方原因，再從 Larkspan 重試。\nDirect launch [x]: denied", false},
      {"exception", ScriptResult{6, "Windows package lookup: boom"}, "en", 0, 0,
       "ChatGPT could not start. See the error details below and retry from Larkspan.\nWindows package "
       "lookup: boom",
       false},
      {"PowerShell failed", std::string("powershell.exe: timed out after 120 seconds"), "en", 0, 0,
       "Could not launch the official ChatGPT app.\npowershell.exe: timed out after 120 seconds", false},
  };
  for (const auto& c : cases) {
    Opener opener(home.path(), c.opener_exit);
    std::filesystem::remove(opener.log);
    auto hooks = hooks_with_proxy(std::nullopt, c.language, c.index);
    auto result = start_chatgpt_or_store(c.outcome, "Could not launch the official ChatGPT app.", hooks);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
    EXPECT_EQ(opener.opened(), c.store_opened ? std::string(kChatGptStoreLink) : "") << c.name;
  }
}

TEST(ChatGptApp, TheInstalledStateIsReusedForAMinute) {
  TempHome home;
  FakePowershell powershell(home.path());
  forget_desktop_app_status();
  EXPECT_TRUE(desktop_app_status());
  EXPECT_TRUE(desktop_app_status());
  EXPECT_EQ(powershell.runs(), 1);
  EXPECT_NE(powershell.script().find("Get-AppxPackageManifest"), std::string::npos);
  powershell.set_exit_code(1);
  EXPECT_TRUE(desktop_app_status());  // still the remembered answer
  EXPECT_FALSE(refresh_desktop_app_installed());
  EXPECT_FALSE(desktop_app_status());
  EXPECT_EQ(powershell.runs(), 2);
  forget_desktop_app_status();
}

TEST(ChatGptApp, WithoutPowershellNothingIsInstalledOrRunning) {
  TempHome home;
  NoPowershell none;
  Opener opener(home.path(), 0);
  forget_desktop_app_status();
  EXPECT_FALSE(refresh_desktop_app_installed());
  EXPECT_FALSE(run_powershell(ChatGptAppAction::RunningCheck, false).completed);
  auto launched = launch_chatgpt_app(hooks_with_proxy(std::nullopt));
  ASSERT_FALSE(launched);
  EXPECT_TRUE(
      launched.error().display().starts_with("Could not launch the official ChatGPT app.\npowershell.exe: "))
      << launched.error().display();
  auto quit = quit_chatgpt_app(false);
  ASSERT_TRUE(quit);
  EXPECT_FALSE(*quit);
  EXPECT_EQ(opener.opened(), "");
  forget_desktop_app_status();
}

TEST(ChatGptApp, QuitReportsWhatTheScriptsSaid) {
  TempHome home;
  FakePowershell powershell(home.path());
  auto closed = quit_chatgpt_app(false);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  EXPECT_EQ(powershell.runs(), 2);
  EXPECT_NE(powershell.script().find("CloseMainWindow"), std::string::npos);
  powershell.set_exit_code(2);  // not running: nothing to close
  auto idle = quit_chatgpt_app(false);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(powershell.runs(), 3);
}

TEST(ChatGptApp, ACustomCodexFolderRefusesTheStart) {
  TempHome home;
  FakePowershell powershell(home.path());
  ScopedEnv custom("CODEX_HOME", (home.path() / "elsewhere").string());
  auto launched = launch_chatgpt_app(hooks_with_proxy(std::nullopt));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().display(),
            "ChatGPT desktop only uses the default ~/.codex directory; remove the custom Codex configuration "
            "directory before continuing.");
  EXPECT_EQ(powershell.runs(), 0);
}

}  // namespace
}  // namespace larkspan::codex_desktop
