// A config.toml that does not parse: the end of a takeover (turned off, the quit, the start-up
// recovery after a crash) puts Codex's own configuration back over it and keeps what the user
// typed as a copy beside it; a takeover that fails on such a file leaves no backup behind.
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

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace svc = providers::takeover;

constexpr std::string_view kBrokenFileUsersConfig =
    "# my own settings\n"
    "approval_policy = \"on-request\"  # keep me\n"
    "\n"
    "[projects.\"/work/a\"]\n"
    "trust_level = \"trusted\"\n";

json::object switch_to(bool enabled) { return json::object{{"appType", "codex"}, {"enabled", enabled}}; }

/// The copies of an unparsable config.toml kept in Codex's folder.
std::vector<std::filesystem::path> kept_copies(const TakeoverFixture& f) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(f.codex_home())) {
    if (entry.path().filename().string().starts_with("config.toml.unparsable-")) out.push_back(entry.path());
  }
  return out;
}

/// A typo saved into the taken-over file: a key without its value.
std::string with_typo(std::string text) {
  const std::string model = "model = \"gpt-test\"";
  const auto at = text.find(model);
  if (at == std::string::npos) throw std::runtime_error("no model line in: " + text);
  return text.replace(at, model.size(), "model = ");
}

TEST(BrokenFile, TheEndOfATakeoverPutsCodexsOwnFileBackAndKeepsWhatTheUserTyped) {
  const auto ends = the_ends_of_a_takeover();
  for (const auto& end : ends) {
    SCOPED_TRACE(end.label);
    TakeoverFixture f;
    f.write_config(kBrokenFileUsersConfig);
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    const std::string users_file = f.config();
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", switch_to(true)).ok);
    const std::string broken = with_typo(f.config());
    f.write_config(broken);
    // Every other write still refuses the file, and keeps no copy.
    auto update = svc::write_live_snapshot(json::object{{"config", "model = \"x\"\n"}}, false);
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().display().find("TOML"), std::string::npos) << update.error().display();
    EXPECT_TRUE(kept_copies(f).empty());

    LogCapture log;
    std::optional<svc::ProxyService> next;
    auto& service = end.end(f, next);
    const auto copies = kept_copies(f);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), broken);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("恢复前已将其原文保存到 " + copies[0].string())) << log.text();
    EXPECT_FALSE(log.contains("恢复 Live 配置失败")) << log.text();

    EXPECT_EQ(svc::is_live_taken_over(), end.taken_over_after) << f.config();
    if (!end.taken_over_after) {
      EXPECT_EQ(f.config(), users_file);
      EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
      EXPECT_FALSE(svc::is_server_running(service));
    } else {
      // Taken over again from the file put back: the next end gives it back once more.
      svc::cleanup_before_exit(service);
      EXPECT_EQ(f.config(), users_file);
    }
  }
}

TEST(BrokenFile, ATakeoverThatFailsOnItLeavesNoBackupBehind) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  const std::string broken = with_typo(f.config());
  f.write_config(broken);
  auto on = f.invoke("set_proxy_takeover_for_app", switch_to(true));
  ASSERT_FALSE(on.ok);
  EXPECT_EQ(f.config(), broken);
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_FALSE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);
  EXPECT_TRUE(kept_copies(f).empty());  // nothing was written over the user's file

  // The user mends the file: saves, the quit and the next start find nothing left over.
  f.write_config(kBrokenFileUsersConfig);
  LogCapture log;
  f.save_connection("Relay", "https://relay2.example.com/v1", "sk-one");
  svc::cleanup_before_exit(f.service());
  svc::ProxyService next(f.db());
  svc::recover_after_abnormal_exit(next);
  EXPECT_FALSE(log.contains("恢复 Live 配置失败")) << log.text();
  EXPECT_NE(f.config().find("relay2.example.com"), std::string::npos) << f.config();
  EXPECT_NE(f.config().find("# my own settings"), std::string::npos) << f.config();
}

// A table header of 16,000 keys (each a table one level deeper) is refused with the reason, as
// any file that does not parse: nothing is written and no backup is left.
TEST(BrokenFile, ATakeoverOverATableHeaderOfThousandsOfKeysIsRefusedWithTheReason) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  std::string deep = f.config() + "\n[k0";
  for (int i = 1; i < 16000; ++i) deep += ".k" + std::to_string(i);
  deep += "]\nx = 1\n";
  f.write_config(deep);
  auto on = f.invoke("set_proxy_takeover_for_app", switch_to(true));
  ASSERT_FALSE(on.ok);
  EXPECT_NE(on.error_text().find("exceeded maximum nested key depth of 256"), std::string::npos)
      << on.error_text();
  EXPECT_EQ(f.config(), deep);
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_TRUE(kept_copies(f).empty());
}

// A config.toml past the 8 MiB the program reads is refused with the limit and left as it is.
TEST(BrokenFile, ATakeoverOverAConfigTomlPast8MiBIsRefusedWithTheLimit) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  std::string large = f.config();
  for (int i = 0; large.size() <= 8 * 1024 * 1024; ++i)
    large += "\n[projects.\"/home/u/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  f.write_config(large);
  auto on = f.invoke("set_proxy_takeover_for_app", switch_to(true));
  ASSERT_FALSE(on.ok);
  EXPECT_NE(on.error_text().find("8388608"), std::string::npos) << on.error_text();
  EXPECT_EQ(f.config(), large);
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
}

// config.toml a link to the user's dotfiles: the writer refuses it, so the takeover is refused
// before it takes a backup; the quit then finds nothing to put back and logs no failed restore.
TEST(BrokenFile, ATakeoverOverALinkedConfigTomlIsRefusedAndLeavesNoBackup) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  const auto dotfile = f.codex_home().parent_path() / "dotfiles-config.toml";
  write_file(dotfile, f.config());
  const std::string users_file = f.config();
  std::filesystem::remove(f.config_path());
  std::filesystem::create_symlink(dotfile, f.config_path());
  auto on = f.invoke("set_proxy_takeover_for_app", switch_to(true));
  ASSERT_FALSE(on.ok);
  EXPECT_NE(on.error_text().find("不是普通文件"), std::string::npos) << on.error_text();
  EXPECT_FALSE(*proxy_dao::get_live_backup(*f.db(), "codex"));
  EXPECT_FALSE(proxy_dao::get_app_proxy_config(*f.db(), "codex")->enabled);
  EXPECT_TRUE(std::filesystem::is_symlink(f.config_path()));
  EXPECT_EQ(read_file(dotfile), users_file);
  LogCapture log;
  svc::cleanup_before_exit(f.service());
  EXPECT_FALSE(log.contains("恢复 Live 配置失败")) << log.text();
  EXPECT_FALSE(log.contains("检测到接管残留")) << log.text();
}

}  // namespace
}  // namespace larkspan::testing
