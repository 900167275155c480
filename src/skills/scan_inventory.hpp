// The skills scan's inventory run: which skills Codex offers in a new chat and in
// the user's projects, what each skill's files look like, and (with the capture
// provider) what really reaches the model's context. Only reads: changes no file
// and no Codex setting. Blocking (run it on the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/support/record.hpp"
#include "codex/app_server/native_runtime.hpp"
#include "skills/capture.hpp"
#include "skills/rules_context_measure.hpp"
#include "skills/scan_rules.hpp"
#include "skills/scan_skill_file.hpp"

namespace larkspan::skills::scan {

/// Most project workspaces one run looks at.
inline constexpr std::size_t kMaxProjectWorkspaces = 40;
/// Most context probes one run makes.
inline constexpr std::size_t kMaxProbes = 8;
/// The model provider the scan's Codex must report for a probe.
inline constexpr std::string_view kCaptureProviderId = "larkspan_skills_scan";

struct InventoryWorkspace {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> path;
  std::uint64_t skill_count = 0;
  std::uint64_t repo_skill_count = 0;
  std::optional<rules::SkillsContext> context;
  std::optional<std::string> context_from;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = InventoryWorkspace;
    return define("InventoryWorkspace", field("id", &S::id), field("kind", &S::kind), field("name", &S::name),
                  field("path", &S::path).write_null(), field("skillCount", &S::skill_count),
                  field("repoSkillCount", &S::repo_skill_count), field("context", &S::context).write_null(),
                  field("contextFrom", &S::context_from).write_null());
  }
};

struct InventorySkill {
  std::string id;
  std::string name;
  std::string description;
  std::string scope;
  std::optional<std::string> plugin_id;
  std::string path;
  bool enabled = true;
  bool implicit = true;
  std::vector<std::string> workspaces;
  bool everywhere = false;
  std::uint64_t description_chars = 0;
  std::uint64_t body_chars = 0;
  std::vector<rules::SkillMarker> markers;
  std::optional<bool> in_context;
  std::optional<std::uint64_t> context_chars;
  bool truncated = false;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = InventorySkill;
    return define("InventorySkill", field("id", &S::id), field("name", &S::name),
                  field("description", &S::description), field("scope", &S::scope),
                  field("pluginId", &S::plugin_id).write_null(), field("path", &S::path),
                  field("enabled", &S::enabled), field("implicit", &S::implicit),
                  field("workspaces", &S::workspaces), field("everywhere", &S::everywhere),
                  field("descriptionChars", &S::description_chars), field("bodyChars", &S::body_chars),
                  field("markers", &S::markers), field("inContext", &S::in_context).write_null(),
                  field("contextChars", &S::context_chars).write_null(), field("truncated", &S::truncated));
  }
};

struct InventoryIssue {
  std::string path;
  std::string message;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("InventoryIssue", field("path", &InventoryIssue::path),
                  field("message", &InventoryIssue::message));
  }
};

struct SkillsInventory {
  std::string generated_at;
  std::string codex_home;
  std::optional<std::string> codex_version;
  std::vector<InventoryWorkspace> workspaces;
  std::vector<InventorySkill> skills;
  std::vector<InventoryIssue> issues;
  std::uint64_t skipped_projects = 0;
  std::optional<std::string> capture_error;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = SkillsInventory;
    return define("SkillsInventory", field("generatedAt", &S::generated_at),
                  field("codexHome", &S::codex_home), field("codexVersion", &S::codex_version).write_null(),
                  field("workspaces", &S::workspaces), field("skills", &S::skills),
                  field("issues", &S::issues), field("skippedProjects", &S::skipped_projects),
                  field("captureError", &S::capture_error).write_null());
  }
};

/// A workspace candidate: its folder and its name.
struct WorkspaceCandidate {
  std::filesystem::path path;
  std::string name;
};

/// Adds an absolute, existing, not yet seen folder to the candidates, named by
/// `name` when it has any non-white-space character, else by its last component.
void add_workspace_candidate(std::vector<std::filesystem::path>& seen, const std::optional<std::string>& name,
                             std::string_view path, std::vector<WorkspaceCandidate>& candidates);

/// `policy.allow_implicit_invocation` of "agents/openai.yaml" beside the skill file;
/// true when it cannot be read or is not a boolean.
bool allows_implicit_invocation(const std::filesystem::path& skill_file);

/// Fills `inContext`, `contextChars` and `truncated` from the measured workspaces.
void mark_in_context(const std::vector<InventoryWorkspace>& workspaces, std::vector<InventorySkill>& skills);

/// The run; fails only when Codex's skill listing fails or is malformed.
/// `capture`: the capture provider's store, none when it could not be started.
std::expected<SkillsInventory, std::string> run_inventory(const std::filesystem::path& new_chat_folder,
                                                          const std::vector<std::string>& extra_folders,
                                                          codex_app_server::NativeRuntime& runtime,
                                                          capture::CaptureStore* capture);

}  // namespace larkspan::skills::scan
