// Applying what the workspace sync fetched to Codex's files and the data folder: the
// recorded sync outcome and live status, the policy overlay laid over config.toml, the
// policy ledger's roll-back, the relay channels as Codex providers, and the sign-out
// clean-up. Called by the sync round and the workspace commands, on the sync worker's
// task or the blocking pool. Never overwrites a config.toml value somebody else changed.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "database/database.hpp"
#include "service_identity/workspace_state.hpp"
#include "settings/app_config/provider.hpp"
#include "workspace/protocol/protocol.hpp"

namespace larkspan::workspace::apply {

using workspace_state::PersistedState;
using workspace_state::WorkspaceStatus;

inline constexpr std::string_view kOverlayFileName = "workspace-codex-overlay.json";
inline constexpr std::string_view kChannelsFileName = "workspace-channels.json";
/// Provider ids of this form belong to the workspace's relay channels.
inline constexpr std::string_view kChannelPrefix = app_config::kWorkspaceChannelPrefix;

// ---- status ---------------------------------------------------------------------------

/// Records a round's outcome (error cleaned of secrets) and returns the recorded status.
WorkspaceStatus persist_sync_status(const std::filesystem::path& data_dir, WorkspaceStatus status,
                                    const std::optional<std::string>& error);
/// The error text as it may be stored: one line, 240 characters, no secrets.
std::string clean_error_text(std::string_view text);
/// The live status: stored status, the overlay's sandbox and approval values, the
/// reconnect marker and the ChatGPT-login notice.
WorkspaceStatus workspace_status(const std::filesystem::path& data_dir);
/// Sets `pendingReclaim` (a failed save is dropped).
void set_pending_reclaim(const std::filesystem::path& data_dir, bool pending);
/// A policy value that is a non-blank string, trimmed.
std::optional<std::string> policy_string(const std::map<std::string, boost::json::value>& policy,
                                         std::string_view key);

// ---- policy overlay -------------------------------------------------------------------

/// The file `workspace-codex-overlay.json`.
struct CodexOverlay {
  std::map<std::string, boost::json::value> policy;
  std::optional<std::int64_t> code_font_size;

  static constexpr auto schema() {
    using namespace record;
    return define("CodexOverlay", field("policy", &CodexOverlay::policy).defaulted(),
                  field("codeFontSize", &CodexOverlay::code_font_size));
  }
};

/// The overlay of the data folder; empty when missing or unreadable.
CodexOverlay load_overlay(const std::filesystem::path& data_dir);
/// True while a service-provisioned connection's receipt exists.
bool overlay_in_force();
/// The key paths whose ledger entries stay in force.
std::set<std::string> managed_key_paths(const CodexOverlay& overlay);
/// Writes the overlay, the policy members of the state, rolls back edits the policy no
/// longer manages, and lays the overlay over config.toml now (deferred when it cannot).
AppResult<void> apply_policy_overlay(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& codex_home,
                                     const protocol::WorkspaceConfig& config, database::Database* db);

// ---- policy ledger --------------------------------------------------------------------

/// Rolls back every ledger entry whose key path is not managed (empty: all), in config.toml and
/// in the takeover's backup held by `db` (none: the database is not open). Logs failures.
void roll_back_policy_edits(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                            const std::set<std::string>& managed, bool reassert, database::Database* db);

// ---- channels -------------------------------------------------------------------------

/// The provider id of a channel: the prefix and the channel's slug.
std::string channel_provider_id(std::string_view channel_id);
/// The channel's Codex configuration text.
std::string channel_config_text(const protocol::StoredChannel& channel);
/// Stores the channels file, makes each active relay channel a provider in the failover
/// queue, deletes stale workspace providers, records the count. The active count.
AppResult<std::size_t> apply_channels(database::Database& db, const std::filesystem::path& data_dir,
                                      const std::vector<protocol::StoredChannel>& channels,
                                      const std::vector<protocol::StoredChannel>& decision_services);

// ---- documents, projects and deliveries -----------------------------------------------

std::filesystem::path workspace_resources_dir(const std::filesystem::path& codex_home);
/// "{kind}-{slug}": the id's first 48 characters, lower-cased, others "-", trimmed of "-".
std::string document_file_name(std::string_view id, protocol::DocumentKind kind);
/// Writes one document (and the instructions file when it is missing).
AppResult<void> write_workspace_document(const std::filesystem::path& codex_home, std::string_view id,
                                         protocol::DocumentKind kind, std::string_view content);
/// Deletes the files of withdrawn documents no project of the state still uses.
void remove_withdrawn_documents(const std::filesystem::path& codex_home, const PersistedState& state,
                                const std::vector<std::string>& withdrawn);
/// Forgets and deletes the documents of projects no longer listed.
AppResult<void> clear_removed_project_documents(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& codex_home,
                                                const std::set<std::string>& listed);
/// The projects step: memory documents, the inbox queue, the count.
AppResult<std::size_t> apply_project_list(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& codex_home,
                                          const std::vector<protocol::WorkspaceProject>& projects);
/// One project's documents; the ones it no longer lists are withdrawn.
AppResult<std::size_t> apply_project_documents(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& codex_home,
                                               std::string_view project_id,
                                               const std::vector<protocol::MemoryItem>& documents);
/// Sets `pendingDeliveries` (a failed save is dropped).
void record_pending_deliveries(const std::filesystem::path& data_dir, std::size_t count);
/// New deliveries one round applies at most; the others wait for the next round.
inline constexpr std::size_t kDeliveriesPerRound = 50;
/// Applies the deliveries (at most `kDeliveriesPerRound` new ones); the ids now applied
/// (to acknowledge), in delivery order.
AppResult<std::vector<std::string>> import_thread_sessions(
    const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
    const std::vector<protocol::WorkspaceDelivery>& deliveries);

// ---- sign-out, projects in Codex and the wipe -------------------------------------------

inline constexpr std::string_view kReclaimMarkerName = "workspace-reclaim-uploaded";

/// Sign-out clean-up: `configured` false, every ledger entry rolled back.
void clear_connection_state(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                            database::Database* db);
/// The workspace memory extension folder in Codex's home.
std::filesystem::path workspace_extension_dir(const std::filesystem::path& codex_home);
/// Takes the projects out of Codex's global state; false (logged) when that failed.
bool remove_projects_from_codex(const std::filesystem::path& codex_home, const std::vector<std::string>& ids);
/// Removes the projects a wipe put off, once ChatGPT is closed.
void retry_pending_project_removals(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& codex_home);
/// True when a reclaim's uploads were accepted and its wipe is still due.
bool reclaim_marker_exists(const std::filesystem::path& data_dir);
/// Writes the empty marker once the service accepted a reclaim, before the wipe.
AppResult<void> write_reclaim_marker(const std::filesystem::path& data_dir);
/// The completion body of a reclaim: {"status":"collected","wiped":true,"items":[...]}.
AppResult<std::string> encode_reclaim_report(const boost::json::array& items);
/// The wipe: the workspace's projects, documents, inbox, channels, overlay, policy edits,
/// marker and providers go; the state starts afresh. Only the final save can fail it.
AppResult<void> clear_connection_files(database::Database& db, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& codex_home);

}  // namespace larkspan::workspace::apply
