// The local skill scan: the two skill roots and, for each skill folder in them, its
// package description (files with sizes and digests, or a link to the other root)
// or the reason it cannot be packaged. Only reads; runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skills/package.hpp"

namespace larkspan::skills::package {

/// The managed marker of the program's own skill files.
inline constexpr std::string_view kManagedMarker = "<!-- larkspan:model-race managed";
inline constexpr std::uint64_t kMaxSkillBytes = 25'165'824;  // 24 MiB

struct SkillRoots {
  std::filesystem::path codex;   // <codex home>/skills
  std::filesystem::path agents;  // <home>/.agents/skills
};

/// Computed afresh on every call (the Codex home can change with the settings).
SkillRoots skill_roots();
/// "codex" and "agents" give their folders; anything else none.
std::optional<std::filesystem::path> root_dir(const SkillRoots& roots, std::string_view root);

struct LocalFolder {
  std::filesystem::path dir;
  std::vector<PackageFile> files;  // sorted by path, exec false
};
using LocalContent = std::variant<LocalFolder, SkillRef>;

struct LocalPackage {
  std::string name;
  std::string root;
  std::string digest;
  LocalContent content;
};

struct SkippedSkill {
  std::string name;
  std::string root;
  std::string code;
  std::optional<std::string> detail;
};

struct LocalScan {
  std::vector<LocalPackage> packages;
  std::vector<SkippedSkill> skipped;
};

/// Scans both roots; never fails as a whole.
LocalScan scan_local_skills(const SkillRoots& roots);

}  // namespace larkspan::skills::package
