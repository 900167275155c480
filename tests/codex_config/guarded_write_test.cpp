// The guarded writer: snapshots, conflicts, side files, recovery, and kill -9 between steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/config/atomic_write.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "support/killed_child.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace cw = larkspan::codex_config_write;
using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

namespace {

struct Home {
  TempHome temp;
  fs::path dir = temp.path() / ".codex";
  Home() { fs::create_directories(dir); }
  fs::path config() const { return dir / "config.toml"; }
  fs::path catalog() const { return dir / cw::kCatalogFileName; }
  fs::path pending() const { return dir / cw::kPendingFileName; }
  fs::path original() const { return dir / cw::kOriginalFileName; }
  fs::path conflict() const { return dir / cw::kConflictFileName; }
};

larkspan::AppResult<void> write(const fs::path& home, std::optional<std::string> text,
                                std::optional<boost::json::value> catalog = std::nullopt) {
  auto snap = cw::read_codex_files_snapshot(home);
  if (!snap) return larkspan::fail(snap.error());
  return cw::write_codex_files_guarded(std::move(*snap), std::move(text), std::move(catalog));
}

std::string intent_text(const std::vector<cw::Change>& changes, int version = 1) {
  cw::Intent intent;
  intent.version = static_cast<std::uint8_t>(version);
  intent.changes = changes;
  return larkspan::record::to_compact(intent);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(GuardedWrite, FirstWriteCreatesConfigAndOriginal) {
  Home h;
  ASSERT_TRUE(write(h.dir, "model = \"a\"\n"));
  EXPECT_EQ(read_file(h.config()), "model = \"a\"\n");
  EXPECT_EQ(read_file(h.original()),
            R"({"version":1,"changes":[{"target":"Config","before":null,"after":"model = \"a\"\n"}]})");
  EXPECT_FALSE(fs::exists(h.pending()));
  EXPECT_EQ(mode_of(h.original()), 0600u);
  ASSERT_TRUE(write(h.dir, "model = \"b\"\n"));
  EXPECT_EQ(read_file(h.config()), "model = \"b\"\n");
  EXPECT_NE(read_file(h.original()).find("\"before\":null"), std::string::npos)
      << "original is never rewritten";
}

TEST(GuardedWrite, FirstWriteCreatesAMissingCodexHome) {
  TempHome temp;
  const fs::path dir = temp.path() / ".codex";
  ASSERT_FALSE(fs::exists(dir));
  ASSERT_TRUE(write(dir, "model = \"a\"\n"));
  EXPECT_EQ(read_file(dir / "config.toml"), "model = \"a\"\n");
  EXPECT_FALSE(fs::exists(dir / cw::kPendingFileName));
}

TEST(GuardedWrite, CatalogueIsPrettyAndWrittenFirst) {
  Home h;
  boost::json::value catalog = {{"models", boost::json::array{{{"slug", "m"}}}}};
  ASSERT_TRUE(write(h.dir, "a = 1\n", catalog));
  EXPECT_EQ(read_file(h.catalog()), "{\n  \"models\": [\n    {\n      \"slug\": \"m\"\n    }\n  ]\n}");
  EXPECT_EQ(read_file(h.original()).find("{\"version\":1,\"changes\":[{\"target\":\"Catalog\""), 0u);
}

TEST(GuardedWrite, ConflictsLeaveEverythingAsItWas) {
  Home h;
  write_file(h.config(), "a = 1\n");
  {
    auto snap = cw::read_codex_files_snapshot(h.dir);
    ASSERT_TRUE(snap);
    write_file(h.config(), "a = 1\nb = 2\n");  // another program appends a line
    auto r = cw::write_codex_files_guarded(std::move(*snap), "a = 3\n", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(cw::is_write_conflict(r.error()));
    EXPECT_EQ(r.error().display(),
              "Codex 配置已被其他程序修改，本次未覆盖。请重新加载后再试。 (Another program changed the Codex "
              "configuration. Please reload and try again.)");
  }
  EXPECT_EQ(read_file(h.config()), "a = 1\nb = 2\n");
  EXPECT_FALSE(fs::exists(h.pending()));
  EXPECT_FALSE(fs::exists(h.original()));

  fs::remove(h.config());
  auto snap = cw::read_codex_files_snapshot(h.dir);
  ASSERT_TRUE(snap);
  write_file(h.config(), "");  // created meanwhile, even empty: conflict
  auto r = cw::write_codex_files_guarded(std::move(*snap), "a = 3\n", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cw::is_write_conflict(r.error()));
}

TEST(GuardedWrite, AbsentTextDeletesAndInvalidTextIsRefused) {
  Home h;
  write_file(h.config(), "a = 1\n");
  auto bad = write(h.dir, "a = \n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, larkspan::AppErrorKind::Toml);
  EXPECT_EQ(read_file(h.config()), "a = 1\n");
  ASSERT_TRUE(write(h.dir, std::nullopt));
  EXPECT_FALSE(fs::exists(h.config()));
}

std::string project_tables(int tables) {
  std::string text = "model = \"gpt-5.5\"\n";
  for (int i = 0; i < tables; ++i)
    text += "\n[projects.\"/home/u/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  return text;
}

// The steps of one write pass the document an edit gave to the next step with its text, and a
// parse of that text takes it without the judge's reading: the writer has the judge read it.
TEST(GuardedWrite, ALargeTextPassedOnParsedIsJudgedBeforeItIsWritten) {
  Home h;
  const std::string users = project_tables(2000);
  write_file(h.config(), users);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "passed on parsed" : "parsed by the writer");
    larkspan::toml_edit::JudgedTextsScope one_write;
    auto doc = larkspan::codex_config::parse_document(users);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->set({"projects", "/home/u/src/project-7", "trust_level"},
                         larkspan::toml_edit::Item::string("untrusted")));
    const std::string edited = larkspan::codex_config::document_text(*doc);
    EXPECT_NE(one_write.parsed(edited), nullptr);
    // A text the judge refuses (a table defined twice) that the editor was handed as parsed.
    const std::string twice = edited + "\n[projects.\"/home/u/src/project-7\"]\n";
    if (kept) one_write.keep_parsed(twice, *doc);
    auto bad = write(h.dir, twice);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, larkspan::AppErrorKind::Toml);
    EXPECT_EQ(read_file(h.config()), users);
    ASSERT_TRUE(write(h.dir, edited));
    EXPECT_EQ(read_file(h.config()), edited);
    write_file(h.config(), users);
  }
}

TEST(GuardedWrite, TheSideFilesIntentIsTheRecordsTextInOneAllocationOfItsSize) {
  // Quotes, backslashes, control characters, non-ASCII text, an absent text, two changes.
  const std::vector<std::vector<cw::Change>> cases = {
      {{cw::ChangeTarget::Config, std::nullopt, "model = \"a\"\n"}},
      {{cw::ChangeTarget::Config, "a = 'x\\y'\r\n\tb = \"\x01\x1f\"\n", std::nullopt}},
      {{cw::ChangeTarget::Catalog, "{\"models\":[]}", std::string()},
       {cw::ChangeTarget::Config, "# caf\xC3\xA9 \xE2\x80\x94\n" + project_tables(300), "x = \"\\u00e9\"\n"}},
  };
  for (const auto& changes : cases) {
    cw::Intent intent;
    intent.changes = changes;
    const std::string text = larkspan::record::to_compact(intent);
    // Written straight from the texts, byte for byte what the record's JSON value gives.
    EXPECT_EQ(text, larkspan::json_text::compact(larkspan::record::to_value(intent)));
    // Its size was reckoned before a byte went in: a reckoning off by one grew the buffer.
    EXPECT_EQ(text.capacity(), text.size());
    auto read = larkspan::record::from_text<cw::Intent>(text);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->changes.size(), changes.size());
    EXPECT_EQ(read->changes.back().before, changes.back().before);
    EXPECT_EQ(read->changes.back().after, changes.back().after);
  }
}

TEST(GuardedWrite, SideFilesAreWrittenOnlyOverRegularFiles) {
  Home h;
  write_file(h.temp.path() / "elsewhere", "theirs");
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"a link", [&](const fs::path& p) { fs::create_symlink(h.temp.path() / "elsewhere", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    make(h.pending());
    auto w = cw::write_or_remove_file(h.pending(), std::string("{}"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, cw::kUnsafeFileCode);
    EXPECT_EQ(read_file(h.temp.path() / "elsewhere"), "theirs");
    fs::remove(h.pending());
  }
  ASSERT_TRUE(cw::write_or_remove_file(h.pending(), std::string("{}")));
  EXPECT_EQ(read_file(h.pending()), "{}");
  ASSERT_TRUE(cw::write_or_remove_file(h.pending(), std::nullopt));
  EXPECT_FALSE(fs::exists(h.pending()));
}

TEST(GuardedWrite, OnlyRegularFiles) {
  Home h;
  fs::create_directory(h.config());
  auto r = cw::read_codex_files_snapshot(h.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, cw::kUnsafeFileCode);
  EXPECT_NE(r.error().display().find(h.config().string()), std::string::npos);
  fs::remove(h.config());
  write_file(h.temp.path() / "elsewhere.toml", "a = 1\n");
  fs::create_symlink(h.temp.path() / "elsewhere.toml", h.config());
  r = cw::read_codex_files_snapshot(h.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, cw::kUnsafeFileCode);
}

TEST(GuardedWrite, BrokenConfigFailsEverySnapshot) {
  Home h;
  write_file(h.config(), "a = [\n");
  auto r = cw::read_codex_files_snapshot(h.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, larkspan::AppErrorKind::Toml);
}

TEST(Recovery, CompletesWhenFilesHoldBeforeOrAfter) {
  Home h;
  // Crash after the catalogue was written and before config.toml.
  write_file(h.config(), "a = 1\n");
  write_file(h.catalog(), "{}");
  write_file(h.pending(), intent_text({{cw::ChangeTarget::Catalog, "{old}", "{}"},
                                       {cw::ChangeTarget::Config, "a = 1\n", "a = 2\n"}}));
  auto snap = cw::read_codex_files_snapshot(h.dir);
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(snap->config_text(), "a = 2\n");
  EXPECT_EQ(snap->catalog_text(), "{}");
  EXPECT_FALSE(fs::exists(h.pending()));
}

TEST(Recovery, ExternalEditIsKeptAndIntentSaved) {
  Home h;
  std::string pending = intent_text(
      {{cw::ChangeTarget::Catalog, "{old}", "{new}"}, {cw::ChangeTarget::Config, "a = 1\n", "a = 2\n"}});
  write_file(h.catalog(), "{new}");
  write_file(h.config(), "a = 1\nuser = true\n");
  write_file(h.pending(), pending);
  auto snap = cw::read_codex_files_snapshot(h.dir);
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(read_file(h.conflict()), pending);
  EXPECT_EQ(mode_of(h.conflict()), 0600u);
  EXPECT_EQ(read_file(h.catalog()), "{old}");
  EXPECT_EQ(read_file(h.config()), "a = 1\nuser = true\n");
  EXPECT_FALSE(fs::exists(h.pending()));
}

TEST(Recovery, RefusesPendingFilesItCannotTrust) {
  Home h;
  write_file(h.pending(), intent_text({{cw::ChangeTarget::Config, std::nullopt, "a = 1\n"}}, 2));
  auto unsupported = cw::read_codex_files_snapshot(h.dir);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(), "设置错误: Unsupported Larkspan configuration recovery file");
  EXPECT_TRUE(fs::exists(h.pending())) << "a failed recovery keeps the pending file";

  Home t;
  write_file(t.pending(), intent_text({{cw::ChangeTarget::Config, std::nullopt, "a = [\n"}}));
  auto r = cw::read_codex_files_snapshot(t.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, larkspan::AppErrorKind::Toml);
  EXPECT_FALSE(fs::exists(t.config()));
}

// A pending file that cannot be read as an intent (empty, cut short by a crash, not JSON) must
// not lock Codex's configuration for good: it goes aside, unchanged and owner-only whatever its
// own mode was, and writes go on. A later one goes aside beside it, never over it.
TEST(Recovery, UnreadablePendingFileIsSetAsideAndWritesGoOn) {
  const std::string whole = intent_text({{cw::ChangeTarget::Config, "a = 1\n", "a = 2\n"}});
  const std::string cases[] = {
      "",
      whole.substr(0, whole.size() / 2),
      "{not json",
      R"({"version":1})",
      R"({"version":1,"version":1,"changes":[]})",
  };
  for (const auto& pending : cases) {
    Home h;
    write_file(h.config(), "a = 1\n");
    write_file(h.pending(), pending);
    fs::permissions(h.pending(), static_cast<fs::perms>(0644));
    auto snap = cw::read_codex_files_snapshot(h.dir);
    ASSERT_TRUE(snap) << pending << ": " << snap.error().display();
    EXPECT_EQ(snap->config_text(), "a = 1\n") << pending;
    EXPECT_TRUE(cw::write_codex_files_guarded(std::move(*snap), "a = 3\n", std::nullopt)) << pending;
    EXPECT_EQ(read_file(h.config()), "a = 3\n");
    EXPECT_FALSE(fs::exists(h.pending())) << pending;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(h.dir)) {
      if (e.path().filename().string().starts_with(std::string(cw::kPendingFileName) + ".unreadable.")) {
        aside.push_back(e.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u) << pending;
    EXPECT_EQ(read_file(aside[0]), pending);
    EXPECT_EQ(mode_of(aside[0]), 0600u) << pending;

    write_file(h.pending(), "{cut");
    ASSERT_TRUE(cw::read_codex_files_snapshot(h.dir)) << pending;
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(h.dir)) {
      if (e.path().filename().string().starts_with(std::string(cw::kPendingFileName) + ".unreadable.")) {
        kept.push_back(read_file(e.path()));
      }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> both{pending, "{cut"};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(kept, both) << pending;
  }
}

TEST(Recovery, MissingBeforeReadsAsAbsentFile) {
  Home h;
  write_file(h.pending(), R"({"version":1,"changes":[{"target":"Config","after":"a = 1\n"}],"extra":true})");
  ASSERT_TRUE(cw::read_codex_files_snapshot(h.dir));
  EXPECT_EQ(read_file(h.config()), "a = 1\n");
}

TEST(Recovery, StartUpStepCompletesThePendingWrite) {
  Home h;
  ::setenv("CODEX_HOME", h.dir.c_str(), 1);
  write_file(h.config(), "a = 1\n");
  write_file(h.pending(), intent_text({{cw::ChangeTarget::Config, "a = 1\n", "a = 2\n"}}));
  EXPECT_TRUE(cw::recover_pending_write_at_startup());
  EXPECT_EQ(read_file(h.config()), "a = 2\n");
  EXPECT_FALSE(fs::exists(h.pending()));
  write_file(h.pending(), "garbage");
  // A temporary named by a write whose process was killed.
  const pid_t gone = larkspan::testing::run_killed_child([] {});
  ASSERT_GT(gone, 0);
  const auto left = h.dir / fmt::format("config.toml.tmp.{}.2.3", gone);
  write_file(left, "left by a killed write");
  EXPECT_TRUE(cw::recover_pending_write_at_startup()) << "an unreadable pending file is set aside";
  EXPECT_FALSE(fs::exists(h.pending()));
  EXPECT_FALSE(fs::exists(left));
  ::unsetenv("CODEX_HOME");
}

// kill -9 between any two steps of a guarded write: the next start ends with the old or the
// new text, never a mix, and no pending file remains.
TEST(Recovery, KillNineBetweenStepsNeverLeavesAHalfWrite) {
  const char* steps[] = {"original", "pending", "change-0", "change-1", "done"};
  for (const char* at : steps) {
    Home h;
    const std::string old_text = "# mine\nmodel = \"old\"\n";
    const std::string new_text = "# mine\nmodel = \"new\"\n";
    write_file(h.config(), old_text);
    write_file(h.catalog(), "{\"models\": []}");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string target = at;
      cw::detail::set_write_step_hook([target](std::string_view name) {
        if (name == target) ::raise(SIGKILL);
      });
      boost::json::value catalog = {{"models", boost::json::array{"x"}}};
      (void)write(h.dir, new_text, catalog);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at;
    ::setenv("CODEX_HOME", h.dir.c_str(), 1);
    EXPECT_TRUE(cw::recover_pending_write_at_startup()) << at;
    ::unsetenv("CODEX_HOME");
    std::string now = read_file(h.config());
    EXPECT_TRUE(now == old_text || now == new_text) << at << ": " << now;
    bool pending_was_written = std::string_view(at) != "original";
    EXPECT_EQ(now, pending_was_written ? new_text : old_text) << at;
    EXPECT_FALSE(fs::exists(h.pending())) << at;
    for (const auto& e : fs::directory_iterator(h.dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos)
          << "temp file left: " << e.path();
  }
}

// kill -9 at random moments of a loop of takeover-like writes (a config with a credential, then
// the user's own again): each time the next start recovers, Codex's configuration is one of the
// two texts and can be written again, no side file is empty, and every file that holds the
// credential, temporary ones included, is owner-only.
TEST(Recovery, KillNineLoopNeverLeavesCodexUnrecoverable) {
  constexpr int kRounds = 200;
  const std::string mine = "# mine\nmodel = \"gpt-5\"\n";
  const std::string taken =
      "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"lk\"\n[model_providers.lk]\n"
      "base_url = \"http://127.0.0.1:15721/u/lkdev_rtk_0123456789abcdef0123456789abcdef/v1\"\n"
      "experimental_bearer_token = \"sk-kill-loop\"\n";
  Home h;
  ::umask(022);
  write_file(h.config(), mine);
  ::chmod(h.config().c_str(), 0644);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      for (bool on = true;; on = !on) (void)write(h.dir, on ? taken : mine);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(delay_us(random)));  // the kill's moment, not a wait
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    for (const auto& e : fs::directory_iterator(h.dir)) {
      const std::string name = e.path().filename().string();
      const std::string bytes = read_file(e.path());
      const bool temporary = larkspan::config::is_temp_file_name(name);
      if (name.starts_with("larkspan-config-") && !temporary) {
        EXPECT_FALSE(bytes.empty()) << "round " << round << ": " << name;
      }
      if (bytes.find("sk-kill-loop") != std::string::npos) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << "round " << round << ": " << name;
      }
    }
    ::setenv("CODEX_HOME", h.dir.c_str(), 1);
    ASSERT_TRUE(cw::recover_pending_write_at_startup()) << "round " << round;
    ::unsetenv("CODEX_HOME");
    const std::string now = read_file(h.config());
    ASSERT_TRUE(now == mine || now == taken) << "round " << round << ": " << now;
    EXPECT_FALSE(fs::exists(h.pending())) << "round " << round;
    for (const auto& e : fs::directory_iterator(h.dir)) {
      EXPECT_FALSE(larkspan::config::is_temp_file_name(e.path().filename().string())) << e.path();
    }
  }
  // Turning the takeover off still works: the user's own text comes back.
  ASSERT_TRUE(write(h.dir, mine));
  EXPECT_EQ(read_file(h.config()), mine);
}
