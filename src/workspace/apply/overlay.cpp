// The workspace's Codex policy and code font size laid over config.toml.
#include <spdlog/spdlog.h>

#include <limits>
#include <system_error>

#include "base/config/state_file.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "workspace/apply/apply.hpp"

namespace larkspan::workspace::apply {
namespace {
constexpr std::uint64_t kMaxOverlayBytes = 4 * 1024 * 1024;
}  // namespace

CodexOverlay load_overlay(const std::filesystem::path& data_dir) {
  auto text = config::read_state_bytes(data_dir / kOverlayFileName, kMaxOverlayBytes);
  if (!text) return {};
  auto overlay = record::from_text<CodexOverlay>(*text);
  return overlay ? std::move(*overlay) : CodexOverlay{};
}

bool overlay_in_force() {
  std::error_code ec;
  return std::filesystem::exists(codex_login_cache::get_receipt_path(), ec);
}

std::set<std::string> managed_key_paths(const CodexOverlay& overlay) {
  std::set<std::string> keys;
  for (const auto& [key, value] : overlay.policy) keys.insert(key);
  if (overlay.code_font_size) keys.insert("desktop.codeFontSize");
  return keys;
}

AppResult<void> apply_policy_overlay(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& codex_home,
                                     const protocol::WorkspaceConfig& config, database::Database* db) {
  CodexOverlay overlay;
  overlay.policy = config.policy;
  if (config.code_font_size) overlay.code_font_size = static_cast<std::int64_t>(*config.code_font_size);
  if (auto written = config::write_state_file(data_dir / kOverlayFileName, record::to_pretty(overlay));
      !written)
    return fail(AppError::msg("workspace overlay write failed: " + written.error().display()));

  auto state = workspace_state::load_state(data_dir);
  state.workspace = true;
  if (config.policy_revision) state.policy_revision = config.policy_revision;
  state.features = config.features;
  state.voice_enabled = config.voice;
  state.image_generation_enabled = config.image_generation;
  state.copy_enabled = config.copy;
  state.code_font_size = overlay.code_font_size;
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    return fail(std::move(saved.error()));

  roll_back_policy_edits(data_dir, codex_home, managed_key_paths(overlay), false, db);

  if (auto edited = codex_config_write::edit_config_with_retry(); !edited)
    spdlog::info("workspace desktop overlay deferred: {}", edited.error().display());
  if (auto saved = codex_config_write::save_runtime_fields(); !saved)
    spdlog::info("workspace policy overlay deferred: {}", saved.error().display());
  return {};
}

}  // namespace larkspan::workspace::apply
