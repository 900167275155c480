/*
 * Converts the sync state between its JSON file and memory, and derives the shown status and the
 * policy switches from it. Readers go through load_state, which turns a failed read or parse into
 * defaults, and status_of then narrows the record to its status members. An update changes a
 * loaded record with set_status or insert_id and hands it to save_state. Each switch query reads
 * the file again, so a saved change counts from the next call.
 */
#include "service_identity/workspace_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/guarded.hpp"

namespace larkspan::workspace_state {
namespace {

constexpr std::uint64_t kMaxStateBytes = 64ull * 1024 * 1024;

// std::unique drops only adjacent repeats, so the sort must come first: {"b", "a", "b"} becomes
// {"a", "b", "b"}, then {"a", "b"}.
void sort_unique(std::vector<std::string>& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

}  // namespace

// channel_names is a vector of texts too, but is not treated as a set: its order and repeats stay.
void normalize(PersistedState& state) {
  sort_unique(state.applied_delivery_ids);
  sort_unique(state.applied_project_ids);
  sort_unique(state.applied_thread_ids);
  sort_unique(state.uploaded_chat_ids);
  sort_unique(state.pending_project_removals);
  for (auto& [id, assets] : state.applied_project_assets) sort_unique(assets);
}

// The binary search needs `set` sorted already. Adding "b" to {"a", "c"} stops at "c" and inserts
// before it; adding "b" again finds it and changes nothing.
void insert_id(std::vector<std::string>& set, std::string_view id) {
  auto at = std::lower_bound(set.begin(), set.end(), id);
  if (at != set.end() && *at == id) return;
  set.insert(at, std::string(id));
}

PersistedState load_state(const std::filesystem::path& data_dir) {
  auto text = config::read_state_bytes(data_dir / kStateFileName, kMaxStateBytes);
  if (!text) return {};
  auto state = record::from_text<PersistedState>(*text);
  if (!state) return {};
  // Ids stored out of order would mislead the binary search in insert_id, so order is restored
  // before a caller gets the record.
  normalize(*state);
  return std::move(*state);
}

AppResult<void> save_state(const std::filesystem::path& data_dir, const PersistedState& state) {
  PersistedState sorted = state;
  normalize(sorted);
  const std::string text = record::to_pretty(sorted);
  if (auto written = config::write_state_file(data_dir / kStateFileName, text); !written)
    return fail(AppError::msg("workspace state write failed: " + written.error().display()));
  return {};
}

// receive, reconnect_required and chatgpt_login_required have no stored counterpart and stay empty
// here. A new stored status member needs a line both here and in set_status, or it is silently
// dropped.
WorkspaceStatus status_of(const PersistedState& s) {
  WorkspaceStatus out;
  out.configured = s.configured;
  out.workspace = s.workspace;
  out.policy_revision = s.policy_revision;
  out.channel_count = s.channel_count;
  out.channel_names = s.channel_names;
  out.voice_enabled = s.voice_enabled;
  out.image_generation_enabled = s.image_generation_enabled;
  out.copy_enabled = s.copy_enabled;
  out.code_font_size = s.code_font_size;
  out.features = s.features;
  out.project_count = s.project_count;
  out.pending_deliveries = s.pending_deliveries;
  out.pending_reclaim = s.pending_reclaim;
  out.last_sync_at = s.last_sync_at;
  out.last_error = s.last_error;
  out.sandbox_mode = s.sandbox_mode;
  out.approval_policy = s.approval_policy;
  return out;
}

// Empty optionals overwrite too: an unset in.voice_enabled erases a stored false, after which
// voice_allowed gives true once saved. The bookkeeping members are left alone.
void set_status(PersistedState& s, const WorkspaceStatus& in) {
  s.configured = in.configured;
  s.workspace = in.workspace;
  s.policy_revision = in.policy_revision;
  s.channel_count = in.channel_count;
  s.channel_names = in.channel_names;
  s.voice_enabled = in.voice_enabled;
  s.image_generation_enabled = in.image_generation_enabled;
  s.copy_enabled = in.copy_enabled;
  s.code_font_size = in.code_font_size;
  s.features = in.features;
  s.project_count = in.project_count;
  s.pending_deliveries = in.pending_deliveries;
  s.pending_reclaim = in.pending_reclaim;
  s.last_sync_at = in.last_sync_at;
  s.last_error = in.last_error;
  s.sandbox_mode = in.sandbox_mode;
  s.approval_policy = in.approval_policy;
}

WorkspaceStatus load_state_summary(const std::filesystem::path& data_dir) {
  return status_of(load_state(data_dir));
}

PolicyFlags policy_flags(const std::filesystem::path& data_dir) {
  const auto status = load_state_summary(data_dir);
  // Filled by position: the two switches have the same type, so swapping them would still compile.
  return PolicyFlags{status.features, status.voice_enabled, status.image_generation_enabled};
}

// An empty optional differs from false, so true and unset both allow voice; a plain truth test
// would refuse when nothing is stored.
bool voice_allowed() { return policy_flags(config::get_app_config_dir()).voice_enabled != false; }

bool image_generation_allowed() {
  return policy_flags(config::get_app_config_dir()).image_generation_enabled != false;
}

std::string utc_now_text() { return clock_text::utc_now_z(); }

namespace {
// Needs no definition: the type only tells this process-wide slot apart from others.
struct SyncHooksTag;
}  // namespace

void set_sync_hooks(SyncHooks hooks) { process_wide<SyncHooksTag, SyncHooks>().set(std::move(hooks)); }
// Test each function before calling it, since invoking an empty std::function throws.
SyncHooks sync_hooks() { return process_wide<SyncHooksTag, SyncHooks>().get(); }

}  // namespace larkspan::workspace_state
