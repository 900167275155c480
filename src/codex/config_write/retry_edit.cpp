// Edits of config.toml driven by the program's settings: re-read, change, guarded write, and
// start over from a fresh snapshot when another program changed the file meanwhile.
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

std::string read_existing_config_error(const AppError& error) {
  return "读取现有 config.toml 失败: " + error.display();
}

AppResult<void> edit_with_retry(const std::filesystem::path& codex_home,
                                const std::function<AppResult<std::string>(const std::string&)>& compute,
                                bool skip_unchanged) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto snapshot = read_codex_files_snapshot(codex_home);
    if (!snapshot) return fail(AppError::msg(read_existing_config_error(snapshot.error())));
    if (!snapshot->config_text()) return {};
    const std::string old_text = *snapshot->config_text();
    auto new_text = compute(old_text);
    if (!new_text) return fail(std::move(new_text.error()));
    if (skip_unchanged && *new_text == old_text) return {};
    auto written = write_codex_files_guarded(std::move(*snapshot), std::move(*new_text), std::nullopt);
    if (written) return {};
    if (is_write_conflict(written.error()) && attempt < kAttempts) {
      spdlog::info("config.toml changed while it was being edited; retrying ({}/3)", attempt);
      continue;
    }
    return fail(AppError::msg("写入 config.toml 失败: " + written.error().display()));
  }
  return {};
}

AppResult<void> set_analytics_enabled(bool privacy_on) {
  return set_analytics_enabled_at(codex_config::get_codex_config_dir(), privacy_on);
}

AppResult<void> set_analytics_enabled_at(const std::filesystem::path& codex_home, bool privacy_on) {
  return edit_with_retry(
      codex_home,
      [privacy_on](const std::string& text) { return analytics_text_for_privacy(text, privacy_on); }, true);
}

}  // namespace larkspan::codex_config_write
