// Opening clean-up of the stored Codex provider settings.
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "database/dao/providers.hpp"
#include "database/protected_text.hpp"
#include "database/schema/schema.hpp"

namespace larkspan::database::dao::providers {

AppResult<void> sanitize_codex_provider_configs(Database& db) {
  auto lock = db.lock("lk_dev_lib::database::dao::providers");
  Connection& conn = lock.conn();
  auto exists = schema::table_exists(conn, "providers");
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  for (std::string_view column : {"id", "app_type", "settings_config"}) {
    auto has = schema::has_column(conn, "providers", column);
    if (!has) return fail(has.error());
    if (!*has) return {};
  }
  auto has_category = schema::has_column(conn, "providers", "category");
  if (!has_category) return fail(has_category.error());

  struct Row {
    std::string id;
    std::string settings;
    std::optional<std::string> category;
  };
  std::vector<Row> rows;
  {
    auto stmt = conn.prepare(
        *has_category ? "SELECT id, settings_config, category FROM providers WHERE app_type = 'codex'"
                      : "SELECT id, settings_config, NULL FROM providers WHERE app_type = 'codex'");
    if (!stmt) return fail(stmt.error());
    auto read = stmt->each_row([&]() -> AppResult<void> {
      auto id = stmt->column_text(0);
      auto settings = stmt->column_text(1);
      auto category = stmt->column_opt_text(2);
      if (!id) return fail(id.error());
      if (!settings) return fail(settings.error());
      if (!category) return fail(category.error());
      rows.push_back({std::move(*id), std::move(*settings), std::move(*category)});
      return {};
    });
    if (!read) return fail(read.error());
  }

  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  for (const auto& r : rows) {
    const bool was_protected = is_protected_text(r.settings);
    auto clear = unprotect_text(r.settings);
    if (!clear) continue;  // protected for another user or machine: left as it is
    boost::system::error_code ec;
    boost::json::value value = json_read::parse(*clear, ec);
    if (ec) {
      spdlog::warn("Discarding unreadable legacy Codex provider settings for '{}': {}", r.id, ec.message());
      value = boost::json::object();
    }
    const std::string cleaned = json_text::compact(db.sanitize_codex_settings(value, r.category));
    if (cleaned == *clear && was_protected) continue;
    auto stored = protect_text(cleaned);
    if (!stored) return fail(stored.error());
    auto stmt =
        conn.prepare("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = 'codex'");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(*stored, r.id); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
  }
  return tx->commit();
}

}  // namespace larkspan::database::dao::providers
