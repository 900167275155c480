// The workspace state file ("workspace-state.json" in the data folder): the status the
// user interface shows and the bookkeeping of what the workspace sync applied, and the
// policy switches read from it. Kept below the feature tier because the image and voice
// endpoints ask the switches. Called by the workspace feature and those endpoints.
// Never holds a copy between calls; never fails a reader (a bad file is the default).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::workspace_state {

inline constexpr std::string_view kStateFileName = "workspace-state.json";

/// The ChatGPT-login notice shown with the status.
struct LoginRequired {
  std::optional<std::string> sign_in_by;
  std::string console_url;

  friend bool operator==(const LoginRequired&, const LoginRequired&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("LoginRequired", field("signInBy", &LoginRequired::sign_in_by).write_null(),
                  field("consoleUrl", &LoginRequired::console_url));
  }
};

/// The summary of the workspace inbox shown with the status.
struct ReceiveSummary {
  std::vector<std::string> projects;
  std::vector<std::string> threads;
  std::vector<std::string> failed;
  std::uint64_t preparing = 0;
  std::vector<std::string> awaiting_import;
  std::optional<std::string> last_error;
  std::vector<std::string> ids;

  friend bool operator==(const ReceiveSummary&, const ReceiveSummary&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = ReceiveSummary;
    return define("ReceiveSummary", field("projects", &S::projects), field("threads", &S::threads),
                  field("failed", &S::failed), field("preparing", &S::preparing),
                  field("awaitingImport", &S::awaiting_import),
                  field("lastError", &S::last_error).write_null(), field("ids", &S::ids));
  }
};

namespace detail {
inline bool no_names(const std::vector<std::string>& v) { return v.empty(); }
inline bool no_features(const std::map<std::string, bool>& v) { return v.empty(); }
}  // namespace detail

/// The workspace status the user interface shows.
struct WorkspaceStatus {
  bool configured = false;
  bool workspace = false;
  std::optional<std::uint64_t> policy_revision;
  std::uint64_t channel_count = 0;
  std::vector<std::string> channel_names;
  std::optional<bool> voice_enabled;
  std::optional<bool> image_generation_enabled;
  std::optional<bool> copy_enabled;
  std::optional<std::int64_t> code_font_size;
  std::map<std::string, bool> features;
  std::uint64_t project_count = 0;
  std::uint64_t pending_deliveries = 0;
  bool pending_reclaim = false;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> approval_policy;
  // Status only: filled for each request, never stored.
  std::optional<ReceiveSummary> receive;
  std::optional<std::string> reconnect_required;
  std::optional<LoginRequired> chatgpt_login_required;

  friend bool operator==(const WorkspaceStatus&, const WorkspaceStatus&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = WorkspaceStatus;
    return define("WorkspaceStatus", field("configured", &S::configured), field("workspace", &S::workspace),
                  field("policyRevision", &S::policy_revision), field("channelCount", &S::channel_count),
                  field("channelNames", &S::channel_names).defaulted().omit_when(&detail::no_names),
                  field("voiceEnabled", &S::voice_enabled),
                  field("imageGenerationEnabled", &S::image_generation_enabled),
                  field("copyEnabled", &S::copy_enabled), field("codeFontSize", &S::code_font_size),
                  field("features", &S::features).defaulted().omit_when(&detail::no_features),
                  field("projectCount", &S::project_count),
                  field("pendingDeliveries", &S::pending_deliveries),
                  field("pendingReclaim", &S::pending_reclaim), field("lastSyncAt", &S::last_sync_at),
                  field("lastError", &S::last_error), field("sandboxMode", &S::sandbox_mode),
                  field("approvalPolicy", &S::approval_policy), field("receive", &S::receive),
                  field("reconnectRequired", &S::reconnect_required),
                  field("chatgptLoginRequired", &S::chatgpt_login_required));
  }
};

/// The file: the stored status members flat, then the bookkeeping. Sets are sorted
/// vectors without duplicates (`normalize`).
struct PersistedState {
  bool configured = false;
  bool workspace = false;
  std::optional<std::uint64_t> policy_revision;
  std::uint64_t channel_count = 0;
  std::vector<std::string> channel_names;
  std::optional<bool> voice_enabled;
  std::optional<bool> image_generation_enabled;
  std::optional<bool> copy_enabled;
  std::optional<std::int64_t> code_font_size;
  std::map<std::string, bool> features;
  std::uint64_t project_count = 0;
  std::uint64_t pending_deliveries = 0;
  bool pending_reclaim = false;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> approval_policy;
  // Bookkeeping.
  std::optional<std::uint64_t> memory_revision;
  std::vector<std::string> applied_delivery_ids;
  std::map<std::string, std::string> applied_deliveries;
  std::vector<std::string> applied_project_ids;
  std::vector<std::string> applied_thread_ids;
  std::vector<std::string> uploaded_chat_ids;
  std::vector<std::string> pending_project_removals;
  std::map<std::string, std::vector<std::string>> applied_project_assets;

  friend bool operator==(const PersistedState&, const PersistedState&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = PersistedState;
    return define("PersistedState", field("configured", &S::configured), field("workspace", &S::workspace),
                  field("policyRevision", &S::policy_revision), field("channelCount", &S::channel_count),
                  field("channelNames", &S::channel_names).defaulted().omit_when(&detail::no_names),
                  field("voiceEnabled", &S::voice_enabled),
                  field("imageGenerationEnabled", &S::image_generation_enabled),
                  field("copyEnabled", &S::copy_enabled), field("codeFontSize", &S::code_font_size),
                  field("features", &S::features).defaulted().omit_when(&detail::no_features),
                  field("projectCount", &S::project_count),
                  field("pendingDeliveries", &S::pending_deliveries),
                  field("pendingReclaim", &S::pending_reclaim), field("lastSyncAt", &S::last_sync_at),
                  field("lastError", &S::last_error), field("sandboxMode", &S::sandbox_mode),
                  field("approvalPolicy", &S::approval_policy),
                  field("memoryRevision", &S::memory_revision).write_null(),
                  field("appliedDeliveryIds", &S::applied_delivery_ids).defaulted(),
                  field("appliedDeliveries", &S::applied_deliveries).defaulted(),
                  field("appliedProjectIds", &S::applied_project_ids).defaulted(),
                  field("appliedThreadIds", &S::applied_thread_ids).defaulted(),
                  field("uploadedChatIds", &S::uploaded_chat_ids).defaulted(),
                  field("pendingProjectRemovals", &S::pending_project_removals).defaulted(),
                  field("appliedProjectAssets", &S::applied_project_assets).defaulted());
  }
};

/// Sorts every set of the record and drops repeated entries.
void normalize(PersistedState& state);
/// Adds an id to a set (kept sorted, no duplicates).
void insert_id(std::vector<std::string>& set, std::string_view id);

/// The state of the data folder; a missing, unreadable or unparsable file is the default.
PersistedState load_state(const std::filesystem::path& data_dir);
/// Writes the state pretty-printed and atomically.
/// Errors: "workspace state encode failed: {}", "workspace state write failed: {}".
AppResult<void> save_state(const std::filesystem::path& data_dir, const PersistedState& state);
/// The stored status members.
WorkspaceStatus status_of(const PersistedState& state);
/// Replaces the stored status members of `state` by those of `status`.
void set_status(PersistedState& state, const WorkspaceStatus& status);
/// The status members of the stored state.
WorkspaceStatus load_state_summary(const std::filesystem::path& data_dir);

/// The stored policy switches.
struct PolicyFlags {
  std::map<std::string, bool> features;
  std::optional<bool> voice_enabled;
  std::optional<bool> image_generation_enabled;
};
/// The switches of the stored state (none stored: no features, no switches).
PolicyFlags policy_flags(const std::filesystem::path& data_dir);
/// False only when the workspace stored the voice switch as false.
bool voice_allowed();
/// False only when the workspace stored the image-generation switch as false.
bool image_generation_allowed();

/// The current time as RFC 3339 in UTC, whole seconds, suffix "Z".
std::string utc_now_text();

/// What the credential refresh asks of the workspace sync (set by the workspace feature
/// at start-up; empty until then).
struct SyncHooks {
  std::function<void()> request_sync;
  std::function<bool(std::string_view body)> has_workspace_keys;
};
void set_sync_hooks(SyncHooks hooks);
SyncHooks sync_hooks();

}  // namespace larkspan::workspace_state
