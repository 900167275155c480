// Provider validation, the common config snippet rules, the connection test command and
// the privacy and search settings commands.
#include "providers/catalog/provider_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/settings.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/sharing_stop_hook.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace live = providers::live;

// The settings go in exactly as given, so a test can pass a shape the service refuses, such as an
// array. `meta` stays unset; a test that needs `usage_script` or `common_config_enabled` has to
// create it first.
app_config::Provider codex_provider(std::string id, json::value settings) {
  app_config::Provider p;
  p.id = std::move(id);
  p.name = "P";
  p.category = "custom";
  p.settings_config = std::move(settings);
  return p;
}

TEST(ProviderValidation, CodesOfTheRefusals) {
  // The last two rows sit on either side of the limit: 1440 minutes, which is 24 hours, is still
  // accepted and 1441 is the first value refused. A null `config` passes while a number does not,
  // so null counts as absent rather than as a wrong type.
  struct Case {
    json::value settings;
    std::optional<std::uint64_t> interval;
    const char* code;  // empty: accepted
  } cases[] = {
      {json::array{}, std::nullopt, "provider.codex.settings.not_object"},
      {json::object{{"config", 5}}, std::nullopt, "provider.codex.config.invalid_type"},
      {json::object{{"config", nullptr}}, std::nullopt, ""},
      {json::object{{"config", ""}}, 1440, ""},
      {json::object{{"config", ""}}, 1441, "usage_script.interval_too_large"},
  };
  for (const auto& c : cases) {
    auto p = codex_provider("a", c.settings);
    // Rows without an interval leave `meta` empty, so they also show that validation works on a
    // provider that has no usage script.
    if (c.interval) {
      p.meta = app_config::ProviderMeta{};
      p.meta->usage_script = app_config::UsageScript{};
      p.meta->usage_script->auto_query_interval = c.interval;
    }
    auto r = providers::catalog::validate_codex_provider_settings(p);
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      // Stops the test before `error()` is read from a result that holds no error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  // The table above compares codes alone. The message matters too: it has to give the limit in
  // hours and, on a line of its own, the value that was refused.
  auto p = codex_provider("a", json::object{{"config", ""}});
  p.meta = app_config::ProviderMeta{};
  p.meta->usage_script = app_config::UsageScript{};
  p.meta->usage_script->auto_query_interval = 1441;
  EXPECT_NE(providers::catalog::validate_codex_provider_settings(p).error().message.find(
                "即 24 小时。\n当前值：1441"),
            std::string::npos);
}

TEST(ProviderService, UpdateRefusesAnotherKeyAndUnknownSwitchNamesTheId) {
  TakeoverFixture f;
  auto p = codex_provider("a", json::object{{"config", ""}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), p));
  // The second argument is the key the caller says it is updating. The provider itself carries the
  // id "a", so "b" would amount to a rename and is turned down even though "a" exists.
  auto changed = providers::catalog::update_provider(f.service(), std::string("b"), p);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "Provider key cannot be changed");
  auto missing = providers::catalog::switch_provider(f.service(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "供应商 nope 不存在");
}

TEST(ProviderService, AddingWhileAnotherIsCurrentLeavesCodexAlone) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  // Taken after the first save, which made Relay the current connection. The whole text is
  // compared later, so even a stray `model = "x"` from the added provider would show.
  const auto before = f.config();
  auto p = codex_provider("second", json::object{{"config", "model = \"x\"\n"}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), p));
  EXPECT_EQ(f.config(), before);
}

TEST(ProviderService, SwitchOutsideTakeoverBackfillsEditsOfTheProviderLeft) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  // The base_url is this provider's marker: finding it in Codex's file means the switch wrote this
  // provider there.
  auto other = codex_provider("other", json::object{{"config",
                                                     "model_provider = \"custom\"\nmodel = \"m\"\n\n"
                                                     "[model_providers.custom]\nname = \"O\"\nbase_url = "
                                                     "\"https://other.example.com/v1\"\n"}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
  // The user edits the model in Codex's file by hand, then switches away.
  auto text = f.config();
  auto pos = text.find("gpt-test");
  ASSERT_NE(pos, std::string::npos);
  // 8 is the length of "gpt-test". The edit touches the live file and not the stored record, so
  // the new name can reach the record only if the switch reads the file back.
  text.replace(pos, 8, "gpt-hand");
  f.write_config(text);
  auto switched = providers::catalog::switch_provider(f.service(), "other");
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_NE(f.config().find("other.example.com"), std::string::npos);
  // The live file belongs to the other provider by now. The hand edit must therefore be in the
  // record of the connection that was left, which means the switch has to read the file before it
  // overwrites it.
  auto left = database::dao::providers::get_provider_by_id(*f.db(), "custom-codex-connection", "codex");
  EXPECT_NE(json::serialize((*left)->settings_config).find("gpt-hand"), std::string::npos);
  // The current provider is kept twice, in the settings and in the database; this checks the
  // settings' copy.
  EXPECT_EQ(settings::get_current_provider_codex(), "other");
}

// A provider switch that waits for the switch lock while the exit's clean-up puts Codex's file
// back is refused once it gets the lock, whichever of the two gets it first: the file stays the
// user's own and no backup is left behind.
TEST(ProviderService, ASwitchWaitingWhenTheExitBeginsIsRefused) {
  TakeoverFixture f;
  f.write_config("model = \"mine\"\n# the user's own\n");
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  // Taken after the connection was saved and before the takeover, so this is the text the exit has
  // to give back: the user's lines together with the Relay connection.
  const std::string own = f.config();
  auto other = codex_provider("other", json::object{{"config",
                                                     "model_provider = \"custom\"\nmodel = \"m\"\n\n"
                                                     "[model_providers.custom]\nname = \"O\"\nbase_url = "
                                                     "\"https://other.example.com/v1\"\n"}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
  const auto on =
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}});
  ASSERT_TRUE(on.ok) << on.error_text();
  // The taken-over text. It is compared with `own` at the end to prove that the takeover changed
  // the file; otherwise finding `own` there after the exit would prove nothing.
  const auto before_switch = f.config();

  // Written by the switching thread and read here after its join, so it needs no lock. The
  // optional also tells a switch that returned a refusal from one that never returned.
  std::optional<AppResult<std::vector<std::string>>> switched;
  std::thread switching;
  std::thread exiting;
  {
    // Holding this lock fixes the order: the switch cannot get past it until the block ends, and
    // the block ends only after `exiting()` has turned true. The clean-up must therefore raise
    // that flag without waiting for this lock, or the loop below would spin for ever.
    auto held = f.service().lock_switch("codex");  // a switch under way
    switching = std::thread([&] { switched = providers::catalog::switch_provider(f.service(), "other"); });
    // The pause only makes the waiting case likely. A switch thread that starts late meets the
    // exit flag just the same, so the result does not hang on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most often waiting by now
    exiting = std::thread([&] { providers::takeover::cleanup_before_exit(f.service()); });
    while (!f.service().exiting()) std::this_thread::yield();
  }
  // The joins stand outside the block because the held lock is released at its end. Joining inside
  // would wait for a thread that is itself waiting for this lock.
  switching.join();
  exiting.join();
  ASSERT_TRUE(switched);
  ASSERT_FALSE(*switched);
  // The exact text matters: the refusal has to come from the exit check and not from some other
  // failure of the switch, which would also leave the file unchanged.
  EXPECT_EQ(switched->error().display(), "应用正在退出，拒绝切换代理接管（避免覆盖刚恢复的 Live 配置）");
  EXPECT_NE(before_switch, own);
  EXPECT_EQ(f.config(), own);
  EXPECT_FALSE(*database::dao::proxy::get_live_backup(*f.db(), "codex"));
}

// A sharing host on the connection left stops before the switch writes anything, with or
// without a takeover.
TEST(ProviderService, SwitchOutsideTakeoverStopsASharingHostOfAnotherConnection) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  auto other = codex_provider("other", json::object{{"config",
                                                     "model_provider = \"custom\"\nmodel = \"m\"\n\n"
                                                     "[model_providers.custom]\nname = \"O\"\nbase_url = "
                                                     "\"https://other.example.com/v1\"\n"}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
  // Shared between the test and the hook. The hook keeps its own reference, so the state lives as
  // long as the hook does, and the mutex covers a call from another thread.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> targets;
    std::string config_then;
  };
  auto seen = std::make_shared<Seen>();
  const auto config_path = f.config_path();
  // The hook receives the provider being switched to, not the one being left. It reads Codex's
  // file at the moment of the call, and that snapshot is what shows the order of the stop and the
  // write.
  providers::takeover::set_connection_change_hook([seen, config_path](const app_config::Provider& p) {
    std::lock_guard lock(seen->mutex);
    seen->targets.push_back(p.id);
    seen->config_then = read_file(config_path);
  });
  auto switched = providers::catalog::switch_provider(f.service(), "other");
  // Removed before the assertion on the result, which could end the test early. The hook is not
  // part of the fixture, so it would otherwise still be in place for the tests that follow.
  providers::takeover::set_connection_change_hook({});
  ASSERT_TRUE(switched) << switched.error().display();
  std::lock_guard lock(seen->mutex);
  // Comparing the whole list also demands exactly one call; a second notice for the same switch
  // would fail here.
  EXPECT_EQ(seen->targets, std::vector<std::string>{"other"});
  // The other connection's address is absent from the text the hook saw and present in the file
  // now, so the hook ran before the write.
  EXPECT_EQ(seen->config_then.find("other.example.com"), std::string::npos) << seen->config_then;
  EXPECT_NE(f.config().find("other.example.com"), std::string::npos);
}

TEST(ProviderService, SwitchAndUpdateOutsideTakeoverProjectTheMcpServers) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  {
    // The row goes in by plain SQL, and the block gives the database lock back before the provider
    // service works on the same database.
    auto lock = f.db()->lock();
    ASSERT_TRUE(
        lock->exec("INSERT INTO mcp_servers (id, name, server_config, enabled_codex) VALUES "
                   "('fs', 'Files', '{\"type\":\"stdio\",\"command\":\"npx\",\"args\":[\"fs\"]}', 1)"));
  }
  auto other = codex_provider("other", json::object{{"config",
                                                     "model_provider = \"custom\"\nmodel = \"m\"\n\n"
                                                     "[model_providers.custom]\nname = \"O\"\nbase_url = "
                                                     "\"https://other.example.com/v1\"\n"}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
  auto switched = providers::catalog::switch_provider(f.service(), "other");
  ASSERT_TRUE(switched) << switched.error().display();
  // The JSON keys of `server_config` become TOML keys in the same order, and `_larkspan_managed`
  // is added after them. That marker is what the next test looks for to recognise a write of the
  // projection.
  EXPECT_NE(f.config().find("[mcp_servers.fs]\ntype = \"stdio\"\ncommand = \"npx\"\nargs = [\"fs\"]\n"
                            "_larkspan_managed = true\n"),
            std::string::npos)
      << f.config();

  // Saving the current provider after the server was turned off for Codex removes its table.
  {
    auto lock = f.db()->lock();
    // The row stays and only its flag changes, so the table has to leave the file because the
    // update projects the servers again, not because the server is unknown.
    ASSERT_TRUE(lock->exec("UPDATE mcp_servers SET enabled_codex = 0 WHERE id = 'fs'"));
  }
  // With no key given there is nothing to compare with the provider's id. "other" has been current
  // since the switch, so this update reaches Codex's file.
  ASSERT_TRUE(providers::catalog::update_provider(f.service(), std::nullopt, other));
  EXPECT_EQ(f.config().find("mcp_servers.fs"), std::string::npos) << f.config();
}

TEST(ProviderService, AFailedMcpProjectionIsLoggedAndTheSwitchAndUpdateStillSucceed) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  {
    auto lock = f.db()->lock();
    ASSERT_TRUE(
        lock->exec("INSERT INTO mcp_servers (id, name, server_config, enabled_codex) VALUES "
                   "('fs', 'Files', '{\"command\":\"npx\"}', 1)"));
  }
  auto other = codex_provider("other", json::object{{"config",
                                                     "model_provider = \"custom\"\nmodel = \"m\"\n\n"
                                                     "[model_providers.custom]\nname = \"O\"\nbase_url = "
                                                     "\"https://other.example.com/v1\"\n"}});
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
  // Another writer changes config.toml during every write of the projection (and only of
  // it): its three attempts all meet a conflict.
  const auto codex_home = f.codex_home();
  // Counts the conflicts made, and numbers the appended comments.
  int edits = 0;
  // The hook runs at the steps of every guarded write, including the one that brings the provider
  // to Codex. The two tests below let that write through, so the switch itself works and the
  // projection alone fails.
  codex_config_write::detail::set_write_step_hook([&](std::string_view step) {
    // At this step the recovery file can be read, and its text tells which write is under way.
    if (step != "pending") return;
    if (read_file(codex_home / codex_config_write::kPendingFileName).find("_larkspan_managed") ==
        std::string::npos) {
      return;
    }
    // Changing config.toml here means the writer no longer finds the text it started from. Each
    // attempt adds one more line, "# edit 1" and so on, so a retry meets a fresh change too.
    write_file(codex_home / "config.toml",
               read_file(codex_home / "config.toml") + "# edit " + std::to_string(++edits) + "\n");
  });
  // The hook refers to locals of this test. The reset sits in a destructor so that it also happens
  // when an assertion returns early, and it is declared after those locals, so it runs before they
  // are gone.
  struct ResetHook {
    ~ResetHook() { codex_config_write::detail::set_write_step_hook({}); }
  } reset_hook;

  LogCapture log;
  auto switched = providers::catalog::switch_provider(f.service(), "other");
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_NE(f.config().find("other.example.com"), std::string::npos) << "the provider reached Codex";
  EXPECT_EQ(f.config().find("[mcp_servers.fs]"), std::string::npos) << f.config();
  // Checked before the update below, whose own attempts raise the count further.
  EXPECT_EQ(edits, 3);
  EXPECT_TRUE(log.contains("切换供应商后重投影 codex MCP 失败（将在下次同步时自愈）: ")) << log.text();

  // The same conflict on the update path. The update still succeeds, and its log line starts with
  // 保存 (saved) where the switch's starts with 切换 (switched), so the log tells which action left
  // the projection behind.
  ASSERT_TRUE(providers::catalog::update_provider(f.service(), std::nullopt, other));
  EXPECT_TRUE(log.contains("保存供应商后重投影 codex MCP 失败（将在下次同步时自愈）: ")) << log.text();

  // The next sync repairs the projection.
  codex_config_write::detail::set_write_step_hook({});
  // Nothing in the database has changed since the failed update. The same call succeeds now
  // because the projection is built anew from the stored servers each time, with no record of the
  // failure needed.
  ASSERT_TRUE(providers::catalog::update_provider(f.service(), std::nullopt, other));
  EXPECT_NE(f.config().find("[mcp_servers.fs]"), std::string::npos) << f.config();
}

// A failed read and a missing row give the same placeholder. Tests can thus compare the text
// before and after an action whether or not a takeover is on, but they cannot tell those two cases
// apart here.
std::string backup_config(TakeoverFixture& f) {
  auto row = database::dao::proxy::get_live_backup(*f.db(), "codex");
  if (!row || !*row) return "(no backup)";
  return (*row)->original_config;
}

/// Puts a folder where Codex's recovery file is written: every guarded write of Codex's files
/// fails from then on, as on a full disk; the folder goes when it is dropped.
class CodexWritesBlocked {
 public:
  // The inner folder keeps the blocking one from being empty, so it can be neither replaced by a
  // rename nor removed as an empty directory. Unlike permission bits, this also stops a test run
  // as root.
  explicit CodexWritesBlocked(const std::filesystem::path& codex_home)
      : path_(codex_home / codex_config_write::kPendingFileName) {
    std::filesystem::create_directories(path_ / "in-the-way");
  }
  ~CodexWritesBlocked() { std::filesystem::remove_all(path_); }
  // A copy's destructor would remove the folder and lift the block while the first object still
  // stands for it.
  CodexWritesBlocked(const CodexWritesBlocked&) = delete;
  CodexWritesBlocked& operator=(const CodexWritesBlocked&) = delete;

 private:
  std::filesystem::path path_;
};

/// How Codex's files refuse the save: every write fails (a full disk), or config.toml no longer
/// parses (a typo the user saved into the taken-over file).
enum class Refusal { WritesBlocked, Typo };

// A failed assertion in a helper returns from the helper alone. The calling test carries on, with
// the failure recorded.
void take_over(TakeoverFixture& f) {
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
}

// A connection save that Codex's files refuse leaves everything as it was: the stored connection
// (what the connection page shows), the current provider, config.toml and the takeover's backup,
// whether the save adds the first provider or a further connection, changes the current one, changes one that
// is not current, or changes the current one or adds one while the proxy has Codex taken over; once the user
// mends a typo, the end of the takeover gives back what the backup held before the save.
TEST(ProviderService, AConnectionSaveThatCodexsFilesRefuseChangesNothing) {
  // The `set_up` functions hold this by reference, so it has to be declared before the table and
  // outlive the loop.
  const auto other =
      custom_responses_provider("other", "Other", "sk-other", "m", "https://other.example.com/v1");
  const struct {
    const char* label;
    std::function<void(TakeoverFixture&)> set_up;
    // Rows that name no refusal get blocked writes; the rows with a broken config.toml say so.
    Refusal refusal = Refusal::WritesBlocked;
  } cases[] = {
      {"the first connection, no provider yet", [](TakeoverFixture&) {}},
      {"a new connection while another provider is current",
       [&](TakeoverFixture& f) { ASSERT_TRUE(providers::catalog::add_provider(f.service(), other)); }},
      {"the current connection changed",
       [](TakeoverFixture& f) { f.save_connection("Relay", "https://relay.example.com/v1", "sk-one"); }},
      {"a connection that is not current changed",
       [&](TakeoverFixture& f) {
         // Saving the connection first and then switching away leaves it stored but not current,
         // which is the state this row needs.
         f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
         ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
         ASSERT_TRUE(providers::catalog::switch_provider(f.service(), "other"));
       }},
      {"the current connection changed while taken over",
       [](TakeoverFixture& f) {
         f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
         take_over(f);
       }},
      {"the current connection changed while taken over, config.toml broken",
       [](TakeoverFixture& f) {
         f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
         take_over(f);
       },
       Refusal::Typo},
      {"a new connection while another provider is current and taken over, config.toml broken",
       [&](TakeoverFixture& f) {
         // The provider that is taken over here is not the connection the page saves, so the
         // refused save would add a record while the proxy serves another one.
         ASSERT_TRUE(providers::catalog::add_provider(f.service(), other));
         ASSERT_TRUE(providers::catalog::switch_provider(f.service(), "other"));
         take_over(f);
       },
       Refusal::Typo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TakeoverFixture f;
    f.write_config("# mine\napproval_policy = \"on-request\"\n");
    c.set_up(f);
    // The command's answer is what the connection page shows. Comparing it before and after covers
    // the stored connection without reading the fields of its record.
    const auto info_before = f.invoke("custom_codex_connection_info");
    ASSERT_TRUE(info_before.ok) << info_before.error_text();
    // The text before the typo is added. It is kept so that the end of the case can mend the file
    // the way a user would.
    const auto mended = f.config();
    // A table header without its closing bracket, so the file is no longer valid TOML.
    if (c.refusal == Refusal::Typo) f.write_config(mended + "[broken\n");
    // Taken after the typo on purpose: the refused save must leave even the broken text byte for
    // byte, without mending it or moving it aside.
    const auto config_before = f.config();
    const auto backup_before = backup_config(f);
    const auto current_before = database::dao::providers::get_current_provider_id(*f.db(), "codex");
    // This checks that the read worked, not that a provider is current. In the first row there is
    // none, and the later comparison then expects none again.
    ASSERT_TRUE(current_before);
    const auto setting_before = settings::get_current_provider_codex();
    {
      // An optional, because the block applies to some rows only. It ends with the braces, so the
      // reads that follow run with Codex's folder back in order.
      std::optional<CodexWritesBlocked> blocked;
      if (c.refusal == Refusal::WritesBlocked) blocked.emplace(f.codex_home());
      // Name, address, key and model all differ from those used in `set_up`, so any trace of them
      // in a file or a backup can come only from this refused save.
      auto saved = f.invoke("save_custom_codex_connection",
                            json::object{{"name", "Elsewhere"},
                                         {"baseUrl", "https://elsewhere.example.com/v1"},
                                         {"apiKey", "sk-two"},
                                         {"model", "gpt-other"},
                                         {"apiFormat", "openai_responses"},
                                         {"routingEnabled", true}});
      ASSERT_FALSE(saved.ok);
    }
    const auto info_after = f.invoke("custom_codex_connection_info");
    ASSERT_TRUE(info_after.ok) << info_after.error_text();
    EXPECT_EQ(json::serialize(info_after.value), json::serialize(info_before.value));
    EXPECT_EQ(f.config(), config_before);
    EXPECT_EQ(f.config().find("elsewhere.example.com"), std::string::npos);
    EXPECT_EQ(backup_config(f), backup_before);
    EXPECT_EQ(*database::dao::providers::get_current_provider_id(*f.db(), "codex"), *current_before);
    // Both copies of the current provider are checked. If one had moved without the other, the
    // settings and the database would name different connections.
    EXPECT_EQ(settings::get_current_provider_codex(), setting_before);
    if (c.refusal == Refusal::Typo) {
      // With the file readable again the takeover can end in the normal way. What it puts back
      // comes from the backup, so an address, model or key of the refused save that had slipped in
      // there would surface now.
      f.write_config(mended);
      ASSERT_TRUE(
          f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}}).ok);
      EXPECT_EQ(f.config().find("elsewhere.example.com"), std::string::npos) << f.config();
      EXPECT_EQ(f.config().find("gpt-other"), std::string::npos) << f.config();
      EXPECT_EQ(f.config().find("sk-two"), std::string::npos) << f.config();
    }
  }
}

TEST(CommonConfig, MergeStripAndExtract) {
  auto doc = [](std::string_view t) { return *toml_edit::Document::parse(t); };
  // Strip: same two keys remove the table; an extra key keeps it.
  auto strip = [&](std::string_view target, std::string_view snippet) {
    // The result comes back as a new settings value, from which the helper returns the `config`
    // text.
    json::value settings = json::object{{"config", target}};
    auto out = live::strip_common_config(settings, snippet);
    return std::string(out->as_object().at("config").as_string());
  };
  // Once its last key is taken, the table's header has to go as well; an empty `[features]` left
  // behind would fail here.
  EXPECT_EQ(strip("[features]\na = true\nb = false\n", "[features]\na = true\nb = false\n").find("features"),
            std::string::npos);
  EXPECT_NE(
      strip("[features]\na = true\nb = false\nc = 1\n", "[features]\na = true\nb = false\n").find("c = 1"),
      std::string::npos);
  // Arrays of plain values are stripped by element: "p" is in the snippet and goes, "q" is not and
  // stays, and so does the key.
  const auto arr = strip("x = [\"p\", \"q\"]\n", "x = [\"p\"]\n");
  EXPECT_NE(arr.find("\"q\""), std::string::npos);
  EXPECT_EQ(arr.find("\"p\""), std::string::npos);

  // Extract: provider keys go, runs of empty lines shrink, no blank edges.
  json::value live_settings =
      json::object{{"config",
                    "\nmodel = \"m\"\napproval_policy = \"never\"\n\n\n\n[features]\na = true\n\n"
                    "[model_providers.x]\nname = \"X\"\n"}};
  auto snippet = live::extract_common_config(live_settings);
  ASSERT_TRUE(snippet);
  // Traced through: `model` and `[model_providers.x]` belong to the provider and are dropped, the
  // three empty lines before `[features]` become one, and the newlines at both ends go.
  // `approval_policy` and `[features]` are what is left to share.
  EXPECT_EQ(*snippet, "approval_policy = \"never\"\n\n[features]\na = true");
  (void)doc;
}

TEST(CommonConfig, AppliedSnippetWinsAndClearedFlagStopsTheSync) {
  TakeoverFixture f;
  ASSERT_TRUE(
      database::dao::settings::set_setting(*f.db(), "common_config_codex", "approval_policy = \"never\"\n"));
  // The provider sets the same key as the stored snippet to a different value, so the result shows
  // which of the two wins.
  auto p = codex_provider("a", json::object{{"config", "approval_policy = \"on-request\"\nmodel = \"m\"\n"}});
  p.meta = app_config::ProviderMeta{};
  p.meta->common_config_enabled = true;
  auto applied = live::apply_common_config(*f.db(), p);
  ASSERT_TRUE(applied);
  // The settings are searched as serialised JSON, where the quotes inside the TOML text appear
  // escaped.
  EXPECT_NE(json::serialize(*applied).find("approval_policy = \\\"never\\\""), std::string::npos);

  std::vector<std::string> warnings;
  // Shares no key with the stored snippet, so the stored text tells at once whether a sync took
  // place.
  json::value live_settings = json::object{{"config", "sandbox_mode = \"read-only\"\n"}};
  // The value "true" stops the sync. The "yes" tried further down does not, so the flag counts
  // only in the exact form and not as any non-empty text.
  ASSERT_TRUE(database::dao::settings::set_setting(*f.db(), "common_config_codex_cleared", "true"));
  live::sync_common_config(*f.db(), p, live_settings, warnings);
  EXPECT_EQ(*database::dao::settings::get_common_config_snippet(*f.db(), "codex"),
            "approval_policy = \"never\"\n");
  ASSERT_TRUE(database::dao::settings::set_setting(*f.db(), "common_config_codex_cleared", "yes"));
  live::sync_common_config(*f.db(), p, live_settings, warnings);
  // The sync replaces the snippet instead of merging into it: `approval_policy` is gone. The final
  // newline is gone too, as in the extraction test above.
  EXPECT_EQ(*database::dao::settings::get_common_config_snippet(*f.db(), "codex"),
            "sandbox_mode = \"read-only\"");
  // Both calls share this list, so neither the stopped sync nor the completed one may add a
  // warning.
  EXPECT_TRUE(warnings.empty());
}

// The flag in `meta` is what makes a provider take part in the shared snippet; `codex_provider`
// alone leaves it out.
app_config::Provider sharing_common_config(std::string id, std::string config) {
  auto p = codex_provider(std::move(id), json::object{{"config", std::move(config)}});
  p.meta = app_config::ProviderMeta{};
  p.meta->common_config_enabled = true;
  return p;
}

// Returns the record as it is stored, before any snippet is laid over it. A failed read and an
// unknown id both give the placeholder.
std::string stored_config(TakeoverFixture& f, std::string_view id) {
  auto p = database::dao::providers::get_provider_by_id(*f.db(), id, "codex");
  if (!p || !*p) return "<missing>";
  return std::string((*p)->settings_config.as_object().at("config").as_string());
}

// A hook the user keeps in Codex's file becomes part of the snippet on a switch; a hook of the
// same event saved with one provider is that provider's own and stays in its record.
TEST(CommonConfig, AProvidersOwnHookSurvivesASnippetWithAnotherHookOfTheSameEvent) {
  TakeoverFixture f;
  const std::string route = "model = \"m\"\n";
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), sharing_common_config("a", route)));
  // The hook is added to the live file alone, while "a" is current. Neither the record of "a" nor
  // the snippet knows about it yet.
  f.write_config(f.config() +
                 "\n[[hooks.PreToolUse]]\nmatcher = \"Bash\"\n\n[[hooks.PreToolUse.hooks]]\n"
                 "type = \"command\"\ncommand = \"audit.sh\"\n");
  ASSERT_TRUE(providers::catalog::add_provider(f.service(), sharing_common_config("b", route)));
  // Leaving "a" reads the live file back, which is where the hook moves into the snippet.
  auto switched = providers::catalog::switch_provider(f.service(), "b");
  ASSERT_TRUE(switched) << switched.error().display();
  ASSERT_NE(
      database::dao::settings::get_common_config_snippet(*f.db(), "codex")->value_or("").find("audit.sh"),
      std::string::npos);

  // Same event as the user's hook but another matcher and command, so a strip that compared
  // nothing more than the key `hooks.PreToolUse` would take this one away as well.
  const std::string own = route +
                          "\n[[hooks.PreToolUse]]\nmatcher = \"Edit\"\n\n[[hooks.PreToolUse.hooks]]\n"
                          "type = \"command\"\ncommand = \"format.sh\"\n";
  auto updated =
      providers::catalog::update_provider(f.service(), std::string("b"), sharing_common_config("b", own));
  ASSERT_TRUE(updated) << updated.error().display();
  // The exact text is expected: the record keeps its own hook and gains nothing from the snippet.
  EXPECT_EQ(stored_config(f, "b"), own);
  // The user's hook was in the live file when "a" was left, so it has to be stripped before that
  // text goes into the record of "a".
  EXPECT_EQ(stored_config(f, "a").find("audit.sh"), std::string::npos);
}

// Arrays of tables lose only the elements the snippet holds, in any order, and keep the
// [[...]] form they were written in, at the root and inside a table.
TEST(CommonConfig, StripTakesArraysOfTablesElementByElement) {
  // The rows in turn: one element of two goes; both go although the snippet lists them the other
  // way round; an element with another value stays; one that differs only in its nested `x.y`
  // stays whole; and an array inside `[t]` loses an element while `k` is untouched.
  struct Case {
    const char* target;
    const char* snippet;
    // Compared byte for byte, so the empty line that remains at the end after a removal belongs to
    // the expectation.
    const char* expected;
  } cases[] = {
      {"[[x]]\na = 1\n\n[[x]]\na = 2\n", "[[x]]\na = 1\n", "[[x]]\na = 2\n\n"},
      {"[[x]]\na = 1\n\n[[x]]\na = 2\n", "[[x]]\na = 2\n\n[[x]]\na = 1\n", ""},
      {"[[x]]\na = 1\n", "[[x]]\na = 2\n", "[[x]]\na = 1\n"},
      {"[[x]]\na = 1\n\n[[x.y]]\nb = 1\n", "[[x]]\na = 1\n\n[[x.y]]\nb = 2\n",
       "[[x]]\na = 1\n\n[[x.y]]\nb = 1\n"},
      {"[t]\nk = 1\n\n[[t.y]]\na = 1\n\n[[t.y]]\na = 2\n", "[[t.y]]\na = 2\n",
       "[t]\nk = 1\n\n[[t.y]]\na = 1\n\n"},
  };
  for (const auto& c : cases) {
    auto out = live::strip_common_config(json::object{{"config", c.target}}, c.snippet);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(std::string(out->as_object().at("config").as_string()), c.expected) << c.target << "minus\n"
                                                                                  << c.snippet;
  }
}

TEST(ConnectionTest, AnswersLatencyOrTheUpstreamFailureWithoutTheKey) {
  TakeoverFixture f;
  MockUpstream mock;
  // The failing reply repeats the key in its message, as an upstream may do, so the test can check
  // that the key does not get through to the user.
  mock.set_handler([](const SeenRequest& r) {
    if (r.header("authorization") == "Bearer sk-good") return MockReply::json(200, R"({"id":"r"})");
    return MockReply::json(401, R"({"error":{"message":"bad key sk-wrong-key-123"}})");
  });
  // The address ends in a slash on purpose. The request still has to go to /v1/responses, without
  // a doubled slash.
  json::object args{{"baseUrl", mock.base_url() + "/v1/"},
                    {"apiKey", "sk-good"},
                    {"model", "m"},
                    {"apiFormat", "openai_responses"}};
  auto ok = f.invoke("test_custom_codex_connection", args);
  ASSERT_TRUE(ok.ok) << ok.error_text();
  EXPECT_TRUE(ok.value.as_object().at("success").as_bool());
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/responses");
  auto body = json::parse(seen[0].body);
  // The probe limits its answer to 16 output tokens and asks the upstream not to store it.
  EXPECT_EQ(body.at("max_output_tokens").as_int64(), 16);
  EXPECT_EQ(body.at("store").as_bool(), false);

  args["apiKey"] = "sk-wrong-key-123";
  auto bad = f.invoke("test_custom_codex_connection", args);
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.error_text().find("HTTP 401"), std::string::npos);
  // The status is still reported, but the key that the upstream quoted back must be gone from the
  // text.
  EXPECT_EQ(bad.error_text().find("sk-wrong-key-123"), std::string::npos) << bad.error_text();
  // Nothing is stored.
  EXPECT_FALSE(*database::dao::providers::get_provider_by_id(*f.db(), "custom-codex-connection", "codex"));

  // An address the save refuses is refused by the test too, before anything is sent.
  args["apiKey"] = "sk-good";
  args["baseUrl"] = mock.base_url() + "/v1#f";
  auto fragment = f.invoke("test_custom_codex_connection", args);
  ASSERT_FALSE(fragment.ok);
  EXPECT_EQ(fragment.error_text(), "baseUrl must not carry a fragment (\"#f\")");
  // The two requests are those with the good and the wrong key. A third would mean the address
  // with the fragment had been contacted before it was refused.
  EXPECT_EQ(mock.requests().size(), 2u);
}

TEST(PrivacyCommand, TurnsAnalyticsOffAndStoresTheSwitch) {
  TakeoverFixture f;
  // The starting text has no `enabled` line, so finding `enabled = false` later is enough to
  // recognise what the command wrote.
  f.write_config("model = \"o3\"\n");
  auto on = f.invoke("privacy_mode_save", json::object{{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.error_text();
  EXPECT_TRUE(on.value.as_bool());
  EXPECT_NE(f.config().find("enabled = false"), std::string::npos) << f.config();
  auto off = f.invoke("privacy_mode_save", json::object{{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.error_text();
  EXPECT_EQ(f.config().find("enabled = false"), std::string::npos) << f.config();
}

/// Puts a folder where settings.json is written: the next settings save fails (the store in
/// memory stays as it was); the folder goes when it is dropped.
class SettingsSaveBlocked {
 public:
  // The file has to go first, since a directory cannot be created where a regular file stands. The
  // folder inside keeps the blocking one from being empty, so a rename cannot replace it.
  SettingsSaveBlocked() : path_(settings::get_settings_path()) {
    std::filesystem::remove(path_);
    std::filesystem::create_directories(path_ / "in-the-way");
  }
  // Takes away the folder but does not bring the earlier settings.json back. After the block the
  // tests read the setting through the accessors, from the store in memory.
  ~SettingsSaveBlocked() { std::filesystem::remove_all(path_); }
  SettingsSaveBlocked(const SettingsSaveBlocked&) = delete;
  SettingsSaveBlocked& operator=(const SettingsSaveBlocked&) = delete;

 private:
  std::filesystem::path path_;
};

// A privacy switch whose setting cannot be stored puts Codex's analytics switch back, in the
// live file and in the takeover's backup, and reports the storage failure.
TEST(PrivacyCommand, ASettingThatCannotBeStoredPutsTheAnalyticsSwitchBack) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  // Both texts are taken with the takeover on, because the command has two places to undo in that
  // state: the live file and the backup that will later be put back.
  const auto live_before = f.config();
  const auto backup_before = backup_config(f);
  {
    SettingsSaveBlocked blocked;
    auto on = f.invoke("privacy_mode_save", json::object{{"enabled", true}});
    ASSERT_FALSE(on.ok);
    EXPECT_TRUE(on.error_text().starts_with("保存停止统计设置失败。\n")) << on.error_text();
  }
  EXPECT_EQ(f.config(), live_before);
  EXPECT_EQ(backup_config(f), backup_before);
  EXPECT_FALSE(settings::get_privacy_mode());
}

// A privacy save that fails to store its setting gives Codex's files back as they were before it,
// byte for byte: a switch that was already as asked wrote nothing, and nothing is taken away (the
// opposite switch would remove the analytics line privacy mode wrote earlier).
TEST(PrivacyCommand, AFailedSaveLeavesTheFilesAsTheyWereBeforeIt) {
  // Made by the writer's own function, so the case starts from exactly the bytes an earlier
  // privacy save would have left.
  const auto privacy_on = codex_config_write::disable_analytics_in_text("model = \"o3\"\n");
  ASSERT_TRUE(privacy_on) << privacy_on.error().display();
  const struct {
    const char* label;
    // An absent file is a case of its own and not the same as an empty one: the undo may not leave
    // a config.toml where there was none.
    std::optional<std::string> config;  // none: no config.toml
    bool taken_over;
  } cases[] = {
      {"privacy already on in the file", *privacy_on, false},
      {"privacy already on in the file and its backup", *privacy_on, true},
      {"no config.toml", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TakeoverFixture f;
    if (c.config) f.write_config(*c.config);
    if (c.taken_over) {
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
      ASSERT_TRUE(
          f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
      // Makes sure the backup really carries the privacy line. Without it the row would not test
      // the undo in the backup.
      ASSERT_NE(backup_config(f).find("privacy mode"), std::string::npos) << backup_config(f);
    }
    const std::optional<std::string> live_before =
        c.config ? std::optional<std::string>(f.config()) : std::nullopt;
    const auto backup_before = backup_config(f);
    LogCapture log;
    {
      SettingsSaveBlocked blocked;
      auto on = f.invoke("privacy_mode_save", json::object{{"enabled", true}});
      ASSERT_FALSE(on.ok) << c.label;
      EXPECT_TRUE(on.error_text().starts_with("保存停止统计设置失败。\n")) << on.error_text();
    }
    if (live_before) {
      EXPECT_EQ(f.config(), *live_before) << c.label;
    } else {
      EXPECT_FALSE(std::filesystem::exists(f.config_path())) << c.label;
    }
    EXPECT_EQ(backup_config(f), backup_before) << c.label;
    // The restored bytes alone are not enough: the undo must also not report a failure when there
    // was little or nothing for it to put back.
    EXPECT_FALSE(log.contains("还原 Codex config.toml 的埋点开关失败")) << c.label << ": " << log.text();
  }
}

// Another program's change of config.toml between the privacy write and its undo is not
// overwritten: the undo leaves the file as it finds it and says so.
TEST(PrivacyCommand, TheUndoOfAFailedSaveKeepsAChangeMadeMeanwhile) {
  TakeoverFixture f;
  f.write_config("model = \"o3\"\n");
  // Limits the hook to the first finished write, the one of the privacy switch. Without it, a
  // later write that got as far as "done" would add the note a second time.
  bool changed = false;
  codex_config_write::detail::set_write_step_hook([&](std::string_view step) {
    if (step != "done" || changed) return;
    changed = true;
    f.write_config(f.config() + "# the user's own note\n");
  });
  LogCapture log;
  {
    SettingsSaveBlocked blocked;
    EXPECT_FALSE(f.invoke("privacy_mode_save", json::object{{"enabled", true}}).ok);
  }
  // The hook refers to `changed` and to the fixture, both local to this test, so it is taken out
  // before they go.
  codex_config_write::detail::set_write_step_hook({});
  ASSERT_TRUE(changed);
  // The expected file is the privacy text plus the note. The analytics line thus stays in the file
  // although the save failed, because taking it out would have meant writing over the other
  // change.
  const auto written = codex_config_write::disable_analytics_in_text("model = \"o3\"\n");
  ASSERT_TRUE(written);
  EXPECT_EQ(f.config(), *written + "# the user's own note\n");
  EXPECT_TRUE(log.contains("隐私模式：还原 Codex config.toml 的埋点开关失败")) << log.text();
}

// A search switch whose setting cannot be stored puts the live search entry back and reports the
// storage failure.
TEST(SearchMcpCommand, ASettingThatCannotBeStoredPutsTheSearchEntryBack) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  const auto live_before = f.config();
  // The takeover wrote the entry without any search setting having been saved, so search is on by
  // default, and there is an entry that the failed command could lose.
  ASSERT_NE(live_before.find("larkspan-search"), std::string::npos) << live_before;
  {
    SettingsSaveBlocked blocked;
    auto off =
        f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", false}}}});
    ASSERT_FALSE(off.ok);
    EXPECT_TRUE(off.error_text().starts_with("Failed to save the search MCP setting: ")) << off.error_text();
  }
  EXPECT_NE(f.config().find("larkspan-search"), std::string::npos) << f.config();
  // The setting may still be unset at this point; the fallback then supplies the default, which
  // has to count as enabled.
  EXPECT_TRUE(settings::get_app_settings().search_mcp.value_or(settings::SearchMcpSettings{}).enabled);
}

TEST(SearchMcpCommand, WritesTheEntryOnlyWhileTakenOver) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  // Saved before any takeover, so at this point it is just a stored choice. The takeover below has
  // to respect it and leave the entry out.
  auto off_state =
      f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", false}}}});
  ASSERT_TRUE(off_state.ok) << off_state.error_text();
  EXPECT_FALSE(off_state.value.as_object().at("enabled").as_bool());
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  EXPECT_EQ(f.config().find("larkspan-search"), std::string::npos);
  // With the takeover on, the same command changes Codex's file at once, in both directions,
  // without the takeover being turned off and on again.
  auto on = f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", true}}}});
  ASSERT_TRUE(on.ok) << on.error_text();
  EXPECT_NE(f.config().find("larkspan-search"), std::string::npos);
  auto off =
      f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", false}}}});
  ASSERT_TRUE(off.ok) << off.error_text();
  EXPECT_EQ(f.config().find("larkspan-search"), std::string::npos);
}

TEST(DiagnosticsCommand, ReadsNullBeforeAnyReport) {
  TakeoverFixture f;
  auto read = f.invoke("call_output_diagnostics_read");
  ASSERT_TRUE(read.ok) << read.error_text();
  // Having no report yet is a successful answer with a null value, not an error.
  EXPECT_TRUE(read.value.is_null());
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

TEST(EgressDetect, ProbesBothCandidatesOrOnlyHttpsAndRecommendsNothingWhenBothFail) {
  TakeoverFixture f;
  // A loopback port with nothing listening: both probes fail at once.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Its number is read while the acceptor is still open,
  // because a closed one has no local endpoint.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The address has no scheme, so it could be either kind of proxy and both are tried.
  auto both = f.invoke("detect_egress_proxy", boost::json::object{{"address", address}});
  ASSERT_TRUE(both.ok) << both.error_text();
  const auto& o = both.value.as_object();
  EXPECT_FALSE(o.at("http").as_object().at("ok").as_bool());
  EXPECT_TRUE(o.at("http").as_object().contains("errorKind"));
  EXPECT_TRUE(o.at("socks5").as_object().contains("error"));
  // With no working candidate the recommendation is left out altogether rather than set to null,
  // so a reader has to test for the key. The fallback URL is still given, with the http scheme.
  EXPECT_FALSE(o.contains("recommendedScheme"));
  EXPECT_FALSE(o.contains("recommendedUrl"));
  EXPECT_EQ(o.at("fallbackUrl").as_string(), "http://" + address);

  auto https = f.invoke("detect_egress_proxy", boost::json::object{{"address", "https://" + address}});
  ASSERT_TRUE(https.ok) << https.error_text();
  // An https address already says what kind of proxy it is. The socks5 entry is still in the
  // answer, marked as skipped and not ok, so the shape is the same in both cases.
  EXPECT_EQ(https.value.as_object().at("socks5").as_object().at("errorKind").as_string(), "skipped");
  EXPECT_FALSE(https.value.as_object().at("socks5").as_object().at("ok").as_bool());
}

}  // namespace
}  // namespace larkspan::testing
