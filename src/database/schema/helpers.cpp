// Schema helpers: identifier check, table and column checks, adding a column,
// user_version, legacy flags and the conversion of the early proxy settings.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "database/schema/schema.hpp"

namespace larkspan::database::schema {

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

AppError db_error(std::string_view prefix, const AppError& e) {
  return AppError::database(fmt::format("{}\n{}", prefix, e.message));
}

}  // namespace

AppResult<void> validate_sql_identifier(std::string_view text, std::string_view label) {
  if (text.empty()) return fail(AppError::database(fmt::format("{} 不能为空", label)));
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return fail(
          AppError::database(fmt::format("{} 只能包含字母、数字和下划线。\n当前值：{}", label, text)));
    }
  }
  return {};
}

AppResult<bool> table_exists(Connection& conn, std::string_view table) {
  if (auto ok = validate_sql_identifier(table, "表名"); !ok) return fail(ok.error());
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!stmt) return fail(db_error("读取表名失败。", stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto name = stmt->column_text(0);
    if (!name) return fail(db_error("读取表名失败。", name.error()));
    if (equals_ignore_ascii_case(*name, table)) return true;
  }
}

AppResult<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  if (auto ok = validate_sql_identifier(table, "表名"); !ok) return fail(ok.error());
  if (auto ok = validate_sql_identifier(column, "列名"); !ok) return fail(ok.error());
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info(\"{}\");", table));
  if (!stmt) return fail(db_error("读取表结构失败。", stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto name = stmt->column_text(1);
    if (!name) return fail(db_error("读取列名失败。", name.error()));
    if (equals_ignore_ascii_case(*name, column)) return true;
  }
}

AppResult<bool> has_table(Connection& conn, std::string_view table) {
  auto run = [&]() -> AppResult<bool> {
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, table); !ok) return fail(ok.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->column_bool(0);
  };
  auto r = run();
  if (!r) return fail(AppError::database(fmt::format("查询表 {} 失败。\n{}", table, r.error().message)));
  return r;
}

AppResult<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  auto run = [&]() -> AppResult<bool> {
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(table, column); !ok) return fail(ok.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->column_bool(0);
  };
  auto r = run();
  if (!r)
    return fail(AppError::database(fmt::format("查询列 {}.{} 失败。\n{}", table, column, r.error().message)));
  return r;
}

AppResult<bool> add_column(Connection& conn, std::string_view table, std::string_view column,
                           std::string_view definition) {
  if (auto ok = validate_sql_identifier(table, "表名"); !ok) return fail(ok.error());
  if (auto ok = validate_sql_identifier(column, "列名"); !ok) return fail(ok.error());
  auto exists = table_exists(conn, table);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(AppError::database(fmt::format("表 {} 不存在，无法添加列 {}", table, column)));
  auto present = has_column(conn, table, column);
  if (!present) return fail(present.error());
  if (*present) return false;
  if (auto ok = conn.exec(fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {};", table, column, definition));
      !ok) {
    return fail(
        AppError::database(fmt::format("为表 {} 添加列 {} 失败。\n{}", table, column, ok.error().message)));
  }
  spdlog::info("已为表 {} 添加缺失列 {}", table, column);
  return true;
}

AppResult<std::int32_t> get_user_version(Connection& conn) {
  auto v = conn.query_int("PRAGMA user_version;");
  if (!v) return fail(db_error("读取 user_version 失败。", v.error()));
  return static_cast<std::int32_t>(*v);
}

AppResult<void> set_user_version(Connection& conn, std::int32_t version) {
  if (version < 0) return fail(AppError::database("user_version 不能为负数"));
  if (auto ok = conn.exec(fmt::format("PRAGMA user_version = {};", version)); !ok) {
    return fail(db_error("写入 user_version 失败。", ok.error()));
  }
  return {};
}

bool read_legacy_setting(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt) return false;
  if (!stmt->bind(1, key)) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->column_opt_text(0);
  if (!value || !*value) return false;
  return **value == "1" || **value == "true";
}

namespace {

// The layout every file's proxy_config ends with (the rebuild of version 14).
constexpr std::string_view kProxyConfigColumns =
    "app_type TEXT PRIMARY KEY CHECK (app_type IN ('claude','codex','gemini','grokbuild')), "
    "proxy_enabled INTEGER NOT NULL DEFAULT 0, "
    "listen_address TEXT NOT NULL DEFAULT '127.0.0.1', "
    "listen_port INTEGER NOT NULL DEFAULT 15721, "
    "enable_logging INTEGER NOT NULL DEFAULT 1, "
    "enabled INTEGER NOT NULL DEFAULT 0, "
    "auto_failover_enabled INTEGER NOT NULL DEFAULT 0, "
    "max_retries INTEGER NOT NULL DEFAULT 3, "
    "streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60, "
    "streaming_idle_timeout INTEGER NOT NULL DEFAULT 120, "
    "non_streaming_timeout INTEGER NOT NULL DEFAULT 600, "
    "circuit_failure_threshold INTEGER NOT NULL DEFAULT 4, "
    "circuit_success_threshold INTEGER NOT NULL DEFAULT 2, "
    "circuit_timeout_seconds INTEGER NOT NULL DEFAULT 60, "
    "circuit_error_rate_threshold REAL NOT NULL DEFAULT 0.6, "
    "circuit_min_requests INTEGER NOT NULL DEFAULT 10, "
    "default_cost_multiplier TEXT NOT NULL DEFAULT '1', "
    "pricing_model_source TEXT NOT NULL DEFAULT 'response', "
    "live_takeover_active INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now'))";

struct OldProxyRow {
  std::string listen_address = "127.0.0.1";
  std::int64_t listen_port = 5000;
  std::int64_t max_retries = 3;
  bool enable_logging = true;
  std::int64_t first_byte = 30;
  std::int64_t idle = 60;
  std::int64_t non_streaming = 300;
};

OldProxyRow read_old_proxy_row(Connection& conn) {
  OldProxyRow fallback;
  auto stmt = conn.prepare(
      "SELECT listen_address, listen_port, max_retries, enable_logging, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout FROM proxy_config WHERE id = 1");
  if (!stmt) return fallback;
  auto row = stmt->step();
  if (!row || !*row) return fallback;
  auto address = stmt->column_text(0);
  auto port = stmt->column_int(1);
  auto retries = stmt->column_int(2);
  auto logging = stmt->column_bool(3);
  if (!address || !port || !retries || !logging) return fallback;
  OldProxyRow r;
  r.listen_address = *address;
  r.listen_port = *port;
  r.max_retries = *retries;
  r.enable_logging = *logging;
  auto fb = stmt->column_int(4);
  auto idle = stmt->column_int(5);
  auto ns = stmt->column_int(6);
  r.first_byte = fb ? *fb : 30;
  r.idle = idle ? *idle : 60;
  r.non_streaming = ns ? *ns : 300;
  return r;
}

struct OldCircuit {
  std::int64_t failure = 5;
  std::int64_t success = 2;
  std::int64_t timeout = 60;
  double error_rate = 0.5;
  std::int64_t min_requests = 10;
};

OldCircuit read_old_circuit(Connection& conn) {
  OldCircuit fallback;
  auto stmt = conn.prepare(
      "SELECT failure_threshold, success_threshold, timeout_seconds, error_rate_threshold, min_requests "
      "FROM circuit_breaker_config WHERE id = 1");
  if (!stmt) return fallback;
  auto row = stmt->step();
  if (!row || !*row) return fallback;
  auto f = stmt->column_int(0);
  auto s = stmt->column_int(1);
  auto t = stmt->column_int(2);
  auto e = stmt->column_real(3);
  auto m = stmt->column_int(4);
  if (!f || !s || !t || !e || !m) return fallback;
  return OldCircuit{*f, *s, *t, *e, *m};
}

}  // namespace

std::string_view proxy_config_layout() { return kProxyConfigColumns; }

AppResult<void> migrate_proxy_config_to_rows(Connection& conn) {
  auto exists = table_exists(conn, "proxy_config");
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto layered = has_column(conn, "proxy_config", "app_type");
  if (!layered) return fail(layered.error());
  if (*layered) {
    spdlog::info("proxy_config 已经是三行结构，跳过迁移");
    return {};
  }
  const OldProxyRow old = read_old_proxy_row(conn);
  const OldCircuit circuit = read_old_circuit(conn);
  const bool takeover_claude = read_legacy_setting(conn, "proxy_takeover_claude");
  const bool failover_claude = read_legacy_setting(conn, "auto_failover_enabled_claude");
  const bool takeover_codex = read_legacy_setting(conn, "proxy_takeover_codex");
  const bool failover_codex = read_legacy_setting(conn, "auto_failover_enabled_codex");
  const bool takeover_gemini = read_legacy_setting(conn, "proxy_takeover_gemini");
  const bool failover_gemini = read_legacy_setting(conn, "auto_failover_enabled_gemini");

  if (auto ok = conn.exec("DROP TABLE IF EXISTS proxy_config_new"); !ok) return fail(ok.error());
  if (auto ok = conn.exec(fmt::format("CREATE TABLE proxy_config_new ({})", kProxyConfigColumns)); !ok) {
    return fail(ok.error());
  }

  struct NewRow {
    std::string_view app;
    bool enabled;
    bool failover;
    std::int64_t retries, first_byte, idle, failure, success, timeout;
    double rate;
    std::int64_t min_requests;
  };
  const NewRow rows[] = {
      {"claude", takeover_claude, failover_claude, 6, 45, 90, 8, 3, 90, 0.6, 15},
      {"codex", takeover_codex, failover_codex, 3, old.first_byte, old.idle, circuit.failure, circuit.success,
       circuit.timeout, circuit.error_rate, circuit.min_requests},
      {"gemini", takeover_gemini, failover_gemini, 5, old.first_byte, old.idle, circuit.failure,
       circuit.success, circuit.timeout, circuit.error_rate, circuit.min_requests},
      {"grokbuild", false, false, 3, old.first_byte, old.idle, circuit.failure, circuit.success,
       circuit.timeout, circuit.error_rate, circuit.min_requests},
  };
  for (const auto& r : rows) {
    auto insert = [&]() -> AppResult<void> {
      auto stmt = conn.prepare(
          "INSERT INTO proxy_config_new (app_type, proxy_enabled, listen_address, listen_port, "
          "enable_logging, "
          "enabled, auto_failover_enabled, max_retries, streaming_first_byte_timeout, "
          "streaming_idle_timeout, "
          "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
          "circuit_timeout_seconds, "
          "circuit_error_rate_threshold, circuit_min_requests) "
          "VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
      if (!stmt) return fail(stmt.error());
      if (auto ok = stmt->bind_all(r.app, old.listen_address, old.listen_port, old.enable_logging, r.enabled,
                                   r.failover, r.retries, r.first_byte, r.idle, old.non_streaming, r.failure,
                                   r.success, r.timeout, r.rate, r.min_requests);
          !ok) {
        return fail(ok.error());
      }
      if (auto ok = stmt->run(); !ok) return fail(ok.error());
      return {};
    };
    if (auto ok = insert(); !ok) {
      return fail(AppError::database(fmt::format("插入 {} 设置失败。\n{}", r.app, ok.error().message)));
    }
  }
  for (std::string_view sql :
       {"DROP TABLE IF EXISTS proxy_config", "ALTER TABLE proxy_config_new RENAME TO proxy_config",
        "DROP TABLE IF EXISTS circuit_breaker_config",
        "DELETE FROM settings WHERE key LIKE 'proxy_takeover_%'",
        "DELETE FROM settings WHERE key LIKE 'auto_failover_enabled_%'"}) {
    if (auto ok = conn.exec(sql); !ok) return fail(ok.error());
  }
  spdlog::info("proxy_config 已迁移为三行结构");
  return {};
}

}  // namespace larkspan::database::schema
