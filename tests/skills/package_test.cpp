/*
 * Covers the skill package format and the local scan that produces packages. A package is one zstd
 * frame around a magic, a big-endian header length, the JSON header and the files' bytes joined in
 * header order. The helpers build such packages by hand, including wrong ones that the encoder
 * would not write, and the decoder must name the broken rule. The scan tests lay out two skill
 * roots on disk and compare what is packaged with what is skipped and why.
 */
#include "skills/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include "base/support/crypto.hpp"
#include "skills/package_local_scan.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::package {
namespace {

std::string compress(std::string_view plain) {
  // The bound is the worst case for this input, so the buffer is large enough; the result is then
  // cut to the size actually written.
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

// The optional length replaces the true header size, which lets a test claim more bytes than there
// are.
std::string framed(std::string_view header, std::string_view content,
                   std::optional<std::uint32_t> length = {}) {
  const std::uint32_t l = length.value_or(static_cast<std::uint32_t>(header.size()));
  std::string plain = "LKSP";
  // Highest byte first: a length of 100 becomes 00 00 00 64 in hex.
  for (int shift : {24, 16, 8, 0}) plain.push_back(static_cast<char>((l >> shift) & 0xFF));
  plain.append(header);
  plain.append(content);
  return compress(plain);
}

PackageFile file_of(std::string path, std::string_view bytes) {
  return PackageFile{std::move(path), bytes.size(), false, crypto::sha256_hex(bytes)};
}

PackageHeader folder_header(std::vector<PackageFile> files) {
  PackageHeader header;
  header.root = "codex";
  header.name = "demo";
  header.seq = 1;
  header.device = "pc";
  header.updated_at = "2026-01-01T00:00:00Z";
  // Must come before the move on the next line, which leaves the list empty.
  header.digest = folder_digest(files);
  header.files = std::move(files);
  return header;
}

// Turns the result into one text, so that good and bad packages fit the same table.
std::string decode_error(const PackageHeader& header, std::string_view content) {
  auto decoded = decode_package(framed(record::to_compact(header), content));
  return decoded ? std::string("ok") : decoded.error();
}

TEST(PackageRules, NamesAndPaths) {
  EXPECT_TRUE(is_valid_skill_name(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_skill_name(std::string(129, 'a')));
  // A dot or space is refused at the end of a name, a dot also at the start, and separators and
  // control characters anywhere.
  for (std::string_view name : {".hidden", "trail.", "trail ", "a|b", "a/b", "a:b", "", "tab\tname"}) {
    EXPECT_FALSE(is_valid_skill_name(name)) << name;
  }
  // A leading dash, non-ASCII letters and inner spaces are allowed.
  for (std::string_view name : {"-dash", "日本語スキル", "my skill"})
    EXPECT_TRUE(is_valid_skill_name(name)) << name;
  // Every part between slashes must be a real name, so empty parts, "." and ".." fail, and with
  // them a leading or trailing slash.
  for (std::string_view path : {"a//b", "./a", "a/..", "c:x", "a\\b", "", "/a", "a/"}) {
    EXPECT_FALSE(is_valid_file_path(path)) << path;
  }
  EXPECT_FALSE(is_valid_file_path(std::string(1025, 'a')));
  EXPECT_TRUE(is_valid_file_path(std::string(1024, 'a')));
  EXPECT_TRUE(is_valid_file_path("a/b/c.md"));
}

TEST(PackageFormat, DecodeVerifiesEveryRule) {
  const std::string skill = "# skill\n";
  const std::string notes = "notes";
  auto good = folder_header({file_of("SKILL.md", skill), file_of("Notes.md", notes)});
  EXPECT_EQ(decode_error(good, skill + notes), "ok");

  // A file of zero bytes is valid, and so is a package with no content at all.
  auto only_empty = folder_header({file_of("SKILL.md", "")});
  EXPECT_EQ(decode_error(only_empty, ""), "ok");

  // Breaks two rules at once. The version error is expected, so the version is checked before the
  // name.
  auto version = good;
  version.v = 2;
  version.name = ".bad";
  auto bad_name = good;
  bad_name.name = ".bad";
  auto bad_root = good;
  bad_root.root = "Codex";
  // Two paths that differ only in case collide, as they would be one file on a case-insensitive
  // disk.
  auto duplicate =
      folder_header({file_of("SKILL.md", skill), file_of("Notes.md", notes), file_of("notes.md", notes)});
  // The required SKILL.md, by contrast, must match in case exactly.
  auto missing_skill = folder_header({file_of("skill.md", skill)});
  // Hashes are compared as text, so upper-case hex does not match even though it means the same
  // bytes.
  auto upper_hex = good;
  for (char& c : upper_hex.files[1].sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto wrong_digest = good;
  wrong_digest.digest = std::string(64, '0');
  // A deleted package has neither files nor content, and its digest is not checked.
  PackageHeader tombstone = good;
  tombstone.deleted = true;
  tombstone.files.clear();
  tombstone.digest = "whatever";
  auto tombstone_link = tombstone;
  tombstone_link.link = SkillRef{"agents", "demo"};
  // A link package has no files either; its digest comes from the target it names.
  PackageHeader link = tombstone;
  link.deleted = false;
  link.link = SkillRef{"agents", "demo"};
  link.digest = link_digest(*link.link);
  // The digest is computed again for each bad link, so that only the link rule itself can fail.
  auto same_root_link = link;
  same_root_link.link = SkillRef{"codex", "demo"};
  same_root_link.digest = link_digest(*same_root_link.link);
  // A link has to point to the same name in the other root.
  auto other_name_link = link;
  other_name_link.link = SkillRef{"agents", "demo2"};
  other_name_link.digest = link_digest(*other_name_link.link);

  // The table points to the headers above, which must outlive it.
  struct Case {
    const PackageHeader* header;
    std::string content;
    std::string expected;
  } cases[] = {
      {&version, skill + notes, "package version is not supported"},
      {&bad_name, skill + notes, "package names an invalid skill"},
      {&bad_root, skill + notes, "package names an invalid skill"},
      {&duplicate, skill + notes + notes, "package has an invalid path: notes.md"},
      {&missing_skill, skill, "package is incomplete"},
      {&good, skill + notes + "x", "package is incomplete"},
      {&good, skill, "package sizes do not add up"},
      {&upper_hex, skill + notes, "package content does not match: Notes.md"},
      {&wrong_digest, skill + notes, "package digest does not match"},
      {&tombstone, "", "ok"},
      {&tombstone, "x", "deleted package carries content"},
      {&tombstone_link, "", "deleted package carries content"},
      {&link, "", "ok"},
      {&same_root_link, "", "link package is invalid"},
      {&other_name_link, "", "link package is invalid"},
  };
  // The good header declares 8 + 5 = 13 bytes. With 14 bytes of content the package is
  // "incomplete", with 8 the sizes "do not add up": surplus and shortage have different messages.
  for (const auto& c : cases) EXPECT_EQ(decode_error(*c.header, c.content), c.expected) << c.expected;
}

TEST(PackageFormat, FramingLimits) {
  EXPECT_EQ(decode_package(compress("LKS")).error(), "package is malformed");
  EXPECT_EQ(decode_package(compress("XXXX\0\0\0\0")).error(), "package is malformed");
  EXPECT_TRUE(decode_package("not zstd").error().starts_with("package does not decompress: "));
  // One byte over the limit of 2 MiB, refused on the claimed length.
  EXPECT_EQ(decode_package(framed("{}", "", 2'097'153)).error(), "package header is malformed");
  // Claims 100 bytes where only 2 follow.
  EXPECT_EQ(decode_package(framed("{}", "", 100)).error(), "package header is malformed");
  // The framing is right here, but the empty object lacks the required fields. A colon and details
  // after the message tell this apart from a bad length.
  EXPECT_TRUE(decode_package(framed("{}", "")).error().starts_with("package header is malformed: "));
  // A header of exactly 2 MiB is read (and then fails as JSON, not on its length).
  const std::string padded = std::string("{}") + std::string(2'097'150, ' ');
  EXPECT_TRUE(decode_package(framed(padded, "")).error().starts_with("package header is malformed: "));

  // 28 MiB decompressed is accepted as far as size goes; one byte more is too large.
  std::string exact = "LKSP";
  // A header length of zero, which completes the 8 bytes before the padding.
  exact.append(std::string(4, '\0'));
  exact.append(std::string(29'360'128 - 8, ' '));
  // It still fails, since an empty header is no JSON, but not because of its size.
  EXPECT_NE(decode_package(compress(exact)).error(), "package is too large");
  exact.push_back(' ');
  EXPECT_EQ(decode_package(compress(exact)).error(), "package is too large");
}

TEST(PackageFormat, EncodeRoundTripAndOrderFreeDigest) {
  testing::TempHome home;
  const auto dir = home.path() / "demo";
  testing::write_file(dir / "SKILL.md", "# demo\n");
  testing::write_file(dir / "a" / "b.txt", "bee");
  auto header = folder_header({file_of("SKILL.md", "# demo\n"), file_of("a/b.txt", "bee")});
  auto reversed = header.files;
  std::reverse(reversed.begin(), reversed.end());
  // The digest does not depend on the order of the files, so listing a folder in another order
  // gives the same one.
  EXPECT_EQ(folder_digest(reversed), header.digest);
  auto encoded = encode_package(header, FolderSource{dir, header.files});
  ASSERT_TRUE(encoded) << encoded.error();
  auto decoded = decode_package(*encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  // The content follows the header's order, without separators; the sizes in the header are what
  // splits it again.
  EXPECT_EQ(decoded->content, "# demo\nbee");
  EXPECT_EQ(decoded->header.files, header.files);

  testing::write_file(dir / "a" / "b.txt", "changed");
  // The header was made from the old bytes. The encoder notices that the file no longer matches
  // and fails, since the receiver would reject such a package.
  EXPECT_EQ(encode_package(header, FolderSource{dir, header.files}).error(), "a/b.txt changed while syncing");
}

TEST(LocalScan, PackagesSkillsAndSkipsTheRest) {
  testing::TempHome home;
  SkillRoots roots{home.path() / "codex" / "skills", home.path() / ".agents" / "skills"};
  // Only SKILL.md and docs/a.md belong in the package; the repository, the dependency folder and
  // the desktop file are left out.
  testing::write_file(roots.codex / "good" / "SKILL.md", "# good\n");
  testing::write_file(roots.codex / "good" / ".git" / "HEAD", "ref");
  testing::write_file(roots.codex / "good" / "node_modules" / "x.js", "x");
  testing::write_file(roots.codex / "good" / ".DS_Store", "x");
  testing::write_file(roots.codex / "good" / "docs" / "a.md", "a");
  // A stray file is passed over in silence, and so is a hidden folder. "bad:name" is a file too
  // but is reported, so the name is checked first.
  testing::write_file(roots.codex / "plain-file", "x");
  testing::write_file(roots.codex / "bad:name", "x");
  testing::write_file(roots.codex / ".hidden" / "SKILL.md", "x");
  testing::write_file(roots.codex / "no-skill" / "README.md", "x");
  testing::write_file(roots.codex / "bad-utf8" / "SKILL.md", "\xff");
  // The marker makes the scan skip this skill in the codex root only; the same text under agents
  // is packaged.
  testing::write_file(roots.codex / "model-race" / "SKILL.md",
                      "x\n<!-- larkspan:model-race managed v1 -->\n");
  testing::write_file(roots.codex / "shared" / "SKILL.md", "# shared\n");
  std::filesystem::create_directories(roots.agents);
  // Points to the skill of the same name in the other root, so it is packaged as a link. The next
  // one points to a skill of another name and is refused as external.
  std::filesystem::create_symlink(roots.codex / "shared", roots.agents / "shared");
  std::filesystem::create_symlink(roots.codex / "good", roots.agents / "renamed");
  std::filesystem::create_symlink(home.path() / "nowhere", roots.agents / "dangling");
  testing::write_file(roots.agents / "model-race" / "SKILL.md",
                      "x\n<!-- larkspan:model-race managed v1 -->\n");
  // Each file fits alone, but together they are one byte over the limit, which holds for the whole
  // skill.
  testing::write_file(roots.agents / "big" / "SKILL.md", std::string(kMaxSkillBytes - 1, 'a'));
  testing::write_file(roots.agents / "big" / "more.bin", "ab");

  auto scan = scan_local_skills(roots);
  std::vector<std::string> packaged;
  for (const auto& p : scan.packages) packaged.push_back(p.root + "/" + p.name);
  // The codex root comes before agents, with names sorted within each.
  EXPECT_EQ(packaged,
            (std::vector<std::string>{"codex/good", "codex/shared", "agents/model-race", "agents/shared"}));
  const auto& good = std::get<LocalFolder>(scan.packages[0].content);
  ASSERT_EQ(good.files.size(), 2u);
  EXPECT_EQ(good.files[0].path, "SKILL.md");
  EXPECT_EQ(good.files[1].path, "docs/a.md");
  EXPECT_EQ(std::get<SkillRef>(scan.packages[3].content), (SkillRef{"codex", "shared"}));
  EXPECT_EQ(scan.packages[3].digest, link_digest(SkillRef{"codex", "shared"}));

  std::vector<std::string> skipped;
  for (const auto& s : scan.skipped) skipped.push_back(s.root + "/" + s.name + ":" + s.code);
  // Sorted in the same way; "bad-utf8" precedes "bad:name" because '-' sorts before ':'.
  EXPECT_EQ(skipped, (std::vector<std::string>{"codex/bad-utf8:not_a_skill", "codex/bad:name:invalid_name",
                                               "codex/model-race:managed", "codex/no-skill:not_a_skill",
                                               "agents/big:too_large", "agents/dangling:broken_link",
                                               "agents/renamed:external_link"}));
  // Two scans give the same digests.
  auto again = scan_local_skills(roots);
  EXPECT_EQ(again.packages[0].digest, scan.packages[0].digest);
}

// The owner's execute bit is recorded per file; a pipe in a skill or a linked SKILL.md makes
// the skill unpackable (with the reason) instead of blocking the scan or losing the file.
TEST(LocalScan, ExecuteBitsPipesAndLinkedSkillFiles) {
  testing::TempHome home;
  SkillRoots roots{home.path() / "codex" / "skills", home.path() / ".agents" / "skills"};
  testing::write_file(roots.codex / "tool" / "SKILL.md", "# tool\n");
  testing::write_file(roots.codex / "tool" / "run.sh", "echo hi\n");
  std::filesystem::permissions(roots.codex / "tool" / "run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  testing::write_file(roots.codex / "piped" / "SKILL.md", "# piped\n");
  // Opening a pipe to read blocks until a writer appears, so the scan has to look at the file type
  // first.
  ASSERT_EQ(::mkfifo((roots.codex / "piped" / "input").c_str(), 0600), 0);
  testing::write_file(home.path() / "elsewhere.md", "# elsewhere\n");
  std::filesystem::create_directories(roots.codex / "linked");
  std::filesystem::create_symlink(home.path() / "elsewhere.md", roots.codex / "linked" / "SKILL.md");

  auto scan = scan_local_skills(roots);
  // One unpackable file drops the whole skill, so only the tool skill remains.
  ASSERT_EQ(scan.packages.size(), 1u);
  const auto& tool = std::get<LocalFolder>(scan.packages[0].content);
  ASSERT_EQ(tool.files.size(), 2u);
  EXPECT_FALSE(tool.files[0].exec);  // SKILL.md
  EXPECT_TRUE(tool.files[1].exec);   // run.sh
  std::vector<std::string> skipped;
  for (const auto& s : scan.skipped) skipped.push_back(s.name + ":" + s.code + ":" + s.detail.value_or(""));
  // The detail names the file inside the skill and then the reason.
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"linked:unreadable:SKILL.md: a symbolic link cannot be packaged",
                                      "piped:unreadable:input: not a regular file"}));
}

}  // namespace
}  // namespace larkspan::skills::package
