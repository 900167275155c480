/*
 * Sorts the skills under the two roots into packages and skips with a reason. scan_root settles
 * links itself by comparing them with the other root, and sends real folders through walk_skill,
 * which hashes each file, and then folder_digest. A failure inside one skill costs only that
 * skill; hidden entries and a root that cannot be opened leave no trace in the result.
 */
#include "skills/package_local_scan.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"

namespace larkspan::skills::package {
namespace scan_detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHexChars = "0123456789abcdef";

// The reason a folder walk gave up: a fixed code word and, where there is more to say, a readable
// detail. scan_root copies both into the skipped list.
struct Skip {
  std::string code;
  std::optional<std::string> detail;
};

// Matches the exact folder name at any depth of a skill; what lies inside adds to neither the
// size, the file count nor the digest.
bool is_ignored_folder(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__" || name == ".venv";
}

/// SHA-256 of a file read in 64 KiB chunks, and the number of bytes read.
std::expected<std::pair<std::string, std::uint64_t>, std::string> hash_file(const fs::path& path) {
  // A pipe or device never opens for hashing: only a regular file of at most the skill's cap.
  auto file = files::open_for_reading(path, kMaxSkillBytes, files::Links::RefuseLast);
  if (!file) return std::unexpected(file.error().message());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  auto reader = files::LineReader::over(std::move(file->fd), path, 0);
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = reader.next_chunk(65536);
    if (!chunk) return std::unexpected(std::system_category().message(chunk.error().code.value()));
    if (chunk->empty()) break;
    EVP_DigestUpdate(context.get(), chunk->data(), chunk->size());
    total += chunk->size();
    // The size was checked when the file was opened, but the file can grow while it is read, so
    // the cap is applied again to the bytes seen.
    if (total > kMaxSkillBytes)
      return std::unexpected(
          files::ReadError{files::ReadFault::TooLarge, path, {}, kMaxSkillBytes}.message());
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af".
    hex.push_back(kHexChars[digest[i] >> 4]);
    hex.push_back(kHexChars[digest[i] & 0x0F]);
  }
  return std::pair{hex, total};
}

/// Walks one skill folder depth first; the files or the first problem.
std::expected<std::vector<PackageFile>, Skip> walk_skill(const fs::path& dir) {
  std::vector<PackageFile> files;
  std::uint64_t total = 0;
  // Each entry pairs a folder with its path relative to the skill, joined with '/' whatever the
  // platform, which is the form is_valid_file_path expects.
  std::vector<std::pair<fs::path, std::string>> stack{{dir, ""}};
  while (!stack.empty()) {
    auto [folder, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(Skip{"unreadable", ec.message()});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(Skip{"unreadable", ec.message()});
      const std::string name = it->path().filename().string();
      if (!text::is_valid_utf8(name)) return std::unexpected(Skip{"unreadable", "file name is not UTF-8"});
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      const auto status = it->symlink_status(ec);
      if (ec) return std::unexpected(Skip{"unreadable", ec.message()});
      // The status is that of the link itself, and links are dropped before the folder test, so
      // the walk cannot leave the skill folder or run in circles.
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        if (!is_ignored_folder(name)) stack.emplace_back(it->path(), relative);
        continue;
      }
      if (name == ".DS_Store") continue;
      if (!is_valid_file_path(relative)) return std::unexpected(Skip{"invalid_name", relative});
      // A pipe, socket or device has no content to package (and a pipe would block the read).
      if (!fs::is_regular_file(status))
        return std::unexpected(Skip{"unreadable", relative + ": not a regular file"});
      const auto size = it->file_size(ec);
      if (ec) return std::unexpected(Skip{"unreadable", ec.message()});
      total += size;
      // Tested before hashing, so a skill over the cap is given up without reading the file that
      // crosses it. Exactly 24 MiB still passes.
      if (total > kMaxSkillBytes) return std::unexpected(Skip{"too_large", std::nullopt});
      // Tested before the file is added: 2000 files pass, the next one ends the walk.
      if (files.size() >= kMaxFiles) return std::unexpected(Skip{"too_many_files", std::nullopt});
      auto hashed = hash_file(it->path());
      if (!hashed) return std::unexpected(Skip{"unreadable", relative + ": " + hashed.error()});
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      // The recorded size is the number of bytes hashed, not the one the directory reported, so
      // size and digest describe the same read.
      files.push_back(PackageFile{relative, hashed->second, exec, std::move(hashed->first)});
    }
  }
  // Directory order is unspecified; sorting gives the same list on each scan of an unchanged
  // folder.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// A missing, oversized or non-UTF-8 file all give none, so scan_root reports each of them as
// not_a_skill.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = files::read_file(path, kMaxSkillBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The root word must be "codex" or "agents": the result of root_dir is dereferenced without a
// test.
void scan_root(const SkillRoots& roots, std::string_view root_word, LocalScan& out) {
  const fs::path root = *root_dir(roots, root_word);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !text::is_valid_utf8(name)) continue;
    entries.emplace_back(std::move(name), it->path());
  }
  std::sort(entries.begin(), entries.end());
  const std::string root_text(root_word);
  for (const auto& [name, path] : entries) {
    auto skip = [&](std::string code, std::optional<std::string> detail = std::nullopt) {
      out.skipped.push_back(SkippedSkill{name, root_text, std::move(code), std::move(detail)});
    };
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
      skip("unreadable", ec.message());
      continue;
    }
    if (!is_valid_skill_name(name)) {
      skip("invalid_name");
      continue;
    }
    if (fs::is_symlink(status)) {
      // Resolves the whole chain of links; a missing target or a loop gives an error and thus
      // broken_link.
      const auto target = fs::canonical(path, ec);
      if (ec) {
        skip("broken_link");
        continue;
      }
      bool linked = false;
      for (std::string_view other : {"codex", "agents"}) {
        if (other == root_word) continue;
        // The link counts as a package only if the other root holds a real folder of the same name
        // at the same resolved place. With agents/foo leading to codex/foo it does; leading to
        // codex/bar it becomes external_link. This is the rule verify_package applies to links.
        const fs::path candidate = *root_dir(roots, other) / name;
        std::error_code other_ec;
        const auto other_status = fs::symlink_status(candidate, other_ec);
        if (other_ec || !fs::is_directory(other_status) || fs::is_symlink(other_status)) continue;
        const auto other_canonical = fs::canonical(candidate, other_ec);
        if (other_ec || other_canonical != target) continue;
        SkillRef link{std::string(other), name};
        out.packages.push_back(LocalPackage{name, root_text, link_digest(link), link});
        linked = true;
        break;
      }
      if (!linked) skip("external_link", target.string());
      continue;
    }
    if (!fs::is_directory(status)) continue;
    // The walk leaves links out: a linked SKILL.md would make a package without it.
    if (fs::is_symlink(fs::symlink_status(path / "SKILL.md", ec))) {
      skip("unreadable", "SKILL.md: a symbolic link cannot be packaged");
      continue;
    }
    auto skill_md = read_utf8(path / "SKILL.md");
    if (!skill_md) {
      skip("not_a_skill");
      continue;
    }
    // The marker counts anywhere in SKILL.md, but only under the codex root; the same text under
    // agents is packaged like any other skill.
    if (root_word == "codex" && skill_md->find(kManagedMarker) != std::string::npos) {
      skip("managed");
      continue;
    }
    auto files = walk_skill(path);
    if (!files) {
      skip(std::move(files.error().code), std::move(files.error().detail));
      continue;
    }
    std::string digest = folder_digest(*files);
    out.packages.push_back(
        LocalPackage{name, root_text, std::move(digest), LocalFolder{path, std::move(*files)}});
  }
}

}  // namespace
}  // namespace scan_detail

SkillRoots skill_roots() {
  return SkillRoots{codex_config::get_codex_config_dir() / "skills",
                    config::get_home_dir() / ".agents" / "skills"};
}

std::optional<std::filesystem::path> root_dir(const SkillRoots& roots, std::string_view root) {
  if (root == "codex") return roots.codex;
  if (root == "agents") return roots.agents;
  return std::nullopt;
}

// The codex results come first, and within each root they follow the order of the names.
LocalScan scan_local_skills(const SkillRoots& roots) {
  LocalScan out;
  scan_detail::scan_root(roots, "codex", out);
  scan_detail::scan_root(roots, "agents", out);
  return out;
}

}  // namespace larkspan::skills::package
