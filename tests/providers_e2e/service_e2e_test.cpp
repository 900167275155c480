// The built `larkspan` binary killed with SIGKILL while it has taken Codex over: the next
// start restores Codex's own configuration from the backup, deletes the backup and takes
// Codex over again; an orderly exit then leaves Codex's own configuration in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex/config/codex_config.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/binary_child.hpp"
#include "support/restart_port.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

using namespace std::chrono_literals;

/// Codex's home for the child: a folder inside the temporary home.
testing::EnvOverrides codex_home(const std::filesystem::path& home) {
  return {{"CODEX_HOME", (home / "codex-home").string()}};
}

/// One child process of the binary with its output in files.
class Child : public testing::BinaryChild {
 public:
  Child(const std::filesystem::path& home, std::vector<std::string> args, const std::string& tag)
      : BinaryChild(LK_BINARY, home, std::move(args), tag, codex_home(home)) {}
};

testing::BinaryRun run(const std::filesystem::path& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home, std::move(args), codex_home(home));
}

using testing::wait_until;

constexpr std::string_view kUserConfig =
    "# my own settings\n"
    "approval_policy = \"on-request\"  # keep me\n"
    "\n"
    "[projects.\"/work/a\"]\n"
    "trust_level = \"trusted\"\n";

std::shared_ptr<database::Database> open_db(const testing::TempHome& home) {
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  return db ? *db : nullptr;
}

std::optional<std::string> backup_text(const testing::TempHome& home) {
  auto db = open_db(home);
  if (!db) return std::nullopt;
  auto row = database::dao::proxy::get_live_backup(*db, "codex");
  if (!row || !*row) return std::nullopt;
  return (*row)->original_config;
}

bool taken_over(const std::filesystem::path& config) {
  auto url = codex_config::get_model_provider_base_url(testing::read_file(config));
  return url && providers::takeover::is_takeover_url(*url);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

/// config.toml (which now holds the route token), everything under the data folder, the
/// program's files beside config.toml and its files in the user's configuration folder are
/// the owner's alone. The database with its write-ahead log, the log and the settings must be
/// among what was checked, so a file written elsewhere cannot slip past.
void expect_owner_only_files(const testing::TempHome& home) {
  const auto config = home.path() / "codex-home" / "config.toml";
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  std::set<std::string> seen;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.data_dir())) {
    seen.insert(std::filesystem::relative(e.path(), home.path()).string());
    EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path() << " " << std::oct << mode_of(e.path());
  }
  for (const char* name :
       {".lk-dev/lk-dev.db", ".lk-dev/lk-dev.db-wal", ".lk-dev/lk-dev.db-shm", ".lk-dev/logs",
        ".lk-dev/logs/lk-dev.log", ".lk-dev/backups", ".lk-dev/settings.json"}) {
    EXPECT_TRUE(seen.contains(name)) << name << " was not there to check";
  }
  std::size_t beside_config = 0;
  for (const auto& e : std::filesystem::directory_iterator(config.parent_path())) {
    if (!e.path().filename().string().starts_with("larkspan-")) continue;
    ++beside_config;
    EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path() << " " << std::oct << mode_of(e.path());
  }
  EXPECT_GT(beside_config, 0u) << "the takeover keeps Codex's own files beside config.toml";
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path() / ".config")) {
    if (e.is_directory()) continue;
    EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path() << " " << std::oct << mode_of(e.path());
  }
}

/// Starts the binary on a fresh home with the user's own Codex configuration, saves a
/// connection, takes Codex over and kills the program with SIGKILL.
void take_over_and_kill(const testing::TempHome& home, const testing::ReservedPort& port) {
  const auto config = home.path() / "codex-home" / "config.toml";
  testing::write_file(config, kUserConfig);
  {
    std::filesystem::create_directories(home.data_dir());
    auto db = open_db(home);
    ASSERT_TRUE(db);
    auto global = database::dao::proxy::get_global_proxy_config(*db);
    global->listen_port = port.number();  // each start binds it
    ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(*db, *global));
  }

  std::optional<Child> first(std::in_place, home.path(), std::vector<std::string>{"run"}, "first");
  ASSERT_TRUE(wait_until([&] {
    return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
  })) << first->err();
  auto saved =
      run(home.path(), {"invoke", "save_custom_codex_connection",
                        R"({"name":"Relay","baseUrl":"https://relay.example.com/v1","apiKey":"sk-e2e",)"
                        R"("model":"gpt-test","apiFormat":"openai_responses","routingEnabled":true})"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  auto on =
      run(home.path(), {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})"});
  ASSERT_EQ(on.code, 0) << on.err;
  ASSERT_TRUE(taken_over(config));
  expect_owner_only_files(home);
  first->kill_hard();
}

TEST(ServiceE2e, KilledWhileTakenOverIsRestoredAndTakenOverAgainAtTheNextStart) {
  testing::TempHome home;
  testing::ReservedPort port;
  const auto config = home.path() / "codex-home" / "config.toml";
  ASSERT_NO_FATAL_FAILURE(take_over_and_kill(home, port));

  // What the crash left: the taken-over file and the backup of the user's own configuration.
  EXPECT_TRUE(taken_over(config));
  auto left = backup_text(home);
  ASSERT_TRUE(left);
  EXPECT_NE(left->find("# my own settings"), std::string::npos);

  std::optional<Child> second(std::in_place, home.path(), std::vector<std::string>{"run"}, "second");
  ASSERT_TRUE(wait_until([&] {
    const auto log = testing::read_file(home.data_dir() / "logs" / "lk-dev.log");
    return log.find("已恢复 codex 的代理接管状态") != std::string::npos;
  })) << second->err();
  const auto log = testing::read_file(home.data_dir() / "logs" / "lk-dev.log");
  EXPECT_NE(log.find("检测到上次异常退出"), std::string::npos);
  EXPECT_NE(log.find("已从异常退出中恢复 Live 配置"), std::string::npos);
  EXPECT_TRUE(taken_over(config));
  auto fresh = backup_text(home);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->find("# my own settings"), std::string::npos);
  EXPECT_NE(fresh->find("relay.example.com"), std::string::npos);

  // An orderly exit puts Codex's own configuration back and keeps the takeover flag.
  second->terminate();
  EXPECT_EQ(second->wait(), 0);
  second.reset();
  const auto restored = testing::read_file(config);
  EXPECT_FALSE(taken_over(config)) << restored;
  EXPECT_NE(restored.find("# my own settings\n"), std::string::npos);
  EXPECT_NE(restored.find("approval_policy = \"on-request\"  # keep me\n"), std::string::npos);
  EXPECT_NE(restored.find("relay.example.com"), std::string::npos);
  EXPECT_FALSE(backup_text(home));
  auto db = open_db(home);
  ASSERT_TRUE(db);
  EXPECT_TRUE(database::dao::proxy::get_app_proxy_config(*db, "codex")->enabled);
}

// A crash can leave the recovery file of a guarded write empty or cut short: the next start sets
// it aside, still restores Codex's own configuration from the backup, and the takeover can be
// turned off.
TEST(ServiceE2e, UnreadableRecoveryFileAtStartIsSetAsideAndTheTakeoverTurnsOff) {
  const std::string whole =
      R"({"version":1,"changes":[{"target":"Config","before":null,"after":"a = 1\n"}]})";
  const std::string cases[] = {"", whole.substr(0, 30)};
  for (const auto& pending : cases) {
    testing::TempHome home;
    testing::ReservedPort port;
    const auto codex_dir = home.path() / "codex-home";
    const auto config = codex_dir / "config.toml";
    ASSERT_NO_FATAL_FAILURE(take_over_and_kill(home, port));
    testing::write_file(codex_dir / "larkspan-config-pending.json", pending);

    std::optional<Child> second(std::in_place, home.path(), std::vector<std::string>{"run"}, "second");
    ASSERT_TRUE(wait_until([&] {
      const auto log = testing::read_file(home.data_dir() / "logs" / "lk-dev.log");
      return log.find("已恢复 codex 的代理接管状态") != std::string::npos;
    })) << second->err();
    const auto log = testing::read_file(home.data_dir() / "logs" / "lk-dev.log");
    EXPECT_NE(log.find("Invalid Larkspan configuration recovery file set aside at"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Codex configuration recovery failed"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(codex_dir / "larkspan-config-pending.json"));

    auto off =
        run(home.path(), {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":false})"});
    EXPECT_EQ(off.code, 0) << off.err;
    const auto restored = testing::read_file(config);
    EXPECT_FALSE(taken_over(config)) << restored;
    EXPECT_NE(restored.find("# my own settings\n"), std::string::npos) << restored;
    second->terminate();
    EXPECT_EQ(second->wait(), 0);
  }
}

}  // namespace
}  // namespace larkspan
