// The takeover's record of the program's writes of Codex's config.toml, kept with the backup:
// every write made while taken over first carries what Codex or the user changed since the
// program's last write into the backup, then records its own text. The backup then always holds
// the user's file with their changes, and the live file's difference to the record is what
// they changed since; what only the program wrote never reaches the backup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::providers::takeover {

/// The keys the three-way edit leaves alone: the restore's model rule decides them.
inline constexpr std::string_view kModelChoiceKeys[] = {"model", "model_reasoning_effort"};

std::optional<LastWrite> last_write_of(const database::dao::proxy::LiveBackup& row);

/// The text the changes in `live` are measured from: the last write's, or the text it replaced
/// when the file still holds that (the write never landed: a kill cut it, or it was refused).
std::string_view changes_base(const LastWrite& last, std::string_view live);
/// The same over the record's two texts where they stand.
std::string_view changes_base(std::string_view written, const std::optional<std::string>& replaced,
                              std::string_view live);

/// The backup's text with the changes from `base` to `live` made in place (the restore's edit),
/// the model choice left out. The changes are made over the workspace's overlay in force, laid
/// over the backup as every program write lays it over the user's file without a takeover.
AppResult<std::string> backup_with_changes(std::string_view backup, std::string_view base,
                                           std::string_view live);

/// The journal the guarded writer tells of every write of the default Codex home's config.toml:
/// with a recorded takeover it carries the changes since the last write into the backup and
/// records the new text, in one transaction.
std::shared_ptr<const codex_config_write::WriteJournal> make_write_journal(
    std::shared_ptr<database::Database> db);

/// While alive, the backup's row says a save or switch of the stored connection is under way:
/// a kill before its end leaves the next start to lay the stored connection over the backup, so
/// that the connection, the backup and the file end as one (finished, or undone with the
/// database). Nothing when there is no backup.
class SwitchUnderWay {
 public:
  explicit SwitchUnderWay(database::Database& db);
  ~SwitchUnderWay();
  SwitchUnderWay(const SwitchUnderWay&) = delete;
  SwitchUnderWay& operator=(const SwitchUnderWay&) = delete;

 private:
  database::Database& db_;
};

/// The start's step before the restore: a save or switch a kill cut is finished, the backup
/// built for the connection the database holds. The caller holds the switch lock.
void finish_cut_switch(ProxyService& service);

}  // namespace larkspan::providers::takeover
