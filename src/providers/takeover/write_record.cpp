#include "providers/takeover/write_record.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>

#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "database/dao/providers.hpp"
#include "settings/accessors.hpp"

namespace larkspan::providers::takeover {

namespace proxy_dao = database::dao::proxy;
namespace providers_dao = database::dao::providers;

std::optional<LastWrite> last_write_of(const proxy_dao::LiveBackup& row) {
  if (!row.last_written) return std::nullopt;
  return LastWrite{*row.last_written, row.write_replaced};
}

std::string_view changes_base(std::string_view written, const std::optional<std::string>& replaced,
                              std::string_view live) {
  if (replaced && live == *replaced && live != written) return *replaced;
  return written;
}

std::string_view changes_base(const LastWrite& last, std::string_view live) {
  return changes_base(last.written, last.replaced, live);
}

AppResult<std::string> backup_with_changes(std::string_view backup, std::string_view base,
                                           std::string_view live) {
  if (base == live) return std::string(backup);
  // The workspace's overlay in force stands in the user's file outside a takeover, where every
  // program write lays it: the changes are made over it where it stands there (a line typed over
  // one of its keys stays among its lines), as they are made without a takeover.
  const std::string users = codex_config_write::lay_workspace_overlay(backup);
  // A table the takeover renamed out of a built-in id is the backup's table under its own name.
  const std::string base_as_users = codex_config::with_reserved_provider_names_back(base, users);
  const std::string live_as_users = codex_config::with_reserved_provider_names_back(live, users);
  auto edited = toml_edit::apply_changes(users, base_as_users, live_as_users, kModelChoiceKeys);
  if (!edited) return fail(AppError::msg(codex_config::format_toml_error(edited.error())));
  return std::move(*edited);
}

namespace {

/// How much of the end of the program's text goes so that it ends as the user's file ends: where
/// theirs has no line feed after its last line, the text has none after its own either (the
/// takeover's tables at the end give it one otherwise). So a line feed Codex or the user adds at
/// the end shows in the live file, and one they leave out stays out.
std::size_t ending_cut(std::string_view text, std::string_view users) {
  if (users.empty() || users.ends_with('\n') || users.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return 0;
  for (const std::string_view feed : {"\r\n", "\n"}) {
    if (text.ends_with(feed)) return feed.size();
  }
  return 0;
}

/// Whether a write of `after` over `before` may end as the user's file ends (see ending_cut):
/// not where it removes the file, writes the same text again, or where no file was there.
bool ending_follows_users(std::string_view before, const std::optional<std::string>& after) {
  return after && !before.empty() && *after != before;
}

/// What the record keeps as the program's last write of `after` (none: no file): `after` ending
/// as the user's file `backup_config` does, where `ending` (see ending_follows_users).
std::string_view recorded_text(const std::optional<std::string>& after, std::string_view backup_config,
                               bool ending) {
  if (!after) return {};
  return std::string_view(*after).substr(0, after->size() - (ending ? ending_cut(*after, backup_config) : 0));
}

/// The row's record changed in place to the one after the program writes `after` over `before`;
/// `after` ends as the user's file then does, and where that changes it, `instead` is set to the
/// text to write. (The record's old texts are replaced, never copied: near the size limit each
/// is megabytes.)
proxy_dao::CodexWriteRecordChange record_after_write(proxy_dao::CodexWriteRecord& row,
                                                     const std::string& before,
                                                     const std::optional<std::string>& after,
                                                     std::optional<std::string>& instead) {
  proxy_dao::CodexWriteRecordChange changed;
  if (!row.last_written) return changed;  // no record: the restore merges
  // The backup changes only with the user's changes since the last write.
  if (const std::string_view base = changes_base(*row.last_written, row.write_replaced, before);
      base != before) {
    auto carried = backup_with_changes(row.backup_config, base, before);
    if (!carried) {
      // Changes that cannot be made in place: the restore falls back to the merge, which keeps
      // the live file's rest.
      spdlog::warn("接管期间的改动无法原位写回 Codex 备份，改为合并恢复: {}", carried.error().display());
      changed.last_written = true;
      changed.write_replaced = row.write_replaced.has_value();
      row.last_written.reset();
      row.write_replaced.reset();
      return changed;
    }
    if (*carried != row.backup_config) {
      row.backup_config = std::move(*carried);
      changed.backup = true;
      // What the user added to a file that did not exist makes it one.
      if (row.backup_config.find_first_not_of(" \t\r\n") != std::string::npos) row.config_existed = true;
    }
  }
  // (No file to read the user's end from: what the write replaces is gone or set aside.)
  const std::string_view written =
      recorded_text(after, row.backup_config, ending_follows_users(before, after));
  const bool cut = after && written.size() < after->size();
  if (*row.last_written != written) {
    row.last_written->assign(written);
    changed.last_written = true;
  }
  if (cut) instead = *row.last_written;
  if (row.write_replaced != before) {
    row.write_replaced = before;
    changed.write_replaced = true;
  }
  return changed;
}

}  // namespace

std::shared_ptr<const codex_config_write::WriteJournal> make_write_journal(
    std::shared_ptr<database::Database> db) {
  return std::make_shared<const codex_config_write::WriteJournal>(
      [db = std::move(db)](const std::filesystem::path& home, const std::optional<std::string>& before,
                           const std::optional<std::string>& after) -> AppResult<std::optional<std::string>> {
        if (home.lexically_normal() != codex_config::get_codex_config_dir().lexically_normal())
          return std::optional<std::string>();
        static const std::string kNoFile;
        const std::string& live = before ? *before : kNoFile;
        // Set only where the text to write differs from `after` (none: `after` as it is).
        std::optional<std::string> instead;
        // Where the file holds the program's own text, the record is noted without its texts
        // read out: near the size limit each is megabytes beside the write's own.
        const bool ending = ending_follows_users(live, after);
        auto noted =
            proxy_dao::note_codex_write_over_own_text(*db, live, ending, [&](std::string_view backup_config) {
              const std::string_view written = recorded_text(after, backup_config, ending);
              if (after && written.size() < after->size()) instead = std::string(written);
              return written;
            });
        if (!noted) return fail(std::move(noted.error()));
        if (*noted) return instead;
        instead.reset();
        auto edited = proxy_dao::edit_codex_write_record(
            *db, [&](proxy_dao::CodexWriteRecord& row) -> AppResult<proxy_dao::CodexWriteRecordChange> {
              instead.reset();
              return record_after_write(row, live, after, instead);
            });
        if (!edited) return fail(std::move(edited.error()));
        return instead;
      });
}

namespace {

/// The database's current Codex provider and its settings, as one text to compare.
AppResult<std::string> stored_provider_state(database::Database& db) {
  auto id = providers_dao::get_current_provider_id(db, "codex");
  if (!id) return fail(id.error());
  if (!*id) return std::string();
  auto provider = providers_dao::get_provider_by_id(db, **id, "codex");
  if (!provider) return fail(provider.error());
  std::string state = **id + "\n";
  if (*provider) state += boost::json::serialize((*provider)->settings_config);
  return state;
}

/// Lays the stored connection over the backup the cut save or switch started from, not over
/// `cut`, the one the kill left: the kill may have come after the step's own rebuild, and a
/// connection laid twice over the user's file is not always laid once (a table under a built-in
/// id comes in again under the next free id). A row of an older build has no start: the
/// connection goes over `cut`.
void rebuild_from_start(ProxyService& service, const app_config::Provider& provider, const std::string& cut,
                        const std::optional<proxy_dao::SwitchStart>& start) {
  const bool from_start = start && cut != start->backup_snapshot;
  if (from_start) {
    if (auto saved = proxy_dao::save_live_backup(service.db(), "codex", start->backup_snapshot); !saved)
      spdlog::error("恢复 codex 备份失败: {}", saved.error().display());
  }
  auto rebuilt = build_live_backup(service, "codex", provider);
  if (rebuilt) return;
  spdlog::error("补齐 codex 备份失败: {}", rebuilt.error().display());
  if (!from_start) return;
  // The backup as the kill left it, unless the failed rebuild noted the user's changes into the
  // one put back (those stay).
  auto now = proxy_dao::get_live_backup_snapshot(service.db(), "codex");
  if (now && *now && **now == start->backup_snapshot)
    (void)proxy_dao::save_live_backup(service.db(), "codex", cut);
}

}  // namespace

SwitchUnderWay::SwitchUnderWay(database::Database& db) : db_(db) {
  // What Codex or the user changed since the program's last write goes into the backup first:
  // a step the next start undoes then puts back their file as it stood.
  if (auto noted = codex_config_write::note_live_config(codex_config::get_codex_config_dir()); !noted)
    spdlog::warn("读取 Codex config.toml 失败，接管期间的改动留待下次写入带回: {}", noted.error().display());
  auto state = stored_provider_state(db_);
  auto marked = state ? proxy_dao::mark_codex_switch_under_way_from_stored(db_, *state)
                      : proxy_dao::mark_codex_switch_under_way(db_, true);
  if (!marked) spdlog::warn("标记 codex 切换进行中失败: {}", marked.error().display());
}

SwitchUnderWay::~SwitchUnderWay() {
  if (auto cleared = proxy_dao::mark_codex_switch_under_way(db_, false); !cleared)
    spdlog::warn("清除 codex 切换进行中标记失败: {}", cleared.error().display());
}

void finish_cut_switch(ProxyService& service) {
  auto row = proxy_dao::get_live_backup(service.db(), "codex");
  if (!row || !*row || !(*row)->switch_under_way) return;
  // The database's current provider is the step's decision: the settings' copy follows it,
  // whether the kill came before or after the database changed.
  if (auto stored = providers_dao::get_current_provider_id(service.db(), "codex");
      stored && *stored != settings::get_current_provider_codex()) {
    if (auto set = settings::set_current_provider_codex(*stored); !set)
      spdlog::error("恢复本地当前供应商失败: {}", set.error().display());
  }
  const auto& start = (*row)->switch_start;
  auto state = stored_provider_state(service.db());
  if (start && state && *state == start->provider_state) {
    // The stored connection is as the step found it: nothing was decided, so the backup goes
    // back to what it held (the user's own model and all).
    spdlog::warn("上次保存或切换 codex 供应商时被中断，数据库未改，备份恢复为切换前");
    if ((*row)->original_config != start->backup_snapshot) {
      if (auto saved = proxy_dao::save_live_backup(service.db(), "codex", start->backup_snapshot); !saved)
        spdlog::error("恢复 codex 备份失败: {}", saved.error().display());
    }
  } else if (auto provider = get_current_provider(service); provider && *provider) {
    spdlog::warn("上次保存或切换 codex 供应商时被中断，按已保存的供应商 {} 补齐备份", (*provider)->id);
    rebuild_from_start(service, **provider, (*row)->original_config, start);
  }
  (void)proxy_dao::mark_codex_switch_under_way(service.db(), false);
}

}  // namespace larkspan::providers::takeover
