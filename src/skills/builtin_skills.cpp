/*
 * Keeps a skill file and a marked block in AGENTS.md in step with the stored model-race settings,
 * and reports their state. A save normalises the settings, stores them, renders the texts and
 * writes those that differ, putting the old settings back if a file step fails. The renderer of
 * the skill file serves both saving and status, so what a save writes is also the measure for
 * calling a file outdated.
 */
#include "skills/builtin_skills.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "codex/agents_md/agents_md.hpp"
#include "codex/collect/codex_collect.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/race_models.hpp"
#include "proxy/model_routing/view.hpp"
#include "settings/accessors.hpp"

namespace larkspan::skills::builtin {
namespace builtin_detail {
namespace {

namespace fs = std::filesystem;

// The front matter has to begin at the first byte, so the literal opens with it and the managed
// section is added at the end. Editing this text makes managed files already on disk count as
// outdated until the next save.
constexpr std::string_view kSkillText = R"(---
name: model-race
description: Run an actual comparison by having multiple models execute the same task in isolation. Use when the user requests a model race or benchmark run; not for general model or pricing advice.
---

# Model race（模型擂台）

## Inputs

- TASK: the user's task, given with the same context to every participant.
- MODELS: the models the user names; otherwise the configured defaults below. Ask only when fewer than two distinct models remain or one of them cannot be selected. Never invent or substitute models.
- CHECK: the user's check, or a relevant existing local check (tests, build, lint); otherwise state the judgement criteria before the race starts.

## Isolation and authorization

- For tasks that write files, give every participant its own isolated worktree or scratch copy made from the same source snapshot; never copy credentials into them.
- A race request authorises running the participants and their checks inside those copies. It does not authorise pushing, publishing, deleting the user's work or changing files outside the copies.

## Procedure

1. Start one agent per selected model with the same task and the same permitted write scope.
2. Each participant runs the CHECK and keeps the command, directory, exit status, output, revision and elapsed time.
3. Inspect the artifacts and verify the evidence yourself; rerun a check only when needed.
4. Report a table with the columns model, result, relevant changes, task time and limitations, then the recommended result, using observed usage and cost where available.
5. Keep the candidate outputs; remove only scratch files.
)";

// Spaces, commas, backquotes and line breaks are not in the set, so an accepted name cannot split
// or end its entry in the rendered list.
bool is_model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '[' || c == ']' || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end_space(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string marker_failure(const fs::path& agents) {
  return agents.string() + " 里的" + std::string(codex_agents_md::kMarkerMismatch) +
         "，请手动修复或删除这些标记后再试";
}

}  // namespace
}  // namespace builtin_detail

using namespace builtin_detail;

fs::path skill_dir() { return codex_config::get_codex_config_dir() / "skills" / "model-race"; }
fs::path skill_file_path() { return skill_dir() / "SKILL.md"; }

// Order is kept, the first of equal names wins and case matters. For example, "gpt-a", "gpt-a",
// "GPT-a", "x y" gives "gpt-a", "GPT-a", since the last name contains a space. Rejected names are
// dropped silently, so the result may be empty.
std::vector<std::string> normalize_models(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& model : models) {
    const std::string trimmed(text::trim(model));
    if (trimmed.empty() || trimmed.size() > 256) continue;
    if (!std::all_of(trimmed.begin(), trimmed.end(), is_model_char)) continue;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(trimmed);
  }
  return out;
}

settings::ModelRaceSkillSettings normalize_settings(settings::ModelRaceSkillSettings settings) {
  settings.models = normalize_models(settings.models);
  // The AGENTS.md block points at the skill, so it cannot stay enabled without it; the model list
  // is kept for a later install.
  if (!settings.installed) settings.auto_enabled = false;
  return settings;
}

std::string models_text(const std::vector<std::string>& models) {
  // An empty list still needs words, because both renderers place the result in the middle of a
  // sentence.
  if (models.empty()) return std::string(kNoModels);
  std::string out;
  for (const auto& model : codex_collect::backquote_labels(models)) {
    if (!out.empty()) out += ", ";
    out += model;
  }
  return out;
}

std::string render_skill_file(const settings::ModelRaceSkillSettings& settings) {
  const auto models = normalize_models(settings.models);
  std::string out(kSkillText);
  out += "\n";
  // The marker constant stops before the version, so a search for it matches whatever version
  // follows. A file carrying a different version still differs from a fresh rendering, and status
  // then reports it as outdated.
  out += std::string(kManagedMarker) + " v" + std::string(version::current()) + " -->\n";
  out += "## Defaults (managed by Larkspan)\n\n";
  out += "- Default MODELS when the user names none: " + models_text(models) + ".\n";
  out += "- Verify the selected models against the host's available tools/catalog before running.\n";
  out +=
      "- Edit this list in Larkspan's built-in skills settings;\n  hand edits in this section are "
      "overwritten on the next save.\n";
  return out;
}

std::string render_block(const settings::ModelRaceSkillSettings& settings) {
  const auto models = normalize_models(settings.models);
  std::string out(kBeginMarker);
  out += "\n## Model race (managed by Larkspan)\n\n";
  out +=
      "When the user asks for several models to run the same task as an actual race or benchmark (not for "
      "general "
      "model or pricing advice), use the `model-race` skill. Default participants when the user names "
      "none: " +
      models_text(models) +
      ". Ask only when fewer than two distinct models remain or a selected model is unavailable. Say which "
      "models "
      "actually ran, and that the per-model cost can be seen in Larkspan's usage view.\n";
  out += std::string(kEndMarker) + "\n";
  return out;
}

AppResult<void> apply_model_race(const settings::ModelRaceSkillSettings& settings) {
  const fs::path skill_file = skill_file_path();
  const fs::path agents = codex_agents_md::codex_agents_md_path();
  auto skill_text = codex_agents_md::read_text_if_exists(skill_file);
  if (!skill_text) return std::unexpected(skill_text.error());
  auto agents_text = codex_agents_md::read_text_if_exists(agents);
  if (!agents_text) return std::unexpected(agents_text.error());
  const std::string current = agents_text->value_or(std::string());

  std::string next = current;
  if (settings.installed && settings.auto_enabled) {
    // The line feed after the end marker is cut because a replaced block is followed by the file's
    // own; keeping it would add a line on each save. The copy into a string is needed because the
    // rendered temporary ends with this statement.
    const std::string block(trim_end_space(render_block(settings)));
    // Counts of 0 and 0 append the block, 1 and 1 in the right order replace it, and others, such
    // as 2 and 1, are refused because the block's bounds are unclear.
    const std::size_t begins = codex_agents_md::count_occurrences(current, kBeginMarker);
    const std::size_t ends = codex_agents_md::count_occurrences(current, kEndMarker);
    if (begins == 0 && ends == 0) {
      const std::string_view kept = trim_end_space(current);
      next = kept.empty() ? block + "\n" : std::string(kept) + "\n\n" + block + "\n";
    } else if (begins == 1 && ends == 1 && current.find(kEndMarker) >= current.find(kBeginMarker)) {
      const std::size_t from = current.find(kBeginMarker);
      const std::size_t to = current.find(kEndMarker) + kEndMarker.size();
      // Text outside the markers is kept byte for byte. If the block is unchanged, the result
      // equals the current text and no write follows.
      next = current.substr(0, from) + block + current.substr(to);
    } else {
      return std::unexpected(AppError::msg(marker_failure(agents)));
    }
  } else {
    // Switching the block off does not fail over damaged markers: the text stays as it was and the
    // skill file is still handled below.
    auto removed = codex_agents_md::remove_managed_block(current, kBeginMarker, kEndMarker);
    if (removed) {
      next = std::move(*removed);
    } else {
      spdlog::warn("[BuiltinSkills] {} 里的{}，不改动 AGENTS.md", agents.string(), removed.error());
    }
  }

  const bool managed = *skill_text && (*skill_text)->find(kManagedMarker) != std::string::npos;
  if (!settings.installed) {
    if (managed) {
      std::error_code ec;
      fs::remove(skill_file, ec);
      if (ec) return std::unexpected(error::io_at(skill_file, ec));
      // The folder goes only when it is empty, so other files in it survive. An error here is
      // ignored, as the skill file is already gone.
      if (fs::is_empty(skill_dir(), ec) && !ec) fs::remove(skill_dir(), ec);
    }
  } else {
    if (*skill_text && !managed) {
      return std::unexpected(
          AppError::msg("已有其他来源的 Skill，无法覆盖。\n请先手动移走文件：" + skill_file.string()));
    }
    const std::string rendered = render_skill_file(settings);
    if (!*skill_text || **skill_text != rendered) {
      if (auto written = config::write_file_atomic_follow_links(skill_file, rendered); !written)
        return written;
    }
  }

  // A missing AGENTS.md is not created for blank text, while an existing one may be rewritten as
  // empty when the block was all it held.
  if (next != current && (agents_text->has_value() || !trim_end_space(next).empty())) {
    if (auto written = config::write_file_atomic_follow_links(agents, next); !written) return written;
  }
  return {};
}

BuiltinSkillsStatus model_race_status(database::Database* db, bool routed) {
  BuiltinSkillsStatus out;
  out.settings = settings::get_builtin_skills().model_race;
  out.skill_path = skill_file_path().string();
  const fs::path agents = codex_agents_md::codex_agents_md_path();
  out.agents_path = agents.string();
  // A read error is treated like an absent file: the flags stay false and the status is still
  // returned.
  if (auto skill = codex_agents_md::read_text_if_exists(skill_file_path()); skill && *skill) {
    out.file_present = true;
    out.file_managed = (*skill)->find(kManagedMarker) != std::string::npos;
    out.file_outdated = out.file_managed && **skill != render_skill_file(out.settings);
  }
  if (auto text = codex_agents_md::read_text_if_exists(agents); text && *text) {
    out.agents_injected = (*text)->find(kBeginMarker) != std::string::npos;
  }
  if (db == nullptr) return out;
  auto provider = proxy::model_routing::current_codex_provider(*db);
  if (!provider || !*provider) return out;
  std::vector<std::string> listed;
  // Official models go first and their names are remembered, so a routed model with the same name
  // in another case is skipped: with gpt-a listed, GPT-A adds nothing.
  for (const auto& slug : proxy::model_routing::official_slug_set((*provider)->id)) {
    out.available_models.push_back(RaceModelOption{slug, std::nullopt, "openai", true, true, false});
    listed.push_back(slug);
  }
  for (const auto& entry : proxy::model_routing::routed_models_for((*provider)->id)) {
    if (proxy::model_routing::contains_ignore_case(entry.id, listed)) continue;
    out.available_models.push_back(RaceModelOption{entry.id, entry.display_name, entry.owned_by, false,
                                                   entry.exposed, entry.picker_hidden});
    listed.push_back(entry.id);
  }
  // Both conditions are needed; the early returns above leave the flag false when there is no
  // database or provider.
  out.routable = routed && !proxy::model_routing::is_official_provider(**provider);
  return out;
}

std::expected<BuiltinSkillsStatus, std::string> save_model_race(database::Database* db,
                                                                settings::ModelRaceSkillSettings wanted,
                                                                bool routed) {
  const auto settings = normalize_settings(std::move(wanted));
  const auto previous = settings::get_builtin_skills();
  settings::BuiltinSkillsSettings next = previous;
  next.model_race = settings;
  if (auto stored = settings::set_builtin_skills(next); !stored) {
    return std::unexpected("保存内置 skills 设置失败。\n" + stored.error().display());
  }
  if (auto applied = apply_model_race(settings); !applied) {
    // A failed rollback is only logged, so the caller still gets the file error that came first.
    if (auto rolled_back = settings::set_builtin_skills(previous); !rolled_back) {
      spdlog::warn("[BuiltinSkills] 写文件失败后回滚设置也失败: {}", rolled_back.error().display());
    }
    return std::unexpected("写入 skill 文件失败，设置未保存。\n" + applied.error().display());
  }
  if (settings.installed && db != nullptr) proxy::model_routing::race_models(*db, settings.models, routed);
  return model_race_status(db, routed);
}

}  // namespace larkspan::skills::builtin
