// The proxy service inside the application state: the running proxy server and its route
// credential, the per-kind switch locks, the remembered model choice, the exit flag and
// the account-route probe; the takeover of Codex's configuration, its snapshot and
// restore, the hot switch of the provider and the start-up/exit recovery. Called by the
// command handlers, the provider service and the shell's setup and exit code.
// Operations block (files, database, child processes): call them on the blocking pool,
// never on a runtime worker. Never logs or returns a route credential in clear.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/config_write/intent.hpp"
#include "codex/live/takeover_config.hpp"
#include "database/database.hpp"
#include "proxy/server/codex_client_gate.hpp"
#include "proxy/server/server_records.hpp"
#include "proxy/server/start_sequence.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::providers::takeover {

/// The route table a started server gets (the handlers of later layers plug in here).
using RouteTableFactory = std::function<larkspan::proxy::server::RouteTable()>;
/// Runs on a started server's state before it listens (the forwarding records go in here).
using ServerPreparer = std::function<void(const std::shared_ptr<larkspan::proxy::server::ProxyState>&)>;

class ProxyService;

/// The guard of one kind's switch lock.
using SwitchGuard = std::unique_lock<std::mutex>;

class ProxyService {
 public:
  explicit ProxyService(std::shared_ptr<database::Database> db);
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  database::Database& db() const { return *db_; }
  const std::shared_ptr<database::Database>& database() const { return db_; }

  /// The running server and its route credential.
  larkspan::proxy::server::ServerSlots& slots() { return slots_; }

  /// Waits for the kind's switch lock (created on first use); no time limit.
  SwitchGuard lock_switch(std::string_view kind);
  /// The kind's switch lock when no one holds it, without waiting; none while a switch runs.
  std::optional<SwitchGuard> try_lock_switch(std::string_view kind);

  /// The remembered model choice.
  codex_live::RememberedModelChoice& remembered_choice() { return remembered_; }

  /// Set once by the exit clean-up; the exit-aware lock is never granted afterwards.
  bool exiting() const { return exiting_.load(); }
  void set_exiting() { exiting_.store(true); }

  /// The window shell is attached (events reach the user interface); `refresh_tray` asks the
  /// tray to show the proxy's new state (set before the first server starts).
  void attach_shell(std::function<void()> refresh_tray = {}) {
    refresh_tray_ = std::move(refresh_tray);
    shell_attached_.store(true);
  }
  bool shell_attached() const { return shell_attached_.load(); }
  /// Asks the tray to refresh at once (takeover switched, provider switched by failover).
  void request_tray_refresh() const {
    if (shell_attached_.load() && refresh_tray_) refresh_tray_();
  }

  /// The account-route gate's once-per-run probe.
  larkspan::proxy::codex_client_gate::ProbeCell& probe_cell() { return probe_cell_; }

  /// Route table of the servers this service starts (standard when not set),
  /// with every added route registration applied after the factory's handlers.
  void set_route_table_factory(RouteTableFactory factory);
  void add_route_registration(larkspan::proxy::server::RouteRegistration registration);
  larkspan::proxy::server::RouteTable route_table() const;
  /// Preparation of the servers this service starts (nothing when not set).
  void set_server_preparer(ServerPreparer preparer);
  void prepare_server(const std::shared_ptr<larkspan::proxy::server::ProxyState>& state) const;

  /// Whether mission control is switched on: asked by the takeover when it writes the
  /// provider section (off when no feature set it).
  void set_mission_switch(std::function<bool()> is_enabled);
  bool mission_enabled() const;

 private:
  std::shared_ptr<database::Database> db_;
  /// The record of the program's writes of Codex's file, installed in the guarded writer.
  std::shared_ptr<const codex_config_write::WriteJournal> journal_;
  larkspan::proxy::server::ServerSlots slots_;
  std::mutex& switch_mutex(std::string_view kind);

  std::mutex switch_locks_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> switch_locks_;
  codex_live::RememberedModelChoice remembered_;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> shell_attached_{false};
  std::function<void()> refresh_tray_;
  larkspan::proxy::codex_client_gate::ProbeCell probe_cell_;
  mutable std::mutex routes_mutex_;
  RouteTableFactory routes_;
  larkspan::proxy::server::RouteRegistrations route_registrations_;
  ServerPreparer preparer_;
  std::function<bool()> mission_switch_;
};

// ---- Route credential, addresses, markers ----------------------------------------------

/// The stored credential, or a new one (created, stored and returned).
AppResult<std::string> load_or_create_route_token(database::Database& db);
/// A new credential: the fixed prefix and two random UUIDs v4 as 64 lower-case digits.
std::string generate_route_token();

bool is_server_running(ProxyService& service);
larkspan::proxy::server::ProxyStatus get_server_status(ProxyService& service);
/// "http://host:port" of the proxy (the running server's port when it runs).
AppResult<std::string> build_takeover_base_url(ProxyService& service);
/// The running server's credential or "本地路由尚未启动，无法生成 Codex 接管凭据".
AppResult<std::string> get_route_credential(ProxyService& service);
/// base (trailing "/" removed) + "/u/" + credential + "/v1".
std::string join_takeover_url(std::string_view base_url, std::string_view credential);

using codex_config::is_loopback_http_url;
using codex_config::is_takeover_url;
bool same_url(std::string_view a, std::string_view b);
bool config_points_at_takeover(std::string_view config_text);
bool config_uses_url(std::string_view config_text, std::string_view url);
/// The `base_url` of the provider `model_provider` names, when it has a table (a top-level
/// `base_url` is not read by Codex); none for a text that does not parse.
std::optional<std::string> provider_base_url(std::string_view config_text);
/// The same, of a text read by the plain reader.
std::optional<std::string> provider_base_url(const codex_config::PlainConfig& config);
/// Whether Codex itself reaches `url`: `provider_base_url` is `url`. The route probe's test.
bool provider_uses_url(std::string_view config_text, std::string_view url);
bool is_taken_over_config(const boost::json::value& snapshot);
/// Whether a configuration text read by the plain reader is one the takeover wrote (the same
/// answer as for a snapshot holding only that text).
bool is_taken_over_config(const codex_config::PlainConfig& config);
bool is_live_taken_over();
/// Only the first credential of a route URL path becomes "<redacted>".
std::string redact_route_token(std::string_view text);

/// (routed to the current takeover base URL and taken over, taken over).
AppResult<std::pair<bool, bool>> probe_codex_route(ProxyService& service);
AppResult<larkspan::proxy::server::ProxyTakeoverStatus> get_takeover_status(ProxyService& service);

// ---- Current provider and route readiness ----------------------------------------------

AppResult<std::optional<app_config::Provider>> get_current_provider(ProxyService& service);
AppResult<app_config::Provider> require_current_provider(ProxyService& service);
AppResult<bool> resolve_codex_route_endpoint(ProxyService& service, const app_config::Provider& provider);
AppResult<bool> get_codex_route_endpoint(ProxyService& service);
/// The exit-aware switch lock: none once the program is exiting.
std::optional<SwitchGuard> lock_codex_switch(ProxyService& service);
/// Why a change of Codex's file asked for once the exit has begun is refused: the exit's
/// clean-up owns the file from then on.
AppError switch_refused_at_exit();

// ---- Live snapshot ----------------------------------------------------------------------

/// {"config": text, "configExisted": bool} of the live config.toml.
AppResult<boost::json::value> read_codex_config_toml();
/// The program's last write of config.toml as the backup's row records it (none in a row of an
/// older build): the text written and the text it replaced (until the next write).
struct LastWrite {
  std::string written;
  std::optional<std::string> replaced;
};
/// Writes a snapshot through the guarded writer: `restore` gives the backup's text back with
/// what Codex or the user changed since the program's last write (`last_write`, recorded with
/// the backup) made in place, or merges into the live file without that record; an update
/// carries Codex's own state into it.
AppResult<void> write_live_snapshot(const boost::json::value& snapshot, bool restore,
                                    const std::optional<LastWrite>& last_write = std::nullopt);
/// Replaces the stored backup by one built for the provider.
AppResult<void> build_live_backup(ProxyService& service, std::string_view kind,
                                  const app_config::Provider& provider);
/// Writes the stored backup back (nothing when there is none); keeps the backup.
AppResult<void> restore_live_from_backup(ProxyService& service);
/// Writes the current provider from the store into the live files; false: nothing to write.
AppResult<bool> rebuild_live_from_provider(ProxyService& service);

// ---- Restore ------------------------------------------------------------------------------

/// Puts Codex's own configuration back; the caller holds the switch lock.
AppResult<void> restore_live_config(ProxyService& service);
/// Stops the running server and empties its slots. `InFlight::Finish` (the takeover off) leaves
/// its requests in flight to finish on their own, within the exit's reach; `InFlight::Cut` (the
/// exit) cuts them after 4 s.
AppResult<void> stop_proxy_server(ProxyService& service, larkspan::proxy::server::InFlight in_flight =
                                                             larkspan::proxy::server::InFlight::Finish);
/// The end of the process, after the exit clean-up: a server the clean-up left running (its
/// restore failed) closes and its streams end, while the runtime still runs; nothing stored
/// changes (the backups, the switches and the takeover flags stay for the next start).
void close_server_left_running(ProxyService& service);
std::optional<codex_config::CodexModelSelection> capture_model_choice(ProxyService& service);
void forget_model_choice(ProxyService& service);
boost::json::value keep_user_model_on_restore(ProxyService& service,
                                              const std::optional<codex_config::CodexModelSelection>& choice,
                                              boost::json::value snapshot);
AppResult<void> merge_mcp_servers_on_restore(boost::json::value& target, const boost::json::value& base);
AppResult<void> preserve_provider_bearer_token(boost::json::value& target,
                                               const boost::json::value& old_backup);
/// Removes the program's MCP entries on the local proxy from a config text.
AppResult<std::string> strip_proxy_mcp_entries(std::string_view text);

// ---- Takeover ---------------------------------------------------------------------------

/// Starts the server when none runs (route credential from the database).
AppResult<void> ensure_server_started(ProxyService& service);
/// Builds the takeover form for the provider and writes it into the live files.
AppResult<void> build_effective_codex_config(ProxyService& service, const app_config::Provider& provider,
                                             bool forget_model_choice);
/// Turns the takeover of `kind` on or off under the Codex switch lock; refused once the program
/// is exiting.
AppResult<void> set_takeover_for_app(ProxyService& service, std::string_view kind, bool enabled,
                                     bool user_request);
/// The same for a caller that holds the switch lock (`held`, from `lock_codex_switch`), as one
/// part of a larger step.
AppResult<void> set_takeover_for_app_locked(ProxyService& service, const SwitchGuard& held,
                                            std::string_view kind, bool enabled, bool user_request);
/// True when the current Codex provider's API format needs conversion by the proxy.
AppResult<bool> codex_needs_local_routing(ProxyService& service);

// ---- Hot switch ----------------------------------------------------------------------------

/// Switches the current provider while taken over; the caller holds the switch lock.
/// Returns whether the current provider changed.
AppResult<bool> switch_provider_hot(ProxyService& service, std::string_view kind,
                                    std::string_view provider_id, bool forget_model_choice);
/// The same under the switch lock, refused once the program is exiting.
AppResult<bool> switch_provider_hot_locked(ProxyService& service, std::string_view kind,
                                           std::string_view provider_id, bool forget_model_choice);
void sync_server_current_provider(ProxyService& service);
/// The failover task's switch: the hot switch under the lock (forget flag false); when it
/// switched, "provider-switched" is pushed with appType, providerId and source "failover".
AppResult<bool> switch_provider_for_failover(ProxyService& service, std::string_view kind,
                                             std::string_view provider_id);

// ---- Managed entries -------------------------------------------------------------------

AppResult<void> update_live_search_mcp_entry(ProxyService& service, bool enable);
/// What privacy mode's analytics switch changed, to be put back as it was: the live config.toml
/// (none: not written) and the takeover backup's row (none: not written), each as before and as
/// written.
struct PrivacySwitchEdit {
  std::optional<codex_config_write::WrittenConfig> live;
  struct Backup {
    std::string before;
    std::string written;
  };
  std::optional<Backup> backup;
};
/// Privacy mode's analytics switch (`privacy_on` turns Codex's analytics off, off undoes that)
/// in the live config.toml and, while a takeover keeps one, in the backup its end restores, so
/// that the user's file comes back as privacy mode now says. Under the switch lock; a failed
/// backup update puts the live edit back. The failure text is the failing edit's.
AppResult<PrivacySwitchEdit> set_codex_analytics_for_privacy(ProxyService& service, bool privacy_on);
/// Puts back what the switch changed, byte for byte: the live file and the backup row each only
/// while it still holds what the switch wrote (another change since is kept). Under the switch
/// lock; the first failure is returned, the other part is put back all the same.
AppResult<void> undo_codex_analytics_for_privacy(ProxyService& service, const PrivacySwitchEdit& edit);
/// Brings mission control's entries of the live config.toml in line with `enabled` while
/// Codex is taken over and the proxy runs; whether they are present afterwards (false,
/// nothing changed, without the switch lock, takeover or server). Holds the switch lock.
AppResult<bool> update_live_mission_entries(ProxyService& service, bool enabled);
/// Whether the live config.toml holds mission control's entries (false when unreadable).
bool check_mission_hooks_present();
/// The MCP edits of the other features that the takeover form carries for a provider:
/// the judge's entry and mission control's.
codex_live::TakeoverMcpSteps takeover_mcp_steps(ProxyService& service, const app_config::Provider& provider);

// ---- Start-up and exit -----------------------------------------------------------------

/// Phases 1 and 2 of the start-up recovery: restore what an abnormal end left, then take
/// over again every kind whose flag is still set. Never fails (everything is logged). Each
/// phase runs under the exit-aware switch lock: once the exit has begun, none begins, and the
/// takeover flags stay for the next start.
void recover_after_abnormal_exit(ProxyService& service);
/// The exit clean-up: sets the exit flag, then, under the switch lock (after the switch or
/// recovery phase that holds it), restores every taken-over application, stops the server,
/// deletes the backups and the health rows; keeps the takeover flags. The requests in flight,
/// the running server's and those that servers stopped before still handle, are cut after 4 s;
/// it returns once they have ended, at most 5 s after its stops began.
void cleanup_before_exit(ProxyService& service);

}  // namespace larkspan::providers::takeover
