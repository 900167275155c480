// The skills Codex offers: skill folders, their metadata, plugins, links and duplicates.
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <system_error>

#include "base/support/text.hpp"
#include "doctor/files_scan.hpp"
#include "doctor/files_tree_digest.hpp"

namespace larkspan::doctor::files {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSkillDepth = 12;
constexpr std::size_t kMaxSkillFolders = 2000;
constexpr std::size_t kMaxFolderEntries = 20'000;
constexpr std::size_t kMaxSkillNameChars = 64;

struct SkillEntry {
  std::string name;
  fs::path path;
  fs::path canonical;
  bool enabled = true;
};

struct SkillScan {
  std::set<fs::path> visited;
  std::set<fs::path> disabled;
  std::vector<SkillEntry> entries;
  DoctorReport& report;
};

std::size_t utf8_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string normalize_spaces(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

/// The normalised skill name of a SKILL.md text, or nothing when its metadata is unusable.
std::optional<std::string> skill_name(std::string text, const fs::path& path) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  if (!lf.starts_with("---\n")) return std::nullopt;
  const auto end = lf.find("\n---", 4);
  if (end == std::string::npos) return std::nullopt;
  const std::string frontmatter = lf.substr(4, end - 4);
  std::optional<std::string> description;
  std::optional<std::string> name;
  try {
    const YAML::Node root = YAML::Load(frontmatter);
    if (!root.IsMap()) return std::nullopt;
    if (const auto d = root["description"]; d && d.IsScalar()) description = d.as<std::string>();
    if (const auto n = root["name"]; n && n.IsScalar()) name = n.as<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!description || text::trim(*description).empty()) return std::nullopt;
  std::string chosen;
  if (name && !text::trim(*name).empty()) {
    chosen = *name;
  } else {
    chosen = path.parent_path().filename().string();
    if (!text::is_valid_utf8(chosen)) return std::nullopt;
  }
  if (utf8_chars(chosen) > kMaxSkillNameChars) return std::nullopt;
  return normalize_spaces(chosen);
}

void process_skill_file(const fs::path& path, SkillScan& scan) {
  auto text = read_checked_text(path, "skills", scan.report);
  if (!text) return;
  auto name = skill_name(std::move(*text), path);
  if (!name) {
    scan.report.add_check("skills", "warning", "skillMetadata", path.string());
    return;
  }
  const fs::path canonical = canonical_or_keep(path);
  for (const auto& entry : scan.entries)
    if (entry.canonical == canonical) return;
  scan.entries.push_back({std::move(*name), path, canonical, !scan.disabled.contains(canonical)});
}

bool is_symlink_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_dir_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void scan_skill_dir(const fs::path& folder, int depth, SkillScan& scan) {
  const fs::path canonical = canonical_or_keep(folder);
  if (scan.visited.contains(canonical)) return;
  if (depth > kMaxSkillDepth || scan.visited.size() >= kMaxSkillFolders) {
    scan.report.add_check("skills", "warning", "scanLimit", folder.string());
    return;
  }
  scan.visited.insert(canonical);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    scan.report.add_check("skills", "warning", "unreadable", folder.string());
    return;
  }
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end && entries.size() <= kMaxFolderEntries;) {
    entries.push_back(it->path());
    it.increment(ec);
    if (ec) {
      scan.report.add_check("skills", "warning", "unreadable", folder.string());
      break;
    }
  }
  if (entries.size() > kMaxFolderEntries) {
    scan.report.add_check("skills", "warning", "scanLimit", folder.string());
    entries.resize(kMaxFolderEntries);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    if (name == "SKILL.md") {
      process_skill_file(entry, scan);
      continue;
    }
    if (!is_dir_following(entry) || (name.starts_with('.') && name != ".system")) {
      if (is_symlink_entry(entry) && !exists_following(entry))
        scan.report.add_check("skills", "warning", "brokenLink", entry.string());
      continue;
    }
    if (is_file_following(entry / ".codex-plugin" / "plugin.json")) {
      scan.report.add_check("skills", "info", "pluginDirectory", entry.string());
      continue;
    }
    scan_skill_dir(entry, depth + 1, scan);
  }
}

}  // namespace

std::set<fs::path> disabled_skill_paths(const toml::table& effective) {
  std::set<fs::path> disabled;
  const auto* skills = effective.get("skills");
  if (skills == nullptr || !skills->is_table()) return disabled;
  const auto* config = skills->as_table()->get("config");
  if (config == nullptr || !config->is_array()) return disabled;
  for (const auto& item : *config->as_array()) {
    const auto* entry = item.as_table();
    if (entry == nullptr) continue;
    const auto* path = entry->get("path");
    const auto* enabled = entry->get("enabled");
    if (path == nullptr || !path->is_string() || enabled == nullptr || !enabled->is_boolean()) continue;
    if (!enabled->value<bool>().value_or(true))
      disabled.insert(canonical_or_keep(fs::path(path->value<std::string>().value_or(""))));
  }
  return disabled;
}

void check_skills(const FilesScan& files, DoctorReport& report) {
  SkillScan scan{{}, disabled_skill_paths(files.effective), {}, report};
  std::vector<fs::path> roots{files.effective_home / "skills", files.user_home / ".agents" / "skills"};
  if (files.system_folder) roots.push_back(*files.system_folder / "skills");
  for (const auto& dir : files.project_dirs) {
    roots.push_back(dir / ".agents" / "skills");
    roots.push_back(dir / ".codex" / "skills");
  }
  for (const auto& root : roots) {
    if (!exists_following(root) && !is_symlink_entry(root)) continue;
    const fs::path canonical = canonical_or_keep(root);
    if (canonical != root)
      report.add_check("skills", "info", "skillLink", root.string(), {canonical.string()});
    scan_skill_dir(root, 0, scan);
  }
  std::map<std::string, std::vector<const SkillEntry*>> by_name;
  for (const auto& entry : scan.entries) {
    report.add_check("skills", entry.enabled ? "ok" : "info", entry.enabled ? "skillFound" : "skillDisabled",
                     entry.name, {entry.path.string()});
    if (entry.enabled) by_name[entry.name].push_back(&entry);
  }
  TreeDigestBudget budget;
  for (const auto& [name, group] : by_name) {
    if (group.size() < 2) continue;
    std::vector<std::optional<Sha256Digest>> digests;
    std::vector<std::string> evidence;
    for (const auto* entry : group) {
      digests.push_back(skill_digest(entry->path, budget));
      evidence.push_back(entry->path.string());
    }
    std::string code = "duplicateSkill";
    if (std::any_of(digests.begin(), digests.end(), [](const auto& d) { return !d.has_value(); })) {
      code = "skillComparisonIncomplete";
    } else if (std::any_of(digests.begin(), digests.end(),
                           [&](const auto& d) { return *d != *digests.front(); })) {
      code = "conflictingSkill";
    }
    report.add_check("skills", "warning", code, name, std::move(evidence));
  }
}

}  // namespace larkspan::doctor::files
