// Table creation at every opening: every missing table in its current form,
// the proxy_config seed rows, back-filled columns and the request-log indexes.
#include <fmt/format.h>

#include <string>

#include "database/schema/schema.hpp"

namespace larkspan::database::schema {

namespace {

// Brings an opened database to the current table layout by running fixed SQL in a set order: the
// base tables and proxy_config seeds first, then the logs and their indexes, then the live-backup
// tables and the column back-fills. Each step must be harmless when repeated, because an existing
// file goes through the same sequence as a new one. CREATE ... IF NOT EXISTS never changes a table
// that is already there, so older layouts are handled by checks of single columns, ADD COLUMN and
// the move of stored rows. All helpers work on the connection that create_tables has locked, and
// most hand the first error straight back to it.
AppResult<void> exec(Connection& conn, std::string_view sql) { return conn.exec(sql); }

// Puts the prefix on a line of its own before the database's message, so a caller sees which step
// failed as well as why: prefix "X" with "no such table: t" becomes "X", a line break, then "no
// such table: t". Success passes through unchanged.
AppResult<void> exec_with(Connection& conn, std::string_view sql, std::string_view prefix) {
  auto ok = conn.exec(sql);
  if (!ok) return fail(AppError::database(fmt::format("{}\n{}", prefix, ok.error().message)));
  return {};
}

// These run before all else because later steps read or alter them: the seeds fill proxy_config,
// and provider_health refers to the providers key (id, app_type). A proxy_config of an older shape
// stays as it is here, so nothing after this may assume that it has an app_type column. A change
// to a column in this text reaches new files only.
constexpr std::string_view kCreateFirst[] = {
    "CREATE TABLE IF NOT EXISTS providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, "
    "settings_config TEXT NOT NULL, website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, "
    "notes TEXT, icon TEXT, icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL "
    "DEFAULT 0, "
    "PRIMARY KEY (id, app_type))",
    "CREATE TABLE IF NOT EXISTS mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, server_config TEXT NOT "
    "NULL, "
    "description TEXT, homepage TEXT, docs TEXT, tags TEXT NOT NULL DEFAULT '[]', "
    "enabled_claude BOOLEAN NOT NULL DEFAULT 0, enabled_codex BOOLEAN NOT NULL DEFAULT 0, "
    "enabled_gemini BOOLEAN NOT NULL DEFAULT 0, enabled_grokbuild BOOLEAN NOT NULL DEFAULT 0, "
    "enabled_opencode BOOLEAN NOT NULL DEFAULT 0, enabled_hermes BOOLEAN NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS proxy_config (app_type TEXT PRIMARY KEY CHECK (app_type IN "
    "('claude','codex','gemini','grokbuild')), proxy_enabled INTEGER NOT NULL DEFAULT 0, "
    "listen_address TEXT NOT NULL DEFAULT '127.0.0.1', listen_port INTEGER NOT NULL DEFAULT 15721, "
    "enable_logging INTEGER NOT NULL DEFAULT 1, enabled INTEGER NOT NULL DEFAULT 0, "
    "auto_failover_enabled INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 3, "
    "streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60, streaming_idle_timeout INTEGER NOT NULL "
    "DEFAULT 120, "
    "non_streaming_timeout INTEGER NOT NULL DEFAULT 600, circuit_failure_threshold INTEGER NOT NULL DEFAULT "
    "4, "
    "circuit_success_threshold INTEGER NOT NULL DEFAULT 2, circuit_timeout_seconds INTEGER NOT NULL DEFAULT "
    "60, "
    "circuit_error_rate_threshold REAL NOT NULL DEFAULT 0.6, circuit_min_requests INTEGER NOT NULL DEFAULT "
    "10, "
    "default_cost_multiplier TEXT NOT NULL DEFAULT '1', pricing_model_source TEXT NOT NULL DEFAULT "
    "'response', "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')))",
};

// OR IGNORE leaves an existing row for the application untouched, so values the user changed
// survive each opening, while a deleted row comes back with these figures. Columns not named take
// the table's defaults: a new claude row gets max_retries 6 from here but listen_port 15721 from
// the table. The codex and grokbuild figures equal the table's defaults, and gemini differs from
// them only in its 5 retries. A row that an older table's CHECK refuses is skipped without an
// error too.
constexpr std::string_view kProxyConfigSeeds[] = {
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, "
    "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
    "circuit_error_rate_threshold, circuit_min_requests) VALUES ('claude', 6, 90, 180, 600, 8, 3, 90, 0.7, "
    "15)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, "
    "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
    "circuit_error_rate_threshold, circuit_min_requests) VALUES ('codex', 3, 60, 120, 600, 4, 2, 60, 0.6, "
    "10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, "
    "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
    "circuit_error_rate_threshold, circuit_min_requests) VALUES ('gemini', 5, 60, 120, 600, 4, 2, 60, 0.6, "
    "10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, "
    "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
    "circuit_error_rate_threshold, circuit_min_requests) VALUES ('grokbuild', 3, 60, 120, 600, 4, 2, 60, "
    "0.6, 10)",
};

// Health rows are tied to their provider and go with it where foreign keys are enforced; request
// logs have no such tie, so they outlive a deleted provider. Costs are TEXT, which keeps the
// decimal digits as written instead of turning them into binary floating point. Only columns
// expected in any existing log table are indexed here; thread_id may be absent from an older one
// and is indexed by create_tables after a check.
constexpr std::string_view kCreateHealthAndLogs[] = {
    "CREATE TABLE IF NOT EXISTS provider_health (provider_id TEXT NOT NULL, app_type TEXT NOT NULL, "
    "is_healthy INTEGER NOT NULL DEFAULT 1, consecutive_failures INTEGER NOT NULL DEFAULT 0, last_success_at "
    "TEXT, "
    "last_failure_at TEXT, last_error TEXT, updated_at TEXT NOT NULL, PRIMARY KEY (provider_id, app_type), "
    "FOREIGN KEY (provider_id, app_type) REFERENCES providers(id, app_type) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS proxy_request_logs (request_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
    "app_type TEXT NOT NULL, model TEXT NOT NULL, request_model TEXT, pricing_model TEXT, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
    "cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_creation_tokens INTEGER NOT NULL DEFAULT 0, "
    "input_token_semantics INTEGER NOT NULL DEFAULT 0, input_cost_usd TEXT NOT NULL DEFAULT '0', "
    "output_cost_usd TEXT NOT NULL DEFAULT '0', cache_read_cost_usd TEXT NOT NULL DEFAULT '0', "
    "cache_creation_cost_usd TEXT NOT NULL DEFAULT '0', total_cost_usd TEXT NOT NULL DEFAULT '0', "
    "latency_ms INTEGER NOT NULL, first_token_ms INTEGER, duration_ms INTEGER, status_code INTEGER NOT NULL, "
    "error_message TEXT, session_id TEXT, provider_type TEXT, is_streaming INTEGER NOT NULL DEFAULT 0, "
    "cost_multiplier TEXT NOT NULL DEFAULT '1.0', created_at INTEGER NOT NULL, "
    "data_source TEXT NOT NULL DEFAULT 'proxy', thread_id TEXT, project_dir TEXT, turn_id TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_request_logs_provider ON proxy_request_logs(provider_id, app_type)",
    "CREATE INDEX IF NOT EXISTS idx_request_logs_created_at ON proxy_request_logs(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_request_logs_model ON proxy_request_logs(model)",
};

/// A save or switch of the stored Codex connection under way, in a row of its own beside the
/// backup's: marking and clearing it rewrites only this row, never the backup's texts, and it goes
/// whenever the backup's row goes (deleted, or replaced by a new takeover's). A mark an earlier
/// build kept in the backup's row moves here.
AppResult<void> create_switch_marks(Connection& conn) {
  // The cascade works only on a connection with SQLite's foreign_keys setting on. A backup row
  // written with INSERT OR REPLACE is deleted first, which takes the mark along, whereas an UPDATE
  // of the backup row leaves the mark in place.
  if (auto ok = exec(conn,
                     "CREATE TABLE IF NOT EXISTS proxy_live_backup_switch (app_type TEXT PRIMARY KEY "
                     "REFERENCES proxy_live_backup(app_type) ON DELETE CASCADE, backup_snapshot TEXT, "
                     "provider_state TEXT)");
      !ok)
    return ok;
  // A backup table made by the current text has no switch_under_way column, so on such a file the
  // function ends after creating its table.
  auto earlier = has_column(conn, "proxy_live_backup", "switch_under_way");
  if (!earlier) return fail(earlier.error());
  if (!*earlier) return {};
  // OR IGNORE lets a mark already in the new table win over the older one for the same
  // application. Rows whose switch_under_way is 0 or NULL carry no mark and are not copied.
  if (auto ok = exec(conn,
                     "INSERT OR IGNORE INTO proxy_live_backup_switch (app_type, backup_snapshot, "
                     "provider_state) SELECT app_type, switch_from_backup, switch_from_provider FROM "
                     "proxy_live_backup WHERE switch_under_way != 0");
      !ok)
    return ok;
  // The old columns stay in the table, so they have to be emptied: otherwise a mark cleared later
  // from the new table would be copied back at the next opening. Clearing comes after copying, so
  // a stop between the two loses nothing; the next run finds the row already copied, ignores it
  // and clears the source.
  return exec(conn,
              "UPDATE proxy_live_backup SET switch_under_way = 0, switch_from_backup = NULL, "
              "switch_from_provider = NULL WHERE switch_under_way != 0");
}

/// The record of the program's writes of Codex's config.toml while taken over (its last write and
/// the text that write replaced), each text in a row of its own beside the backup's, keyed by its
/// role: updating one writes only that text, never the snapshot, and they go whenever the backup's
/// row goes. A record an earlier build kept in the backup's own row (a row of a still older build
/// has none) moves here whole, over any left from before, and its columns go.
AppResult<void> create_backup_texts(Connection& conn) {
  // The key (app_type, role) allows one text per role for each application, and body is NOT NULL:
  // an absent text is an absent row, not an empty one. The table must exist before the move below
  // writes to it.
  if (auto ok = exec(conn,
                     "CREATE TABLE IF NOT EXISTS proxy_live_backup_text (app_type TEXT NOT NULL "
                     "REFERENCES proxy_live_backup(app_type) ON DELETE CASCADE, role TEXT NOT NULL, "
                     "body TEXT NOT NULL, PRIMARY KEY (app_type, role))");
      !ok)
    return ok;
  // Covers the moves of both roles with one commit at the end, so a column's removal is never
  // committed without the copy of its texts.
  auto transaction = Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  bool moved = false;
  // Each name serves twice, as the old column in proxy_live_backup and as the role value in the
  // new table. It is pasted into the SQL as it stands, which is acceptable only because the names
  // come from this fixed list.
  for (const std::string_view role : {"last_written", "write_replaced"}) {
    auto earlier = has_column(conn, "proxy_live_backup", role);
    if (!earlier) return fail(earlier.error());
    // A missing column means this role was already moved or never stored there. The two roles are
    // checked separately, so a table holding just one of them is handled as well.
    if (!*earlier) continue;
    // The order matters: rows left under this role would clash with the primary key, so they go
    // first, and the column is dropped only once its texts are copied. For last_written the copy
    // reads "SELECT app_type, 'last_written', last_written FROM proxy_live_backup WHERE
    // last_written IS NOT NULL"; the quoted form is the role, the bare one the column. The NULL
    // filter is needed because body refuses NULL. With the column gone, the next opening skips the
    // role.
    for (const std::string& sql :
         {fmt::format("DELETE FROM proxy_live_backup_text WHERE role = '{}'", role),
          fmt::format("INSERT INTO proxy_live_backup_text (app_type, role, body) SELECT app_type, '{0}', {0} "
                      "FROM proxy_live_backup WHERE {0} IS NOT NULL",
                      role),
          fmt::format("ALTER TABLE proxy_live_backup DROP COLUMN {}", role)}) {
      if (auto ok = exec(conn, sql); !ok) return ok;
    }
    moved = true;
  }
  // Without a move nothing was written inside the transaction, so there is nothing to commit. This
  // is the usual way out once a file has been converted.
  if (!moved) return {};
  return transaction->commit();
}

// Must run after proxy_access_logs exists, since the first statement indexes it, and before the
// two backup helpers, which look into proxy_live_backup. The id in that index settles the order of
// entries with the same millisecond. The roll-up's key spans six columns, so the same model priced
// under two pricing models on one day makes two rows.
constexpr std::string_view kCreateAccessAndRest[] = {
    "CREATE INDEX IF NOT EXISTS idx_access_logs_created_at ON proxy_access_logs(created_at_ms DESC, id DESC)",
    "CREATE TABLE IF NOT EXISTS model_pricing (model_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, "
    "input_cost_per_million TEXT NOT NULL, output_cost_per_million TEXT NOT NULL, "
    "cache_read_cost_per_million TEXT NOT NULL DEFAULT '0', cache_creation_cost_per_million TEXT NOT NULL "
    "DEFAULT '0')",
    "CREATE TABLE IF NOT EXISTS proxy_live_backup (app_type TEXT PRIMARY KEY, original_config TEXT NOT NULL, "
    "backed_up_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS usage_daily_rollups (date TEXT NOT NULL, app_type TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, model TEXT NOT NULL, request_model TEXT NOT NULL DEFAULT '', "
    "pricing_model TEXT NOT NULL DEFAULT '', request_count INTEGER NOT NULL DEFAULT 0, "
    "success_count INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0, "
    "cache_creation_tokens INTEGER NOT NULL DEFAULT 0, input_token_semantics INTEGER NOT NULL DEFAULT 0, "
    "total_cost_usd TEXT NOT NULL DEFAULT '0', avg_latency_ms INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model))",
};

// Tables of earlier versions that only their migrations still read or alter: the
// migrations end by dropping them, so a file already at the current version never gets
// them (creating and dropping them at every opening wrote to the file each time).
constexpr std::string_view kCreateForMigrations[] = {
    "CREATE TABLE IF NOT EXISTS provider_endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT "
    "NOT NULL, "
    "app_type TEXT NOT NULL, url TEXT NOT NULL, added_at INTEGER, FOREIGN KEY (provider_id, app_type) "
    "REFERENCES "
    "providers(id, app_type) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS prompts (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, "
    "content TEXT NOT NULL, description TEXT, enabled BOOLEAN NOT NULL DEFAULT 1, created_at INTEGER, "
    "updated_at INTEGER, PRIMARY KEY (id, app_type))",
    "CREATE TABLE IF NOT EXISTS skills (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, "
    "directory TEXT NOT NULL, repo_owner TEXT, repo_name TEXT, repo_branch TEXT DEFAULT 'main', readme_url "
    "TEXT, "
    "enabled_claude BOOLEAN NOT NULL DEFAULT 0, enabled_codex BOOLEAN NOT NULL DEFAULT 0, "
    "enabled_gemini BOOLEAN NOT NULL DEFAULT 0, enabled_grokbuild BOOLEAN NOT NULL DEFAULT 0, "
    "enabled_opencode BOOLEAN NOT NULL DEFAULT 0, enabled_hermes BOOLEAN NOT NULL DEFAULT 0, "
    "installed_at INTEGER NOT NULL DEFAULT 0, content_hash TEXT, updated_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS skill_repos (owner TEXT NOT NULL, name TEXT NOT NULL, "
    "branch TEXT NOT NULL DEFAULT 'main', enabled BOOLEAN NOT NULL DEFAULT 1, PRIMARY KEY (owner, name))",
    "CREATE TABLE IF NOT EXISTS stream_check_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT "
    "NOT NULL, "
    "provider_name TEXT NOT NULL, app_type TEXT NOT NULL, status TEXT NOT NULL, success INTEGER NOT NULL, "
    "message TEXT NOT NULL, response_time_ms INTEGER, http_status INTEGER, model_used TEXT, "
    "retry_count INTEGER DEFAULT 0, tested_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_stream_check_logs_provider ON stream_check_logs(app_type, provider_id, "
    "tested_at DESC)",
    "CREATE TABLE IF NOT EXISTS session_log_sync (file_path TEXT PRIMARY KEY, last_modified INTEGER NOT "
    "NULL, "
    "last_line_offset INTEGER NOT NULL DEFAULT 0, last_synced_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, payload TEXT NOT NULL, "
    "sort_order INTEGER, created_at INTEGER, updated_at INTEGER)",
};

// AUTOINCREMENT never hands out an id again, even after the newest rows are deleted, so a higher
// id stays a later insert. total_ms, completed and response_bytes may be NULL, which allows a row
// to be stored before its reply has finished. Columns added since belong in kAccessLogColumns,
// because an existing table never picks up a change made to this text.
constexpr std::string_view kAccessLogTable =
    "CREATE TABLE IF NOT EXISTS proxy_access_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "request_id TEXT NOT NULL UNIQUE, created_at_ms INTEGER NOT NULL, method TEXT NOT NULL, path TEXT NOT "
    "NULL, "
    "query TEXT, route_matched INTEGER, auth_source TEXT NOT NULL, rejected_reason TEXT, "
    "status_code INTEGER NOT NULL, headers_ms INTEGER NOT NULL, total_ms INTEGER, completed INTEGER, "
    "response_bytes INTEGER, is_streaming INTEGER NOT NULL DEFAULT 0, originator TEXT, user_agent TEXT, "
    "session_id TEXT, turn_id TEXT, conversation_id TEXT, content_length INTEGER, request_model TEXT, "
    "outbound_model TEXT, provider_id TEXT, provider_name TEXT, upstream TEXT, attempts INTEGER, "
    "error_message TEXT)";

constexpr std::string_view kCodexUsageFiles =
    "CREATE TABLE IF NOT EXISTS codex_usage_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "modified TEXT NOT NULL, parsed_usage TEXT NOT NULL, pending INTEGER NOT NULL DEFAULT 0)";

// Name and definition pairs, applied to new and existing tables alike. SQLite adds a NOT NULL
// column only when it has a non-NULL default, which is why bodies_pruned brings its 0; the others
// are nullable, and rows written earlier read NULL in them.
constexpr std::string_view kAccessLogColumns[][2] = {
    {"project_dir", "TEXT"},      {"thread_id", "TEXT"},
    {"thread_opener", "TEXT"},    {"bodies_pruned", "INTEGER NOT NULL DEFAULT 0"},
    {"request_bytes", "INTEGER"}, {"request_body", "TEXT"},
    {"response_body", "TEXT"},    {"prompt_excerpt", "TEXT"},
    {"client_headers", "TEXT"},
};

// Tried one by one at each opening with the result ignored, since SQLite refuses a column that is
// already there. On a table just created, live_takeover_active is the only one added, and the
// other seven are refused as duplicates. Their defaults repeat those in the CREATE text and should
// change together with them, or new and older files would differ.
constexpr std::string_view kProxyConfigBackfill[] = {
    "live_takeover_active INTEGER NOT NULL DEFAULT 0",
    "proxy_enabled INTEGER NOT NULL DEFAULT 0",
    "listen_address TEXT NOT NULL DEFAULT '127.0.0.1'",
    "listen_port INTEGER NOT NULL DEFAULT 15721",
    "enable_logging INTEGER NOT NULL DEFAULT 1",
    "streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60",
    "streaming_idle_timeout INTEGER NOT NULL DEFAULT 120",
    "non_streaming_timeout INTEGER NOT NULL DEFAULT 600",
};

}  // namespace

// Succeeds without doing anything when the table is missing, and makes only the indexes whose
// columns exist, so it can be called on a table of an older shape. An error is returned only when
// a lookup or a statement itself fails. IF NOT EXISTS goes by the index's name alone: an index
// with a changed definition needs a new name and a drop of the old one.
AppResult<void> ensure_request_log_indexes(Connection& conn) {
  auto exists = table_exists(conn, "proxy_request_logs");
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto has_app = has_column(conn, "proxy_request_logs", "app_type");
  if (!has_app) return fail(has_app.error());
  auto has_created = has_column(conn, "proxy_request_logs", "created_at");
  if (!has_created) return fail(has_created.error());
  // Serves queries for one application over a time range, newest first. It needs just these two
  // columns, so it is made even when the check of the longer list below ends the function.
  if (*has_app && *has_created) {
    if (auto ok = exec_with(conn,
                            "CREATE INDEX IF NOT EXISTS idx_request_logs_app_created_at ON "
                            "proxy_request_logs(app_type, created_at DESC)",
                            "创建使用量应用时间索引失败。");
        !ok) {
      return ok;
    }
  }
  // One missing column ends the function with success, before the old index is dropped: a table
  // that cannot carry the replacement keeps what it has.
  for (std::string_view column : {"app_type", "data_source", "input_tokens", "output_tokens",
                                  "cache_read_tokens", "created_at", "cache_creation_tokens"}) {
    auto has = has_column(conn, "proxy_request_logs", column);
    if (!has) return fail(has.error());
    if (!*has) return {};
  }
  if (auto ok =
          exec_with(conn, "DROP INDEX IF EXISTS idx_request_logs_dedup_lookup", "删除旧使用量去重索引失败。");
      !ok) {
    return ok;
  }
  // Rows with a NULL data_source are indexed as 'proxy'. SQLite uses an index on an expression
  // only for a query that writes the same expression, so lookups must spell out
  // COALESCE(data_source, 'proxy') as well. The columns suited to exact matches come before
  // created_at, so that a lookup fixing all five can then walk a time range.
  if (auto ok = exec_with(
          conn,
          "CREATE INDEX IF NOT EXISTS idx_request_logs_dedup_lookup_expr ON proxy_request_logs(app_type, "
          "COALESCE(data_source, 'proxy'), input_tokens, output_tokens, cache_read_tokens, created_at, "
          "cache_creation_tokens)",
          "创建使用量去重表达式索引失败。");
      !ok) {
    return ok;
  }
  // The rows not written by the proxy (imported from session logs), by time: each batch of
  // the roll-up looks for them in the dedup window after its last row, and without this
  // index it would read every row of that window from the table.
  return exec_with(conn,
                   "CREATE INDEX IF NOT EXISTS idx_request_logs_non_proxy_created_at ON "
                   "proxy_request_logs(created_at) WHERE COALESCE(data_source, 'proxy') <> 'proxy'",
                   "创建使用量导入记录时间索引失败。");
}

// Stops at the first error it does not deliberately ignore. It opens no transaction around the
// whole, so statements already run may stay in the file; the next opening passes over them and
// goes on from there.
AppResult<void> create_tables(Database& db) {
  // Held until the function returns, so no other user of this lock sees a half-made layout. The
  // helpers are given the connection, not the Database, and so do not take the lock again.
  auto lock = db.lock("lk_dev_lib::database::schema");
  Connection& conn = lock.conn();

  for (std::string_view sql : kCreateFirst) {
    if (auto ok = exec(conn, sql); !ok) return ok;
  }
  auto version = get_user_version(conn);
  if (!version) return fail(version.error());
  // SQLite gives a new file user_version 0, so a new file counts as an old one here and gets these
  // tables for the migrations to work on. The check must stay ahead of whatever raises the
  // version.
  if (*version < kSupportedSchemaVersion) {
    for (std::string_view sql : kCreateForMigrations) {
      if (auto ok = exec(conn, sql); !ok) return ok;
    }
  }
  // An older proxy_config has no app_type, and the seed inserts would fail on it. Such a table is
  // passed over here and turned into rows per application near the end.
  auto layered = has_column(conn, "proxy_config", "app_type");
  if (!layered) return fail(layered.error());
  if (*layered) {
    for (std::string_view sql : kProxyConfigSeeds) {
      if (auto ok = exec(conn, sql); !ok) return ok;
    }
  }
  for (std::string_view sql : kCreateHealthAndLogs) {
    if (auto ok = exec(conn, sql); !ok) return ok;
  }
  auto has_thread = has_column(conn, "proxy_request_logs", "thread_id");
  if (!has_thread) return fail(has_thread.error());
  if (*has_thread) {
    if (auto ok =
            exec(conn, "CREATE INDEX IF NOT EXISTS idx_request_logs_thread ON proxy_request_logs(thread_id)");
        !ok) {
      return ok;
    }
  }
  // Unlike thread_id, session_id and status_code are taken to be present in any existing table;
  // without them this step returns an error.
  for (std::string_view sql :
       {"CREATE INDEX IF NOT EXISTS idx_request_logs_session ON proxy_request_logs(session_id)",
        "CREATE INDEX IF NOT EXISTS idx_request_logs_status ON proxy_request_logs(status_code)"}) {
    if (auto ok = exec(conn, sql); !ok) return ok;
  }
  if (auto ok = ensure_request_log_indexes(conn); !ok) return ok;
  if (auto ok = exec(conn, kCodexUsageFiles); !ok) return ok;
  if (auto ok = exec(conn, kAccessLogTable); !ok) return ok;
  // Comes right after the table's creation, so a new table gets these columns in the same opening
  // as an old one.
  for (const auto& [column, definition] : kAccessLogColumns) {
    if (auto ok = add_column(conn, "proxy_access_logs", column, definition); !ok) return fail(ok.error());
  }
  for (std::string_view sql : kCreateAccessAndRest) {
    if (auto ok = exec(conn, sql); !ok) return ok;
  }
  // Both helpers need proxy_live_backup, made by the loop just above. They handle different
  // columns of it and do not depend on each other.
  if (auto ok = create_backup_texts(conn); !ok) return ok;
  if (auto ok = create_switch_marks(conn); !ok) return ok;
  // A settings key of earlier versions moves to its per-application name.
  if (conn.exec("INSERT OR REPLACE INTO settings (key, value) SELECT 'current_profile_id_claude', value FROM "
                "settings "
                "WHERE key = 'current_profile_id'")) {
    (void)conn.exec("DELETE FROM settings WHERE key = 'current_profile_id'");
  }
  // Runs before the conversion to rows, so that step receives a table which already has these
  // columns.
  for (std::string_view definition : kProxyConfigBackfill) {
    (void)conn.exec(fmt::format("ALTER TABLE proxy_config ADD COLUMN {}", definition));
  }
  auto exists = table_exists(conn, "proxy_config");
  if (!exists) return fail(exists.error());
  if (*exists) {
    auto has_app = has_column(conn, "proxy_config", "app_type");
    if (!has_app) return fail(has_app.error());
    // Looked up afresh because this decides on a conversion, not on seeding. A table made by
    // kCreateFirst has app_type and skips it; only a table kept from an older layout is converted.
    if (!*has_app) {
      if (auto ok = migrate_proxy_config_to_rows(conn); !ok) return ok;
    }
  }
  // The column has to exist before the index at the end, which covers it. A failure here is
  // returned, while the results of the clean-up and of that index are ignored, so neither can keep
  // the database from opening.
  if (auto ok = add_column(conn, "providers", "in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"); !ok) {
    return fail(ok.error());
  }
  (void)conn.exec("DROP INDEX IF EXISTS idx_failover_queue_order");
  (void)conn.exec("DROP TABLE IF EXISTS failover_queue");
  (void)conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_providers_failover ON providers(app_type, in_failover_queue, "
      "sort_index)");
  return {};
}

}  // namespace larkspan::database::schema
