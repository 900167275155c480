// The user's last model choice under takeover, kept in `codex_model_selection.json` in
// the data folder: saved before a restore, read back by the takeover rewrite, cleared
// when it must no longer apply. Saving, clearing and reading never fail towards the
// caller; problems are logged warnings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "codex/config/codex_config.hpp"

namespace larkspan::codex_models {

/// File name of the selection in the data folder.
inline constexpr std::string_view kModelSelectionFileName = "codex_model_selection.json";

/// The user's model choice (the same record the config.toml readers return).
using codex_config::CodexModelSelection;

/// `<data folder>/codex_model_selection.json`.
std::filesystem::path get_model_selection_path();

/// Writes the record (keys sorted, two-space indentation) atomically, creating the
/// folder; a failure is logged "[codex] 持久化模型选择失败: {}".
void save_model_selection(const CodexModelSelection& selection);

/// Deletes the file; a missing file is silent, another failure is logged.
void clear_model_selection();

/// Reads the file: none when it is missing (silent), unreadable or damaged (warnings).
std::optional<CodexModelSelection> read_model_selection();

}  // namespace larkspan::codex_models
