// The skills step of the files scan and the folder digest behind its duplicate check.
#include <gtest/gtest.h>

#include "doctor/doctor_fixture.hpp"
#include "doctor/files_scan.hpp"
#include "doctor/files_tree_digest.hpp"

namespace larkspan::doctor::files {
namespace {

namespace fs = std::filesystem;

// Lays out skill folders under the two roots, .codex/skills and .agents/skills, runs
// doctor_files_task directly, and reduces the report to "code:subject" strings for comparison. The
// subject is the skill's name for findings such as skillFound and duplicateSkill, and a path for
// metadata, plugin and link findings. Skills with the same name are compared through a digest of
// their whole folders. The last test calls that digest by itself to reach its limits.
class SkillsTest : public testing::DoctorHome {
 protected:
  DoctorReport scan(const std::optional<fs::path>& project = std::nullopt) {
    return doctor_files_task(DoctorReport{}, codex_dir(), home.path(), canonical_or_keep(codex_dir()),
                             project);
  }
  std::vector<std::string> skill_findings(const DoctorReport& report) {
    std::vector<std::string> out;
    for (const auto& c : report.checks)
      if (c.category == "skills") out.push_back(c.code + ":" + c.subject);
    return out;
  }
  void skill(const fs::path& folder, std::string_view frontmatter, std::string_view body = "body\n") {
    write(folder / "SKILL.md", "---\n" + std::string(frontmatter) + "\n---\n" + std::string(body));
  }
};

TEST_F(SkillsTest, MetadataRules) {
  const fs::path root = codex_dir() / "skills";
  // Windows line endings are accepted in the frontmatter, and the run of two spaces and a tab in
  // the name becomes a single space: "Windows Style".
  write(root / "crlf" / "SKILL.md", "---\r\nname: Windows  \tStyle\r\ndescription: d\r\n---\r\n");
  // Without a name the skill takes the name of its folder.
  skill(root / "folder-named", "description: uses the folder");
  skill(root / "too-long", "name: " + std::string(65, 'x') + "\ndescription: d");
  skill(root / "no-description", "name: x");
  // The file name has to be SKILL.md in capitals; this folder gives no finding at all.
  write(root / "lower" / "skill.md", "---\ndescription: d\n---\n");
  // Both this folder and .system begin with a dot, but .system is scanned and .hidden is passed
  // over.
  skill(root / ".hidden" / "h", "description: d");
  skill(root / ".system" / "sys", "description: d");
  skill(root / "plugin" / "inner", "description: d");
  // The manifest marks the whole folder as a plugin. The folder itself is reported and the skill
  // inside it is not listed.
  write(root / "plugin" / ".codex-plugin" / "plugin.json", "{}");
  fs::create_symlink(home.path() / "nowhere", root / "dangling");
  const auto found = skill_findings(scan());
  const std::vector<std::string> expected = {
      "skillMetadata:" + (root / "no-description" / "SKILL.md").string(),
      "pluginDirectory:" + (root / "plugin").string(),
      "skillMetadata:" + (root / "too-long" / "SKILL.md").string(),
      "brokenLink:" + (root / "dangling").string(),
  };
  for (const auto& e : expected) EXPECT_NE(std::find(found.begin(), found.end(), e), found.end()) << e;
  for (const std::string_view name :
       {"skillFound:Windows Style", "skillFound:folder-named", "skillFound:sys"})
    EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
  // Findings hold full paths or names, so a plain substring search is enough to show that a folder
  // was left out.
  for (const auto& f : found) {
    EXPECT_EQ(f.find(".hidden"), std::string::npos);
    EXPECT_EQ(f.find("inner"), std::string::npos);
    EXPECT_EQ(f.find("lower"), std::string::npos);
  }
}

TEST_F(SkillsTest, DuplicatesConflictsAndLinks) {
  const fs::path first = codex_dir() / "skills" / "tool";
  const fs::path second = home.path() / ".agents" / "skills" / "tool";
  skill(first, "name: tool\ndescription: d");
  skill(second, "name: tool\ndescription: d");
  write(first / "lib" / "a.txt", "same");
  write(second / "lib" / "a.txt", "same");
  // The .git folder exists in one copy only, yet the two still count as duplicates, so it does not
  // enter the comparison.
  write(first / ".git" / "HEAD", "only here");
  const auto duplicate = skill_findings(scan());
  EXPECT_EQ(std::count(duplicate.begin(), duplicate.end(), "skillFound:tool"), 2);
  EXPECT_NE(std::find(duplicate.begin(), duplicate.end(), "duplicateSkill:tool"), duplicate.end());

  // The new text has the same length and differs in one letter, so the conflict can be found only
  // by reading the content.
  write(second / "lib" / "a.txt", "samE");
  const auto conflict = skill_findings(scan());
  EXPECT_NE(std::find(conflict.begin(), conflict.end(), "conflictingSkill:tool"), conflict.end());

  // A link inside a skill folder stops the digest, and the result is "incomplete" instead of a
  // verdict of equal or different.
  fs::create_symlink(first / "lib", second / "link");
  const auto incomplete = skill_findings(scan());
  EXPECT_NE(std::find(incomplete.begin(), incomplete.end(), "skillComparisonIncomplete:tool"),
            incomplete.end());

  // The config entry names the SKILL.md file, not its folder. With the second copy disabled there
  // is no longer a pair to compare, so the incomplete finding goes away although the link is still
  // there.
  write(codex_dir() / "config.toml",
        "[[skills.config]]\npath = \"" + (second / "SKILL.md").string() + "\"\nenabled = false\n");
  const auto disabled = skill_findings(scan());
  EXPECT_NE(std::find(disabled.begin(), disabled.end(), "skillDisabled:tool"), disabled.end());
  EXPECT_EQ(std::find(disabled.begin(), disabled.end(), "skillComparisonIncomplete:tool"), disabled.end());
}

TEST_F(SkillsTest, LinkedRootIsScannedOnce) {
  const fs::path real = home.path() / "shared-skills";
  skill(real / "one", "description: d");
  fs::create_directories(codex_dir());
  // Both roots lead to the same real folder. The skill is therefore counted once, and the link is
  // reported once for the Codex root.
  fs::create_symlink(real, codex_dir() / "skills");
  fs::create_directories(home.path() / ".agents");
  fs::create_symlink(real, home.path() / ".agents" / "skills");
  const auto found = skill_findings(scan());
  EXPECT_EQ(std::count(found.begin(), found.end(), "skillFound:one"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), "skillLink:" + (codex_dir() / "skills").string()), 1);
}

TEST_F(SkillsTest, TreeDigestLimits) {
  const auto digest_of = [](const fs::path& folder) {
    // Each digest starts with a fresh budget, so one folder does not use up the allowance of the
    // next.
    TreeDigestBudget budget;
    return skill_digest(folder / "SKILL.md", budget);
  };
  const fs::path a = home.path() / "a";
  write(a / "SKILL.md", "x");
  // A file of 2'097'152 bytes passes and one byte more fails. SKILL.md adds a byte of its own to
  // the passing case, so the limit applies to the file and not to this total.
  write(a / "big.bin", std::string(2'097'152, 'b'));
  EXPECT_TRUE(digest_of(a));
  write(a / "big.bin", std::string(2'097'153, 'b'));
  EXPECT_FALSE(digest_of(a));
  fs::remove(a / "big.bin");
  // 512 entries with the root: 510 files beside SKILL.md.
  for (int i = 0; i < 510; ++i) write(a / ("f" + std::to_string(i)), "");
  EXPECT_TRUE(digest_of(a));
  // This is entry 513, one over the limit; the files are empty, so the count alone makes the
  // digest fail.
  write(a / "one-more", "");
  EXPECT_FALSE(digest_of(a));

  const fs::path b = home.path() / "b";
  const fs::path c = home.path() / "c";
  write(b / "SKILL.md", "x");
  write(c / "SKILL.md", "x");
  // The folders have different names and the same content, so the path of the root is not part of
  // the digest.
  EXPECT_EQ(digest_of(b), digest_of(c));
  // An empty directory changes the digest as well, so the structure counts and not just the files.
  fs::create_directories(c / "empty");
  EXPECT_NE(digest_of(b), digest_of(c));
}

}  // namespace
}  // namespace larkspan::doctor::files
