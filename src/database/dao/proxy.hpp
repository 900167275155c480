// Proxy configuration rows (one per application kind) and the snapshots of
// Codex's live configuration taken during a takeover. Used by the proxy
// service, server, router and start-up/exit code. A Codex snapshot is stored
// as config.toml text only: never any authentication data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"

namespace larkspan::database::dao::proxy {

/// The proxy's global settings, written to every row alike, read from "claude".
struct GlobalProxyConfig {
  bool proxy_enabled = false;
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;
  bool enable_logging = true;
};

/// The settings of one application kind.
struct AppProxyConfig {
  std::string app_type;
  bool enabled = false;
  bool auto_failover_enabled = false;
  std::int32_t max_retries = 3;
  std::int32_t streaming_first_byte_timeout = 60;
  std::int32_t streaming_idle_timeout = 120;
  std::int32_t non_streaming_timeout = 600;
  std::int32_t circuit_failure_threshold = 4;
  std::int32_t circuit_success_threshold = 2;
  std::int32_t circuit_timeout_seconds = 60;
  double circuit_error_rate_threshold = 0.6;
  std::int32_t circuit_min_requests = 10;
};

/// What the proxy server starts with.
struct ProxyServerConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;
  std::uint8_t max_retries = 3;
  std::uint64_t request_timeout = 600;
  bool enable_logging = true;
  std::uint64_t streaming_first_byte_timeout = 60;
  std::uint64_t streaming_idle_timeout = 120;
  std::uint64_t non_streaming_timeout = 600;
  bool further_flag = false;
};

/// What a save or switch of the stored connection found when it began: the backup's snapshot
/// and the stored current provider (its id and settings). A start that finds the stored provider
/// as it was puts the backup back; one that finds it changed finishes the step for it.
struct SwitchStart {
  std::string backup_snapshot;
  std::string provider_state;
};

/// One snapshot of an application's live configuration, with the record of the program's writes
/// of Codex's config.toml since it was taken (kept with it, gone with it).
struct LiveBackup {
  std::string app_type;
  std::string original_config;
  std::string backed_up_at;  // RFC 3339, UTC
  /// The text the program last wrote to config.toml; none in a row of an older build.
  std::optional<std::string> last_written;
  /// The text that write replaced, kept until the next write: a write that never landed (cut by
  /// a kill, or refused) left the file holding it.
  std::optional<std::string> write_replaced;
  /// A save or switch of the stored connection was under way (set before it changes the
  /// database, cleared when it has ended either way): a kill left it for the next start.
  bool switch_under_way = false;
  /// What that save or switch started from: none in a row of an older build.
  std::optional<SwitchStart> switch_start;
};

/// The Codex backup's config.toml text and the record of the program's writes, as one edit of
/// the row sees and changes them.
struct CodexWriteRecord {
  std::string backup_config;
  bool config_existed = true;
  std::optional<std::string> last_written;
  std::optional<std::string> write_replaced;
};

/// The parts of the record an edit changed: only those are written.
struct CodexWriteRecordChange {
  /// The backup's text, or whether the user's file existed.
  bool backup = false;
  bool last_written = false;
  bool write_replaced = false;
};

AppResult<void> ensure_proxy_config_rows(Database& db);
AppResult<GlobalProxyConfig> get_global_proxy_config(Database& db);
/// Refuses a listen address that is not loopback (AppError::InvalidInput).
AppResult<void> update_global_proxy_config(Database& db, const GlobalProxyConfig& config);
AppResult<AppProxyConfig> get_app_proxy_config(Database& db, std::string_view app_type);
/// Refuses values the columns' readers cannot read back (outside 32 bits).
AppResult<void> update_app_proxy_config(Database& db, const AppProxyConfig& config);
AppResult<ProxyServerConfig> get_proxy_server_config(Database& db);

AppResult<std::optional<LiveBackup>> get_live_backup(Database& db, std::string_view app_type);
/// The backup's snapshot alone (none when there is no backup): the record's texts and the mark
/// are not read.
AppResult<std::optional<std::string>> get_live_backup_snapshot(Database& db, std::string_view app_type);
/// Whether there is a backup, read without its texts.
AppResult<bool> live_backup_exists(Database& db, std::string_view app_type);
/// Stores a new backup, or replaces the backup's snapshot (keeping the record); an equal one writes nothing.
AppResult<void> save_live_backup(Database& db, std::string_view app_type, std::string_view snapshot);
/// The same for the Codex backup given its two fields, its JSON written once from them.
AppResult<void> save_codex_live_backup(Database& db, std::string_view config, bool existed);
/// Stores the backup a takeover takes of the live file: the record starts as the snapshot's own
/// text, what the file holds before the program writes anything.
AppResult<void> start_live_backup(Database& db, std::string_view app_type, std::string_view snapshot);
AppResult<void> delete_live_backup(Database& db, std::string_view app_type);
/// The end of a takeover in the database, all or nothing: the backup row deleted, the takeover
/// flag (`enabled`) cleared and the kind's provider health rows deleted, in one transaction (a
/// disk too full for part of it keeps all of it as it was).
AppResult<void> end_takeover_record(Database& db, std::string_view app_type);
AppResult<bool> count_live_backups(Database& db);
AppResult<void> delete_all_live_backups(Database& db);

/// Edits the config.toml text of the stored Codex backup in place (nothing when there is none):
/// read, edit and write under one hold of the database, so no other statement lands between.
/// `edit` gets the text and answers the new one; it must not call into the database.
AppResult<void> edit_codex_live_backup_config(
    Database& db, const std::function<AppResult<std::string>(const std::string&)>& edit);
/// Marks the Codex backup's row while a save or switch of the stored connection is under way
/// (nothing when there is no backup).
AppResult<void> mark_codex_switch_under_way(Database& db, bool under_way);
/// The same mark with what the step starts from (cleared with the mark).
AppResult<void> mark_codex_switch_under_way(Database& db, const SwitchStart& start);
/// The same mark with the backup's snapshot as it is stored now (copied by the database, never
/// read out) and `provider_state`.
AppResult<void> mark_codex_switch_under_way_from_stored(Database& db, std::string_view provider_state);
/// Whether the mark of a Codex save or switch under way holds the backup's snapshot as it is
/// stored now (compared by the database, never read out).
AppResult<bool> codex_switch_start_is_backup(Database& db);
/// Puts the Codex backup's snapshot back to the one the mark of the step under way holds, as
/// save_live_backup stores a snapshot, inside the database: near the size limit the text is
/// megabytes. Nothing without a mark holding one.
AppResult<void> put_back_codex_backup_from_switch_start(Database& db);
/// Edits the Codex backup's text and its record of writes in one hold of the database (nothing
/// when there is no backup). `edit` changes the record in place (near the size limit each of its
/// texts is megabytes, and a new record beside it would double them) and answers what it
/// changed; it must not call into the database. Only those texts are written (one transaction).
AppResult<void> edit_codex_write_record(
    Database& db, const std::function<AppResult<CodexWriteRecordChange>(CodexWriteRecord&)>& edit);
/// The record's note of a write over `before` (the empty text for no file) where `before` is the
/// text the program last wrote or the one that write replaced, so that there is no change of the
/// user's to carry into the backup: the record's texts are compared by the database and written
/// from the caller's, never read out (near the size limit each is megabytes). `written` gives the
/// text to record as the program's last write (a view that outlives the call); it is lent the
/// backup's config.toml text where `backup_asked`, the empty text otherwise, and must not call
/// into the database. `before` becomes the text the write replaced. Answers false, with nothing
/// changed, where `before` is neither text (or the backup's text cannot be read): the caller
/// edits the whole record then. Nothing without a record. One transaction.
AppResult<bool> note_codex_write_over_own_text(
    Database& db, std::string_view before, bool backup_asked,
    const std::function<std::string_view(std::string_view backup_config)>& written);
/// Keeps only `config` (text) and `configExisted` (boolean, default true).
AppResult<std::string> sanitize_codex_live_backup(std::string_view snapshot);
/// Opening clean-up of a stored Codex snapshot (rewrite or delete).
AppResult<void> sanitize_legacy_codex_live_backup(Database& db);

/// Checks a cost multiplier text; returns the trimmed exact decimal text.
AppResult<std::string> validate_cost_multiplier(std::string_view text);
/// Checks a pricing model source ("request" or "response"); returns it trimmed.
AppResult<std::string> validate_pricing_mode(std::string_view text);

/// Accepts only a loopback address (127.0.0.0/8 or ::1), returned in its
/// canonical text form; otherwise an InvalidInput error whose message is the refusal text.
AppResult<std::string> local_listen_only(std::string_view address);

}  // namespace larkspan::database::dao::proxy
