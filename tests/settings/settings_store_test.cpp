#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <thread>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "platform/data_protection.hpp"
#include "settings/accessors.hpp"
#include "settings_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"

namespace larkspan::settings {
namespace {

namespace fs = std::filesystem;

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) out.push_back(e.path());
  }
  return out;
}

TEST_F(SettingsTest, FirstSetterCreatesThePrivateFileInTableOrder) {
  EXPECT_EQ(get_app_settings(), AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  ASSERT_TRUE(set_privacy_mode(true));
  EXPECT_EQ(read_settings(), R"({
  "showInTray": true,
  "minimizeToTrayOnClose": true,
  "useAppWindowControls": false,
  "launchOnStartup": false,
  "silentStartup": false,
  "enableLocalProxy": false,
  "enableFailoverToggle": false,
  "showProfileSwitcher": true,
  "preserveCodexOfficialAuthOnSwitch": false,
  "unifyCodexSessionHistory": false,
  "privacyMode": true,
  "sharingAutoStart": false,
  "callOutputDiagnostics": false,
  "egressProxy": {
    "openaiViaProxy": false,
    "relayViaProxy": false,
    "proxyUrl": ""
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const auto in_memory = get_app_settings();
  reload();
  EXPECT_EQ(get_app_settings(), in_memory);
  EXPECT_TRUE(get_privacy_mode());
}

// The rename has put the new file in place when the folder's flush fails: the save stands, so
// the record in memory and the file agree (and the next start reads what the user now sees).
TEST_F(SettingsTest, AFolderThatCannotBeFlushedAfterTheRenameKeepsTheStoreAndTheFileTogether) {
  ASSERT_TRUE(set_privacy_mode(false));
  larkspan::testing::LogCapture log;
  config::detail::set_folder_sync_hook([](const std::filesystem::path&) { return EIO; });
  const auto saved = set_privacy_mode(true);
  config::detail::set_folder_sync_hook({});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_TRUE(get_privacy_mode());
  EXPECT_NE(read_settings().find("\"privacyMode\": true"), std::string::npos) << read_settings();
  EXPECT_TRUE(log.contains("写入后无法将文件夹同步到磁盘（新内容已就位）")) << log.text();
  reload();
  EXPECT_TRUE(get_privacy_mode());
}

TEST_F(SettingsTest, LoadNormalisesButNeverRewrites) {
  const std::string text =
      R"({"zzz":1,"language":" zh-TW ","codexConfigDir":"   ","privacyMode":true,)"
      R"("webdavSync":{"enabled":true},"s3Sync":{"endpoint":"e"},"codexSessionSync":{"deviceId":"  d  "}})";
  write_settings(text);
  const auto s = get_app_settings();
  EXPECT_EQ(s.language, "zh-TW");
  EXPECT_FALSE(s.codex_config_dir);
  EXPECT_FALSE(s.webdav_sync);
  EXPECT_FALSE(s.s3_sync);
  EXPECT_EQ(s.codex_session_sync->device_id, "d");
  EXPECT_TRUE(s.privacy_mode);
  EXPECT_EQ(read_settings(), text);

  ASSERT_TRUE(set_sharing_auto_start(true));
  const auto written = read_settings();
  EXPECT_EQ(written.find("zzz"), std::string::npos);
  EXPECT_LT(written.find("\"language\""), written.find("\"privacyMode\""));
  EXPECT_EQ(written.find("webdavSync"), std::string::npos);
}

TEST_F(SettingsTest, LanguagesOutsideTheFourLoadAsAbsent) {
  for (const std::string value : {"zh-CN", "EN", ""}) {
    write_settings(R"({"language":")" + value + R"("})");
    reload();
    EXPECT_FALSE(get_app_settings().language) << value;
  }
}

TEST_F(SettingsTest, UnreadableFileDisablesSaving) {
  std::filesystem::create_directories(settings_file());  // a folder where the file should be
  EXPECT_EQ(get_app_settings(), AppSettings{});
  EXPECT_TRUE(saving_disabled());
  auto saved = set_privacy_mode(true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "settings.unreadable_not_saved");
  EXPECT_EQ(
      saved.error().en,
      "The settings file could not be read, so this change was not saved to avoid overwriting it. Please "
      "check the permissions of settings.json and restart the app.");
  EXPECT_FALSE(get_privacy_mode());
  EXPECT_FALSE(set_backup_policy(3, 1));
  EXPECT_EQ(get_backup_retain_count(), 10u);
  EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
  EXPECT_TRUE(set_aside_copies(home_.data_dir()).empty());
}

TEST_F(SettingsTest, BrokenFilesAreSetAsideAndReplacedByTheNextSave) {
  const std::vector<std::string> broken = {
      R"({"language":"en","language":"en"})",
      R"({"privacyMode":true,})",
      R"({"privacyMode":true} x)",
      "\xEF\xBB\xBF{}",                  // UTF-8 with a byte-order mark
      std::string("\xFF\xFE{\0}\0", 6),  // UTF-16
  };
  for (const auto& text : broken) {
    std::filesystem::remove_all(home_.data_dir());
    write_settings(text);
    reload();
    EXPECT_EQ(get_app_settings(), AppSettings{});
    EXPECT_FALSE(saving_disabled());
    const auto copies = set_aside_copies(home_.data_dir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(larkspan::testing::read_file(copies[0]), text);
    EXPECT_EQ(read_settings(), text);  // left where it is until a setter saves
    ASSERT_TRUE(set_call_output_diagnostics(true));
    EXPECT_NE(read_settings(), text);
    EXPECT_TRUE(record::from_text<AppSettings>(read_settings()));
  }
}

// A damaged settings.json is copied aside as every damaged file of the data folder is: owner-only,
// once for the same damaged bytes however often it is loaded (behind a link, where no save has
// replaced it yet, say), and a second damage within the same second beside the first, never
// over it.
TEST_F(SettingsTest, DamagedFilesAreCopiedAsideOnceEachAndNeverOverAnEarlierCopy) {
  const fs::path dotfiles = home_.path() / "dotfiles";
  fs::create_directories(home_.data_dir());
  larkspan::testing::write_file(dotfiles / "settings.json", R"({"privacyMode":true,})");
  fs::create_symlink(dotfiles / "settings.json", settings_file());
  for (int start = 0; start < 3; ++start) {
    reload();
    EXPECT_EQ(get_app_settings(), AppSettings{}) << start;
  }
  auto copies = set_aside_copies(home_.data_dir());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(larkspan::testing::read_file(copies[0]), R"({"privacyMode":true,})");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_symlink(settings_file()));

  // Two other damages one after the other: each keeps its own copy.
  for (const std::string text : {R"({"language":"en","language":"en"})", R"({"privacyMode":true} x)"}) {
    larkspan::testing::write_file(dotfiles / "settings.json", text);
    reload();
    EXPECT_EQ(get_app_settings(), AppSettings{});
  }
  copies = set_aside_copies(home_.data_dir());
  std::vector<std::string> kept;
  for (const auto& copy : copies) kept.push_back(larkspan::testing::read_file(copy));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{R"({"language":"en","language":"en"})",
                                            R"({"privacyMode":true,})", R"({"privacyMode":true} x)"}));
}

TEST_F(SettingsTest, MissingDataFolderCountsAsMissingFile) {
  ASSERT_FALSE(std::filesystem::exists(home_.data_dir()));
  EXPECT_EQ(get_app_settings(), AppSettings{});
  EXPECT_FALSE(saving_disabled());
  ASSERT_TRUE(set_launch_on_startup());
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsTest, CredentialsAreProtectedOnDiskAndClearInMemory) {
  ImageGenSettings image;
  image.relay_api_key = "sk-relay-secret";
  ASSERT_TRUE(set_image_gen(image));
  QuorvelOfficialSettings official;
  official.api_key = "qv-own-key";
  ASSERT_TRUE(set_quorvel_official(official));

  const auto text = read_settings();
  EXPECT_EQ(text.find("sk-relay-secret"), std::string::npos);
  EXPECT_EQ(text.find("qv-own-key"), std::string::npos);
  EXPECT_NE(text.find(platform::kProtectedPrefix), std::string::npos);
  EXPECT_EQ(get_app_settings().image_gen->relay_api_key, "sk-relay-secret");

  reload();
  const auto s = get_app_settings();
  EXPECT_EQ(s.image_gen->relay_api_key, "sk-relay-secret");
  EXPECT_EQ(s.quorvel_official->api_key, "qv-own-key");
}

TEST_F(SettingsTest, ClearCredentialsFromAnOlderFileStillReadAndGetProtected) {
  write_settings(R"({"webdavSync":{"baseUrl":"https://dav","username":"u","password":" p w "},)"
                 R"("s3Sync":{"bucket":"b","secretAccessKey":"s3-secret"}})");
  auto s = get_app_settings();
  EXPECT_EQ(s.webdav_sync->password, " p w ");
  EXPECT_EQ(s.s3_sync->secret_access_key, "s3-secret");
  ASSERT_TRUE(set_privacy_mode(false));
  const auto text = read_settings();
  EXPECT_EQ(text.find("s3-secret"), std::string::npos);
  EXPECT_EQ(text.find(" p w "), std::string::npos);
  reload();
  EXPECT_EQ(get_app_settings().webdav_sync->password, " p w ");
  EXPECT_EQ(get_app_settings().s3_sync->secret_access_key, "s3-secret");
}

TEST_F(SettingsTest, AProtectedValueThatCannotBeOpenedIsKept) {
  // Sealed elsewhere (another user's key): kept as read, and written back unchanged.
  const std::string foreign = std::string(platform::kProtectedPrefix) + std::string(44, 'A');
  write_settings(R"({"imageGen":{"relayApiKey":")" + foreign + R"("}})");
  EXPECT_EQ(get_app_settings().image_gen->relay_api_key, foreign);
  ASSERT_TRUE(set_privacy_mode(true));
  EXPECT_NE(read_settings().find(foreign), std::string::npos);
}

TEST_F(SettingsTest, ConcurrentSettersBothReachTheFile) {
  std::thread a([] { ASSERT_TRUE(set_privacy_mode(true)); });
  std::thread b([] { ASSERT_TRUE(set_sharing_auto_start(true)); });
  a.join();
  b.join();
  reload();
  EXPECT_TRUE(get_privacy_mode());
  EXPECT_TRUE(get_sharing_auto_start());
}

TEST_F(SettingsTest, EmptyObjectLoadsAsDefaultsAndStaysUntouched) {
  write_settings("{}");
  EXPECT_EQ(get_app_settings(), AppSettings{});
  EXPECT_EQ(read_settings(), "{}");
  EXPECT_TRUE(set_aside_copies(home_.data_dir()).empty());
}

}  // namespace
}  // namespace larkspan::settings

namespace larkspan::settings {
namespace {

TEST_F(SettingsTest, AFailureInsideAnUpdatePoisonsTheLockButKeepsTheRecord) {
  ASSERT_TRUE(set_current_provider_codex("p1"));
  auto failed = update_app_settings([](AppSettings& s) {
    s.privacy_mode = true;
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppErrorKind::Lock);
  EXPECT_FALSE(get_privacy_mode());            // the clone was dropped
  EXPECT_FALSE(get_current_provider_codex());  // these two read as absent once poisoned
  EXPECT_FALSE(get_codex_config_dir_override());
  EXPECT_EQ(get_app_settings().current_provider_codex, "p1");  // the others go on with the stored copy
  ASSERT_TRUE(set_privacy_mode(true));
  EXPECT_TRUE(get_privacy_mode());
}

// A settings call made inside a settings update on the same thread is the caller's fault: builds
// with assertions stop there; the others log it, serve a read from the stored record and refuse
// an update, and the store goes on unpoisoned (the lock is never asked for again).
TEST_F(SettingsTest, ASettingsCallInsideAnUpdateNeverPoisonsTheStore) {
  ASSERT_TRUE(set_language("en"));
  ASSERT_TRUE(set_current_provider_codex("p1"));
  std::optional<std::string> read_inside;
  AppResult<void> update_inside;
  auto nested = [&] {
    return update_app_settings([&](AppSettings& s) {
      s.privacy_mode = true;
      read_inside = get_app_settings().language;
      update_inside = set_language("ja");
    });
  };
  if (testing::nested_calls_are_fatal()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)nested(), "while this thread holds the settings lock");
    return;
  }
  larkspan::testing::LogCapture log;
  ASSERT_TRUE(nested());
  EXPECT_EQ(read_inside, "en");
  ASSERT_FALSE(update_inside);
  EXPECT_EQ(update_inside.error().kind, AppErrorKind::Lock);
  EXPECT_TRUE(get_privacy_mode());
  EXPECT_EQ(get_current_provider_codex(), "p1") << "not poisoned";
  // An update asked inside a read on the same thread would wait for itself: refused as well.
  AppResult<void> update_in_read;
  read_app_settings([&](const AppSettings&) { update_in_read = set_privacy_mode(false); });
  EXPECT_FALSE(update_in_read);
  EXPECT_TRUE(get_privacy_mode());
  EXPECT_TRUE(log.contains("同一线程又调用了设置读取")) << log.text();
  EXPECT_FALSE(log.contains("设置锁已毒化")) << log.text();
  reload();
  EXPECT_TRUE(get_privacy_mode());
  EXPECT_EQ(get_app_settings().language, "en");
}

}  // namespace
}  // namespace larkspan::settings

namespace larkspan::settings {
namespace {

TEST_F(SettingsTest, BrokenFileWhoseCopyFailsIsNeverOverwritten) {
  const std::string text = R"({"privacyMode":true,})";
  write_settings(text);
  // A file size limit below the damaged file's size: no copy of it can be written.
  const auto loaded = [&] {
    larkspan::testing::FileSizeLimit limit(4);
    EXPECT_TRUE(limit.in_force());
    return get_app_settings();
  }();
  EXPECT_EQ(loaded, AppSettings{});
  EXPECT_TRUE(set_aside_copies(home_.data_dir()).empty());
  auto saved = set_privacy_mode(false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "settings.unreadable_not_saved");
  EXPECT_EQ(read_settings(), text);
}

}  // namespace
}  // namespace larkspan::settings

namespace larkspan::settings {
namespace {

std::optional<std::string> stored_language() {
  std::optional<std::string> language;
  read_app_settings([&](const AppSettings& s) { language = s.language; });
  return language;
}

// The data folder is decided once per change of what decides it: a change of the override or
// of the home is seen by the very next read, and so is an update (its generation moves on).
TEST_F(SettingsTest, TheNextReadFollowsTheDataFolderAndEveryUpdate) {
  ASSERT_TRUE(set_language("en"));
  const auto after_update = settings_generation();
  EXPECT_EQ(stored_language(), "en");
  EXPECT_EQ(settings_generation(), after_update);  // reads alone change nothing
  ASSERT_TRUE(set_language("ja"));
  EXPECT_NE(settings_generation(), after_update);
  EXPECT_EQ(stored_language(), "ja");

  const auto elsewhere = home_.path() / "elsewhere";
  larkspan::testing::write_file(elsewhere / "settings.json", R"({"language":"zh-TW"})");
  const auto before_move = settings_generation();
  config::set_app_config_dir_override(elsewhere);
  EXPECT_EQ(stored_language(), "zh-TW");
  EXPECT_NE(settings_generation(), before_move);
  config::set_app_config_dir_override(std::nullopt);
  EXPECT_EQ(stored_language(), "ja");

  {
    larkspan::testing::TempHome other;  // another home: its folder has no settings yet
    EXPECT_EQ(stored_language(), std::nullopt);
  }
  EXPECT_EQ(stored_language(), "ja");
}

}  // namespace
}  // namespace larkspan::settings

namespace larkspan::settings {
namespace {

namespace fs = std::filesystem;

// What lies in a folder, links shown with their targets (links not followed).
std::map<std::string, std::string> entries_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status();
    std::string value = fs::is_symlink(status)        ? "-> " + fs::read_symlink(it->path()).string()
                        : fs::is_directory(status)    ? "folder"
                        : fs::is_regular_file(status) ? larkspan::testing::read_file(it->path())
                                                      : "other";
    out[it->path().lexically_relative(folder).string()] = value;
  }
  return out;
}

// settings.json linked from a dotfiles folder, through two links (a relative one, then an
// absolute one). A chain that ends at a regular file is read, and every save replaces that
// file with the links left as they are; a chain that ends anywhere else is a file that cannot
// be read, so nothing is ever saved over it, and a pipe at the end never holds the load up.
TEST_F(SettingsTest, ALinkedSettingsFileIsReadAndSavedThroughItsLinks) {
  struct Case {
    const char* name;
    // Makes what the chain ends at inside the dotfiles folder; returns where the last link points.
    std::function<fs::path(const fs::path& dotfiles)> end;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"regular file",
       [](const fs::path& d) {
         larkspan::testing::write_file(d / "real" / "settings.json",
                                       R"({"privacyMode":true,"language":"ja"})");
         return d / "real" / "settings.json";
       },
       true},
      {"nothing", [](const fs::path& d) { return d / "real" / "settings.json"; }, false},
      {"fifo",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         EXPECT_EQ(::mkfifo((d / "real" / "settings.json").c_str(), 0600), 0);
         return d / "real" / "settings.json";
       },
       false},
      {"/dev/zero", [](const fs::path&) { return fs::path("/dev/zero"); }, false},
      {"folder",
       [](const fs::path& d) {
         fs::create_directories(d / "real" / "settings.json");
         return d / "real" / "settings.json";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload();
    std::error_code ec;
    fs::remove_all(home_.data_dir(), ec);
    const fs::path dotfiles = home_.path() / "dotfiles";
    fs::remove_all(dotfiles, ec);
    fs::create_directories(home_.data_dir());
    fs::create_directories(dotfiles);
    fs::create_symlink(c.end(dotfiles), dotfiles / "lk-settings.json");
    fs::create_symlink("../dotfiles/lk-settings.json", settings_file());
    const auto dotfiles_before = entries_of(dotfiles);
    larkspan::testing::LogCapture log;

    const auto loaded = get_app_settings();
    if (!c.readable) {
      EXPECT_EQ(loaded, AppSettings{});
      EXPECT_TRUE(saving_disabled());
      EXPECT_TRUE(log.contains("读取设置文件失败")) << log.text();
      const auto saved = set_privacy_mode(true);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code, "settings.unreadable_not_saved");
      EXPECT_EQ(entries_of(dotfiles), dotfiles_before);
      EXPECT_EQ(fs::read_symlink(settings_file()), "../dotfiles/lk-settings.json");
      EXPECT_TRUE(set_aside_copies(home_.data_dir()).empty());
      continue;
    }
    EXPECT_TRUE(loaded.privacy_mode);
    EXPECT_EQ(loaded.language, "ja");
    EXPECT_FALSE(saving_disabled());
    EXPECT_FALSE(log.contains("读取设置文件失败")) << log.text();

    ASSERT_TRUE(set_call_output_diagnostics(true));
    EXPECT_EQ(fs::read_symlink(settings_file()), "../dotfiles/lk-settings.json");
    EXPECT_EQ(fs::read_symlink(dotfiles / "lk-settings.json"), dotfiles / "real" / "settings.json");
    const auto written = larkspan::testing::read_file(dotfiles / "real" / "settings.json");
    EXPECT_NE(written.find("\"callOutputDiagnostics\": true"), std::string::npos) << written;
    EXPECT_NE(written.find("\"privacyMode\": true"), std::string::npos) << written;
    struct stat st {};
    ASSERT_EQ(::stat((dotfiles / "real" / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing beside the links: no temporary file left, no copy of a file thought unreadable.
    EXPECT_EQ(entries_of(home_.data_dir()).size(), 1u);
    EXPECT_EQ(entries_of(dotfiles / "real").size(), 1u);

    reload();
    EXPECT_TRUE(get_app_settings().call_output_diagnostics);
    EXPECT_EQ(get_app_settings().language, "ja");
  }
}

}  // namespace
}  // namespace larkspan::settings
