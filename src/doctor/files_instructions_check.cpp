// Which instruction files Codex reads for the project, and what it passes over.
#include <map>
#include <set>

#include "base/support/text.hpp"
#include "doctor/files_scan.hpp"

namespace larkspan::doctor::files {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultInstructionsLimit = 32'768;

bool is_blank_text(std::string_view text) { return text::trim(text).empty(); }

}  // namespace

void check_instructions(const FilesScan& scan, DoctorReport& report) {
  const std::vector<std::string> fallbacks =
      string_list(scan.effective.get("project_doc_fallback_filenames"));
  std::int64_t limit = kDefaultInstructionsLimit;
  if (const auto* node = scan.effective.get("project_doc_max_bytes"); node != nullptr && node->is_integer())
    limit = std::max<std::int64_t>(0, node->value<std::int64_t>().value_or(0));

  const fs::path home_canonical = canonical_or_keep(scan.effective_home);
  std::vector<std::pair<fs::path, bool>> dirs{{scan.effective_home, true}};
  for (const auto& dir : scan.project_dirs)
    if (canonical_or_keep(dir) != home_canonical) dirs.emplace_back(dir, false);

  const bool untrusted = scan.trusted == false;
  std::uint64_t total = 0;
  std::map<std::string, fs::path> seen_texts;
  for (const auto& [dir, is_home] : dirs) {
    std::vector<std::string> names{"AGENTS.override.md", "AGENTS.md"};
    if (!is_home) names.insert(names.end(), fallbacks.begin(), fallbacks.end());
    std::set<fs::path> looked;
    std::optional<fs::path> chosen;
    for (const auto& name : names) {
      const fs::path path = dir / name;
      if (!looked.insert(canonical_or_keep(path)).second) continue;
      auto text = read_checked_text(path, "instructions", report);
      if (!text) continue;
      if (is_blank_text(*text)) {
        report.add_check("instructions", "info", "emptyInstructions", path.string());
        if (!is_home && !chosen) chosen = path;
        continue;
      }
      if (chosen) {
        report.add_check("instructions", "warning", "shadowedInstructions", path.string(),
                         {chosen->string()});
        continue;
      }
      chosen = path;
      if (!is_home && untrusted) {
        report.add_check("instructions", "info", "untrustedInstructions", path.string());
        continue;
      }
      if (!is_home) total += text->size();
      report.add_check("instructions", "ok", "instructionsFound", path.string(),
                       {std::to_string(text->size()) + " bytes"});
      auto [it, inserted] = seen_texts.try_emplace(*text, path);
      if (!inserted) {
        report.add_check("instructions", "warning", "duplicateInstructions", path.string(),
                         {it->second.string()});
        it->second = path;
      }
    }
    std::set<fs::path> candidates;
    for (const auto& name : names) candidates.insert(canonical_or_keep(dir / name));
    for (const std::string_view ignored : {"AGENT.md", "Agent.md", "CLAUDE.md"}) {
      const fs::path path = dir / ignored;
      if (is_file_following(path) && !candidates.contains(canonical_or_keep(path)))
        report.add_check("instructions", "info", "ignoredInstructions", path.string());
    }
  }
  if (total > static_cast<std::uint64_t>(limit))
    report.add_check("instructions", "warning", "instructionsLimit",
                     std::to_string(total) + " / " + std::to_string(limit) + " bytes");

  const fs::path home_agents = scan.user_home / "AGENTS.md";
  if (is_file_following(home_agents)) {
    const fs::path user_canonical = canonical_or_keep(scan.user_home);
    bool shared = user_canonical == home_canonical;
    for (const auto& dir : scan.project_dirs) shared = shared || canonical_or_keep(dir) == user_canonical;
    if (!shared)
      report.add_check("instructions", "info", "homeInstructions", home_agents.string(),
                       {(scan.effective_home / "AGENTS.md").string()});
  }
}

}  // namespace larkspan::doctor::files
