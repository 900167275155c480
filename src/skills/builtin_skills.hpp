// The built-in model-race skill: its SKILL.md in Codex's skills folder and its
// managed block in Codex's AGENTS.md, derived from the settings on every save;
// the status record; the save with its settings rollback. Files are replaced only
// while they carry the program's marker. Blocking: run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::skills::builtin {

inline constexpr std::string_view kManagedMarker = "<!-- larkspan:model-race managed";
inline constexpr std::string_view kBeginMarker = "<!-- larkspan:model-race:begin -->";
inline constexpr std::string_view kEndMarker = "<!-- larkspan:model-race:end -->";
inline constexpr std::string_view kNoModels = "none configured — ask the user which models to race";

std::filesystem::path skill_dir();
std::filesystem::path skill_file_path();

std::vector<std::string> normalize_models(const std::vector<std::string>& models);
settings::ModelRaceSkillSettings normalize_settings(settings::ModelRaceSkillSettings settings);
std::string models_text(const std::vector<std::string>& models);
std::string render_skill_file(const settings::ModelRaceSkillSettings& settings);
std::string render_block(const settings::ModelRaceSkillSettings& settings);

/// Brings SKILL.md and the AGENTS.md block in line with normalised settings.
AppResult<void> apply_model_race(const settings::ModelRaceSkillSettings& settings);

struct RaceModelOption {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> owned_by;
  bool official = false;
  bool exposed = false;
  bool picker_hidden = false;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = RaceModelOption;
    return define("RaceModelOption", field("id", &S::id), field("displayName", &S::display_name).write_null(),
                  field("ownedBy", &S::owned_by).write_null(), field("official", &S::official),
                  field("exposed", &S::exposed), field("pickerHidden", &S::picker_hidden));
  }
};

struct BuiltinSkillsStatus {
  settings::ModelRaceSkillSettings settings;  // the stored model-race settings themselves
  std::string skill_path;
  std::string agents_path;
  bool file_present = false;
  bool file_managed = false;
  bool file_outdated = false;
  bool agents_injected = false;
  std::vector<RaceModelOption> available_models;
  bool routable = false;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = BuiltinSkillsStatus;
    return define("BuiltinSkillsStatus", field("settings", &S::settings), field("skillPath", &S::skill_path),
                  field("agentsPath", &S::agents_path), field("filePresent", &S::file_present),
                  field("fileManaged", &S::file_managed), field("fileOutdated", &S::file_outdated),
                  field("agentsInjected", &S::agents_injected),
                  field("availableModels", &S::available_models), field("routable", &S::routable));
  }
};

/// The status; `db` may be empty (no models then).
BuiltinSkillsStatus model_race_status(database::Database* db, bool routed);
/// Saves the settings and writes the files, rolling the settings back when the files fail.
std::expected<BuiltinSkillsStatus, std::string> save_model_race(database::Database* db,
                                                                settings::ModelRaceSkillSettings settings,
                                                                bool routed);

}  // namespace larkspan::skills::builtin
