// The takeover turned off while the database's disk is full: the database cannot record the
// end of the takeover, so the answer, the takeover flag, the backup and Codex's config.toml all
// say it is still on; with room again, turning off gives the user's file back.
//
// A save refused because Codex's folder is full leaves nothing that a later start would complete.
//
// The full disk is a small tmpfs holding the database or Codex's folder, mounted in a mount
// namespace of its own:
// the test runs itself again under `unshare -rm` (a user namespace, so no privilege is needed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "codex/config_write/codex_config_write.hpp"
#include "codex/live/live_provider.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "settings/store.hpp"
#include "support/binary_child.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace svc = providers::takeover;
namespace proxy_dao = database::dao::proxy;

constexpr std::string_view kChildVariable = "LK_FULL_DISK_CHILD";

/// Fills the file system of `folder` until a write meets ENOSPC; the filler's path.
std::filesystem::path fill_up(const std::filesystem::path& folder) {
  const auto filler = folder / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return filler;
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
  return filler;
}

/// A 4 MiB tmpfs mounted at `at` (created) while alive.
struct SmallDisk {
  explicit SmallDisk(const std::filesystem::path& where) : at(where) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  std::filesystem::path at;
  bool mounted = false;
};

/// The program's database at `path`, opened as the program opens it.
AppResult<std::shared_ptr<database::Database>> open_database(const std::filesystem::path& path) {
  database::Collaborators collaborators;
  collaborators.sanitize_codex_settings = [](const json::value& s, const std::optional<std::string>& c) {
    return codex_live::sanitize_provider_settings(s, c ? std::optional<std::string_view>(*c) : std::nullopt);
  };
  return database::open_database_at(path, collaborators);
}

/// The test's body, inside the namespace: the database on a 4 MiB tmpfs, Codex's home on the
/// ordinary temporary folder.
void turn_off_on_a_full_disk() {
  TempHome home;
  const auto codex_home = home.path() / ".codex";
  std::filesystem::create_directories(codex_home);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  settings::testing::reset_settings_store();
  const auto disk = home.path() / "small-disk";
  SmallDisk small(disk);
  ASSERT_TRUE(small.mounted) << std::strerror(errno);
  auto db = open_database(disk / "lk-dev.db");
  ASSERT_TRUE(db) << db.error().display();
  auto global = proxy_dao::get_global_proxy_config(**db);
  global->listen_port = 0;
  ASSERT_TRUE(proxy_dao::update_global_proxy_config(**db, *global));
  auto service = std::make_shared<svc::ProxyService>(*db);

  const auto config = codex_home / "config.toml";
  write_file(config, "# mine\napproval_policy = \"on-request\"\n");
  const auto provider =
      custom_responses_provider("relay", "Relay", "sk-upstream", "m", "https://relay.example.com/v1");
  ASSERT_TRUE(providers::catalog::add_provider(*service, provider));
  const auto users_file = read_file(config);
  auto on = svc::set_takeover_for_app(*service, "codex", true, true);
  ASSERT_TRUE(on) << on.error().display();
  ASSERT_TRUE(svc::is_live_taken_over());

  // Everything written so far is in the database file; then the disk is full.
  {
    auto lock = (*db)->lock();
    ASSERT_TRUE(lock->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const auto filler = fill_up(disk);
  auto off = svc::set_takeover_for_app(*service, "codex", false, true);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().display().starts_with("清除 codex enabled 状态失败: ")) << off.error().display();
  EXPECT_TRUE(proxy_dao::get_app_proxy_config(**db, "codex")->enabled);
  EXPECT_TRUE(*proxy_dao::get_live_backup(**db, "codex"));
  EXPECT_TRUE(svc::is_live_taken_over()) << read_file(config);
  auto probe = svc::probe_codex_route(*service);
  ASSERT_TRUE(probe) << probe.error().display();
  EXPECT_TRUE(probe->first) << read_file(config);

  // Room again: turning off ends the takeover and gives the user's file back.
  std::filesystem::remove(filler);
  auto again = svc::set_takeover_for_app(*service, "codex", false, true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read_file(config), users_file);
  EXPECT_FALSE(proxy_dao::get_app_proxy_config(**db, "codex")->enabled);
  EXPECT_FALSE(*proxy_dao::get_live_backup(**db, "codex"));
  if (svc::is_server_running(*service)) (void)svc::stop_proxy_server(*service);
  service.reset();
  db->reset();
  settings::testing::reset_settings_store();
  ::unsetenv("CODEX_HOME");
}

/// Runs `suite`'s test again in a user and mount namespace of its own.
void run_namespaced(std::string_view suite) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  TempHome outer;
  BinaryChild child("/usr/bin/unshare", outer.path(),
                    {"-rm", self.string(), "--gtest_filter=" + std::string(suite) + ".*"}, "namespaced",
                    {{std::string(kChildVariable), "1"}});
  const auto code = child.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << child.out() << child.err();
  if (*code != 0 && child.err().find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no user and mount namespaces here: " << child.err();
  }
  EXPECT_EQ(*code, 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test."), std::string::npos) << child.out();
}

TEST(TakeoverOnAFullDisk, TurningOffThatTheDatabaseCannotRecordLeavesTheTakeoverWhole) {
  if (std::getenv(std::string(kChildVariable).c_str()) != nullptr) {
    turn_off_on_a_full_disk();
    return;
  }
  run_namespaced("TakeoverOnAFullDisk");
}

/// The test's body, inside the namespace: Codex's home on a 4 MiB tmpfs that fills up (another
/// program writing there) right after the save's recovery file was written, the database on the
/// ordinary temporary folder. The save is refused and leaves nothing a later start completes.
void save_refused_for_a_full_codex_folder() {
  TempHome home;
  const auto codex_home = home.path() / "small-disk";
  SmallDisk small(codex_home);
  ASSERT_TRUE(small.mounted) << std::strerror(errno);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  settings::testing::reset_settings_store();
  auto db = open_database(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db) << db.error().display();
  auto global = proxy_dao::get_global_proxy_config(**db);
  global->listen_port = 0;
  ASSERT_TRUE(proxy_dao::update_global_proxy_config(**db, *global));
  std::optional<svc::ProxyService> service;
  service.emplace(*db);

  const auto config = codex_home / "config.toml";
  write_file(config, "# mine\napproval_policy = \"on-request\"\n");
  ASSERT_TRUE(providers::catalog::add_provider(
      *service,
      custom_responses_provider("relay", "Relay", "sk-upstream", "model-A", "https://a.example.com/v1")));
  const auto users_file = read_file(config);
  auto on = svc::set_takeover_for_app(*service, "codex", true, true);
  ASSERT_TRUE(on) << on.error().display();

  std::optional<std::filesystem::path> filler;
  codex_config_write::detail::set_write_step_hook([&](std::string_view step) {
    if (step == "pending" && !filler &&
        read_file(codex_home / codex_config_write::kPendingFileName).find("model-B") != std::string::npos)
      filler = fill_up(codex_home);
  });
  auto saved = providers::catalog::update_provider(
      *service, std::string("relay"),
      custom_responses_provider("relay", "Relay", "sk-upstream", "model-B", "https://b.example.com/v1"));
  codex_config_write::detail::set_write_step_hook({});
  ASSERT_TRUE(filler) << "the save never reached Codex's file";
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("No space left on device"), std::string::npos)
      << saved.error().display();
  EXPECT_FALSE(std::filesystem::exists(codex_home / codex_config_write::kPendingFileName));
  EXPECT_EQ(read_file(config).find("model-B"), std::string::npos) << read_file(config);

  // Room again, and the program killed: the next start and its quit give the user's file back
  // with the connection the database kept, never the refused one.
  std::filesystem::remove(*filler);
  ASSERT_TRUE(svc::stop_proxy_server(*service));
  std::optional<svc::ProxyService> next;
  next.emplace(*db);
  svc::recover_after_abnormal_exit(*next);
  svc::cleanup_before_exit(*next);
  EXPECT_EQ(read_file(config), users_file);
  auto stored = database::dao::providers::get_provider_by_id(**db, "relay", "codex");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(json::serialize((*stored)->settings_config).find("model-B"), std::string::npos);
  next.reset();
  service.reset();
  db->reset();
  settings::testing::reset_settings_store();
  ::unsetenv("CODEX_HOME");
}

TEST(CodexsFolderOnAFullDisk, ASaveRefusedForTheFullDiskNeverLandsLater) {
  if (std::getenv(std::string(kChildVariable).c_str()) != nullptr) {
    save_refused_for_a_full_codex_folder();
    return;
  }
  run_namespaced("CodexsFolderOnAFullDisk");
}

}  // namespace
}  // namespace larkspan::testing
