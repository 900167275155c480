// Edits of config.toml driven by the program's settings: re-read, change, guarded write, and
// start over from a fresh snapshot when another program changed the file meanwhile.
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

std::string read_existing_config_error(const AppError& error) {
  return "读取现有 config.toml 失败: " + error.display();
}

// Drops the before and after texts for callers that need only success or failure. A missing file
// and an unchanged text both count as success here.
AppResult<void> edit_with_retry(const std::filesystem::path& codex_home,
                                const std::function<AppResult<std::string>(const std::string&)>& compute,
                                bool skip_unchanged) {
  auto edited = edit_config_with_retry(codex_home, compute, skip_unchanged);
  if (!edited) return fail(std::move(edited.error()));
  return {};
}

// Each attempt takes a new snapshot and calls `compute` on that text, so `compute` may run up to
// three times and must derive its result from its argument alone. An error from `compute` ends the
// edit at once, with nothing written.
AppResult<std::optional<WrittenConfig>> edit_config_with_retry(
    const std::filesystem::path& codex_home,
    const std::function<AppResult<std::string>(const std::string&)>& compute, bool skip_unchanged) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto snapshot = read_codex_files_snapshot(codex_home);
    if (!snapshot) return fail(AppError::msg(read_existing_config_error(snapshot.error())));
    // No config.toml text means nothing to edit: the empty optional reports success without a
    // write, and no file is created.
    if (!snapshot->config_text()) return std::optional<WrittenConfig>{};
    // The old text is copied out here because the snapshot itself is moved into the guarded write
    // below.
    WrittenConfig written{*snapshot->config_text(), {}};
    auto new_text = compute(*written.before);
    if (!new_text) return fail(std::move(new_text.error()));
    if (skip_unchanged && *new_text == *written.before) return std::optional<WrittenConfig>{};
    std::optional<std::string> made;
    auto write = write_codex_files_guarded(std::move(*snapshot), std::move(*new_text), std::nullopt, &made);
    if (write) {
      written.after = made.value_or(std::string());
      return std::optional<WrittenConfig>{std::move(written)};
    }
    // Only a conflict leads to another round, and only on attempts 1 and 2; a conflict on attempt
    // 3, like any other write error, is returned to the caller.
    if (is_write_conflict(write.error()) && attempt < kAttempts) {
      spdlog::info("config.toml changed while it was being edited; retrying ({}/3)", attempt);
      continue;
    }
    return fail(AppError::msg("写入 config.toml 失败: " + write.error().display()));
  }
  return std::optional<WrittenConfig>{};
}

AppResult<std::optional<WrittenConfig>> set_analytics_enabled(bool privacy_on) {
  return set_analytics_enabled_at(codex_config::get_codex_config_dir(), privacy_on);
}

AppResult<std::optional<WrittenConfig>> set_analytics_enabled_at(const std::filesystem::path& codex_home,
                                                                 bool privacy_on) {
  // With `skip_unchanged` true, a text that already matches the privacy choice yields an empty
  // optional and leaves the file alone.
  return edit_config_with_retry(
      codex_home,
      [privacy_on](const std::string& text) { return analytics_text_for_privacy(text, privacy_on); }, true);
}

}  // namespace larkspan::codex_config_write
