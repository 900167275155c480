#include "database/dao/proxy.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

#include "base/support/clock_text.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan::database::dao::proxy {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::database::dao::proxy";

AppResult<std::int32_t> read_i32(Statement& stmt, int index) {
  auto v = stmt.column_int(index);
  if (!v) return fail(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return fail(AppError::database(fmt::format("Integer {} out of range at index {}", *v, index)));
  }
  return static_cast<std::int32_t>(*v);
}

AppResult<std::uint16_t> checked_port(std::int32_t port) {
  if (port < 0 || port > 65535)
    return fail(AppError::database(fmt::format("listen_port 超出范围（0-65535）：{}", port)));
  return static_cast<std::uint16_t>(port);
}

std::string now_rfc3339() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return clock_text::format_utc(seconds, "%Y-%m-%dT%H:%M:%S") +
         fmt::format(".{:03d}Z", (now - seconds).count());
}

// Runs one SELECT with optional bound text ?1 and reads one row with `read`;
// none when there is no row.
template <typename T, typename Read>
AppResult<std::optional<T>> select_one(Database& db, std::string_view sql,
                                       std::optional<std::string_view> param, Read read) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (param) {
    if (auto ok = stmt->bind(1, *param); !ok) return fail(ok.error());
  }
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>{};
  auto value = read(*stmt);
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

AppResult<void> ensure_proxy_config_rows(Database& db) {
  static constexpr std::string_view kRows[] = {
      "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
      "VALUES ('claude', 6, 90, 180, 600, 8, 3, 90, 0.7, 15)",
      "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
      "VALUES ('codex', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
      "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
      "VALUES ('gemini', 5, 60, 120, 600, 4, 2, 60, 0.6, 10)",
      "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) "
      "VALUES ('grokbuild', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
  };
  auto lock = db.lock(kTarget);
  for (std::string_view sql : kRows) {
    if (auto ok = lock->exec(sql); !ok) return ok;
  }
  return {};
}

AppResult<GlobalProxyConfig> get_global_proxy_config(Database& db) {
  auto row = select_one<GlobalProxyConfig>(db,
                                           "SELECT proxy_enabled, listen_address, listen_port, "
                                           "enable_logging FROM proxy_config WHERE app_type = 'claude'",
                                           std::nullopt, [](Statement& s) -> AppResult<GlobalProxyConfig> {
                                             GlobalProxyConfig c;
                                             auto enabled = read_i32(s, 0);
                                             auto address = s.column_text(1);
                                             auto port = read_i32(s, 2);
                                             auto logging = read_i32(s, 3);
                                             if (!enabled) return fail(enabled.error());
                                             if (!address) return fail(address.error());
                                             if (!port) return fail(port.error());
                                             if (!logging) return fail(logging.error());
                                             c.proxy_enabled = *enabled != 0;
                                             c.listen_address = std::move(*address);
                                             auto ported = checked_port(*port);
                                             if (!ported) return fail(ported.error());
                                             c.listen_port = *ported;
                                             c.enable_logging = *logging != 0;
                                             return c;
                                           });
  if (!row) return fail(row.error());
  if (*row) return std::move(**row);
  if (auto ok = ensure_proxy_config_rows(db); !ok) return fail(ok.error());
  return GlobalProxyConfig{};
}

AppResult<std::string> local_listen_only(std::string_view address) {
  const std::string_view trimmed = text::trim(address);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(trimmed), ec);
  if (ec)
    return fail(AppError::invalid_input(
        fmt::format("只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：{}", address)));
  const bool loopback =
      ip.is_v4() ? (ip.to_v4().to_bytes()[0] == 127) : ip.to_v6() == boost::asio::ip::address_v6::loopback();
  if (!loopback) {
    return fail(AppError::invalid_input(
        fmt::format("为保护本机凭据，只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：{}", address)));
  }
  return ip.to_string();
}

AppResult<void> update_global_proxy_config(Database& db, const GlobalProxyConfig& config) {
  auto address = local_listen_only(config.listen_address);
  if (!address) return fail(std::move(address.error()));
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare(
      "UPDATE proxy_config SET proxy_enabled = ?1, listen_address = ?2, listen_port = ?3, enable_logging = "
      "?4, "
      "updated_at = datetime('now')");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(config.proxy_enabled, *address, static_cast<std::int64_t>(config.listen_port),
                               config.enable_logging);
      !ok) {
    return ok;
  }
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

AppResult<AppProxyConfig> get_app_proxy_config(Database& db, std::string_view app_type) {
  auto row = select_one<AppProxyConfig>(
      db,
      "SELECT app_type, enabled, auto_failover_enabled, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests FROM proxy_config WHERE "
      "app_type = ?1",
      app_type, [](Statement& s) -> AppResult<AppProxyConfig> {
        AppProxyConfig c;
        auto app = s.column_text(0);
        if (!app) return fail(app.error());
        c.app_type = std::move(*app);
        std::int32_t* ints[] = {nullptr,
                                nullptr,
                                nullptr,
                                &c.max_retries,
                                &c.streaming_first_byte_timeout,
                                &c.streaming_idle_timeout,
                                &c.non_streaming_timeout,
                                &c.circuit_failure_threshold,
                                &c.circuit_success_threshold,
                                &c.circuit_timeout_seconds};
        for (int i = 1; i <= 9; ++i) {
          auto v = read_i32(s, i);
          if (!v) return fail(v.error());
          if (i == 1)
            c.enabled = *v != 0;
          else if (i == 2)
            c.auto_failover_enabled = *v != 0;
          else
            *ints[i] = *v;
        }
        auto rate = s.column_real(10);
        if (!rate) return fail(rate.error());
        c.circuit_error_rate_threshold = *rate;
        auto min = read_i32(s, 11);
        if (!min) return fail(min.error());
        c.circuit_min_requests = *min;
        return c;
      });
  if (!row) return fail(row.error());
  if (*row) return std::move(**row);
  if (auto ok = ensure_proxy_config_rows(db); !ok) return fail(ok.error());
  AppProxyConfig defaults;
  defaults.app_type = std::string(app_type);
  return defaults;
}

AppResult<void> update_app_proxy_config(Database& db, const AppProxyConfig& c) {
  // The record's members are 32-bit already, so every value reads back; the
  // retries must fit the 8 bits the server keeps.
  if (c.max_retries < 0 || c.max_retries > 255) {
    return fail(
        AppError::invalid_input(fmt::format("max_retries 必须在 0 到 255 之间，当前值：{}", c.max_retries)));
  }
  for (const auto& [name, value] : {std::pair<std::string_view, std::int32_t>{"streaming_first_byte_timeout",
                                                                              c.streaming_first_byte_timeout},
                                    {"streaming_idle_timeout", c.streaming_idle_timeout},
                                    {"non_streaming_timeout", c.non_streaming_timeout}}) {
    if (value < 0)
      return fail(AppError::invalid_input(fmt::format("{} 不能为负数，当前值：{}", name, value)));
  }
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare(
      "UPDATE proxy_config SET enabled = ?2, auto_failover_enabled = ?3, max_retries = ?4, "
      "streaming_first_byte_timeout = ?5, streaming_idle_timeout = ?6, non_streaming_timeout = ?7, "
      "circuit_failure_threshold = ?8, circuit_success_threshold = ?9, circuit_timeout_seconds = ?10, "
      "circuit_error_rate_threshold = ?11, circuit_min_requests = ?12, updated_at = datetime('now') WHERE "
      "app_type = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto ok =
          stmt->bind_all(c.app_type, c.enabled, c.auto_failover_enabled, c.max_retries,
                         c.streaming_first_byte_timeout, c.streaming_idle_timeout, c.non_streaming_timeout,
                         c.circuit_failure_threshold, c.circuit_success_threshold, c.circuit_timeout_seconds,
                         c.circuit_error_rate_threshold, c.circuit_min_requests);
      !ok) {
    return ok;
  }
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

AppResult<ProxyServerConfig> get_proxy_server_config(Database& db) {
  auto row = select_one<ProxyServerConfig>(
      db,
      "SELECT listen_address, listen_port, max_retries, enable_logging, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout FROM proxy_config WHERE app_type = 'claude'",
      std::nullopt, [](Statement& s) -> AppResult<ProxyServerConfig> {
        ProxyServerConfig c;
        auto address = s.column_text(0);
        auto port = read_i32(s, 1);
        auto retries = read_i32(s, 2);
        auto logging = read_i32(s, 3);
        if (!address) return fail(address.error());
        if (!port) return fail(port.error());
        if (!retries) return fail(retries.error());
        if (!logging) return fail(logging.error());
        c.listen_address = std::move(*address);
        auto ported = checked_port(*port);
        if (!ported) return fail(ported.error());
        c.listen_port = *ported;
        // Kept in 8 bits: a stored value outside that range is an error, never wrapped.
        if (*retries < 0 || *retries > 255) {
          return fail(AppError::database(fmt::format("max_retries 超出范围（0-255）：{}", *retries)));
        }
        c.max_retries = static_cast<std::uint8_t>(*retries);
        c.enable_logging = *logging != 0;
        const std::uint64_t fallbacks[] = {60, 120, 600};
        std::uint64_t* targets[] = {&c.streaming_first_byte_timeout, &c.streaming_idle_timeout,
                                    &c.non_streaming_timeout};
        for (int i = 0; i < 3; ++i) {
          auto v = read_i32(s, 4 + i);
          *targets[i] = v && *v >= 0 ? static_cast<std::uint64_t>(*v) : fallbacks[i];
        }
        return c;
      });
  if (!row) return fail(row.error());
  if (*row) return std::move(**row);
  if (auto ok = ensure_proxy_config_rows(db); !ok) return fail(ok.error());
  return ProxyServerConfig{};
}

namespace {

/// A text column that may be NULL (none).
AppResult<void> read_optional_text(const Statement& s, int index, std::optional<std::string>& into) {
  if (s.column_is_null(index)) return {};
  auto text = s.column_text(index);
  if (!text) return fail(text.error());
  into = std::move(*text);
  return {};
}

// The roles of the record's texts, each a row of proxy_live_backup_text.
constexpr std::string_view kLastWritten = "last_written";
constexpr std::string_view kWriteReplaced = "write_replaced";

/// Sets one text of an existing backup's record, or deletes it (none). A text equal to the stored
/// one writes nothing.
AppResult<void> put_record_text(Connection& conn, std::string_view app_type, std::string_view role,
                                const std::optional<std::string_view>& body) {
  auto stmt =
      conn.prepare(body ? "INSERT INTO proxy_live_backup_text (app_type, role, body) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT(app_type, role) DO UPDATE SET body = excluded.body "
                          "WHERE body IS NOT excluded.body"
                        : "DELETE FROM proxy_live_backup_text WHERE app_type = ?1 AND role = ?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok =
          body ? stmt->bind_all_borrowed(app_type, role, *body) : stmt->bind_all_borrowed(app_type, role);
      !ok)
    return fail(ok.error());
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

/// Sets an existing backup's snapshot; one equal to the stored one writes nothing. Answers whether
/// the row changed.
AppResult<bool> put_snapshot(Connection& conn, std::string_view app_type, const std::string& snapshot) {
  auto stmt = conn.prepare(
      "UPDATE proxy_live_backup SET original_config = ?2 WHERE app_type = ?1 AND original_config IS NOT ?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all_borrowed(app_type, snapshot); !ok) return fail(ok.error());
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

/// The Codex snapshot's two fields: `config` (text) and `configExisted` (boolean, default true).
struct CodexSnapshot {
  std::string config;
  bool existed = true;
};

AppResult<CodexSnapshot> read_codex_snapshot(std::string_view snapshot) {
  boost::system::error_code ec;
  auto value = json_read::parse(snapshot, ec);
  if (ec) return fail(AppError::database(fmt::format("Invalid Codex live backup JSON: {}", ec.message())));
  const auto* obj = value.if_object();
  const auto* config = obj ? obj->if_contains("config") : nullptr;
  if (config == nullptr || !config->is_string()) {
    return fail(AppError::database("Codex live backup must contain config.toml text"));
  }
  CodexSnapshot out;
  out.config.assign(config->as_string().data(), config->as_string().size());
  if (const auto* e = obj->if_contains("configExisted"); e && e->is_bool()) out.existed = e->as_bool();
  return out;
}

/// The compact JSON of `{"config": config, "configExisted": existed}`, written straight from the
/// text (no JSON value of it first).
std::string codex_snapshot_text(std::string_view config, bool existed) {
  std::string out;
  out.reserve(config.size() + 40);
  out += "{\"config\":";
  json_text::append_string(out, config);
  out += existed ? ",\"configExisted\":true}" : ",\"configExisted\":false}";
  return out;
}

}  // namespace

AppResult<std::optional<LiveBackup>> get_live_backup(Database& db, std::string_view app_type) {
  return select_one<LiveBackup>(
      db,
      "SELECT b.app_type, b.original_config, b.backed_up_at, (SELECT body FROM proxy_live_backup_text "
      "WHERE app_type = b.app_type AND role = 'last_written'), (SELECT body FROM proxy_live_backup_text "
      "WHERE app_type = b.app_type AND role = 'write_replaced'), s.app_type IS NOT NULL, s.backup_snapshot, "
      "s.provider_state FROM proxy_live_backup b LEFT JOIN proxy_live_backup_switch s ON s.app_type = "
      "b.app_type WHERE b.app_type = ?1",
      app_type, [](Statement& s) -> AppResult<LiveBackup> {
        auto a = s.column_text(0);
        auto c = s.column_text(1);
        auto t = s.column_text(2);
        if (!a) return fail(a.error());
        if (!c) return fail(c.error());
        if (!t) return fail(t.error());
        auto under_way = s.column_int(5);
        if (!under_way) return fail(under_way.error());
        LiveBackup backup{std::move(*a), std::move(*c),   std::move(*t), std::nullopt,
                          std::nullopt,  *under_way != 0, std::nullopt};
        for (auto [index, into] :
             {std::pair{3, &backup.last_written}, std::pair{4, &backup.write_replaced}}) {
          if (auto got = read_optional_text(s, index, *into); !got) return fail(got.error());
        }
        if (backup.switch_under_way && !s.column_is_null(6) && !s.column_is_null(7)) {
          auto from_backup = s.column_text(6);
          auto from_provider = s.column_text(7);
          if (!from_backup) return fail(from_backup.error());
          if (!from_provider) return fail(from_provider.error());
          backup.switch_start = SwitchStart{std::move(*from_backup), std::move(*from_provider)};
        }
        return backup;
      });
}

AppResult<std::optional<std::string>> get_live_backup_snapshot(Database& db, std::string_view app_type) {
  return select_one<std::string>(db, "SELECT original_config FROM proxy_live_backup WHERE app_type = ?1",
                                 app_type, [](Statement& s) { return s.column_text(0); });
}

AppResult<bool> live_backup_exists(Database& db, std::string_view app_type) {
  auto found = select_one<bool>(db, "SELECT 1 FROM proxy_live_backup WHERE app_type = ?1", app_type,
                                [](Statement&) -> AppResult<bool> { return true; });
  if (!found) return fail(found.error());
  return found->has_value();
}

AppResult<std::string> sanitize_codex_live_backup(std::string_view snapshot) {
  auto read = read_codex_snapshot(snapshot);
  if (!read) return fail(read.error());
  return codex_snapshot_text(read->config, read->existed);
}

AppResult<void> edit_codex_live_backup_config(
    Database& db, const std::function<AppResult<std::string>(const std::string&)>& edit) {
  return edit_codex_write_record(db, [&](CodexWriteRecord& row) -> AppResult<CodexWriteRecordChange> {
    auto edited = edit(row.backup_config);
    if (!edited) return fail(edited.error());
    if (*edited == row.backup_config) return CodexWriteRecordChange{};
    row.backup_config = std::move(*edited);
    return CodexWriteRecordChange{.backup = true};
  });
}

namespace {

/// Stores `stored` as the backup's snapshot as it is (save_live_backup's write).
AppResult<void> put_live_backup(Database& db, std::string_view app_type, std::string_view stored) {
  const std::string at = now_rfc3339();
  auto lock = db.lock(kTarget);
  // The record of the writes stays; a snapshot as stored leaves the row as it was.
  auto stmt = lock->prepare(
      "INSERT INTO proxy_live_backup (app_type, original_config, backed_up_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(app_type) DO UPDATE SET original_config = excluded.original_config, "
      "backed_up_at = excluded.backed_up_at WHERE original_config IS NOT excluded.original_config");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all_borrowed(app_type, stored, at); !ok) return ok;
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  if (*changed > 0) spdlog::info("已备份 {} Live 配置", app_type);
  return {};
}

}  // namespace

AppResult<void> save_live_backup(Database& db, std::string_view app_type, std::string_view snapshot) {
  if (app_type != "codex") return put_live_backup(db, app_type, snapshot);
  auto clean = sanitize_codex_live_backup(snapshot);
  if (!clean) return fail(clean.error());
  return put_live_backup(db, app_type, *clean);
}

AppResult<void> save_codex_live_backup(Database& db, std::string_view config, bool existed) {
  return put_live_backup(db, "codex", codex_snapshot_text(config, existed));
}

AppResult<void> start_live_backup(Database& db, std::string_view app_type, std::string_view snapshot) {
  std::string stored(snapshot);
  std::optional<std::string> record;
  if (app_type == "codex") {
    auto read = read_codex_snapshot(snapshot);
    if (!read) return fail(read.error());
    stored = codex_snapshot_text(read->config, read->existed);
    record = std::move(read->config);
  }
  const std::string at = now_rfc3339();
  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto transaction = Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  // A backup left before goes whole, its record and mark with it (the schema's cascade).
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO proxy_live_backup (app_type, original_config, backed_up_at) VALUES (?1, ?2, "
      "?3)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all_borrowed(app_type, stored, at); !ok) return ok;
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  // The record starts as the snapshot's own text: what the file holds before any write.
  if (auto put = put_record_text(conn, app_type, kLastWritten,
                                 record ? std::optional<std::string_view>(*record) : std::nullopt);
      !put)
    return fail(put.error());
  if (auto committed = transaction->commit(); !committed) return committed;
  spdlog::info("已备份 {} Live 配置", app_type);
  return {};
}

namespace {

/// The mark lives in a row of its own: setting or clearing it never rewrites the backup's texts,
/// and it goes with the backup's row (the schema's cascade), whichever way that goes.
AppResult<void> mark_switch(Database& db, bool under_way, const SwitchStart* start) {
  auto lock = db.lock(kTarget);
  if (!under_way) return lock->exec("DELETE FROM proxy_live_backup_switch WHERE app_type = 'codex'");
  // Only a takeover with a backup has a switch to finish or undo.
  auto stmt = lock->prepare(
      "INSERT OR REPLACE INTO proxy_live_backup_switch (app_type, backup_snapshot, provider_state) "
      "SELECT app_type, ?1, ?2 FROM proxy_live_backup WHERE app_type = 'codex'");
  if (!stmt) return fail(stmt.error());
  // The texts outlive the statement: bound without a copy.
  if (auto ok = start ? stmt->bind_all_borrowed(start->backup_snapshot, start->provider_state)
                      : stmt->bind_all_borrowed(std::optional<std::string_view>(),
                                                std::optional<std::string_view>());
      !ok)
    return ok;
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

}  // namespace

namespace {

// The stored Codex snapshot's JSON, on a connection the caller holds; none without a backup. Its
// statement ends before the text is handed on: near the size limit the text is megabytes.
AppResult<std::optional<std::string>> stored_codex_snapshot(Connection& conn) {
  auto read = conn.prepare("SELECT original_config FROM proxy_live_backup WHERE app_type = 'codex'");
  if (!read) return fail(read.error());
  auto row = read->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = read->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

AppResult<void> mark_codex_switch_under_way(Database& db, bool under_way) {
  return mark_switch(db, under_way, nullptr);
}

AppResult<void> mark_codex_switch_under_way(Database& db, const SwitchStart& start) {
  return mark_switch(db, true, &start);
}

AppResult<void> mark_codex_switch_under_way_from_stored(Database& db, std::string_view provider_state) {
  auto lock = db.lock(kTarget);
  // The snapshot goes from the backup's row to the mark's inside the database, in one statement.
  auto stmt = lock->prepare(
      "INSERT OR REPLACE INTO proxy_live_backup_switch (app_type, backup_snapshot, provider_state) "
      "SELECT app_type, original_config, ?1 FROM proxy_live_backup WHERE app_type = 'codex'");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all_borrowed(provider_state); !ok) return ok;
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

AppResult<bool> codex_switch_start_is_backup(Database& db) {
  auto lock = db.lock(kTarget);
  auto same = lock->query_int(
      "SELECT COUNT(*) FROM proxy_live_backup b JOIN proxy_live_backup_switch s ON s.app_type = "
      "b.app_type WHERE b.app_type = 'codex' AND s.backup_snapshot IS NOT NULL AND s.backup_snapshot = "
      "b.original_config");
  if (!same) return fail(same.error());
  return *same > 0;
}

AppResult<void> put_back_codex_backup_from_switch_start(Database& db) {
  const std::string at = now_rfc3339();
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare(
      "UPDATE proxy_live_backup SET original_config = (SELECT backup_snapshot FROM "
      "proxy_live_backup_switch WHERE app_type = 'codex'), backed_up_at = ?1 WHERE app_type = 'codex' "
      "AND EXISTS (SELECT 1 FROM proxy_live_backup_switch WHERE app_type = 'codex' AND backup_snapshot "
      "IS NOT NULL) AND original_config IS NOT (SELECT backup_snapshot FROM proxy_live_backup_switch "
      "WHERE app_type = 'codex')");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all_borrowed(at); !ok) return ok;
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  if (*changed > 0) spdlog::info("已备份 {} Live 配置", "codex");
  return {};
}

AppResult<void> edit_codex_write_record(
    Database& db, const std::function<AppResult<CodexWriteRecordChange>(CodexWriteRecord&)>& edit) {
  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto transaction = Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  CodexWriteRecord record;
  {
    auto stored = stored_codex_snapshot(conn);
    if (!stored) return fail(stored.error());
    if (!*stored) return {};
    auto snapshot = read_codex_snapshot(**stored);
    if (!snapshot) return fail(snapshot.error());
    record.backup_config = std::move(snapshot->config);
    record.config_existed = snapshot->existed;
  }
  // Each text is read by a statement of its own, which is done before the next: the database's
  // copy of a text near the size limit is megabytes, held until its statement ends.
  for (const auto& [role, into] :
       {std::pair{kLastWritten, &record.last_written}, std::pair{kWriteReplaced, &record.write_replaced}}) {
    auto read =
        conn.prepare("SELECT body FROM proxy_live_backup_text WHERE app_type = 'codex' AND role = ?1");
    if (!read) return fail(read.error());
    if (auto bound = read->bind(1, role); !bound) return fail(bound.error());
    auto row = read->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    if (auto got = read_optional_text(*read, 0, *into); !got) return fail(got.error());
  }
  auto changed = edit(record);
  if (!changed) return fail(changed.error());
  // The snapshot and each text of the record are rows of their own: only those the edit changed
  // are written.
  if (changed->backup) {
    if (auto put =
            put_snapshot(conn, "codex", codex_snapshot_text(record.backup_config, record.config_existed));
        !put)
      return fail(put.error());
  }
  for (const auto& [role, text, put_it] :
       {std::tuple{kLastWritten, &record.last_written, changed->last_written},
        std::tuple{kWriteReplaced, &record.write_replaced, changed->write_replaced}}) {
    if (!put_it) continue;
    if (auto put = put_record_text(conn, "codex", role,
                                   *text ? std::optional<std::string_view>(**text) : std::nullopt);
        !put)
      return fail(put.error());
  }
  return transaction->commit();
}

namespace {

/// Whether the Codex backup's record text of `role` is `text`, compared by the database: the
/// stored text is never read out (near the size limit it is megabytes). None where the record has
/// no such text (or there is no backup, which has no record).
AppResult<std::optional<bool>> record_text_is(Connection& conn, std::string_view role,
                                              std::string_view text) {
  auto read = conn.prepare(
      "SELECT t.body = ?2 FROM proxy_live_backup_text t JOIN proxy_live_backup b ON b.app_type = t.app_type "
      "WHERE t.app_type = 'codex' AND t.role = ?1");
  if (!read) return fail(read.error());
  if (auto bound = read->bind_all_borrowed(role, text); !bound) return fail(bound.error());
  auto row = read->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<bool>();
  auto same = read->column_int(0);
  if (!same) return fail(same.error());
  return std::optional<bool>(*same != 0);
}

}  // namespace

AppResult<bool> note_codex_write_over_own_text(
    Database& db, std::string_view before, bool backup_asked,
    const std::function<std::string_view(std::string_view backup_config)>& written) {
  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto transaction = Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  auto recorded = record_text_is(conn, kLastWritten, before);
  if (!recorded) return fail(recorded.error());
  // No record (or no backup, which has none): the write notes nothing.
  if (!*recorded) return true;
  const bool is_written = **recorded;
  std::optional<bool> is_replaced;
  if (!is_written) {
    auto replaced = record_text_is(conn, kWriteReplaced, before);
    if (!replaced) return fail(replaced.error());
    // The user's changes since the last write go into the backup: the whole record's edit.
    if (!replaced->value_or(false)) return false;
    is_replaced = true;
  }
  std::string_view text;
  {
    // The snapshot is checked as the whole record's edit reads it (one that is no JSON fails the
    // statement), and the backup's text read out of it, by the database: the text is lent for the
    // call alone.
    auto read = conn.prepare(
        "SELECT json_type(original_config, '$.config') = 'text', CASE WHEN ?1 THEN "
        "json_extract(original_config, '$.config') END FROM proxy_live_backup WHERE app_type = 'codex'");
    if (!read) return fail(read.error());
    if (auto bound = read->bind(1, backup_asked); !bound) return fail(bound.error());
    auto row = read->step();
    // A snapshot that does not read: the whole record's edit gives the error.
    if (!row || !*row) return false;
    auto readable = read->column_int(0);
    if (!readable || *readable == 0) return false;
    auto backup = read->column_opt_view(1);
    if (!backup || (backup_asked && !*backup)) return false;
    text = written(backup_asked ? **backup : std::string_view());
  }
  bool same = is_written;
  if (text != before) {
    auto now = record_text_is(conn, kLastWritten, text);
    if (!now) return fail(now.error());
    same = now->value_or(false);
  }
  if (!same) {
    if (auto put = put_record_text(conn, "codex", kLastWritten, text); !put) return fail(put.error());
  }
  if (!is_replaced) {
    auto replaced = record_text_is(conn, kWriteReplaced, before);
    if (!replaced) return fail(replaced.error());
    is_replaced = replaced->value_or(false);
  }
  if (!*is_replaced) {
    if (auto put = put_record_text(conn, "codex", kWriteReplaced, before); !put) return fail(put.error());
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return true;
}

namespace {

// A deleted backup held Codex's own configuration, with any key written into it. secure_delete
// zeroes the row in the database pages; a truncating checkpoint also takes the older page
// images out of the write-ahead log. Best effort: a reader holding the log back only delays it.
void wipe_old_page_images(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
  AppResult<bool> row = stmt ? stmt->step() : AppResult<bool>(fail(stmt.error()));
  if (!row) spdlog::debug("WAL truncate checkpoint after a backup deletion failed: {}", row.error().message);
}

}  // namespace

AppResult<void> delete_live_backup(Database& db, std::string_view app_type) {
  auto lock = db.lock(kTarget);
  {
    auto stmt = lock->prepare("DELETE FROM proxy_live_backup WHERE app_type = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, app_type); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
  }
  wipe_old_page_images(lock.conn());
  spdlog::info("已删除 {} Live 配置备份", app_type);
  return {};
}

AppResult<void> end_takeover_record(Database& db, std::string_view app_type) {
  auto lock = db.lock(kTarget);
  {
    auto transaction = Transaction::begin(lock.conn());
    if (!transaction) return fail(transaction.error());
    for (const std::string_view sql : {"DELETE FROM proxy_live_backup WHERE app_type = ?1",
                                       "UPDATE proxy_config SET enabled = 0, updated_at = datetime('now') "
                                       "WHERE app_type = ?1",
                                       "DELETE FROM provider_health WHERE app_type = ?1"}) {
      auto stmt = lock->prepare(sql);
      if (!stmt) return fail(stmt.error());
      if (auto ok = stmt->bind(1, app_type); !ok) return ok;
      if (auto ok = stmt->run(); !ok) return fail(ok.error());
    }
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  wipe_old_page_images(lock.conn());
  spdlog::info("已删除 {} Live 配置备份", app_type);
  return {};
}

AppResult<bool> count_live_backups(Database& db) {
  auto lock = db.lock(kTarget);
  auto n = lock->query_int("SELECT COUNT(*) FROM proxy_live_backup");
  if (!n) return fail(n.error());
  return *n > 0;
}

AppResult<void> delete_all_live_backups(Database& db) {
  auto lock = db.lock(kTarget);
  if (auto ok = lock->exec("DELETE FROM proxy_live_backup"); !ok) return ok;
  wipe_old_page_images(lock.conn());
  spdlog::info("已删除所有 Live 配置备份");
  return {};
}

AppResult<void> sanitize_legacy_codex_live_backup(Database& db) {
  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto stored = stored_codex_snapshot(conn);
  if (!stored) return fail(stored.error());
  if (!*stored) return {};
  auto clean = sanitize_codex_live_backup(**stored);
  if (clean) {
    auto changed = put_snapshot(conn, "codex", *clean);
    if (!changed) return fail(changed.error());
    if (*changed) spdlog::info("Sanitized legacy Codex live backup to config.toml only");
    return {};
  }
  if (auto ok = conn.exec("DELETE FROM proxy_live_backup WHERE app_type = 'codex'"); !ok) return ok;
  spdlog::warn("Deleted unreadable legacy Codex live backup: {}", clean.error().display());
  return {};
}

AppResult<std::string> validate_cost_multiplier(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty())
    return fail(error::localized("error.multiplierEmpty", "倍率不能为空", "Multiplier cannot be empty"));
  // An exact decimal: optional sign, digits, optional point and digits.
  std::string_view body = trimmed;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::size_t digits = 0;
  std::size_t points = 0;
  bool nonzero = false;
  std::string parse_error;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      ++digits;
      nonzero = nonzero || c != '0';
    } else if (c == '.') {
      ++points;
    } else {
      parse_error = fmt::format("invalid character '{}' in decimal", c);
      break;
    }
  }
  if (parse_error.empty() && (digits == 0 || points > 1)) parse_error = "invalid decimal number";
  if (!parse_error.empty()) {
    return fail(error::localized("error.invalidMultiplier",
                                 fmt::format("无效倍率: {} - {}", text, parse_error),
                                 fmt::format("Invalid multiplier: {} - {}", text, parse_error)));
  }
  if (negative && nonzero) {
    return fail(
        error::localized("error.invalidMultiplier", fmt::format("无效倍率: {} - 倍率不能为负数", text),
                         fmt::format("Invalid multiplier: {} - multiplier cannot be negative", text)));
  }
  return std::string(trimmed);
}

AppResult<std::string> validate_pricing_mode(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed == "request" || trimmed == "response") return std::string(trimmed);
  return fail(error::localized("error.invalidPricingMode", fmt::format("无效计费模式: {}", text),
                               fmt::format("Invalid pricing mode: {}", text)));
}

}  // namespace larkspan::database::dao::proxy
