/*
 * Checks how a language is chosen and how the message builders turn it into text. Tags and system
 * locales are mapped to an index, and the builders use that index to pick their wording: 0 is
 * English, 1 Simplified Chinese, 2 Traditional Chinese and 3 Japanese. Most tests call pure
 * functions; the one that stores a language works on the shared settings store and therefore
 * resets it before and after.
 */
#include "proxy/core/messages.hpp"

#include <gtest/gtest.h>

#include <array>

#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::core {
namespace {

TEST(UiLanguage, TagToIndex) {
  EXPECT_EQ(language_index_of("en"), 0);
  EXPECT_EQ(language_index_of("zh-TW"), 2);
  // Tags are matched with their case: "zh-tw" is not "zh-TW" and gets 1, the same index as an
  // unknown tag such as "fr".
  EXPECT_EQ(language_index_of("zh-tw"), 1);
  EXPECT_EQ(language_index_of("ja"), 3);
  EXPECT_EQ(language_index_of("fr"), 1);
  EXPECT_EQ(language_index_of("zh"), 1);
}

TEST(UiLanguage, LocaleToTag) {
  // Locales are read more loosely than tags: Hong Kong and the Hant script both lead to "zh-TW",
  // and the encoding suffix is ignored. An unsupported or missing locale gives "zh", not English.
  EXPECT_EQ(language_from_locale("zh_HK.UTF-8"), "zh-TW");
  EXPECT_EQ(language_from_locale("zh-Hant"), "zh-TW");
  EXPECT_EQ(language_from_locale("ja_JP.UTF-8"), "ja");
  EXPECT_EQ(language_from_locale("en_US"), "en");
  EXPECT_EQ(language_from_locale("fr_FR"), "zh");
  EXPECT_EQ(language_from_locale(std::nullopt), "zh");
}

TEST(UiLanguage, SettingWins) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  // Asserted, because the checks below mean nothing if the language was not stored.
  ASSERT_TRUE(settings::set_language("zh-TW").has_value());
  EXPECT_EQ(current_ui_language(), "zh-TW");
  EXPECT_EQ(ui_language_index(), 2);
  EXPECT_EQ(no_route_text(ui_language_index(), "GET", "/x"), "Larkspan 不處理 GET /x 請求");
  settings::testing::reset_settings_store();
}

TEST(Messages, QuoteAndJoin) {
  EXPECT_EQ(quote_name(false, R"(a"b)"), R"("a\"b")");
  EXPECT_EQ(quote_name(true, R"(a"b)"), "「a\"b」");
  EXPECT_EQ(quote_name(false, std::string("a\0b\x01", 4)), R"("a\0b\u{1}")");
  // Words are trimmed and blank ones dropped before joining, so no double space is left; with true
  // the words are joined without a space.
  EXPECT_EQ(join_words(false, {" a ", "  ", "b"}), "a b");
  EXPECT_EQ(join_words(true, {" a ", "", "b "}), "ab");
  EXPECT_EQ(join_words(false, {}), "");
}

TEST(Messages, BuildersFillPlaceholders) {
  EXPECT_EQ(no_route_text(0, "POST", "/nope"), "Larkspan has no route for POST /nope");
  EXPECT_EQ(body_wait_timeout_text(3, 30),
            "上流はヘッダーを返しましたが、レスポンス本文が 30 秒以内に届きませんでした");
  EXPECT_EQ(invalid_tool_arguments_text(3, "shell"),
            "ツール呼び出し「shell」は実行されませんでした。引数が出力の途中で切れたか、有効な JSON "
            "ではありませんでした"
            "（出力長の上限に達した場合など）。手順を小さく分けて、もう一度お試しください。");
  EXPECT_EQ(local_cli_task_failed_text("boom").ends_with(": boom"), true);
  // The Japanese form strips every closing "。" from a part before adding its own separator, while
  // the English form below keeps it.
  EXPECT_EQ(search_sources_status_text(3, "OK。。", "down"),
            "個人 ChatGPT アカウント：OK／AI ゲートウェイブリッジ：down");
  EXPECT_EQ(search_sources_status_text(0, "OK。", "down"), "ChatGPT account: OK。; AI gateway bridge: down");
  // The revoked variant says the service ended the connection, in every language.
  const std::array<std::string, 4> revoked = {
      "s.example has ended this device's connection (credential_revoked). Please open Larkspan and reconnect "
      "with a new connection code.",
      "s.example 已终止这台设备的连接（credential_revoked）。请打开 Larkspan，使用新的连接码重新连接。",
      "s.example 已終止這台裝置的連線（credential_revoked）。請開啟 Larkspan，使用新的連線碼重新連線。",
      "s.example はこのデバイスの接続を終了しました（credential_revoked）。Larkspan "
      "を開いて、新しい接続コードで接続し直してください。"};
  for (LanguageIndex i = 0; i < 4; ++i) {
    EXPECT_EQ(device_connection_rejected_text(i, "credential_revoked", true, "s.example"), revoked[i]);
    // Without the revoked flag the wording must differ even though the code is the same: the flag
    // decides, not the code string.
    EXPECT_NE(device_connection_rejected_text(i, "credential_revoked", false, "s.example"), revoked[i]);
  }
  // A detail holding braces is not read as a placeholder.
  EXPECT_EQ(format_localized_pair(0, "{detail}"), "Stream error: {detail}");
}

TEST(Messages, CompletionCheckFailed) {
  // Output of nothing but white space is treated as no output. The arguments describe exit code 2,
  // no timeout, and attempt 2 of 3.
  const auto blank = completion_check_failed_text(0, "make test", true, 2, false, 0, 2, 3, "  \n ");
  EXPECT_TRUE(blank.starts_with(
      "The Larkspan completion check failed (attempt 2 of 3). Check command: `make test`, exit code 2.\n\n"));
  EXPECT_TRUE(blank.ends_with("Do not modify, skip or weaken the check command."));
  // The output is 4 + 4996 = 5000 characters long and only the last 4000 are kept, so "head" must
  // be gone from the message.
  std::string output = "head" + std::string(4996, 'o');
  const auto last = completion_check_failed_text(0, "c", false, 0, true, 60, 3, 3, output);
  EXPECT_NE(
      last.find("timed out after 60 seconds. End of the output:\n\n```\n" + std::string(4000, 'o') + "\n```"),
      std::string::npos);
  EXPECT_EQ(last.find("head"), std::string::npos);
  EXPECT_NE(last.find("\"blocked\""), std::string::npos);
  // With no exit code and no timeout the text shows -1; the 0 passed as the code is not used.
  const auto no_exit = completion_check_failed_text(1, "c", false, 0, false, 0, 1, 3, "");
  EXPECT_NE(no_exit.find("退出码 -1。"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::proxy::core
