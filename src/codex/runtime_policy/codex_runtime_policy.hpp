// The runtime policy the program manages in Codex's config.toml: the table of keys it may set,
// the value check shared with the desktop preferences, Codex's managed requirement files
// (enterprise policy), the checked save of the settings record, the echo of the values in
// force, and the workspace policy ledger. Used by the app-managed tables, the retrying edits
// and the policy commands; reads requirement files and config.toml, never writes config.toml.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "settings/codex_pref_maps.hpp"

namespace larkspan::codex_runtime_policy {

enum class KeyKind { String, Enumeration, Integer, Boolean, LanguageTag };

/// One row of a key table.
struct KeyDef {
  std::string_view key;
  KeyKind kind;
  std::span<const std::string_view> allowed;  // enumerations
  std::int64_t min = 0;                       // integers
  std::int64_t max = 0;
};

/// The `config.toml` keys the runtime policy may set.
std::span<const KeyDef> policy_keys();
std::optional<KeyDef> lookup_policy_key(std::string_view key);

/// The runtime-policy settings: an enabled flag and dotted keys to JSON values (null: remove).
struct RuntimePolicySettings {
  bool enabled = false;
  std::map<std::string, boost::json::value> values;
};

/// Codex's managed requirements (the constraints): files read and the allowed strings per
/// restricted key. Written as {"allowed": ..., "sources": [...]}.
struct ManagedRequirements {
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> allowed;

  static constexpr auto schema() {
    using namespace record;
    using S = ManagedRequirements;
    return define("RuntimePolicyConstraints", field("allowed", &S::allowed), field("sources", &S::files));
  }
};

/// `$ProgramData/OpenAI/Codex/requirements.toml` when ProgramData is set, else nothing.
/// Existence is not tested.
std::vector<std::string> managed_requirements_paths();
/// The requirements of `managed_requirements_paths`; never fails.
ManagedRequirements load_managed_requirements();
/// The same from an explicit list of requirement files.
ManagedRequirements load_managed_requirements_from(const std::vector<std::string>& paths);
/// Nothing when the value is allowed, else the refusal text.
std::optional<std::string> check_managed_value(const ManagedRequirements& requirements, std::string_view key,
                                               const boost::json::value& value);
/// Keeps in `into` only the values that also occur in `next`.
void intersect_allowed(std::vector<std::string>& into, const std::vector<std::string>& next);
/// The settings are enabled and hold the key with a value other than null.
bool is_key_managed(const RuntimePolicySettings& policy, std::string_view key);
/// The same for the runtime policy stored in the settings now.
bool is_key_managed(std::string_view key);
/// The runtime policy stored in the settings now.
RuntimePolicySettings stored_runtime_policy();
/// Checks one value against a row of a key table (this one or the desktop preferences):
/// null (removal), the checked value (strings trimmed, whole numbers as integers), or the
/// refusal whose text names the key.
AppResult<boost::json::value> validate_policy_value(const KeyDef& def, const boost::json::value& value);
/// Keys that switching the runtime policy on would change (empty when it is on).
std::vector<std::string> stale_policy_keys(const RuntimePolicySettings& policy,
                                           const std::vector<std::string>& excluded,
                                           const std::map<std::string, boost::json::value>& current);
/// Each label between backquotes, joined with "、".
std::string join_labels(const std::vector<std::string>& labels);

/// The default channel of the web-search fallback settings: "relay".
std::string default_relay_channel();

// ---- The stored record and the values in force ---------------------------------------------

/// The record with trimmed, known keys, checked values, and null for every value the
/// requirements forbid (with a warning); unknown keys are dropped (with a warning); the
/// first invalid value refuses the whole record ("无效输入: ...").
AppResult<settings::CodexRuntimePolicySettings> checked_policy(
    const settings::CodexRuntimePolicySettings& record, const ManagedRequirements& requirements);
/// Checks the record against the key table and the requirements in force, and stores it.
AppResult<void> sanitize_policy(const settings::CodexRuntimePolicySettings& record);

/// The policy keys config.toml holds now with a JSON form (strings, integers, booleans);
/// never fails (a read failure is logged, no values).
std::map<std::string, boost::json::value> read_current_policy();

/// The echo of the status command.
struct RuntimePolicyStatus {
  std::map<std::string, boost::json::value> live_values;
  ManagedRequirements constraints;
  std::string config_path;

  static constexpr auto schema() {
    using namespace record;
    using S = RuntimePolicyStatus;
    return define("RuntimePolicyStatus", field("liveValues", &S::live_values),
                  field("constraints", &S::constraints), field("configPath", &S::config_path));
  }
};
RuntimePolicyStatus policy_status();

// ---- The workspace policy ledger -------------------------------------------------------------

inline constexpr std::string_view kLedgerFileName = "workspace-policy-ledger.json";

/// One key path the program changed: the value it wrote and the value before its first
/// change (null: absent). An absent value is left out of the file, and a member left out
/// (or null) reads as absent.
struct PolicyLedgerEntry {
  boost::json::value written;
  boost::json::value original;
  bool operator==(const PolicyLedgerEntry&) const = default;

  static bool no_value(const boost::json::value& value) { return value.is_null(); }
  static constexpr auto schema() {
    using namespace record;
    using S = PolicyLedgerEntry;
    return define("PolicyLedgerEntry", field("written", &S::written).defaulted().omit_when(&S::no_value),
                  field("original", &S::original).defaulted().omit_when(&S::no_value));
  }
};
using PolicyLedger = std::map<std::string, PolicyLedgerEntry>;

/// One change of config.toml as the writer hands it over (null: absent).
struct PolicyChange {
  std::string key_path;
  boost::json::value before;
  boost::json::value after;
};

/// The lock under which the ledger file is read, merged and written; the workspace
/// apply and roll-back take it too.
std::mutex& ledger_lock();
/// The ledger of the data folder; empty when missing, unreadable or unparsable.
PolicyLedger load_policy_ledger(const std::filesystem::path& data_dir);
/// Merges the changes into the ledger rule by rule (an unchanged original is kept, a value
/// set meanwhile by someone else becomes the original, an unchanged value adds nothing).
void merge_ledger_changes(PolicyLedger& ledger, const std::vector<PolicyChange>& changes);
/// Records the changes in the data folder's ledger under the ledger lock; saves only when
/// the ledger changed (atomically; an empty ledger deletes the file). Failures are logged.
void record_policy_ledger(const std::vector<PolicyChange>& changes);
void record_policy_ledger(const std::filesystem::path& data_dir, const std::vector<PolicyChange>& changes);

}  // namespace larkspan::codex_runtime_policy
