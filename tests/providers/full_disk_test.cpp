// The takeover turned off while the database's disk is full: the database cannot record the
// end of the takeover, so the answer, the takeover flag, the backup and Codex's config.toml all
// say it is still on; with room again, turning off gives the user's file back.
//
// The full disk is a small tmpfs holding the database, mounted in a mount namespace of its own:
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

#include "codex/live/live_provider.hpp"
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

/// The test's body, inside the namespace: the database on a 4 MiB tmpfs, Codex's home on the
/// ordinary temporary folder.
void turn_off_on_a_full_disk() {
  TempHome home;
  const auto codex_home = home.path() / ".codex";
  std::filesystem::create_directories(codex_home);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  settings::testing::reset_settings_store();
  const auto disk = home.path() / "small-disk";
  std::filesystem::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  database::Collaborators collaborators;
  collaborators.sanitize_codex_settings = [](const json::value& s, const std::optional<std::string>& c) {
    return codex_live::sanitize_provider_settings(s, c ? std::optional<std::string_view>(*c) : std::nullopt);
  };
  auto db = database::open_database_at(disk / "lk-dev.db", collaborators);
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

TEST(TakeoverOnAFullDisk, TurningOffThatTheDatabaseCannotRecordLeavesTheTakeoverWhole) {
  if (std::getenv(std::string(kChildVariable).c_str()) != nullptr) {
    turn_off_on_a_full_disk();
    return;
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  TempHome outer;
  BinaryChild child("/usr/bin/unshare", outer.path(),
                    {"-rm", self.string(), "--gtest_filter=TakeoverOnAFullDisk.*"}, "namespaced",
                    {{std::string(kChildVariable), "1"}});
  const auto code = child.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << child.out() << child.err();
  if (*code != 0 && child.err().find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no user and mount namespaces here: " << child.err();
  }
  EXPECT_EQ(*code, 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test."), std::string::npos) << child.out();
}

}  // namespace
}  // namespace larkspan::testing
