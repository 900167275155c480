// A workspace policy value rolled back while the proxy has Codex taken over: the takeover's
// backup, taken at a start when the value was still set, must not bring it back at quit. On a
// real database, the real proxy on loopback and real files in a temporary home.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/config/paths.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/dao/proxy.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/feature.hpp"
#include "workspace/protocol/protocol.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::TakeoverFixture;
namespace svc = providers::takeover;

protocol::WorkspaceConfig policy_answer(std::string_view body) {
  auto config = protocol::parse_config_response(body);
  EXPECT_TRUE(config);
  return config.value_or(protocol::WorkspaceConfig{});
}

/// A managed workspace in the fixture's home (a login receipt) with the probes installed; its
/// data folder.
std::filesystem::path managed_workspace() {
  install_probes();
  auto data_dir = config::get_app_config_dir();
  std::filesystem::create_directories(data_dir);
  larkspan::testing::write_file(codex_login_cache::get_receipt_path(), "{}");
  return data_dir;
}

/// The next start of the program: a new process's proxy service and its start-up recovery, which
/// takes Codex over again.
std::unique_ptr<svc::ProxyService> start(TakeoverFixture& f) {
  auto next = std::make_unique<svc::ProxyService>(f.db());
  svc::recover_after_abnormal_exit(*next);
  return next;
}

// The full story: the policy sets the sandbox mode, the next start takes Codex over again (its
// backup holding the policy's value), the policy stops setting it and the rollback takes it out
// of the live file, then the quit: config.toml keeps the user's own value (none, or theirs),
// at this quit and at the next.
TEST(WorkspacePolicyUnderTakeover, AValueRolledBackStaysGoneAfterTheQuit) {
  const struct {
    const char* label;
    std::string users_file;
    std::optional<std::string> users_line;  // none: the user set no sandbox mode
  } cases[] = {
      {"no sandbox mode of the user's own", "model = \"gpt-5\" # mine\n", std::nullopt},
      {"the user's own sandbox mode", "sandbox_mode = \"workspace-write\" # mine\nmodel = \"gpt-5\"\n",
       "sandbox_mode = \"workspace-write\" # mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TakeoverFixture f;
    const auto data_dir = managed_workspace();
    f.write_config(c.users_file);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    ASSERT_TRUE(
        f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
            .ok);
    const auto sandbox_of_users_file = [&] {
      const auto text = f.config();
      if (!c.users_line) {
        EXPECT_EQ(text.find("sandbox_mode"), std::string::npos) << text;
      } else {
        EXPECT_NE(text.find(*c.users_line), std::string::npos) << text;
        EXPECT_EQ(text.find("read-only"), std::string::npos) << text;
      }
    };

    ASSERT_TRUE(apply::apply_policy_overlay(
        data_dir, f.codex_home(), policy_answer(R"({"policy":{"sandbox_mode":"read-only"}})"), f.db().get()));
    ASSERT_NE(f.config().find("sandbox_mode = \"read-only\""), std::string::npos) << f.config();
    svc::cleanup_before_exit(f.service());
    auto second = start(f);
    ASSERT_TRUE(svc::is_live_taken_over());
    auto backup = database::dao::proxy::get_live_backup(*f.db(), "codex");
    ASSERT_TRUE(backup && *backup);
    ASSERT_NE((*backup)->original_config.find("read-only"), std::string::npos);

    ASSERT_TRUE(apply::apply_policy_overlay(data_dir, f.codex_home(), policy_answer("{}"), f.db().get()));
    EXPECT_EQ(f.config().find("read-only"), std::string::npos) << f.config();
    EXPECT_TRUE(codex_runtime_policy::load_policy_ledger(data_dir).empty());

    svc::cleanup_before_exit(*second);
    EXPECT_FALSE(svc::is_live_taken_over());
    sandbox_of_users_file();
    auto third = start(f);
    svc::cleanup_before_exit(*third);
    sandbox_of_users_file();
  }
}

// The workspace's policy stays laid over config.toml while it is in force, through the takeover,
// the quit's restore, the next start and the takeover off: the restore lays it over Codex's own
// configuration as every write of the file does. Once the policy ends, the user's file is back.
TEST(WorkspacePolicyUnderTakeover, ThePolicyStaysLaidOverThroughTheQuitAndTheTakeoverOff) {
  constexpr std::string_view kPolicy =
      R"({"policy":{"approval_policy":"never","model_reasoning_effort":"high",)"
      R"("model_reasoning_summary":"concise","model_verbosity":"low","model_context_window":200000,)"
      R"("model_auto_compact_token_limit":150000,"file_opener":"none","hide_agent_reasoning":true}})";
  const struct {
    std::string_view key;
    std::string_view line;
  } laid[] = {{"approval_policy", "approval_policy = \"never\""},
              {"model_reasoning_effort", "model_reasoning_effort = \"high\""},
              {"model_reasoning_summary", "model_reasoning_summary = \"concise\""},
              {"model_verbosity", "model_verbosity = \"low\""},
              {"model_context_window", "model_context_window = 200000"},
              {"model_auto_compact_token_limit", "model_auto_compact_token_limit = 150000"},
              {"file_opener", "file_opener = \"none\""},
              {"hide_agent_reasoning", "hide_agent_reasoning = true"}};
  const struct {
    const char* label;
    bool policy_first;  // the policy applied before the takeover, else while taken over
    bool quit_first;    // the quit's restore, the next start, then the takeover off
  } ends[] = {{"policy, takeover, takeover off", true, false},
              {"policy, takeover, quit, start, takeover off", true, true},
              {"takeover, policy, takeover off", false, false},
              {"takeover, policy, quit, start, takeover off", false, true}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.label);
    TakeoverFixture f;
    const auto data_dir = managed_workspace();
    f.write_config("model = \"gpt-5\" # mine\nmodel_verbosity = \"high\"\n\n[tui]\nnotifications = true\n");
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    const std::string users_file = f.config();
    const auto policy_laid_over = [&](std::string_view when) {
      SCOPED_TRACE(when);
      const auto text = f.config();
      for (const auto& [key, line] : laid)
        EXPECT_NE(text.find(line), std::string::npos) << key << "\n" << text;
    };

    const auto apply_policy = [&] {
      ASSERT_TRUE(
          apply::apply_policy_overlay(data_dir, f.codex_home(), policy_answer(kPolicy), f.db().get()));
      policy_laid_over("the policy applied");
    };
    if (end.policy_first) {
      ASSERT_NO_FATAL_FAILURE(apply_policy());
    }
    ASSERT_TRUE(
        f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
            .ok);
    if (!end.policy_first) {
      ASSERT_NO_FATAL_FAILURE(apply_policy());
    }
    policy_laid_over("taken over");
    std::unique_ptr<svc::ProxyService> second;
    if (end.quit_first) {
      svc::cleanup_before_exit(f.service());
      EXPECT_FALSE(svc::is_live_taken_over());
      policy_laid_over("the quit's restore");
      second = start(f);
      ASSERT_TRUE(svc::is_live_taken_over());
      policy_laid_over("taken over again at the start");
    }
    if (second) {  // the first instance has exited: the user turns the takeover off in the next one
      const auto off = svc::set_takeover_for_app(*second, "codex", false, true);
      ASSERT_TRUE(off) << off.error().display();
    } else {
      ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app",
                           boost::json::object{{"appType", "codex"}, {"enabled", false}})
                      .ok);
    }
    EXPECT_FALSE(svc::is_live_taken_over());
    policy_laid_over("the takeover off");

    ASSERT_TRUE(apply::apply_policy_overlay(data_dir, f.codex_home(), policy_answer("{}"), f.db().get()));
    EXPECT_EQ(f.config(), users_file);
  }
}

// A policy laid and ended while taken over: a value the user typed over the policy's line is
// theirs and stays after the takeover off, as it stays without a takeover.
TEST(WorkspacePolicyUnderTakeover, ThePolicysEndAndTheTakeoverOffKeepWhatTheUserTyped) {
  const struct {
    const char* label;
    std::string users_file;
    std::string expected;
  } cases[] = {
      {"a file with a final line feed", "model = \"gpt-5\" # mine\n\n[tui]\nnotifications = true\n",
       "model = \"gpt-5\" # mine\nmodel_verbosity = \"high\"\n\n[tui]\nnotifications = true\n"},
      {"a file without a final line feed", "model = \"gpt-5\" # mine\n[tui]\nnotifications = true",
       "model = \"gpt-5\" # mine\nmodel_verbosity = \"high\"\n[tui]\nnotifications = true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TakeoverFixture f;
    const auto data_dir = managed_workspace();
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    f.write_config(c.users_file);
    ASSERT_TRUE(
        f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
            .ok);
    ASSERT_TRUE(apply::apply_policy_overlay(
        data_dir, f.codex_home(), policy_answer(R"({"policy":{"model_verbosity":"low"}})"), f.db().get()));
    auto text = f.config();
    const auto at = text.find("model_verbosity = \"low\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::string_view("model_verbosity = \"low\"").size(), "model_verbosity = \"high\"");
    f.write_config(text);
    ASSERT_TRUE(apply::apply_policy_overlay(data_dir, f.codex_home(), policy_answer("{}"), f.db().get()));
    ASSERT_TRUE(
        f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", false}})
            .ok);
    EXPECT_EQ(f.config(), c.expected);
  }
}

// A policy in force at the end of the takeover: the end's restore is a write of config.toml and
// lays it again, as the next write of the file does without a takeover. A line the user typed
// over one of the policy's keys while taken over stays where it stood among the policy's lines,
// at the takeover off, the quit and the next start after a crash, also when a save of the
// search switch, a write of the file, carried the typing into the takeover's backup before the end.
TEST(WorkspacePolicyUnderTakeover, AnEndWithThePolicyInForceLaysItWhereTheUsersFileHasIt) {
  constexpr std::string_view kUsersFile = "model = \"gpt-5\" # mine\n\n[tui]\nnotifications = true\n";
  const std::string kLaidAgain =
      "model = \"gpt-5\" # mine\napproval_policy = \"never\"\nmodel_verbosity = \"low\"\n\n[tui]\n"
      "notifications = true\n";
  enum class End { Off, Quit, CrashAndStart };
  const struct {
    const char* label;
    End end;
  } ends[] = {{"the takeover off", End::Off},
              {"the quit", End::Quit},
              {"a crash and the next start", End::CrashAndStart}};
  for (const auto& [label, end] : ends)
    for (const bool written_between : {false, true}) {
      SCOPED_TRACE(label);
      SCOPED_TRACE(written_between ? "the search switch turned off before the end"
                                   : "nothing written before the end");
      TakeoverFixture f;
      const auto data_dir = managed_workspace();
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
      f.write_config(std::string(kUsersFile));
      ASSERT_TRUE(
          f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
              .ok);
      ASSERT_TRUE(apply::apply_policy_overlay(
          data_dir, f.codex_home(),
          policy_answer(R"({"policy":{"approval_policy":"never","model_verbosity":"low"}})"), f.db().get()));
      auto text = f.config();
      const auto at = text.find("model_verbosity = \"low\"");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, std::string_view("model_verbosity = \"low\"").size(), "model_verbosity = \"high\"");
      f.write_config(text);
      if (written_between) {
        ASSERT_TRUE(f.invoke("search_mcp_save_settings",
                             boost::json::object{{"settings", boost::json::object{{"enabled", false}}}})
                        .ok);
      }
      switch (end) {
        case End::Off:
          ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app",
                               boost::json::object{{"appType", "codex"}, {"enabled", false}})
                          .ok);
          break;
        case End::Quit:
          svc::cleanup_before_exit(f.service());
          break;
        case End::CrashAndStart: {
          auto next = start(f);
          svc::cleanup_before_exit(*next);
          break;
        }
      }
      EXPECT_FALSE(svc::is_live_taken_over());
      EXPECT_EQ(f.config(), kLaidAgain);
    }
}

}  // namespace
}  // namespace larkspan::workspace
