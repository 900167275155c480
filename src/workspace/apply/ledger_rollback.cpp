// Rolling back the workspace's edits of config.toml: each ledger entry the policy no longer
// manages gets its original value back unless somebody changed the key meanwhile.
#include <spdlog/spdlog.h>

#include <mutex>
#include <system_error>

#include "base/config/state_file.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/proxy.hpp"
#include "workspace/apply/apply.hpp"

namespace larkspan::workspace::apply {
namespace {

namespace ccw = codex_config_write;
using codex_runtime_policy::PolicyLedger;
using codex_runtime_policy::PolicyLedgerEntry;

constexpr int kAttempts = 3;

using Entries = std::vector<std::pair<std::string, PolicyLedgerEntry>>;

/// Gives each entry's key its original back in the document, where it still holds the value the
/// workspace wrote (anything else is somebody's own change, which wins).
void restore_in_document(toml_edit::Document& doc, const Entries& entries) {
  for (const auto& [key, entry] : entries) {
    std::optional<boost::json::value> current;
    if (auto item = ccw::get_item_path(doc, key)) current = ccw::toml_value_to_json(*item);
    const boost::json::value current_json = current ? *current : boost::json::value(nullptr);
    if (current_json != entry.written) continue;
    auto original = entry.original.is_null() ? std::nullopt : ccw::json_to_toml_value(entry.original);
    if (!original)
      ccw::remove_item_path(doc, key);
    else
      ccw::set_value_path_as_written(doc, key, *original);
  }
}

/// Restores the entries in config.toml; true when it wrote the file.
AppResult<bool> restore_entries(const std::filesystem::path& codex_home, const Entries& entries) {
  for (int attempt = 1;; ++attempt) {
    auto snapshot = ccw::read_codex_files_snapshot(codex_home);
    if (!snapshot) return fail(std::move(snapshot.error()));
    if (!snapshot->config_text()) return false;
    const std::string before = *snapshot->config_text();
    auto doc = ccw::parse_config_document(before);
    if (!doc) return fail(std::move(doc.error()));
    restore_in_document(*doc, entries);
    std::string after = doc->to_string();
    if (after == before) return false;
    auto written = ccw::write_codex_files_guarded(std::move(*snapshot), std::move(after), std::nullopt);
    if (written) return true;
    if (ccw::is_write_conflict(written.error()) && attempt < kAttempts) {
      spdlog::info("config.toml changed while it was being edited; retrying ({}/{})", attempt, kAttempts);
      continue;
    }
    return fail(AppError::msg("写入 config.toml 失败: " + written.error().display()));
  }
}

/// The same in the takeover's backup: the end of the takeover writes it into config.toml, and
/// would bring back what the rollback just took out. A backup text that does not parse is left
/// alone (nothing of it can be matched).
AppResult<void> restore_entries_in_backup(database::Database& db, const Entries& entries) {
  auto edited = database::dao::proxy::edit_codex_live_backup_config(
      db, [&](const std::string& text) -> AppResult<std::string> {
        auto doc = ccw::parse_config_document(text);
        if (!doc) return text;
        restore_in_document(*doc, entries);
        return doc->to_string();
      });
  if (!edited) return fail(AppError::msg("Live 备份更新失败: " + edited.error().display()));
  return {};
}

AppResult<void> drop_entries(const std::filesystem::path& data_dir, const std::vector<std::string>& keys) {
  std::lock_guard lock(codex_runtime_policy::ledger_lock());
  PolicyLedger ledger = codex_runtime_policy::load_policy_ledger(data_dir);
  bool changed = false;
  for (const auto& key : keys) changed = ledger.erase(key) > 0 || changed;
  if (!changed) return {};
  const auto path = data_dir / codex_runtime_policy::kLedgerFileName;
  if (ledger.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return {};
  }
  if (auto written = config::write_state_file(path, record::to_pretty(ledger)); !written)
    return fail(AppError::msg("workspace policy ledger write failed: " + written.error().display()));
  return {};
}

}  // namespace

void roll_back_policy_edits(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                            const std::set<std::string>& managed, bool reassert, database::Database* db) {
  Entries entries;
  for (auto& [key, entry] : codex_runtime_policy::load_policy_ledger(data_dir))
    if (!managed.contains(key)) entries.emplace_back(key, entry);
  if (entries.empty()) return;
  auto restored = restore_entries(codex_home, entries);
  if (!restored) {
    spdlog::warn("workspace policy rollback failed: {}", restored.error().display());
    return;
  }
  // The ledger keeps the entries until the backup is done too: the next rollback tries again.
  if (db) {
    if (auto in_backup = restore_entries_in_backup(*db, entries); !in_backup) {
      spdlog::warn("workspace policy rollback failed: {}", in_backup.error().display());
      return;
    }
  }
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries) keys.push_back(key);
  if (auto dropped = drop_entries(data_dir, keys); !dropped) {
    spdlog::warn("workspace policy rollback failed: {}", dropped.error().display());
    return;
  }
  if (reassert && *restored) {
    if (auto saved = codex_config_write::save_runtime_fields(); !saved)
      spdlog::info("policy rollback re-assert deferred: {}", saved.error().display());
  }
}

void clear_connection_state(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                            database::Database* db) {
  auto state = workspace_state::load_state(data_dir);
  if (state.configured) {
    state.configured = false;
    if (auto saved = workspace_state::save_state(data_dir, state); !saved)
      spdlog::warn("workspace connection state not cleared: {}", saved.error().display());
  }
  if (!codex_runtime_policy::load_policy_ledger(data_dir).empty())
    roll_back_policy_edits(data_dir, codex_home, {}, true, db);
}

}  // namespace larkspan::workspace::apply
