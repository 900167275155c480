// mission-checks.json: what each kind of file reads as, the salvage of the settings,
// the copy kept of a damaged file, and the exact compact form that is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "mission/records.hpp"
#include "mission/state.hpp"
#include "support/linked_state_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission {
namespace {

namespace fs = std::filesystem;

// The tests here hand JSON text to read_state_bytes, or a file on disk to MissionState, and
// compare the Store that comes out, the bytes written back and the entries left in the folder.
// This helper gives the settings most of them expect. It sets only the switch, the folder and the
// command and leaves the rest at the defaults, so it equals what is read from JSON that names just
// those three.
Settings enabled_with_project() {
  Settings s;
  s.enabled = true;
  ProjectCheck p;
  p.dir = "/repo";
  p.command = "make test";
  s.projects.push_back(p);
  return s;
}

TEST(MissionStateFile, UnreadableContentsGiveTheDefaults) {
  // Besides a missing and an empty file, these are valid JSON of the wrong kind and a file of
  // blanks as large as the size limit. None has settings to salvage, so the result is a plain
  // default Store.
  const std::optional<std::string> cases[] = {std::nullopt,         std::string(),
                                              std::string("null"),  std::string("[]"),
                                              std::string("\"x\""), std::string(kMaxStateFileBytes, ' ')};
  for (const auto& bytes : cases) {
    const auto read = read_state_bytes(bytes);
    EXPECT_EQ(read.store, Store{}) << (bytes ? bytes->substr(0, 10) : "(missing)");
  }
}

TEST(MissionStateFile, ADamagedGuardKeepsOnlyTheSettings) {
  const std::string settings = R"({"enabled":true,"projects":[{"dir":"/repo","command":"make test"}]})";
  // Each text lacks one required key: "at" in the guard here, "weak" in the last result below.
  // Fields such as nudged and failures may be absent, these two may not.
  const std::string guard_without_at = R"({"threadId":"t","cwd":"","goalId":"g"})";
  const std::string result_without_weak =
      R"({"threadId":"t","cwd":"","goalId":"g","last":{"command":"c","dir":"/d","at":1,"passed":true,"exitCode":0,)"
      R"("timedOut":false,"startError":null,"durationMs":3,"output":"","changed":[],"attempt":1,"maxAttempts":3},"at":5})";
  for (const auto& guard : {guard_without_at, result_without_weak}) {
    const std::string text = R"({"settings":)" + settings + R"(,"guards":{"t":)" + guard +
                             R"(},"lastEventAt":9,"passed":{"/d":"x"},"alerts":["a"]})";
    const auto read = read_state_bytes(text);
    EXPECT_FALSE(read.intact);
    // One bad guard costs everything but the settings: lastEventAt, passed and alerts are dropped
    // as well, although they are readable in the text.
    Store expected;
    expected.settings = enabled_with_project();
    EXPECT_EQ(read.store, expected);
  }
  // Settings that are themselves invalid give the defaults.
  const auto bad =
      read_state_bytes(std::string(R"({"settings":{"enabled":true,"projects":[{"command":"x"}]}})"));
  // The project has no dir, which spoils the settings as a whole; even the readable "enabled":true
  // is not kept.
  EXPECT_EQ(bad.store, Store{});
}

TEST(MissionStateFile, DefaultsArrayFormsAndUnknownKeys) {
  // The unknown keys "extra" and "future" are skipped without making the file count as damaged, so
  // a file with additional fields still loads in full.
  const auto read = read_state_bytes(std::string(
      R"({"settings":{"projects":[{"dir":"/repo","command":"make test","extra":1}]},"future":true,)"
      R"("guards":{"t":{"threadId":"t","cwd":"/w","goalId":"g","check":null,"last":null,"at":7}}})"));
  ASSERT_TRUE(read.intact);
  // The two enabled flags default differently: absent from the settings it means off, absent from
  // a project, as below, it means on.
  EXPECT_FALSE(read.store.settings.enabled);
  ASSERT_EQ(read.store.settings.projects.size(), 1u);
  const auto& p = read.store.settings.projects.at(0);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.timeout_sec, 300u);
  EXPECT_EQ(p.max_attempts, 3);
  const auto& g = read.store.guards.at("t");
  // An explicit null for check or last reads as no value, the same as leaving the key out.
  EXPECT_FALSE(g.check);
  EXPECT_FALSE(g.last);
  EXPECT_FALSE(g.nudged);
  EXPECT_EQ(g.failures, 0);

  // A record as an array of its values: trailing defaults may be left out, extra values may not.
  const auto arrays = read_state_bytes(std::string(R"({"settings":[true,[["/a","c"]]]})"));
  // The values stand in the order of the written keys: true is enabled, and ["/a","c"] is a
  // project's dir and command with its other three fields left at their defaults.
  ASSERT_TRUE(arrays.intact);
  EXPECT_TRUE(arrays.store.settings.enabled);
  EXPECT_EQ(arrays.store.settings.projects.at(0).dir, "/a");
  // Settings have two fields, so the third value, 1, has no place and the record is refused.
  EXPECT_FALSE(read_state_bytes(std::string(R"({"settings":[true,[],1]})")).intact);
  // Out-of-range integers make the record unreadable.
  EXPECT_FALSE(
      read_state_bytes(
          std::string(R"({"guards":{"t":{"threadId":"t","cwd":"","goalId":"g","failures":256,"at":1}}})"))
          .intact);
}

TEST(MissionStateFile, WritesCompactKeysInOrder) {
  Store store;
  store.settings = enabled_with_project();
  Guard g;
  g.thread_id = "t";
  g.goal_id = "g";
  g.at = 5;
  // Given in the order command, criteria, at, source; the empty criteria is still written as ""
  // and not left out.
  g.check = GoalCheck{"npm test", "", 4, "codex"};
  CheckResult r;
  r.command = "npm test";
  r.dir = "/w";
  r.exit_code = 1;
  g.last = r;
  store.guards["t"] = g;
  // Inserted as b, a and written as a, b: the alerts are kept sorted, so equal stores give equal
  // bytes.
  store.alerts = {"b", "a"};
  // The text is compared byte for byte, so key order counts. Missing values are written as null,
  // as with startError and lastEventAt, and fields never set appear with their defaults.
  EXPECT_EQ(
      write_state(store),
      R"({"settings":{"enabled":true,"projects":[{"dir":"/repo","command":"make test","enabled":true,)"
      R"("timeoutSec":300,"maxAttempts":3}]},"guards":{"t":{"threadId":"t","cwd":"","goalId":"g",)"
      R"("check":{"command":"npm test","criteria":"","at":4,"source":"codex"},"nudged":false,)"
      R"("last":{"command":"npm test","dir":"/w","at":0,"passed":false,"exitCode":1,"timedOut":false,)"
      R"("startError":null,"durationMs":0,"output":"","changed":[],"attempt":0,"maxAttempts":0,"weak":false},)"
      R"("failures":0,"at":5}},"lastEventAt":null,"passed":{},"alerts":["a","b"]})");
  // Reading the written text back must give an equal store, otherwise a restart would lose part of
  // the state.
  EXPECT_EQ(read_state_bytes(write_state(store)).store, store);
  EXPECT_EQ(block_reply("no \"way\""), R"({"decision":"block","reason":"no \"way\""})");
}

TEST(MissionStateFile, ADamagedFileLeavesACopyAndTheNextSaveReplacesIt) {
  testing::TempHome home;
  const auto path = home.data_dir() / "mission-checks.json";
  // The guard lacks its cwd, goalId and at, while the settings are sound, so the start keeps the
  // switch and drops the guard.
  const std::string damaged = R"({"settings":{"enabled":true},"guards":{"t":{"threadId":"t"}}})";
  testing::write_file(path, damaged);
  // A mode readable by others, so that the 0600 checked on the copy cannot simply have been taken
  // over from the file.
  fs::permissions(path, fs::perms(0644));
  MissionState state(path);
  MissionState read_again(path);  // the same damage found by a second start: no second copy
  EXPECT_TRUE(state.enabled_in_settings());
  EXPECT_TRUE(state.store_snapshot().guards.empty());
  // Copies are counted by the start of their name, since the rest of it varies.
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(home.data_dir())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("mission-checks.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(testing::read_file(entry.path()), damaged);
      EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0600));  // whatever the file's own mode
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(testing::read_file(path), damaged);  // kept until the next save
  // The first save writes the salvaged settings over the damaged text; from here on only the copy
  // holds the old content.
  state.set_enabled(false);
  EXPECT_EQ(read_state_bytes(testing::read_file(path)).store.settings.enabled, false);

  // An absent or empty file leaves no copy.
  testing::TempHome other;
  testing::write_file(other.data_dir() / "mission-checks.json", "");
  MissionState empty(other.data_dir() / "mission-checks.json");
  // The one entry in the folder is the file itself, so no copy was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(other.data_dir()), fs::directory_iterator()), 1);
}

// mission-checks.json linked from a dotfiles folder through two links: read at the start and
// saved through the links to the regular file they lead to. A chain ending anywhere else is
// told in the log and never saved over.
TEST(MissionStateFile, ALinkedFileIsReadAndSavedThroughItsLinks) {
  testing::TempHome home;
  const auto path = home.data_dir() / "mission-checks.json";
  const auto elsewhere = home.path() / "dotfiles";
  Store stored;
  stored.settings = enabled_with_project();
  for (const auto& end : testing::link_ends()) {
    SCOPED_TRACE(end.name);
    // The chain is built anew for each kind of end. The target returned is what the second link
    // names, whether or not a regular file is there.
    const auto target = testing::link_through_chain(path, elsewhere, end, write_state(stored));
    const auto first_link = fs::read_symlink(path);
    const auto before = testing::names_in(elsewhere / "real");
    // Has to exist before the state, because the file is read, and a failed read logged, while
    // MissionState is being constructed.
    testing::LogCapture log;
    MissionState state(path);
    const auto saved_switch = state.set_enabled(false);
    // Saving by renaming a new file onto the path would put a regular file in place of the link,
    // so both links are checked to point where they did.
    EXPECT_EQ(fs::read_symlink(path), first_link);
    EXPECT_EQ(fs::read_symlink(elsewhere / "mission-checks.json"), target);
    // Neither a temporary file nor a copy of a damaged one may stay beside the link.
    EXPECT_EQ(testing::names_in(home.data_dir()), std::vector<std::string>{"mission-checks.json"});
    if (end.readable()) {
      ASSERT_EQ(state.store_snapshot().settings.projects.size(), 1u);
      EXPECT_EQ(state.store_snapshot().settings.projects[0].dir, "/repo");
      const auto saved = read_state_bytes(testing::read_file(target));
      EXPECT_FALSE(saved.store.settings.enabled);
      EXPECT_EQ(saved.store.settings.projects.size(), 1u);
      EXPECT_TRUE(saved_switch);
      EXPECT_FALSE(log.contains("Could not save")) << log.text();
      continue;
    }
    // The state starts from the defaults here, so a save that went through would put them in place
    // of whatever the links lead to. It has to fail and tell the caller why.
    EXPECT_EQ(state.store_snapshot(), Store{});
    EXPECT_TRUE(log.contains("Mission Control state could not be read")) << log.text();
    ASSERT_FALSE(saved_switch);
    EXPECT_NE(saved_switch.error().find("Could not save Mission Control state"), std::string::npos)
        << saved_switch.error();
    // The refused save has added nothing to, and removed nothing from, the folder the links lead
    // to.
    EXPECT_EQ(testing::names_in(elsewhere / "real"), before);
  }
}

}  // namespace
}  // namespace larkspan::mission
