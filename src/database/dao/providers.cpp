#include "database/dao/providers.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "database/protected_text.hpp"

namespace larkspan::database::dao::providers {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::database::dao::providers";

// Reads the columns name, settings_config, website_url, category, created_at,
// sort_index, notes, icon, icon_color, meta, in_failover_queue from `first` on.
AppResult<Provider> read_provider(const Statement& s, int first) {
  Provider p;
  auto name = s.column_text(first);
  if (!name) return fail(name.error());
  auto settings = s.column_text(first + 1);
  if (!settings) return fail(settings.error());
  auto website = s.column_opt_text(first + 2);
  if (!website) return fail(website.error());
  auto category = s.column_opt_text(first + 3);
  if (!category) return fail(category.error());
  auto created = s.column_opt_int(first + 4);
  if (!created) return fail(created.error());
  auto sort = s.column_opt_count(first + 5);
  if (!sort) return fail(sort.error());
  auto notes = s.column_opt_text(first + 6);
  if (!notes) return fail(notes.error());
  auto icon = s.column_opt_text(first + 7);
  if (!icon) return fail(icon.error());
  auto color = s.column_opt_text(first + 8);
  if (!color) return fail(color.error());
  auto meta = s.column_text(first + 9);
  if (!meta) return fail(meta.error());
  auto queued = s.column_bool(first + 10);
  if (!queued) return fail(queued.error());

  p.name = std::move(*name);
  p.settings_config = nullptr;
  if (auto clear = unprotect_text(*settings)) {
    boost::system::error_code ec;
    auto value = json_read::parse(*clear, ec);
    if (!ec) p.settings_config = std::move(value);
  }
  p.website_url = std::move(*website);
  p.category = std::move(*category);
  p.created_at = *created;
  p.sort_index = *sort;
  p.notes = std::move(*notes);
  p.icon = std::move(*icon);
  p.icon_color = std::move(*color);
  p.meta = app_config::ProviderMeta{};
  if (auto clear = unprotect_text(*meta)) {
    if (auto parsed = app_config::meta_from_text(*clear)) p.meta = std::move(*parsed);
  }
  p.in_failover_queue = *queued;
  return p;
}

constexpr std::string_view kProviderColumns =
    "name, settings_config, website_url, category, created_at, sort_index, notes, icon, icon_color, meta, "
    "in_failover_queue";

}  // namespace

AppResult<std::string> stored_settings_text(const boost::json::value& settings) {
  return protect_text(json_text::compact(settings));
}

AppResult<std::string> stored_meta_text(const std::optional<app_config::ProviderMeta>& meta) {
  return protect_text(app_config::meta_to_text(meta.value_or(app_config::ProviderMeta{})));
}

AppResult<void> save_provider(Database& db, std::string_view app_type, const Provider& provider) {
  const boost::json::value settings =
      app_type == "codex" ? db.sanitize_codex_settings(provider.settings_config, provider.category)
                          : provider.settings_config;
  if (provider.sort_index &&
      *provider.sort_index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(AppError::database(fmt::format("Invalid sort index: {}", *provider.sort_index)));
  }
  std::optional<std::int64_t> sort_index;
  if (provider.sort_index) sort_index = static_cast<std::int64_t>(*provider.sort_index);
  auto settings_text = stored_settings_text(settings);
  if (!settings_text)
    return fail(
        AppError::database("Failed to serialize settings_config: " + settings_text.error().display()));
  auto meta_text = stored_meta_text(provider.meta);
  if (!meta_text) return fail(AppError::database("Failed to serialize meta: " + meta_text.error().display()));

  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  std::optional<std::pair<bool, bool>> existing;
  if (auto stmt = conn.prepare(
          "SELECT is_current, in_failover_queue FROM providers WHERE id = ?1 AND app_type = ?2")) {
    if (stmt->bind_all(provider.id, app_type)) {
      if (auto row = stmt->step(); row && *row) {
        auto current = stmt->column_bool(0);
        auto queued = stmt->column_bool(1);
        if (current && queued) existing = std::make_pair(*current, *queued);
      }
    }
  }

  {
    AppResult<Statement> stmt =
        existing
            ? conn.prepare(
                  "UPDATE providers SET name = ?1, settings_config = ?2, website_url = ?3, category = ?4, "
                  "created_at = ?5, sort_index = ?6, notes = ?7, icon = ?8, icon_color = ?9, meta = ?10, "
                  "is_current = ?11, in_failover_queue = ?12 WHERE id = ?13 AND app_type = ?14")
            : conn.prepare(
                  "INSERT INTO providers (id, app_type, name, settings_config, website_url, category, "
                  "created_at, "
                  "sort_index, notes, icon, icon_color, meta, is_current, in_failover_queue) VALUES (?1, ?2, "
                  "?3, "
                  "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!stmt) return fail(stmt.error());
    AppResult<void> bound;
    if (existing) {
      bound =
          stmt->bind_all(provider.name, *settings_text, provider.website_url, provider.category,
                         provider.created_at, sort_index, provider.notes, provider.icon, provider.icon_color,
                         *meta_text, existing->first, existing->second, provider.id, app_type);
    } else {
      bound =
          stmt->bind_all(provider.id, app_type, provider.name, *settings_text, provider.website_url,
                         provider.category, provider.created_at, sort_index, provider.notes, provider.icon,
                         provider.icon_color, *meta_text, false, provider.in_failover_queue);
    }
    if (!bound) return fail(bound.error());
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
  }
  return tx->commit();
}

AppResult<void> delete_provider(Database& db, std::string_view app_type, std::string_view id) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("DELETE FROM providers WHERE id = ?1 AND app_type = ?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(id, app_type); !ok) return ok;
  if (auto ran = stmt->run(); !ran) return fail(ran.error());
  return {};
}

AppResult<bool> provider_exists(Database& db, std::string_view id, std::string_view app_type) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("SELECT EXISTS(SELECT 1 FROM providers WHERE id = ?1 AND app_type = ?2)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(id, app_type); !ok) return fail(ok.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->column_bool(0);
}

AppResult<ProviderList> get_all_providers(Database& db, std::string_view app_type) {
  auto lock = db.lock(kTarget);
  auto stmt =
      lock->prepare(fmt::format("SELECT id, {} FROM providers WHERE app_type = ?1 ORDER BY "
                                "COALESCE(sort_index, 999999), created_at ASC, id ASC",
                                kProviderColumns));
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind(1, app_type); !ok) return fail(ok.error());
  ProviderList out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) return fail(id.error());
    auto provider = read_provider(*stmt, 1);
    if (!provider) return fail(provider.error());
    provider->id = *id;
    if (app_type == "codex") app_config::complete_written_key_field(*provider);
    out.insert_or_assign(*id, std::move(*provider));
  }
  return out;
}

AppResult<std::optional<Provider>> get_provider_by_id(Database& db, std::string_view id,
                                                      std::string_view app_type) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare(
      fmt::format("SELECT {} FROM providers WHERE id = ?1 AND app_type = ?2", kProviderColumns));
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(id, app_type); !ok) return fail(ok.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Provider>{};
  auto provider = read_provider(*stmt, 0);
  if (!provider) return fail(provider.error());
  provider->id = std::string(id);
  if (app_type == "codex") app_config::complete_written_key_field(*provider);
  return std::optional<Provider>(std::move(*provider));
}

AppResult<std::optional<std::string>> get_current_provider_id(Database& db, std::string_view app_type) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("SELECT id FROM providers WHERE app_type = ?1 AND is_current = 1 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind(1, app_type); !ok) return fail(ok.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto id = stmt->column_text(0);
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

AppResult<void> set_current_provider(Database& db, std::string_view app_type, std::string_view id) {
  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  {
    auto clear = conn.prepare("UPDATE providers SET is_current = 0 WHERE app_type = ?1");
    if (!clear) return fail(clear.error());
    if (auto ok = clear->bind(1, app_type); !ok) return ok;
    if (auto ran = clear->run(); !ran) return fail(ran.error());
    auto mark = conn.prepare("UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2");
    if (!mark) return fail(mark.error());
    if (auto ok = mark->bind_all(id, app_type); !ok) return ok;
    auto changed = mark->run();
    if (!changed) return fail(changed.error());
    // An unknown id would leave the kind without a current provider: refuse
    // it and keep the previous one (the transaction rolls back).
    if (*changed == 0) {
      return fail(AppError::database(fmt::format("供应商不存在：{}（{}）", id, app_type)));
    }
  }
  return tx->commit();
}

AppResult<std::vector<FailoverQueueItem>> get_failover_queue(Database& db, std::string_view app_type) {
  auto lock = db.lock("lk_dev_lib::database::dao::failover");
  auto stmt = lock->prepare(
      "SELECT id, name, sort_index, notes FROM providers WHERE app_type = ?1 AND in_failover_queue = 1 ORDER "
      "BY "
      "COALESCE(sort_index, 999999), id ASC");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind(1, app_type); !ok) return fail(ok.error());
  std::vector<FailoverQueueItem> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) return fail(id.error());
    auto name = stmt->column_text(1);
    if (!name) return fail(name.error());
    auto sort = stmt->column_opt_count(2);
    if (!sort) return fail(sort.error());
    auto notes = stmt->column_opt_text(3);
    if (!notes) return fail(notes.error());
    out.push_back({std::move(*id), std::move(*name), *sort, std::move(*notes)});
  }
  return out;
}

AppResult<void> add_to_failover_queue(Database& db, std::string_view app_type, std::string_view id) {
  auto lock = db.lock("lk_dev_lib::database::dao::failover");
  auto stmt = lock->prepare("UPDATE providers SET in_failover_queue = 1 WHERE id = ?1 AND app_type = ?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(id, app_type); !ok) return ok;
  if (auto ran = stmt->run(); !ran) return fail(ran.error());
  return {};
}

}  // namespace larkspan::database::dao::providers
