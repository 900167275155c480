// Hooks scan and removal on real files under a temporary Codex home.
#include "doctor/hooks.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/support/crypto.hpp"
#include "commands/command_table.hpp"
#include "doctor/doctor_fixture.hpp"
#include "doctor/feature.hpp"

namespace larkspan::doctor::hooks {
namespace {

namespace fs = std::filesystem;

// Puts real hooks.json and config.toml files on disk, scans them with scan_hooks, passes what the
// scan yields to remove_hooks, and then reads the files back. The two calls are tied by a
// revision, the SHA-256 hex of the file text, and by positions made of event, group and handler. A
// removal whose revision no longer matches the file is refused, so a caller has to scan again
// after each change. The last two tests take the same path through the command table with JSON
// payloads. Failures are compared as code strings such as "doctor.hooks.changed".
class HooksTest : public testing::DoctorHome {
 protected:
  fs::path hooks_json() const { return codex_dir() / "hooks.json"; }
  std::string read(const fs::path& path) const { return larkspan::testing::read_file(path); }
};

// The text mixes handlers with elements that give no entry: a handler without a command, a string
// in place of a group, and a group with null hooks. They still take up an index, which the
// expected positions depend on. The tab indentation matters too, because the removal test checks
// that the rewritten file has no tabs left.
constexpr std::string_view kHooksJson = R"({
	"hooks": {
		"state": {"anything": 1},
		"PreToolUse": [
			{"matcher": "Bash", "hooks": [{"type": "command", "command": "one"}, {"type": "x"}, {"command": "two"}]},
			"not a group",
			{"hooks": null},
			{"hooks": [{"command": "three", "timeout": 5}]}
		]
	}
})";

TEST_F(HooksTest, ScanListsEntriesWithPositionsAndRevision) {
  // With neither file present the scan succeeds with an empty list.
  EXPECT_TRUE(scan_hooks(std::nullopt)->empty());
  write(hooks_json(), kHooksJson);
  write(codex_dir() / "config.toml", "model = \"m\"\n");
  auto reports = scan_hooks(std::nullopt);
  ASSERT_TRUE(reports);
  // One report comes back for each file that exists, hooks.json first and config.toml second;
  // later tests rely on this when they take front().
  ASSERT_EQ(reports->size(), 2u);
  const auto& json_report = (*reports)[0];
  EXPECT_EQ(json_report.id, "user:json");
  // The revision covers the raw bytes, so a change in whitespace alone gives a new one.
  EXPECT_EQ(json_report.revision, crypto::sha256_hex(kHooksJson));
  EXPECT_FALSE(json_report.error);
  std::vector<std::string> keys;
  for (const auto& e : json_report.entries)
    keys.push_back(e.key.event + "/" + std::to_string(e.key.group) + "/" + std::to_string(e.key.handler) +
                   "=" + e.command + ":" + e.matcher.value_or("null"));
  // Indexes count skipped elements as well. {"type": "x"} holds handler 1, so "two" is handler 2,
  // and the string and the null group hold groups 1 and 2, so "three" is in group 3. "state"
  // yields no entry although it sits beside the events.
  EXPECT_EQ(keys, (std::vector<std::string>{"PreToolUse/0/0=one:Bash", "PreToolUse/0/2=two:Bash",
                                            "PreToolUse/3/0=three:null"}));
  EXPECT_EQ((*reports)[1].id, "user:toml");
  EXPECT_TRUE((*reports)[1].entries.empty());
  EXPECT_FALSE((*reports)[1].error);
  // A file without hooks still gets a full revision: 32 hash bytes written as 64 hex digits.
  EXPECT_EQ((*reports)[1].revision.size(), 64u);
}

TEST_F(HooksTest, InvalidFilesAndLimits) {
  // Each refused row breaks one level of the structure: the root, "hooks", an event, a group's
  // "hooks", and lastly the JSON syntax itself. "state" may hold a plain string because it is not
  // read as an event.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[]", "doctor.hooks.invalidFile"},
      {R"({"hooks":[]})", "doctor.hooks.invalidFile"},
      {R"({"hooks":{"E":{}}})", "doctor.hooks.invalidFile"},
      {R"({"hooks":{"E":[{"hooks":"text"}]}})", "doctor.hooks.invalidFile"},
      {R"({"hooks":{"state":"anything"}})", std::nullopt},
      {"{", "doctor.hooks.invalidFile"},
  };
  for (const auto& [text, error] : cases) {
    write(hooks_json(), text);
    auto reports = scan_hooks(std::nullopt);
    ASSERT_TRUE(reports);
    EXPECT_EQ(reports->front().error, error) << text;
  }
  std::string big = R"({"hooks":{}})";
  // Trailing spaces keep the JSON valid while the file grows to exactly kMaxHooksFileBytes. That
  // size is accepted and one byte more gives tooLarge, so the limit is inclusive.
  big.resize(kMaxHooksFileBytes, ' ');
  write(hooks_json(), big);
  EXPECT_FALSE(scan_hooks(std::nullopt)->front().error);
  write(hooks_json(), big + " ");
  EXPECT_EQ(scan_hooks(std::nullopt)->front().error, "doctor.hooks.tooLarge");
  EXPECT_EQ(scan_hooks(std::nullopt)->front().revision, "");
}

TEST_F(HooksTest, ProjectSources) {
  // The Codex home exists but holds no hook file, so the single report below can come only from
  // the project.
  fs::create_directories(codex_dir());
  write(home.path() / "proj" / ".codex" / "hooks.json", R"({"hooks":{}})");
  auto with_project = scan_hooks((home.path() / "proj").string());
  ASSERT_TRUE(with_project);
  ASSERT_EQ(with_project->size(), 1u);
  EXPECT_EQ(with_project->front().id, "project:json");
  // A project path of blanks counts as no project rather than as an invalid one.
  EXPECT_TRUE(scan_hooks(std::string("   "))->empty());
  write(codex_dir() / "hooks.json", R"({"hooks":{}})");
  EXPECT_EQ(scan_hooks(home.path().string())->size(), 1u);  // the project's .codex is the Codex home
  write(home.path() / "file.txt", "x");
  EXPECT_EQ(scan_hooks((home.path() / "file.txt").string()).error(), "doctor.hooks.invalidProject");
  fs::create_directories(home.path() / "elsewhere");
  write(home.path() / "elsewhere" / "hooks.json", "{}");
  // The regular file has to go first, since create_symlink throws when the path is already taken.
  fs::remove(hooks_json());
  fs::create_symlink(home.path() / "elsewhere" / "hooks.json", hooks_json());
  // The link is reported as an error although its target is an ordinary file with valid JSON.
  EXPECT_EQ(scan_hooks(std::nullopt)->front().error, "doctor.hooks.symlink");
}

TEST_F(HooksTest, JsonRemovalKeepsBackupAndRewritesWithTwoSpaces) {
  write(hooks_json(), kHooksJson);
  const std::string revision = crypto::sha256_hex(kHooksJson);
  // The key for group 0, handler 0 is listed twice. Duplicates count once, so three keys give a
  // removed count of 2.
  RemoveHooksRequest request{std::nullopt,
                             "user:json",
                             revision,
                             {{"PreToolUse", 0, 0}, {"PreToolUse", 0, 2}, {"PreToolUse", 0, 0}}};
  auto result = remove_hooks(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed, 2u);
  const fs::path backup(result->backup_path);
  EXPECT_EQ(backup.parent_path(), codex_dir() / "doctor-hook-backups");
  EXPECT_TRUE(backup.filename().string().starts_with("hooks.json-"));
  // The length is fixed: 11 characters of prefix plus 36 plus 4 makes 51.
  EXPECT_EQ(backup.filename().string().size(), std::string("hooks.json-").size() + 36 + 4);
  // The backup holds the exact bytes from before the rewrite, tabs included.
  EXPECT_EQ(read(backup), kHooksJson);
  const std::string rewritten = read(hooks_json());
  EXPECT_TRUE(rewritten.ends_with("}\n"));
  EXPECT_NE(rewritten.find("\n  \"hooks\": {"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find('\t'), std::string::npos);
  // Group 0 kept its handler without a command, so it stays.
  auto tree = boost::json::parse(rewritten);
  // The string at index 1 and the null group at index 2 are counted here too: removal carries over
  // elements that give no entries instead of tidying them away.
  EXPECT_EQ(tree.at("hooks").at("PreToolUse").as_array().size(), 4u);

  // The same old revision again: nothing written, no new backup.
  const auto backups_before =
      std::distance(fs::directory_iterator(backup.parent_path()), fs::directory_iterator());
  // The file now hashes to something else, so the revision check stops this request although group
  // 0, handler 0 still exists in the rewritten text.
  auto again = remove_hooks(request);
  EXPECT_EQ(again.error(), "doctor.hooks.changed");
  EXPECT_EQ(read(hooks_json()), rewritten);
  EXPECT_EQ(std::distance(fs::directory_iterator(backup.parent_path()), fs::directory_iterator()),
            backups_before);
}

TEST_F(HooksTest, RemovalRefusals) {
  write(hooks_json(), kHooksJson);
  const std::string revision = crypto::sha256_hex(kHooksJson);
  std::string upper = revision;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Four different reasons share one code: no keys at all, a revision in upper case (the
  // comparison is case-sensitive), a handler the scan did not list, and a project source when no
  // project is given.
  const std::vector<RemoveHooksRequest> cases = {
      {std::nullopt, "user:json", revision, {}},
      {std::nullopt, "user:json", upper, {{"PreToolUse", 0, 0}}},
      {std::nullopt, "user:json", revision, {{"PreToolUse", 0, 1}}},  // no command there
      {std::nullopt, "project:json", revision, {{"PreToolUse", 0, 0}}},
  };
  for (const auto& request : cases) EXPECT_EQ(remove_hooks(request).error(), "doctor.hooks.changed");
  // A refused request leaves the file byte for byte as it was, tabs included.
  EXPECT_EQ(read(hooks_json()), kHooksJson);
}

TEST_F(HooksTest, LastGroupRemovalLeavesEmptyEventArray) {
  const std::string text = R"({"hooks":{"Stop":[{"hooks":[{"command":"a"},{"command":"b"}]}]}})";
  write(hooks_json(), text);
  // Both positions refer to the file as it was scanned. Handler 1 is listed before handler 0 here,
  // while the earlier test lists 0 before 2, so the order of the keys does not matter.
  auto result =
      remove_hooks({std::nullopt, "user:json", crypto::sha256_hex(text), {{"Stop", 0, 1}, {"Stop", 0, 0}}});
  ASSERT_TRUE(result) << result.error();
  // Losing its last handler removes the group, but the event key stays with an empty array. The
  // comparison also pins the two-space indentation and the final newline.
  EXPECT_EQ(read(hooks_json()), "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n");
}

TEST_F(HooksTest, TomlRemovalKeepsComments) {
  // Comments stand at the top of the file, after a value, after a matcher, on a line of their own
  // inside a handler, and after a kept command. Together they show that the edit cuts text out
  // instead of writing the parsed data anew.
  const std::string text =
      "# my settings\nmodel = \"m\" # the model\n\n[[hooks.PreToolUse]]\nmatcher = \"Bash\" # shell only\n\n"
      "[[hooks.PreToolUse.hooks]]\n# before keep\ncommand = \"keep\" # "
      "stays\n\n[[hooks.PreToolUse.hooks]]\ncommand = \"drop\"\n";
  write(codex_dir() / "config.toml", text);
  auto reports = scan_hooks(std::nullopt);
  ASSERT_TRUE(reports);
  // No hooks.json exists in this test, so front() is the TOML report.
  ASSERT_EQ(reports->front().entries.size(), 2u);
  auto result = remove_hooks({std::nullopt, "user:toml", reports->front().revision, {{"PreToolUse", 0, 1}}});
  ASSERT_TRUE(result) << result.error();
  const std::string after = read(codex_dir() / "config.toml");
  for (const std::string_view comment :
       {"# my settings", "# the model", "# shell only", "# before keep", "# stays"})
    EXPECT_NE(after.find(comment), std::string::npos) << comment << "\n" << after;
  EXPECT_EQ(after.find("drop"), std::string::npos);
  // Scanning again shows that the edited text still parses and that the handler left over is the
  // right one.
  auto rescanned = scan_hooks(std::nullopt);
  ASSERT_EQ(rescanned->front().entries.size(), 1u);
  EXPECT_EQ(rescanned->front().entries[0].command, "keep");
}

TEST_F(HooksTest, TomlRemovalOfAGroupsLastHandlerRemovesTheGroup) {
  const std::string text =
      "# top\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ncommand = \"a\"\n\n# second group\n[[hooks.Stop]]\n"
      "matcher = \"m\"\n[[hooks.Stop.hooks]]\ncommand = \"b\"\n";
  write(codex_dir() / "config.toml", text);
  // Handler 0 is the only one in the first [[hooks.Stop]], so both of its table headers must go
  // along with the command.
  auto result = remove_hooks({std::nullopt, "user:toml", crypto::sha256_hex(text), {{"Stop", 0, 0}}});
  ASSERT_TRUE(result) << result.error();
  // The blank line and the comment after the removed group's last key are the user's.
  EXPECT_EQ(
      read(codex_dir() / "config.toml"),
      "# top\n\n# second group\n[[hooks.Stop]]\nmatcher = \"m\"\n[[hooks.Stop.hooks]]\ncommand = \"b\"\n");
  auto rescanned = scan_hooks(std::nullopt);
  ASSERT_EQ(rescanned->front().entries.size(), 1u);
  // The former group 1 has moved up to group 0. Positions from an earlier scan would now name
  // another handler, which is why a removal must carry the revision they were read from.
  EXPECT_EQ(rescanned->front().entries[0].key, (HookKey{"Stop", 0, 0}));
  EXPECT_EQ(rescanned->front().entries[0].matcher, "m");
}

TEST_F(HooksTest, CommandsAnswerWithCodes) {
  commands::CommandTable table;
  commands::FeatureContext context{.table = &table};
  ASSERT_TRUE(feature().register_commands(table, context));
  write(home.path() / "file.txt", "x");
  // The code returned by scan_hooks reaches the caller unchanged as the error text of the command.
  auto scan = commands::invoke_and_wait(
      table, "codex_doctor_hooks_scan",
      boost::json::parse(R"({"projectPath":")" + (home.path() / "file.txt").string() + R"("})"));
  EXPECT_EQ(scan.error_text(), "doctor.hooks.invalidProject");
  write(hooks_json(), kHooksJson);
  auto listed = commands::invoke_and_wait(table, "codex_doctor_hooks_scan", boost::json::parse("{}"));
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.as_array().size(), 1u);
  // Removal expects its fields inside "request", whereas the scan command takes projectPath at the
  // top level. Each key is a triple in the order event, group, handler.
  auto removed = commands::invoke_and_wait(
      table, "codex_doctor_hooks_remove",
      boost::json::parse(R"({"request":{"sourceId":"user:json","revision":")" +
                         crypto::sha256_hex(kHooksJson) + R"(","keys":[["PreToolUse",3,0]]}})"));
  ASSERT_TRUE(removed.ok) << removed.error_text();
  EXPECT_EQ(removed.value.at("removed"), boost::json::value(1));
}

// A project folder is named by an absolute path: a relative one would be read against the
// program's working folder, which is no folder the user chose.
TEST_F(HooksTest, RelativeProjectFolderIsRefusedByBothCommands) {
  commands::CommandTable table;
  commands::FeatureContext context{.table = &table};
  ASSERT_TRUE(feature().register_commands(table, context));
  write(home.path() / "relproj" / ".codex" / "hooks.json", kHooksJson);
  // The working folder belongs to the whole process. Restoring it in a destructor also covers an
  // ASSERT that returns early, so later tests do not start in this test's folder.
  struct WorkingFolder {
    fs::path before = fs::current_path();
    ~WorkingFolder() { fs::current_path(before); }
  } restore;
  // From here "relproj" would resolve to a real folder with a valid hooks file, so the refusals
  // below come from the path being relative and not from a missing folder.
  fs::current_path(home.path());
  auto scan = commands::invoke_and_wait(table, "codex_doctor_hooks_scan",
                                        boost::json::parse(R"({"projectPath":"relproj"})"));
  EXPECT_EQ(scan.error_text(), "doctor.hooks.invalidProject");
  // Source, revision and key all match the file on disk, which leaves the path as the one reason
  // to refuse.
  auto removed = commands::invoke_and_wait(
      table, "codex_doctor_hooks_remove",
      boost::json::parse(R"({"request":{"projectPath":"relproj","sourceId":"project:json","revision":")" +
                         crypto::sha256_hex(kHooksJson) + R"(","keys":[["PreToolUse",3,0]]}})"));
  EXPECT_EQ(removed.error_text(), "doctor.hooks.invalidProject");
  EXPECT_EQ(read(home.path() / "relproj" / ".codex" / "hooks.json"), kHooksJson);
  // The same folder is accepted once it is named by its absolute path.
  auto absolute = commands::invoke_and_wait(
      table, "codex_doctor_hooks_scan",
      boost::json::parse(R"({"projectPath":")" + (home.path() / "relproj").string() + R"("})"));
  ASSERT_TRUE(absolute.ok) << absolute.error_text();
  EXPECT_EQ(absolute.value.as_array().size(), 1u);
}

}  // namespace
}  // namespace larkspan::doctor::hooks
