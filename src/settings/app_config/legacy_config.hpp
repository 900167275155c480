// The legacy configuration file `config.json`: read once at start-up (only while no
// database exists), brought up to date (unified MCP list, prompt import, common
// snippet), written back with one backup copy, and handed to the database import.
// Runs on the main thread inside the setup step; never logs prompt or provider secrets.
#pragma once

#include <filesystem>

#include "base/support/app_error.hpp"
#include "settings/app_config/multi_app_config.hpp"

namespace larkspan::app_config {

/// Reads, checks and updates `config.json`; builds, saves and returns the default
/// configuration when the file is missing. The first (v1) layout is refused with
/// the localized `config.unsupported_v1`. `codex_config_dir` is Codex's folder,
/// where `AGENTS.md` is looked for.
AppResult<MultiAppConfig> load_legacy_config(const std::filesystem::path& codex_config_dir);

/// Copies an existing `config.json` to `config.json.bak`, then writes the
/// configuration with every object's keys sorted, two-space indentation.
AppResult<void> save_legacy_config(const MultiAppConfig& config);

/// Moves the old per-application MCP lists into the unified list; true when changed.
bool migrate_mcp_to_unified(MultiAppConfig& config);

/// Imports `AGENTS.md` when the configuration holds no prompt at all; true when added.
bool import_prompts_if_empty(MultiAppConfig& config, const std::filesystem::path& codex_config_dir);

/// Adds Codex's `AGENTS.md` as a prompt of kind "codex"; true when added. Failures are logged.
bool import_codex_prompt_file(MultiAppConfig& config, const std::filesystem::path& codex_config_dir);

}  // namespace larkspan::app_config
