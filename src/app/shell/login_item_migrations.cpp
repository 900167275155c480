#include "app/shell/login_item_migrations.hpp"

#include <spdlog/spdlog.h>

#include <string>

#include "app/shell/auto_launch.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings.hpp"
#include "database/database.hpp"

namespace larkspan::login_item_migrations {
namespace {

using auto_launch::check_state;
using auto_launch::disable;
using auto_launch::migrate_login_item;

// The item of the earlier name is replaced by the own item.
AppResult<void> migrate_brand_item() {
  auto registered = check_state(1);
  if (!registered) return fail(registered.error());
  if (!*registered) return {};
  if (auto adopted = migrate_login_item(); !adopted) return adopted;
  return disable(1);
}

// With a login vault record that links this computer to a managed connection of the
// service (a claim id and either the background sync of the record or the managed
// provider in the database), the own item replaces the upstream switcher's.
AppResult<void> migrate_managed_item(database::Database& db, const std::filesystem::path& receipt_path) {
  auto receipt = codex_login_cache::read_vault_record(receipt_path);
  if (!receipt) return fail(receipt.error());
  if (!*receipt || !(*receipt)->claim_id) return {};
  if (!(*receipt)->credential_snapshot) {
    auto managed = database::dao::providers::get_provider_by_id(db, "lk-dev-managed", "codex");
    if (!managed) return fail(AppError::msg("无法读取后台托管连接。\n" + managed.error().display()));
    if (!*managed) return {};
  }
  if (auto adopted = migrate_login_item(); !adopted) return adopted;
  auto registered = check_state(2);
  if (!registered) return fail(registered.error());
  if (*registered) return disable(2);
  return {};
}

}  // namespace

void run_login_item_migrations(database::Database& db, const std::filesystem::path& receipt_path) {
  if (auto done = database::dao::settings::get_setting(db, kMigrationsDoneKey); done && *done) return;
  bool failed = false;
  if (auto brand = migrate_brand_item(); !brand) {
    failed = true;
    spdlog::warn("Larkspan brand startup migration will retry next launch: {}", brand.error().display());
  }
  if (auto managed = migrate_managed_item(db, receipt_path); !managed) {
    failed = true;
    spdlog::warn("Larkspan managed startup migration will retry next launch: {}", managed.error().display());
  }
  if (failed) return;
  if (auto written = database::dao::settings::set_setting(db, kMigrationsDoneKey, "true"); !written) {
    spdlog::warn("无法写入开机自启迁移标记，下次启动将重跑迁移: {}", written.error().display());
  }
}

}  // namespace larkspan::login_item_migrations
