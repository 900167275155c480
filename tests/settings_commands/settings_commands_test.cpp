/*
 * Drives the settings commands by name through a command table, as JSON in and JSON or error text
 * out, with the settings store and a temporary home behind them. A command's reply is compared as
 * exact text in most places, so key order, defaults and error wording count as behaviour here. The
 * store is shared by the whole process, so it is reset around the tests and again wherever a
 * reload from disk is wanted. The last part calls the provider lookup directly with a real
 * database, which the table-driven tests run without.
 */
#include "app/commands/settings_commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include "base/support/json_text.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::commands::settings_commands {
namespace {

// Gives a test its own home, command table and empty store. home_ is constructed before SetUp
// runs, so the first load after the reset already looks in the temporary folder.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    // The empty first member of Deps means no database: whatever these tests get back comes from
    // the settings alone. A failed registration is fatal in SetUp, and GoogleTest then skips the
    // test body.
    ASSERT_TRUE(register_commands(table_, Deps{{}, [this] { ++language_changes_; }}));
  }
  // The record would otherwise stay in memory after its temporary home is gone and be seen by the
  // next test.
  void TearDown() override { settings::testing::reset_settings_store(); }

  /// Runs a command; the reply as compact JSON, prefixed "error: " for a failure.
  std::string call(std::string_view name, std::string_view payload = "{}") {
    // A payload that is not valid JSON throws here and fails the test, so an "error: " reply comes
    // from the invocation and not from a typo in the row.
    auto value = boost::json::parse(payload);
    auto outcome = invoke_and_wait(table_, name, Payload(value));
    return outcome.ok ? json_text::compact(outcome.value) : "error: " + outcome.error_text();
  }

  larkspan::testing::TempHome home_;
  CommandTable table_;
  // Raised by the callback given to register_commands; it tells a real language change from a
  // repeated one.
  int language_changes_ = 0;
};

TEST_F(SettingsCommandsTest, ReadsOnAFreshHome) {
  struct Row {
    std::string command, payload, reply;
  };
  // The app id is matched after trimming and without regard to case, so " CODEX " is accepted and
  // has no provider yet (""). The language is taken literally: " en " is refused, and the message
  // keeps its spaces. The byte limit 2147483648 is 2 GiB.
  const std::vector<Row> rows = {
      {"get_current_provider", R"({"app":" CODEX "})", R"("")"},
      {"get_current_provider", R"({"app":"claude"})",
       "error: 应用标识不支持：claude\n可用标识：codex (Unsupported app id: 'claude'. Allowed: codex.)"},
      {"search_mcp_get_settings", "{}", R"({"enabled":true})"},
      {"backup_policy_get", "{}", R"({"retainCount":10,"maxTotalBytes":2147483648})"},
      {"privacy_mode_get", "{}", "false"},
      {"first_run_notice_get", "{}", "false"},
      {"web_search_fallback_get_settings", "{}", R"({"channel":"relay"})"},
      {"codex_runtime_policy_get", "{}", R"({"enabled":false,"values":{}})"},
      {"image_gen_get_settings", "{}",
       R"({"channel":"personal","useCustomRelay":false,"relayModel":"","relayBaseUrl":"","relayApiKey":"","personalAspect":"auto","relaySize":"auto","relayQuality":"auto","relayApiFormat":"auto"})"},
      {"ui_language_set", R"({"language":"zh-CN"})", "error: 无效输入: unsupported language zh-CN"},
      {"ui_language_set", R"({"language":" en "})", "error: 无效输入: unsupported language  en "},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.command, r.payload), r.reply) << r.command << " " << r.payload;
  // Neither the reads nor the two refused language changes may create the file.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "settings.json"));
}

TEST_F(SettingsCommandsTest, CurrentProviderComesFromTheSettingsWithoutADatabase) {
  // Nothing has registered "p1" as a provider. With no database to check against, the stored id is
  // returned as it is.
  ASSERT_TRUE(settings::set_current_provider_codex("p1"));
  EXPECT_EQ(call("get_current_provider", R"({"app":"codex"})"), R"("p1")");
}

TEST_F(SettingsCommandsTest, ImageGenSaveNormalises) {
  // Values are trimmed first: " relay " is stored as "relay", " k " as "k", " hd " as "hd". An
  // empty size and the format "anthropic" both end up as "auto".
  const auto reply = call("image_gen_save_settings",
                          R"({"settings":{"channel":" relay ","relaySize":"","relayApiFormat":"anthropic",)"
                          R"("relayApiKey":" k ","relayQuality":" hd ","useCustomRelay":true}})");
  EXPECT_EQ(
      reply,
      R"({"channel":"relay","useCustomRelay":true,"relayModel":"","relayBaseUrl":"","relayApiKey":"k","personalAspect":"auto","relaySize":"auto","relayQuality":"hd","relayApiFormat":"auto"})");
  EXPECT_EQ(call("image_gen_get_settings"), reply);
  // A save replaces the whole record: useCustomRelay and the key "k" from the save above are back
  // at their defaults because this payload leaves them out. "RELAY" differs in case, so the
  // channel becomes "personal", while "gemini" is kept as a format.
  EXPECT_EQ(
      call("image_gen_save_settings", R"({"settings":{"channel":"RELAY","relayApiFormat":"gemini"}})"),
      R"({"channel":"personal","useCustomRelay":false,"relayModel":"","relayBaseUrl":"","relayApiKey":"","personalAspect":"auto","relaySize":"auto","relayQuality":"auto","relayApiFormat":"gemini"})");
}

TEST_F(SettingsCommandsTest, ImageGenSaveRefusesARelayAddressNoImageRequestCouldUse) {
  const std::string kept = R"(http://127.0.0.1:8080/v1)";
  // A good address has to be stored first, or the rows below could not show that a refusal leaves
  // it in place.
  ASSERT_EQ(call("image_gen_save_settings",
                 R"({"settings":{"channel":"relay","useCustomRelay":true,"relayBaseUrl":")" + kept + R"("}})")
                .find("error: "),
            std::string::npos);
  struct Row {
    std::string address, reply;
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:99999/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"http://127.0.0.1:65536/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"ftp://gateway.example/v1",
       "error: " + image_gen_save_prefix() + "Upstream URL must use http or https"},
      {"http://169.254.169.254/v1",
       "error: " + image_gen_save_prefix() + "Upstream URL cannot target a link-local or metadata address"},
      {"not a url", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      // A port that is no number: the URL library alone would read "8a" as port 8 and path "a/v1".
      {"http://127.0.0.1:8a/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"http://127.0.0.1:-1/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"http://127.0.0.1:+80/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"http://127.0.0.1:80:80/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"http://[::1]:8a/v1", "error: " + image_gen_save_prefix() + "Upstream URL is invalid"},
      {"http://gateway.example/v1#frag",
       "error: " + image_gen_save_prefix() + R"(Upstream URL must not carry a fragment ("#frag"))"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(call("image_gen_save_settings",
                   R"({"settings":{"channel":"relay","useCustomRelay":true,"relayBaseUrl":")" + r.address +
                       R"("}})"),
              r.reply)
        << r.address;
    EXPECT_NE(call("image_gen_get_settings").find(R"("relayBaseUrl":")" + kept + R"(")"), std::string::npos)
        << "a refused address keeps the stored one: " << r.address;
  }
  // The highest port, written with spaces around it, and no address at all are kept.
  for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
           {" https://gateway.example:65535/v1 ", "https://gateway.example:65535/v1"}, {"  ", ""}}) {
    // Only spaces trims to an empty address, which is stored and not refused as "not a url" is.
    const auto reply = call("image_gen_save_settings", R"({"settings":{"relayBaseUrl":")" + given + R"("}})");
    EXPECT_NE(reply.find(R"("relayBaseUrl":")" + stored + R"(")"), std::string::npos) << reply;
  }
}

TEST_F(SettingsCommandsTest, FailedSavesKeepTheOldValues) {
  ASSERT_TRUE(settings::set_call_output_diagnostics(true));
  settings::testing::reset_settings_store();
  // The order matters: the save creates the data folder and file, the reset drops the record from
  // memory, and the file must go before a folder can take its name. The next load then finds a
  // folder and fails.
  std::filesystem::remove(home_.data_dir() / "settings.json");
  std::filesystem::create_directories(home_.data_dir() / "settings.json");  // unreadable at the next load

  const auto image = call("image_gen_save_settings", R"({"settings":{"channel":"relay"}})");
  EXPECT_TRUE(image.starts_with("error: " + image_gen_save_prefix() + "设置文件无法读取")) << image;
  // Position 1 is right after the opening brace, so this checks both the default channel and that
  // it is the first key.
  EXPECT_EQ(call("image_gen_get_settings").find("\"channel\":\"personal\""), 1u);
  const auto diag = call("call_output_diagnostics_save", R"({"enabled":true})");
  EXPECT_TRUE(diag.starts_with("error: 设置文件无法读取")) << diag;
  // True was saved at the start, but the failed load left the defaults in memory and the refused
  // save did not change them.
  EXPECT_EQ(call("call_output_diagnostics_get"), "false");
}

TEST_F(SettingsCommandsTest, SavesReplyWithTheStoredRecord) {
  struct Row {
    std::string command, payload, reply;
  };
  // The rows share one store and run in order, so a "get" row sees the save before it.
  // Out-of-range numbers may be pulled to a limit: 500 refresh hours become 168, and 1000 bytes
  // become 67108864 (64 MiB). -1 does not fit a u32 and is refused while the arguments are read.
  // The "ftp" mirror gives way to an https address, and the unknown key "extra" is ignored.
  const std::vector<Row> rows = {
      {"call_output_diagnostics_save", R"({"enabled":true})", "true"},
      {"web_search_fallback_save_settings", R"({"settings":{"channel":" personal "}})",
       R"({"channel":"personal"})"},
      {"web_search_fallback_save_settings", R"({"settings":{"channel":"Personal"}})",
       R"({"channel":"relay"})"},
      {"model_catalog_source_save_settings",
       R"({"settings":{"source":" official ","refreshHours":500,"mirrorUrl":"ftp://x"}})",
       R"({"source":"official","refreshHours":168,"mirrorUrl":"https://data.larkspan.dev/v1/codex/models.json"})"},
      {"model_catalog_source_save_settings", R"({"settings":{"refreshHours":-1}})",
       "error: invalid args `settings` for command `model_catalog_source_save_settings`: invalid value: "
       "integer `-1`, expected u32"},
      {"first_run_notice_confirm", "{}", "null"},
      {"first_run_notice_get", "{}", "true"},
      {"ui_language_set", R"({"language":"ja"})", "null"},
      {"ui_language_set", R"({"language":"ja"})", "null"},
      {"backup_policy_save", R"({"policy":{"retainCount":0,"maxTotalBytes":1}})",
       "error: backup_policy_invalid"},
      {"backup_policy_save", R"({"policy":{"retainCount":3}})",
       "error: invalid args `policy` for command `backup_policy_save`: missing field `maxTotalBytes`"},
      {"backup_policy_save", R"({"policy":{"retainCount":3,"maxTotalBytes":1000,"extra":1}})",
       R"({"retainCount":3,"maxTotalBytes":67108864})"},
      {"backup_policy_get", "{}", R"({"retainCount":3,"maxTotalBytes":67108864})"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.command, r.payload), r.reply) << r.command << " " << r.payload;
  // "ja" was set twice and both calls succeeded, but only the first changed the language.
  EXPECT_EQ(language_changes_, 1);
  EXPECT_EQ(settings::get_app_settings().language, "ja");
}

}  // namespace
}  // namespace larkspan::commands::settings_commands

#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::commands::settings_commands {
namespace {

// The id in the settings wins only while the database knows it. Otherwise the database's current
// provider is returned and the stale id is removed from the settings, so this lookup can write.
TEST(CurrentProviderWithDatabase, StaleSettingsIdFallsBackToTheDatabase) {
  larkspan::testing::TempHome home;
  settings::testing::reset_settings_store();
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db) << db.error().display();
  app_config::Provider provider;
  provider.id = "db-one";
  provider.name = "One";
  provider.settings_config = boost::json::object{{"config", ""}};
  ASSERT_TRUE(database::dao::providers::save_provider(**db, "codex", provider));
  ASSERT_TRUE(database::dao::providers::set_current_provider(**db, "codex", "db-one"));

  // The lambda holds db by reference, so db must outlive deps.
  Deps deps{.database = [&] { return *db; }, .on_language_changed = {}};
  // No id is in the settings yet, so the answer is the database's own current provider.
  auto fresh = current_provider("codex", deps);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "db-one");

  // No provider with this id was saved above, which makes the settings entry stale.
  ASSERT_TRUE(settings::set_current_provider_codex("deleted"));
  auto resolved = current_provider(" Codex ", deps);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "db-one");
  // The lookup itself cleared the entry; nothing else has touched it since it was set.
  EXPECT_FALSE(settings::get_current_provider_codex());
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::commands::settings_commands
