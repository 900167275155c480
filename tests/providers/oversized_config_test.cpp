// A config.toml past the 8 MiB the program reads: a connection save refuses it at once and
// leaves it as it is, as the takeover does; the end of a takeover (turned off, the quit, the
// start-up recovery after a crash) over such a text the user wrote meanwhile moves it aside
// unread and puts Codex's own configuration back, so that Codex never stays on the proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <functional>
#include <vector>

#include "database/dao/proxy.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/log_capture.hpp"
#include "support/takeover/takeover_ends.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing::oversized_config {
namespace {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace svc = providers::takeover;

constexpr std::size_t kLimit = 8 * 1024 * 1024;

json::object switch_to(bool enabled) { return json::object{{"appType", "codex"}, {"enabled", enabled}}; }

/// `text` grown by project tables past `size` bytes: a real-looking file, only larger.
std::string grown_past(std::string text, std::size_t size) {
  for (int i = 0; text.size() <= size; ++i)
    text += "\n[projects.\"/home/u/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  return text;
}

std::vector<std::filesystem::path> set_aside_copies(const TakeoverFixture& f) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(f.codex_home())) {
    if (entry.path().filename().string().starts_with("config.toml.unparsable-")) out.push_back(entry.path());
  }
  return out;
}

json::object connection(std::string_view base_url) {
  return json::object{{"name", "Relay"},
                      {"baseUrl", base_url},
                      {"apiKey", "sk-two"},
                      {"model", "gpt-test"},
                      {"apiFormat", "openai_responses"},
                      {"routingEnabled", true}};
}

TEST(OversizedConfig, AConnectionSaveOverAFilePastTheLimitIsRefusedWithItAndLeavesTheFile) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  const std::string large = grown_past(f.config(), kLimit);
  f.write_config(large);
  auto saved = f.invoke("save_custom_codex_connection", connection("https://relay2.example.com/v1"));
  ASSERT_FALSE(saved.ok);
  EXPECT_NE(saved.error_text().find("8388608"), std::string::npos) << saved.error_text();
  EXPECT_EQ(f.config(), large);
  EXPECT_TRUE(set_aside_copies(f).empty());
}

// A file just under the limit, whose taken-over text would pass it: the takeover is refused with
// nothing changed (no backup, no flag, the user's file as it was), and a save is not refused after.
TEST(OversizedConfig, ATakeoverWhoseTextWouldPassTheLimitIsRefusedWithNothingChanged) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  const std::string large = grown_past(f.config(), kLimit - 200);
  ASSERT_LE(large.size(), kLimit);
  f.write_config(large);
  auto on = f.invoke("set_proxy_takeover_for_app", switch_to(true));
  ASSERT_FALSE(on.ok);
  EXPECT_NE(on.error_text().find("8388608"), std::string::npos) << on.error_text();
  EXPECT_TRUE(f.config() == large) << "the user's file changed";
  EXPECT_FALSE(svc::is_live_taken_over());
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_FALSE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);
  EXPECT_FALSE(std::filesystem::exists(f.codex_home() / "larkspan-config-pending.json"));
  EXPECT_TRUE(set_aside_copies(f).empty());
}

// 9 MiB, and 16 MiB: the text the restore replaces and the one it writes once made a recovery
// file past the 32 MiB the writer reads back, and the restore failed with Codex on the proxy.
TEST(OversizedConfig, TheEndOfATakeoverOverATextPastTheLimitSetsItAsideAndPutsCodexsFileBack) {
  const auto ends = the_ends_of_a_takeover();
  for (const std::size_t size : {9 * 1024 * 1024, 16 * 1024 * 1024}) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(end.label) + ", " + std::to_string(size) + " bytes");
      TakeoverFixture f;
      f.write_config("approval_policy = \"on-request\"  # keep me\n");
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
      const std::string users_file = f.config();
      ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", switch_to(true)).ok);
      const std::string large = grown_past(f.config(), size);
      f.write_config(large);

      LogCapture log;
      std::optional<svc::ProxyService> next;
      auto& service = end.end(f, next);
      const auto copies = set_aside_copies(f);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_TRUE(read_file(copies[0]) == large) << "the set-aside text differs from the user's";
      struct stat st {};
      ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(log.contains("恢复前已将其原文移到 " + copies[0].string())) << log.text();
      EXPECT_FALSE(log.contains("恢复 Live 配置失败")) << log.text();

      EXPECT_EQ(svc::is_live_taken_over(), end.taken_over_after) << f.config();
      if (!end.taken_over_after) {
        EXPECT_EQ(f.config(), users_file);
        EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
        EXPECT_FALSE(svc::is_server_running(service));
      } else {
        svc::cleanup_before_exit(service);
        EXPECT_EQ(f.config(), users_file);
      }
    }
  }
}

}  // namespace
}  // namespace larkspan::testing::oversized_config
