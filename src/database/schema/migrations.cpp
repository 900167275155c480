// The migration frame: from the file's recorded version to the current one,
// one step at a time inside one savepoint, then the removal of old tables.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "database/protected_text.hpp"
#include "database/schema/schema.hpp"

namespace larkspan::database::schema {

namespace fs = std::filesystem;

namespace {

// Runs sql and, on failure, puts the step's own message on a line above the database's error text,
// for example "删除旧 skills 表失败。" followed by the reason. Some callers pass several statements in
// one string. If a later one fails, the earlier ones are undone only by the savepoint that
// apply_schema_migrations holds.
AppResult<void> exec_with(Connection& conn, std::string_view sql, std::string_view prefix) {
  auto ok = conn.exec(sql);
  if (!ok) return fail(AppError::database(fmt::format("{}\n{}", prefix, ok.error().message)));
  return {};
}

// One column to add: its name, and the type with its constraints as raw SQL. SQLite's ADD COLUMN
// rejects NOT NULL without a non-null default, which is why each NOT NULL definition passed in
// below also has a DEFAULT. Existing rows take that default.
struct ColumnDef {
  std::string_view column;
  std::string_view definition;
};

// Adds the columns in list order and stops at the first error. Columns added before the error stay
// in place until the caller's savepoint is rolled back.
AppResult<void> add_columns(Connection& conn, std::string_view table,
                            std::initializer_list<ColumnDef> columns) {
  for (const auto& c : columns) {
    if (auto ok = add_column(conn, table, c.column, c.definition); !ok) return fail(ok.error());
  }
  return {};
}

// Same as add_columns, but a missing table counts as success with nothing done. It suits tables
// that a given database may not have, where an ALTER TABLE would fail the whole migration.
AppResult<void> add_columns_if_table(Connection& conn, std::string_view table,
                                     std::initializer_list<ColumnDef> columns) {
  auto exists = table_exists(conn, table);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  return add_columns(conn, table, columns);
}

// Covers the tables dropped by step16 and step17 together. migrate_schema_steps runs it at the end
// of each successful call, even when no step was due, so a table that reuses one of these names
// would be removed on the next migration call.
constexpr std::string_view kOrphanTablesBatch =
    "DROP TABLE IF EXISTS stream_check_logs; DROP TABLE IF EXISTS session_log_sync; DROP TABLE IF EXISTS "
    "profiles; "
    "DROP TABLE IF EXISTS prompts; DROP TABLE IF EXISTS skills; DROP TABLE IF EXISTS skill_repos; "
    "DROP TABLE IF EXISTS provider_endpoints;";

// Shared by step1 and step8 through reseed_pricing. Prices are kept as decimal text, not as REAL,
// so a value such as 0.028 is stored exactly as written.
constexpr std::string_view kModelPricingTable =
    "CREATE TABLE IF NOT EXISTS model_pricing (model_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, "
    "input_cost_per_million TEXT NOT NULL, output_cost_per_million TEXT NOT NULL, "
    "cache_read_cost_per_million TEXT NOT NULL DEFAULT '0', cache_creation_cost_per_million TEXT NOT NULL "
    "DEFAULT '0')";

// Leaves model_pricing holding just what seed_model_pricing writes: the table is created if
// missing, emptied, then filled. Rows added or edited earlier are lost. An empty create_prefix
// passes the raw error of the CREATE on, while a non-empty one is put in front of it.
AppResult<void> reseed_pricing(Connection& conn, std::string_view create_prefix) {
  if (create_prefix.empty()) {
    if (auto ok = conn.exec(kModelPricingTable); !ok) return ok;
  } else if (auto ok = exec_with(conn, kModelPricingTable, create_prefix); !ok) {
    return ok;
  }
  if (auto ok = exec_with(conn, "DELETE FROM model_pricing", "清空模型定价失败。"); !ok) return ok;
  return seed_model_pricing(conn);
}

// ---- steps ----

AppResult<void> step0(Connection& conn) {
  spdlog::info("检测到 user_version=0，迁移到 1（补齐缺失列并设置版本）");
  // Brings tables that predate version numbers up to the v1 columns. Existing providers get '{}'
  // as meta and 0 as is_current, while the nullable columns stay NULL.
  if (auto ok = add_columns(conn, "providers",
                            {{"category", "TEXT"},
                             {"created_at", "INTEGER"},
                             {"sort_index", "INTEGER"},
                             {"notes", "TEXT"},
                             {"icon", "TEXT"},
                             {"icon_color", "TEXT"},
                             {"meta", "TEXT NOT NULL DEFAULT '{}'"},
                             {"is_current", "BOOLEAN NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  if (auto ok = add_columns(conn, "provider_endpoints", {{"added_at", "INTEGER"}}); !ok) return ok;
  if (auto ok = add_columns(conn, "mcp_servers",
                            {{"description", "TEXT"},
                             {"homepage", "TEXT"},
                             {"docs", "TEXT"},
                             {"tags", "TEXT NOT NULL DEFAULT '[]'"},
                             {"enabled_codex", "BOOLEAN NOT NULL DEFAULT 0"},
                             {"enabled_gemini", "BOOLEAN NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  if (auto ok = add_columns(conn, "prompts",
                            {{"description", "TEXT"},
                             {"enabled", "BOOLEAN NOT NULL DEFAULT 1"},
                             {"created_at", "INTEGER"},
                             {"updated_at", "INTEGER"}});
      !ok) {
    return ok;
  }
  if (auto ok = add_columns(conn, "skills", {{"installed_at", "INTEGER NOT NULL DEFAULT 0"}}); !ok) return ok;
  return add_columns(conn, "skill_repos",
                     {{"branch", "TEXT NOT NULL DEFAULT 'main'"}, {"enabled", "BOOLEAN NOT NULL DEFAULT 1"}});
}

// Turns the first skills layout, with one key column, into rows keyed by directory and app_type.
// The old table is renamed, its rows are copied into memory and inserted into the new table, and
// the old one is dropped last. step2 reads the directory, app_type and installed columns produced
// here.
AppResult<void> convert_first_skills_layout(Connection& conn) {
  auto has_enabled = has_column(conn, "skills", "enabled_claude");
  if (!has_enabled) return fail(has_enabled.error());
  auto has_id = has_column(conn, "skills", "id");
  if (!has_id) return fail(has_id.error());
  // Either column marks the later layout with one enabled flag per app. Converting such a table
  // would fail, because it has no key column to read.
  if (*has_enabled || *has_id) {
    spdlog::info("skills 表已经是 v3 结构，跳过 v1 -> v2 迁移");
    return {};
  }
  auto has_app = has_column(conn, "skills", "app_type");
  if (!has_app) return fail(has_app.error());
  // app_type without enabled_claude or id means the table already has the layout this function
  // builds, so there is nothing to convert.
  if (*has_app) {
    spdlog::info("skills 表已经包含 app_type 字段，跳过迁移");
    return {};
  }
  spdlog::info("开始迁移 skills 表...");
  if (auto ok = exec_with(conn, "ALTER TABLE skills RENAME TO skills_old", "重命名旧 skills 表失败。"); !ok)
    return ok;
  if (auto ok = exec_with(
          conn,
          "CREATE TABLE skills (directory TEXT NOT NULL, app_type TEXT NOT NULL, installed BOOLEAN NOT "
          "NULL DEFAULT 0, installed_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (directory, app_type))",
          "创建新 skills 表失败。");
      !ok) {
    return ok;
  }
  struct OldSkill {
    std::string key;
    bool installed;
    std::int64_t installed_at;
  };
  // All rows are read into memory inside the inner block, so the SELECT is finished and its
  // statement gone before the table is dropped below. SQLite refuses to drop a table while a read
  // on it is still in progress.
  std::vector<OldSkill> rows;
  {
    auto stmt = conn.prepare("SELECT key, installed, installed_at FROM skills_old");
    if (!stmt) return fail(AppError::database("查询旧 skills 数据失败。\n" + stmt.error().message));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(AppError::database("读取旧 skills 数据失败。\n" + row.error().message));
      if (!*row) break;
      auto key = stmt->column_text(0);
      auto installed = stmt->column_bool(1);
      auto at = stmt->column_int(2);
      if (!key || !installed || !at) {
        // Reports the first failed column in reading order. The reference stays valid because key,
        // installed and at all outlive it in this loop pass.
        const AppError& e = !key ? key.error() : !installed ? installed.error() : at.error();
        return fail(AppError::database("读取旧 skills 数据失败。\n" + e.message));
      }
      rows.push_back({*key, *installed, *at});
    }
  }
  for (const auto& r : rows) {
    // An old key is either "app:directory" or a bare directory, and a bare one belongs to claude.
    // The split is at the first colon only: "codex:notes" gives app codex and directory notes,
    // "notes" gives claude and notes, and "codex:a:b" keeps "a:b" as the directory.
    std::string app = "claude";
    std::string directory = r.key;
    if (const auto colon = r.key.find(':'); colon != std::string::npos) {
      app = r.key.substr(0, colon);
      directory = r.key.substr(colon + 1);
    }
    // The lambda gathers prepare, bind and run errors into one result, so that the message below
    // can name the skill key whichever of them failed.
    auto insert = [&]() -> AppResult<void> {
      auto stmt = conn.prepare(
          "INSERT INTO skills (directory, app_type, installed, installed_at) VALUES (?1, ?2, ?3, ?4)");
      if (!stmt) return fail(stmt.error());
      if (auto ok = stmt->bind_all(directory, app, r.installed, r.installed_at); !ok) return ok;
      if (auto ok = stmt->run(); !ok) return fail(ok.error());
      return {};
    };
    if (auto ok = insert(); !ok) {
      return fail(
          AppError::database(fmt::format("迁移 skill {} 到新表失败。\n{}", r.key, ok.error().message)));
    }
  }
  if (auto ok = exec_with(conn, "DROP TABLE skills_old", "删除旧 skills 表失败。"); !ok) return ok;
  spdlog::info("skills 表迁移完成，共迁移 {} 条记录", rows.size());
  return {};
}

// Moves v1 to v2: failover state becomes a flag on providers in place of the failover_queue table,
// the request log and pricing tables are set up, and the skills and proxy_config layouts are
// converted at the end.
AppResult<void> step1(Connection& conn) {
  spdlog::info("迁移数据库从 v1 到 v2（添加使用统计表和完整字段，重构 skills 表）");
  if (auto ok = add_columns(conn, "providers",
                            {{"cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"},
                             {"limit_daily_usd", "TEXT"},
                             {"limit_monthly_usd", "TEXT"},
                             {"provider_type", "TEXT"},
                             {"in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  if (auto ok = add_columns_if_table(conn, "proxy_config",
                                     {{"proxy_enabled", "INTEGER NOT NULL DEFAULT 0"},
                                      {"listen_address", "TEXT NOT NULL DEFAULT '127.0.0.1'"},
                                      {"listen_port", "INTEGER NOT NULL DEFAULT 15721"},
                                      {"enable_logging", "INTEGER NOT NULL DEFAULT 1"},
                                      {"streaming_first_byte_timeout", "INTEGER NOT NULL DEFAULT 60"},
                                      {"streaming_idle_timeout", "INTEGER NOT NULL DEFAULT 120"},
                                      {"non_streaming_timeout", "INTEGER NOT NULL DEFAULT 600"}});
      !ok) {
    return ok;
  }
  if (auto ok =
          exec_with(conn, "DROP INDEX IF EXISTS idx_failover_queue_order", "删除 failover_queue 索引失败。");
      !ok) {
    return ok;
  }
  if (auto ok = exec_with(conn, "DROP TABLE IF EXISTS failover_queue", "删除 failover_queue 表失败。"); !ok)
    return ok;
  // The index names in_failover_queue, added at the top of this step, and sort_index, added by
  // step0. Creating it before those columns exist would fail.
  if (auto ok = exec_with(
          conn,
          "CREATE INDEX IF NOT EXISTS idx_providers_failover ON providers(app_type, in_failover_queue, "
          "sort_index)",
          "创建 failover 索引失败。");
      !ok) {
    return ok;
  }
  // Creates the full table when there is none. An existing table is left alone by IF NOT EXISTS,
  // and the add_columns call after it fills in what an older one lacks. On a new table those
  // columns are already there, so add_column has to accept a column that exists.
  if (auto ok = conn.exec(
          "CREATE TABLE IF NOT EXISTS proxy_request_logs (request_id TEXT PRIMARY KEY, provider_id TEXT NOT "
          "NULL, "
          "app_type TEXT NOT NULL, model TEXT NOT NULL, request_model TEXT, input_tokens INTEGER NOT NULL "
          "DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_creation_tokens INTEGER NOT NULL DEFAULT 0, input_token_semantics INTEGER NOT NULL DEFAULT "
          "0, "
          "input_cost_usd TEXT NOT NULL DEFAULT '0', output_cost_usd TEXT NOT NULL DEFAULT '0', "
          "cache_read_cost_usd TEXT NOT NULL DEFAULT '0', cache_creation_cost_usd TEXT NOT NULL DEFAULT '0', "
          "total_cost_usd TEXT NOT NULL DEFAULT '0', latency_ms INTEGER NOT NULL, first_token_ms INTEGER, "
          "duration_ms INTEGER, status_code INTEGER NOT NULL, error_message TEXT, session_id TEXT, "
          "provider_type TEXT, is_streaming INTEGER NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL "
          "DEFAULT '1.0', "
          "created_at INTEGER NOT NULL)");
      !ok) {
    return ok;
  }
  if (auto ok = add_columns(conn, "proxy_request_logs",
                            {{"provider_type", "TEXT"},
                             {"is_streaming", "INTEGER NOT NULL DEFAULT 0"},
                             {"cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"},
                             {"first_token_ms", "INTEGER"},
                             {"duration_ms", "INTEGER"}});
      !ok) {
    return ok;
  }
  if (auto ok = reseed_pricing(conn, {}); !ok) return ok;
  if (auto ok = convert_first_skills_layout(conn); !ok) return ok;
  return migrate_proxy_config_to_rows(conn);
}

// Replaces the skills table with the layout that has an id and one enabled flag per app. Old rows
// are not copied over: the installed ones are saved as JSON in settings, and the new table starts
// empty.
AppResult<void> step2(Connection& conn) {
  spdlog::info("迁移数据库从 v2 到 v3（Skills 统一管理架构）");
  auto has_enabled = has_column(conn, "skills", "enabled_claude");
  if (!has_enabled) return fail(has_enabled.error());
  if (*has_enabled) {
    spdlog::info("skills 表已经是 v3 结构，跳过迁移");
    return {};
  }
  spdlog::info("开始迁移 skills 表到 v3 结构（统一管理架构）...");
  // The count is used only in the log line, so a failed query falls back to 0 and does not stop
  // the migration.
  const std::int64_t count = conn.query_int("SELECT COUNT(*) FROM skills").value_or(0);
  spdlog::info("旧 skills 表有 {} 条记录", count);
  // The snapshot has to be taken before the DROP below, since the old rows exist nowhere else.
  // Only rows with installed = 1 go in. One installed skill gives
  // [{"directory":"notes","app_type":"codex"}], and no installed skills give an empty array.
  boost::json::array snapshot;
  {
    auto stmt = conn.prepare("SELECT directory, app_type FROM skills WHERE installed = 1");
    if (!stmt) return fail(AppError::database("查询旧 skills 备份失败。\n" + stmt.error().message));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(AppError::database("读取旧 skills 备份失败。\n" + row.error().message));
      if (!*row) break;
      auto directory = stmt->column_text(0);
      auto app = stmt->column_text(1);
      if (!directory || !app) {
        return fail(AppError::database("读取旧 skills 备份失败。\n" +
                                       (!directory ? directory : app).error().message));
      }
      boost::json::object item;
      item["directory"] = *directory;
      item["app_type"] = *app;
      snapshot.push_back(std::move(item));
    }
  }
  const std::string snapshot_text = json_text::compact(snapshot);
  // Two fixed settings keys are written: a pending flag with the text "true" and the JSON
  // snapshot. INSERT OR REPLACE means a value left under the same key is overwritten, not kept
  // beside the new one.
  if (auto stmt = conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)"); stmt) {
    if (stmt->bind_all(std::string_view("skills_ssot_migration_pending"), std::string_view("true")))
      (void)stmt->run();
  }
  if (auto stmt = conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)"); stmt) {
    if (stmt->bind_all(std::string_view("skills_ssot_migration_snapshot"), snapshot_text)) (void)stmt->run();
  }
  if (auto ok = exec_with(conn, "DROP TABLE IF EXISTS skills", "删除旧 skills 表失败。"); !ok) return ok;
  if (auto ok = exec_with(
          conn,
          "CREATE TABLE skills (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, directory "
          "TEXT NOT NULL, repo_owner TEXT, repo_name TEXT, repo_branch TEXT DEFAULT 'main', readme_url "
          "TEXT, enabled_claude BOOLEAN NOT NULL DEFAULT 0, enabled_codex BOOLEAN NOT NULL DEFAULT 0, "
          "enabled_gemini BOOLEAN NOT NULL DEFAULT 0, installed_at INTEGER NOT NULL DEFAULT 0)",
          "创建新 skills 表失败。");
      !ok) {
    return ok;
  }
  spdlog::info(
      "skills 表已迁移到 v3 结构。\n注意：旧的安装记录已清除，首次启动时将自动扫描文件系统重建数据。");
  return {};
}

AppResult<void> step3(Connection& conn) {
  spdlog::info("迁移数据库从 v3 到 v4（OpenCode 支持）");
  if (auto ok = add_columns(conn, "mcp_servers", {{"enabled_opencode", "BOOLEAN NOT NULL DEFAULT 0"}}); !ok)
    return ok;
  if (auto ok = add_columns(conn, "skills", {{"enabled_opencode", "BOOLEAN NOT NULL DEFAULT 0"}}); !ok)
    return ok;
  spdlog::info("v3 -> v4 迁移完成：已添加 OpenCode 支持");
  return {};
}

// Billing columns go on only where the table exists. Existing proxy_config rows get multiplier '1'
// and source 'response', and old log rows keep request_model as NULL.
AppResult<void> step4(Connection& conn) {
  spdlog::info("迁移数据库从 v4 到 v5（计费模式支持）");
  if (auto ok = add_columns_if_table(conn, "proxy_config",
                                     {{"default_cost_multiplier", "TEXT NOT NULL DEFAULT '1'"},
                                      {"pricing_model_source", "TEXT NOT NULL DEFAULT 'response'"}});
      !ok) {
    return ok;
  }
  if (auto ok = add_columns_if_table(conn, "proxy_request_logs", {{"request_model", "TEXT"}}); !ok) return ok;
  spdlog::info("v4 -> v5 迁移完成：已添加计费模式与请求模型字段");
  return {};
}

// Creates the daily usage table, then renames the template type "copilot" to "github_copilot"
// inside the JSON of providers.meta. The JSON is edited here and not in SQL because the stored
// text may be protected.
AppResult<void> step5(Connection& conn) {
  spdlog::info("迁移数据库从 v5 到 v6（使用量聚合表 + Copilot 模板类型统一）");
  if (auto ok = exec_with(
          conn,
          "CREATE TABLE IF NOT EXISTS usage_daily_rollups (date TEXT NOT NULL, app_type TEXT NOT NULL, "
          "provider_id TEXT NOT NULL, model TEXT NOT NULL, request_count INTEGER NOT NULL DEFAULT 0, "
          "success_count INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_creation_tokens INTEGER NOT NULL DEFAULT 0, total_cost_usd TEXT NOT NULL DEFAULT '0', "
          "avg_latency_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (date, app_type, provider_id, model))",
          "创建 usage_daily_rollups 表失败。");
      !ok) {
    return ok;
  }
  // A provider whose meta has to be written back. meta holds the edited JSON in clear, and
  // was_protected records how the column was stored, so that the write can keep the same form.
  struct MetaRow {
    std::string id, app, meta;
    bool was_protected;
  };
  std::vector<MetaRow> changed;
  {
    auto stmt = conn.prepare("SELECT id, app_type, meta FROM providers");
    if (!stmt) return fail(stmt.error());
    // Rows are only collected here and updated after the statement is gone, so providers is not
    // changed while it is being read. Inside the callback, returning success without a push_back
    // leaves that row as it is, while returning a failure ends the migration.
    auto read = stmt->each_row([&]() -> AppResult<void> {
      auto id = stmt->column_text(0);
      auto app = stmt->column_text(1);
      auto meta = stmt->column_text(2);
      if (!id) return fail(id.error());
      if (!app) return fail(app.error());
      if (!meta) return fail(meta.error());
      // The stored meta may be protected: read it in clear first.
      auto clear = unprotect_text(*meta);
      // Meta that can't be read in clear, or that isn't a JSON object, is left untouched. One such
      // provider must not block the upgrade of the whole database.
      if (!clear) return {};
      boost::system::error_code ec;
      auto value = json_read::parse(*clear, ec);
      if (ec || !value.is_object()) return {};
      auto* usage = value.as_object().if_contains("usage_script");
      if (usage == nullptr || !usage->is_object()) return {};
      auto* type = usage->as_object().if_contains("template_type");
      // Only the exact string "copilot" matches, so a row that already says "github_copilot" is
      // not rewritten. type points into value, so the assignment below changes the document that
      // is then serialized: {"usage_script":{"template_type":"copilot"}} becomes
      // {"usage_script":{"template_type":"github_copilot"}}.
      if (type == nullptr || !type->is_string() || type->as_string() != "copilot") return {};
      *type = "github_copilot";
      changed.push_back({*id, *app, json_text::compact(value), is_protected_text(*meta)});
      return {};
    });
    if (!read) return fail(read.error());
  }
  for (auto& r : changed) {
    std::string stored = r.meta;
    // Text that was protected when read is protected again before the write. Otherwise the
    // migration would leave it in clear in the database. If protecting fails, the step fails and
    // nothing is stored.
    if (r.was_protected) {
      auto p = protect_text(r.meta);
      if (!p) return fail(p.error());
      stored = std::move(*p);
    }
    // The row is matched on id and app_type together, so a provider with the same id under another
    // app is not overwritten.
    auto stmt = conn.prepare("UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(stored, r.id, r.app); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
  }
  spdlog::info("v5 -> v6 迁移完成：已添加使用量日聚合表，统一 copilot 模板类型");
  return {};
}

AppResult<void> step6(Connection& conn) {
  spdlog::info("迁移数据库从 v6 到 v7（Skills 更新检测支持）");
  if (auto ok = add_columns_if_table(
          conn, "skills", {{"content_hash", "TEXT"}, {"updated_at", "INTEGER NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  spdlog::info("v6 -> v7 迁移完成：已添加 content_hash 和 updated_at 列");
  return {};
}

// New prices for one model, as decimal text to match the TEXT columns. The rows below are filled
// by position, so changing the field order would swap prices without a compile error.
struct PriceFix {
  std::string_view model, input, output, cache_read, cache_creation;
};
constexpr PriceFix kV8PriceFixes[] = {
    {"deepseek-v3.2", "0.28", "0.42", "0.028", "0"},
    {"deepseek-v3.1", "0.55", "1.67", "0.055", "0"},
    {"deepseek-v3", "0.28", "1.11", "0.028", "0"},
    {"doubao-seed-code", "0.17", "1.11", "0.02", "0"},
    {"kimi-k2-thinking", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-0905", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-turbo", "1.11", "8.06", "0.14", "0"},
    {"minimax-m2.1", "0.27", "0.95", "0.03", "0"},
    {"minimax-m2.1-lightning", "0.27", "2.33", "0.03", "0"},
    {"minimax-m2", "0.27", "0.95", "0.03", "0"},
    {"glm-4.7", "0.39", "1.75", "0.04", "0"},
    {"glm-4.6", "0.28", "1.11", "0.03", "0"},
    {"mimo-v2-flash", "0.09", "0.29", "0.009", "0"},
};

// Adds the data_source column and the sync cursor table, and corrects listed prices. Log rows from
// before this step get data_source 'proxy', which keeps them apart from the 'codex_session' rows
// that step15 deletes.
AppResult<void> step7(Connection& conn) {
  spdlog::info("迁移数据库从 v7 到 v8（会话日志使用追踪 + 修正模型定价）");
  auto logs = table_exists(conn, "proxy_request_logs");
  if (!logs) return fail(logs.error());
  if (*logs) {
    if (auto ok = add_columns(conn, "proxy_request_logs", {{"data_source", "TEXT NOT NULL DEFAULT 'proxy'"}});
        !ok) {
      return ok;
    }
    if (auto ok = ensure_request_log_indexes(conn); !ok) return ok;
  }
  if (auto ok = exec_with(
          conn,
          "CREATE TABLE IF NOT EXISTS session_log_sync (file_path TEXT PRIMARY KEY, last_modified "
          "INTEGER NOT NULL, last_line_offset INTEGER NOT NULL DEFAULT 0, last_synced_at INTEGER NOT NULL)",
          "创建 session_log_sync 表失败。");
      !ok) {
    return ok;
  }
  auto pricing = table_exists(conn, "model_pricing");
  if (!pricing) return fail(pricing.error());
  if (*pricing) {
    // This is a plain UPDATE, so a listed model with no row in model_pricing is skipped and not
    // added. In a run that goes on to step8 these values are replaced, because that step empties
    // and refills the table.
    for (const auto& f : kV8PriceFixes) {
      auto update = [&]() -> AppResult<void> {
        // ?1 is the model in the WHERE clause and ?2 to ?5 are the four prices, which matches the
        // order of the bind_all arguments below.
        auto stmt = conn.prepare(
            "UPDATE model_pricing SET input_cost_per_million = ?2, output_cost_per_million = ?3, "
            "cache_read_cost_per_million = ?4, cache_creation_cost_per_million = ?5 WHERE model_id = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto ok = stmt->bind_all(f.model, f.input, f.output, f.cache_read, f.cache_creation); !ok)
          return ok;
        if (auto ok = stmt->run(); !ok) return fail(ok.error());
        return {};
      };
      if (auto ok = update(); !ok) {
        return fail(
            AppError::database(fmt::format("更新模型 {} 定价失败。\n{}", f.model, ok.error().message)));
      }
    }
  }
  spdlog::info("v7 -> v8 迁移完成：data_source 列、session_log_sync 表、修正 13 个模型定价");
  return {};
}

// Replaces all pricing rows with the seed data, so prices changed by hand do not survive this
// step.
AppResult<void> step8(Connection& conn) {
  spdlog::info("迁移数据库从 v8 到 v9（全面补充模型定价）");
  if (auto ok = reseed_pricing(conn, "创建 model_pricing 表失败。"); !ok) return ok;
  spdlog::info("v8 -> v9 迁移完成：已刷新全部模型定价数据");
  return {};
}

AppResult<void> step9(Connection& conn) {
  spdlog::info("迁移数据库从 v9 到 v10（添加 Hermes Agent 支持）");
  if (auto ok = add_columns(conn, "mcp_servers", {{"enabled_hermes", "BOOLEAN NOT NULL DEFAULT 0"}}); !ok)
    return ok;
  if (auto ok = add_columns_if_table(conn, "skills", {{"enabled_hermes", "BOOLEAN NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  spdlog::info("v9 -> v10 迁移完成：已添加 Hermes Agent 支持");
  return {};
}

// Adds request_model and pricing_model to the key of the daily usage table. SQLite can't alter a
// primary key in place, so the table is renamed, created anew, filled from the old one and the old
// one dropped.
AppResult<void> step10(Connection& conn) {
  spdlog::info("迁移数据库从 v10 到 v11（usage_daily_rollups 保留 request_model 维度）");
  if (auto ok = add_columns_if_table(conn, "proxy_request_logs", {{"pricing_model", "TEXT"}}); !ok) return ok;
  auto exists = table_exists(conn, "usage_daily_rollups");
  if (!exists) return fail(exists.error());
  if (!*exists) {
    spdlog::info("v10 -> v11：usage_daily_rollups 不存在，跳过重建");
    return {};
  }
  // The rename comes first to free the name for the new table. Old rows get '' in both new key
  // columns. They were already unique on date, app_type, provider_id and model, so the copy can't
  // produce duplicate keys.
  if (auto ok = exec_with(
          conn,
          "ALTER TABLE usage_daily_rollups RENAME TO usage_daily_rollups_v10; "
          "CREATE TABLE usage_daily_rollups (date TEXT NOT NULL, app_type TEXT NOT NULL, provider_id TEXT "
          "NOT NULL, "
          "model TEXT NOT NULL, request_model TEXT NOT NULL DEFAULT '', pricing_model TEXT NOT NULL DEFAULT "
          "'', "
          "request_count INTEGER NOT NULL DEFAULT 0, success_count INTEGER NOT NULL DEFAULT 0, "
          "input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_creation_tokens INTEGER NOT NULL DEFAULT 0, "
          "total_cost_usd TEXT NOT NULL DEFAULT '0', avg_latency_ms INTEGER NOT NULL DEFAULT 0, "
          "PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model)); "
          "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, "
          "pricing_model, "
          "request_count, success_count, input_tokens, output_tokens, cache_read_tokens, "
          "cache_creation_tokens, "
          "total_cost_usd, avg_latency_ms) SELECT date, app_type, provider_id, model, '', '', request_count, "
          "success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
          "total_cost_usd, "
          "avg_latency_ms FROM usage_daily_rollups_v10; "
          "DROP TABLE usage_daily_rollups_v10;",
          "v10 -> v11 重建 usage_daily_rollups 失败。");
      !ok) {
    return ok;
  }
  spdlog::info("v10 -> v11 迁移完成：usage_daily_rollups 已保留 request_model/pricing_model 维度");
  return {};
}

// Creates profiles, which step16 drops again. A run that goes through both steps ends without the
// table.
AppResult<void> step11(Connection& conn) {
  spdlog::info("迁移数据库从 v11 到 v12（添加项目 Profiles 表）");
  return exec_with(
      conn,
      "CREATE TABLE IF NOT EXISTS profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, payload TEXT NOT "
      "NULL, sort_order INTEGER, created_at INTEGER, updated_at INTEGER)",
      "v11 -> v12 创建 profiles 表失败。");
}

// Existing rows get 0 as input_token_semantics. step10 rebuilds usage_daily_rollups without this
// column, so the column has to be added after that step.
AppResult<void> step12(Connection& conn) {
  spdlog::info("迁移数据库从 v12 到 v13（记录输入 token 缓存语义）");
  if (auto ok = add_columns_if_table(conn, "proxy_request_logs",
                                     {{"input_token_semantics", "INTEGER NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  return add_columns_if_table(conn, "usage_daily_rollups",
                              {{"input_token_semantics", "INTEGER NOT NULL DEFAULT 0"}});
}

// A proxy_config column and the SQL expression to use when the old table lacks it. literal is
// pasted into the SELECT as it stands, so text values carry their own single quotes, and
// datetime('now') is evaluated by SQLite during the copy.
struct ProxyColumnFallback {
  std::string_view column;
  std::string_view literal;
};
// step13 copies just the columns listed here. One that proxy_config_layout() has but this list
// doesn't would take its default from the new table and lose the stored value.
constexpr ProxyColumnFallback kProxyConfigFallbacks[] = {
    {"app_type", "'claude'"},
    {"proxy_enabled", "0"},
    {"listen_address", "'127.0.0.1'"},
    {"listen_port", "15721"},
    {"enable_logging", "1"},
    {"enabled", "0"},
    {"auto_failover_enabled", "0"},
    {"max_retries", "3"},
    {"streaming_first_byte_timeout", "60"},
    {"streaming_idle_timeout", "120"},
    {"non_streaming_timeout", "600"},
    {"circuit_failure_threshold", "4"},
    {"circuit_success_threshold", "2"},
    {"circuit_timeout_seconds", "60"},
    {"circuit_error_rate_threshold", "0.6"},
    {"circuit_min_requests", "10"},
    {"default_cost_multiplier", "'1'"},
    {"pricing_model_source", "'response'"},
    {"live_takeover_active", "0"},
    {"created_at", "datetime('now')"},
    {"updated_at", "datetime('now')"},
};

// Rebuilds proxy_config with the layout from proxy_config_layout(), keeps the stored values and
// adds a grokbuild row. A database without the table is left as it is.
AppResult<void> step13(Connection& conn) {
  spdlog::info("迁移数据库从 v13 到 v14（添加 Grok Build 代理配置）");
  auto exists = table_exists(conn, "proxy_config");
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  // A leftover table of this name would make the CREATE below fail, so it is removed first.
  if (auto ok = conn.exec("DROP TABLE IF EXISTS proxy_config_v14"); !ok) return ok;
  if (auto ok = conn.exec(fmt::format("CREATE TABLE proxy_config_v14 ({})", proxy_config_layout())); !ok)
    return ok;
  std::string names;
  std::string select;
  // names and select grow together, one entry per column, so position n in one always matches
  // position n in the other. If only max_retries is missing, names still lists max_retries and
  // select has 3 in its place, between "auto_failover_enabled" and "streaming_first_byte_timeout".
  for (const auto& f : kProxyConfigFallbacks) {
    auto has = has_column(conn, "proxy_config", f.column);
    if (!has) return fail(has.error());
    if (!names.empty()) {
      names += ", ";
      select += ", ";
    }
    names += f.column;
    // The has_column check matters for correctness: SQLite may read an unknown name in double
    // quotes as a string, so selecting a missing column could store its name as the value instead
    // of failing.
    select += *has ? fmt::format("\"{}\"", f.column) : std::string(f.literal);
  }
  if (auto ok = conn.exec(
          fmt::format("INSERT INTO proxy_config_v14 ({}) SELECT {} FROM proxy_config", names, select));
      !ok) {
    return ok;
  }
  // The order is fixed: the old table goes only after its rows are copied, the rename needs the
  // name to be free, and the new row goes into the renamed table. OR IGNORE keeps a grokbuild row
  // that was copied over, if its key conflicts.
  for (std::string_view sql :
       {"DROP TABLE proxy_config", "ALTER TABLE proxy_config_v14 RENAME TO proxy_config",
        "INSERT OR IGNORE INTO proxy_config (app_type) VALUES ('grokbuild')"}) {
    if (auto ok = conn.exec(sql); !ok) return ok;
  }
  return {};
}

AppResult<void> step14(Connection& conn) {
  spdlog::info("迁移数据库从 v14 到 v15（Skills/MCP 添加 Grok Build 支持）");
  if (auto ok =
          add_columns_if_table(conn, "mcp_servers", {{"enabled_grokbuild", "BOOLEAN NOT NULL DEFAULT 0"}});
      !ok) {
    return ok;
  }
  return add_columns_if_table(conn, "skills", {{"enabled_grokbuild", "BOOLEAN NOT NULL DEFAULT 0"}});
}

// Returns false for a missing table as well as for a missing column, so step15 can skip a DELETE
// whose WHERE clause would otherwise name something that doesn't exist.
AppResult<bool> table_with_column(Connection& conn, std::string_view table, std::string_view column) {
  auto t = has_table(conn, table);
  if (!t) return fail(t.error());
  if (!*t) return false;
  return column_exists(conn, table, column);
}

// Clears Codex session usage in three places: the detail rows, the daily totals and the sync
// cursors. They belong together, since a cursor that stayed behind would still record a
// last_line_offset for lines whose usage has been deleted.
AppResult<void> step15(Connection& conn, const fs::path& codex_home) {
  spdlog::info("迁移数据库从 v15 到 v16（重建 Codex 会话用量）");
  auto logs = table_with_column(conn, "proxy_request_logs", "data_source");
  if (!logs) return fail(logs.error());
  if (*logs) {
    if (auto ok = exec_with(conn, "DELETE FROM proxy_request_logs WHERE data_source = 'codex_session'",
                            "清理 Codex 对话明细失败。");
        !ok) {
      return ok;
    }
  }
  auto rollups = table_with_column(conn, "usage_daily_rollups", "provider_id");
  if (!rollups) return fail(rollups.error());
  if (*rollups) {
    if (auto ok = exec_with(conn, "DELETE FROM usage_daily_rollups WHERE provider_id = '_codex_session'",
                            "清理 Codex 用量汇总失败。");
        !ok) {
      return ok;
    }
  }
  auto sync = table_with_column(conn, "session_log_sync", "file_path");
  if (!sync) return fail(sync.error());
  if (*sync) {
    // Paths are read in full before anything is deleted, because the choice is made by
    // is_codex_rollout_file with codex_home and not by SQL, and the table should not change while
    // the SELECT runs over it.
    std::vector<std::string> paths;
    {
      auto stmt = conn.prepare("SELECT file_path FROM session_log_sync");
      if (!stmt) return fail(AppError::database("读取对话同步 cursor 失败。\n" + stmt.error().message));
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(AppError::database("读取对话同步 cursor 失败。\n" + row.error().message));
        if (!*row) break;
        auto p = stmt->column_text(0);
        if (!p) return fail(AppError::database("读取对话同步 cursor 失败。\n" + p.error().message));
        paths.push_back(std::move(*p));
      }
    }
    for (const auto& p : paths) {
      // Cursors of other files stay here. In a run that goes on to step16 they go as well, since
      // that step drops the whole table.
      if (!is_codex_rollout_file(p, codex_home)) continue;
      auto del = [&]() -> AppResult<void> {
        auto stmt = conn.prepare("DELETE FROM session_log_sync WHERE file_path = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto ok = stmt->bind(1, p); !ok) return ok;
        if (auto ok = stmt->run(); !ok) return fail(ok.error());
        return {};
      };
      if (auto ok = del(); !ok)
        return fail(AppError::database("清理 Codex 同步 cursor 失败。\n" + ok.error().message));
    }
  }
  return {};
}

// Drops tables that earlier steps created or extended, so those steps still matter only for
// getting an old file this far. IF EXISTS lets it pass on files that lack some of them.
AppResult<void> step16(Connection& conn) {
  spdlog::info("迁移数据库从 v16 到 v17（清理孤儿表）");
  return exec_with(
      conn,
      "DROP TABLE IF EXISTS stream_check_logs; DROP TABLE IF EXISTS session_log_sync; DROP TABLE IF "
      "EXISTS profiles; DROP TABLE IF EXISTS prompts; DROP TABLE IF EXISTS skills; DROP TABLE IF EXISTS "
      "skill_repos;",
      "清理孤儿表失败。");
}

AppResult<void> step17(Connection& conn) {
  spdlog::info("迁移数据库从 v17 到 v18（清理 provider_endpoints）");
  return exec_with(conn, "DROP TABLE IF EXISTS provider_endpoints;", "清理 provider_endpoints 失败。");
}

// Adds the thread, project and turn columns, which stay NULL for rows already logged. It returns
// early without the table, because CREATE INDEX on a missing table would fail.
AppResult<void> step18(Connection& conn) {
  spdlog::info("迁移数据库从 v18 到 v19（用量表加线程 / 回合 / 项目列）");
  auto logs = table_exists(conn, "proxy_request_logs");
  if (!logs) return fail(logs.error());
  if (!*logs) return {};
  if (auto ok = add_columns(conn, "proxy_request_logs",
                            {{"thread_id", "TEXT"}, {"project_dir", "TEXT"}, {"turn_id", "TEXT"}});
      !ok) {
    return ok;
  }
  return exec_with(conn,
                   "CREATE INDEX IF NOT EXISTS idx_request_logs_thread ON proxy_request_logs(thread_id)",
                   "创建用量线程索引失败。");
}

// Maps version v to the step that leads to v + 1. A version without a case succeeds without doing
// anything and the caller still raises the version, so a higher kSupportedSchemaVersion needs its
// case added here too.
AppResult<void> run_step(Connection& conn, std::int32_t v, const fs::path& codex_home) {
  switch (v) {
    case 0:
      return step0(conn);
    case 1:
      return step1(conn);
    case 2:
      return step2(conn);
    case 3:
      return step3(conn);
    case 4:
      return step4(conn);
    case 5:
      return step5(conn);
    case 6:
      return step6(conn);
    case 7:
      return step7(conn);
    case 8:
      return step8(conn);
    case 9:
      return step9(conn);
    case 10:
      return step10(conn);
    case 11:
      return step11(conn);
    case 12:
      return step12(conn);
    case 13:
      return step13(conn);
    case 14:
      return step14(conn);
    case 15:
      return step15(conn, codex_home);
    case 16:
      return step16(conn);
    case 17:
      return step17(conn);
    case 18:
      return step18(conn);
    default:
      return {};
  }
}

}  // namespace

// Runs the steps from version upward, then drops the old tables. It does no rollback of its own:
// after an error, finished steps and their version writes stay until the caller undoes its
// savepoint. A file at version 16 starts with step16, then step17, and so on up to the target.
AppResult<void> migrate_schema_steps(Connection& conn, std::int32_t version, const fs::path& codex_home) {
  std::int32_t v = version;
  while (v < kSupportedSchemaVersion) {
    // A negative version matches no step. Without this check run_step would report success for it
    // and the loop would count up to 0 as if real work had been done.
    if (v < 0) {
      return fail(AppError::database(
          fmt::format("无法升级未知版本的数据。\n当前：{}\n目标：{}", v, kSupportedSchemaVersion)));
    }
    if (auto ok = run_step(conn, v, codex_home); !ok) return ok;
    // The version is raised only after the step has succeeded, then read back from the database,
    // so the next step is chosen by what was stored.
    if (auto ok = set_user_version(conn, v + 1); !ok) return ok;
    auto read = get_user_version(conn);
    if (!read) return fail(read.error());
    v = *read;
  }
  // Sits outside the loop, so a file that is already current gets this cleanup too.
  return exec_with(conn, kOrphanTablesBatch, "清理孤儿表失败。");
}

// Runs the whole migration under the database lock and inside one savepoint, so a file is either
// brought fully up to date or left as it was, version number included.
AppResult<void> apply_schema_migrations(Database& db) {
  const fs::path codex_home = db.codex_home();
  auto lock = db.lock("lk_dev_lib::database::schema");
  Connection& conn = lock.conn();
  // Declared after lock, so it is destroyed first: a rollback on early return still happens while
  // the connection is locked.
  auto savepoint = Savepoint::begin(conn, "schema_migration");
  if (!savepoint) return fail(AppError::database("开启迁移 savepoint 失败。\n" + savepoint.error().message));
  auto version = get_user_version(conn);
  if (!version) return fail(version.error());  // the savepoint rolls back when dropped
  // A file written by a newer application is refused before any step or cleanup runs, as its
  // layout is unknown here. An equal version passes and gets just the table cleanup.
  if (*version > kSupportedSchemaVersion) {
    savepoint->rollback();
    return fail(AppError::database(fmt::format("数据版本较新：{}\n当前应用仅支持：{}\n请升级应用后重试。",
                                               *version, kSupportedSchemaVersion)));
  }
  if (auto ok = migrate_schema_steps(conn, *version, codex_home); !ok) {
    savepoint->rollback();
    return ok;
  }
  // Releasing the savepoint is what makes the steps count as done, so a failure here is reported
  // as a failed migration even though each step succeeded.
  if (auto ok = savepoint->release(); !ok) {
    return fail(AppError::database("提交迁移 savepoint 失败。\n" + ok.error().message));
  }
  return {};
}

}  // namespace larkspan::database::schema
