#include "providers/takeover/write_record.hpp"

#include <spdlog/spdlog.h>

#include "codex/config/codex_config.hpp"

namespace larkspan::providers::takeover {

namespace proxy_dao = database::dao::proxy;

std::optional<LastWrite> last_write_of(const proxy_dao::LiveBackup& row) {
  if (!row.last_written) return std::nullopt;
  return LastWrite{*row.last_written, row.write_replaced};
}

std::string_view changes_base(const LastWrite& last, std::string_view live) {
  if (last.replaced && live == *last.replaced && live != last.written) return *last.replaced;
  return last.written;
}

AppResult<std::string> backup_with_changes(std::string_view backup, std::string_view base,
                                           std::string_view live) {
  if (base == live) return std::string(backup);
  // A table the takeover renamed out of a built-in id is the backup's table under its own name.
  const std::string base_as_users = codex_config::with_reserved_provider_names_back(base, backup);
  const std::string live_as_users = codex_config::with_reserved_provider_names_back(live, backup);
  auto edited = toml_edit::apply_changes(backup, base_as_users, live_as_users, kModelChoiceKeys);
  if (!edited) return fail(AppError::msg(codex_config::format_toml_error(edited.error())));
  return std::move(*edited);
}

namespace {

/// The row's record after the program writes `after` over `before`.
std::optional<proxy_dao::CodexWriteRecord> record_after_write(const proxy_dao::CodexWriteRecord& row,
                                                              const std::string& before,
                                                              const std::optional<std::string>& after) {
  if (!row.last_written) return std::nullopt;  // no record: the restore merges
  proxy_dao::CodexWriteRecord next = row;
  const LastWrite last{*row.last_written, row.write_replaced};
  auto carried = backup_with_changes(row.backup_config, changes_base(last, before), before);
  if (!carried) {
    // Changes that cannot be made in place: the restore falls back to the merge, which keeps
    // the live file's rest.
    spdlog::warn("接管期间的改动无法原位写回 Codex 备份，改为合并恢复: {}", carried.error().display());
    next.last_written.reset();
    next.write_replaced.reset();
    return next;
  }
  if (*carried != row.backup_config) {
    next.backup_config = std::move(*carried);
    // What the user added to a file that did not exist makes it one.
    if (next.backup_config.find_first_not_of(" \t\r\n") != std::string::npos) next.config_existed = true;
  }
  next.last_written = after.value_or(std::string());
  next.write_replaced = before;
  return next;
}

}  // namespace

std::shared_ptr<const codex_config_write::WriteJournal> make_write_journal(
    std::shared_ptr<database::Database> db) {
  return std::make_shared<const codex_config_write::WriteJournal>(
      [db = std::move(db)](const std::filesystem::path& home, const std::optional<std::string>& before,
                           const std::optional<std::string>& after) -> AppResult<void> {
        if (home.lexically_normal() != codex_config::get_codex_config_dir().lexically_normal()) return {};
        const std::string live = before.value_or(std::string());
        return proxy_dao::edit_codex_write_record(
            *db,
            [&](const proxy_dao::CodexWriteRecord& row)
                -> AppResult<std::optional<proxy_dao::CodexWriteRecord>> {
              return record_after_write(row, live, after);
            });
      });
}

SwitchUnderWay::SwitchUnderWay(database::Database& db) : db_(db) {
  if (auto marked = proxy_dao::mark_codex_switch_under_way(db_, true); !marked)
    spdlog::warn("标记 codex 切换进行中失败: {}", marked.error().display());
}

SwitchUnderWay::~SwitchUnderWay() {
  if (auto cleared = proxy_dao::mark_codex_switch_under_way(db_, false); !cleared)
    spdlog::warn("清除 codex 切换进行中标记失败: {}", cleared.error().display());
}

void finish_cut_switch(ProxyService& service) {
  auto row = proxy_dao::get_live_backup(service.db(), "codex");
  if (!row || !*row || !(*row)->switch_under_way) return;
  auto provider = get_current_provider(service);
  if (provider && *provider) {
    spdlog::warn("上次保存或切换 codex 供应商时被中断，按已保存的供应商 {} 补齐备份", (*provider)->id);
    if (auto rebuilt = build_live_backup(service, "codex", **provider); !rebuilt)
      spdlog::error("补齐 codex 备份失败: {}", rebuilt.error().display());
  }
  (void)proxy_dao::mark_codex_switch_under_way(service.db(), false);
}

}  // namespace larkspan::providers::takeover
