/*
 * Writes an already parsed configuration into the providers, mcp_servers and settings tables, in
 * that order, under one lock and one transaction. Every failure returns before the commit at the
 * end, so a single bad entry stops the whole import. Rows are written with INSERT OR REPLACE, so
 * importing again overwrites entries with the same key instead of failing on them.
 */
#include "database/migration/legacy_import.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "base/support/json_text.hpp"
#include "database/dao/providers.hpp"

namespace larkspan::database::migration {

AppResult<std::string> to_json_text(const boost::json::value& value) { return json_text::compact(value); }

// No value stays empty and is stored as NULL. The comparison is made unsigned, before the cast:
// 9,223,372,036,854,775,807 passes, while one more is refused instead of turning into a negative
// index.
AppResult<std::optional<std::int64_t>> sort_index_param(std::optional<std::uint64_t> value) {
  if (!value) return std::optional<std::int64_t>{};
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(AppError::database(fmt::format("Invalid sort index: {}", *value)));
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(*value));
}

AppResult<void> import_legacy_config(Database& db, const app_config::MultiAppConfig& config) {
  auto lock = db.lock("lk_dev_lib::database::migration");
  Connection& conn = lock.conn();
  // Declared after the lock and so destroyed before it: on an early return the transaction ends
  // while this thread still holds the connection.
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  for (const auto& [app, manager] : config.apps) {
    for (const auto& [key, provider] : manager.providers) {
      // The map key serves as the row id and is what `current` is compared with; if it matches no
      // key, no provider of that app is marked current.
      const bool is_current = key == manager.current;
      // Only Codex settings pass through the sanitiser; other apps' settings are stored as they
      // are. The call happens with the lock held, so a supplied sanitiser must not lock this
      // database itself.
      const boost::json::value settings =
          app == "codex" ? db.sanitize_codex_settings(provider.settings_config, provider.category)
                         : provider.settings_config;
      auto settings_text = dao::providers::stored_settings_text(settings);
      if (!settings_text)
        return fail(AppError::config("JSON serialization failed: " + settings_text.error().display()));
      auto sort_index = sort_index_param(provider.sort_index);
      if (!sort_index) return fail(sort_index.error());
      auto meta_text = dao::providers::stored_meta_text(provider.meta);
      if (!meta_text)
        return fail(AppError::config("JSON serialization failed: " + meta_text.error().display()));
      // The lambda gathers the prepare, bind and run errors so that one place below adds the
      // prefix.
      auto write = [&]() -> AppResult<void> {
        // REPLACE deletes a conflicting row and inserts a new one, so columns not listed here fall
        // back to their defaults.
        auto stmt = conn.prepare(
            "INSERT OR REPLACE INTO providers ( id, app_type, name, settings_config, website_url, category, "
            "created_at, sort_index, notes, icon, icon_color, meta, is_current ) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?6, ?7, "
            "?8, ?9, ?10, ?11, ?12, ?13)");
        if (!stmt) return fail(stmt.error());
        if (auto ok = stmt->bind_all(key, app, provider.name, *settings_text, provider.website_url,
                                     provider.category, provider.created_at, *sort_index, provider.notes,
                                     provider.icon, provider.icon_color, *meta_text, is_current);
            !ok) {
          return ok;
        }
        if (auto ran = stmt->run(); !ran) return fail(ran.error());
        return {};
      };
      if (auto ok = write(); !ok)
        return fail(AppError::database("Migrate provider failed: " + ok.error().message));
    }
  }

  if (config.mcp.servers) {
    for (const auto& [id, server] : *config.mcp.servers) {
      auto server_text = to_json_text(server.server);
      if (!server_text) return fail(server_text.error());
      // A server without tags is stored as an empty JSON array, not as NULL.
      boost::json::array tags;
      for (const auto& t : server.tags) tags.emplace_back(t);
      const std::string tags_text = json_text::compact(tags);
      auto write = [&]() -> AppResult<void> {
        auto stmt = conn.prepare(
            "INSERT OR REPLACE INTO mcp_servers ( id, name, server_config, description, homepage, docs, "
            "tags, "
            "enabled_claude, enabled_codex, enabled_gemini ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10)");
        if (!stmt) return fail(stmt.error());
        // Values are bound by position and must follow the column list; the closing false fills
        // enabled_gemini, so each imported server starts with it off.
        if (auto ok = stmt->bind_all(id, server.name, *server_text, server.description, server.homepage,
                                     server.docs, tags_text, server.apps.claude, server.apps.codex, false);
            !ok) {
          return ok;
        }
        if (auto ran = stmt->run(); !ran) return fail(ran.error());
        return {};
      };
      if (auto ok = write(); !ok)
        return fail(AppError::database("Migrate mcp server failed: " + ok.error().message));
    }
  }

  const std::pair<const char*, const std::optional<std::string>*> snippets[] = {
      {"common_config_claude", &config.common_config_snippets.claude},
      {"common_config_codex", &config.common_config_snippets.codex},
  };
  for (const auto& [key, snippet] : snippets) {
    // An absent snippet leaves any existing settings row untouched, whereas a present but empty
    // one is written as empty text.
    if (!*snippet) continue;
    auto write = [&]() -> AppResult<void> {
      auto stmt = conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
      if (!stmt) return fail(stmt.error());
      if (auto ok = stmt->bind_all(std::string_view(key), **snippet); !ok) return ok;
      if (auto ran = stmt->run(); !ran) return fail(ran.error());
      return {};
    };
    if (auto ok = write(); !ok)
      return fail(AppError::database("Migrate settings failed: " + ok.error().message));
  }

  if (auto ok = tx->commit(); !ok)
    return fail(AppError::database("Commit migration failed: " + ok.error().message));
  return {};
}

}  // namespace larkspan::database::migration
