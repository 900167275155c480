// The account-route HTTPS gate: Codex clients from 0.155.0 on (and any
// "codex" product of a later major version) force HTTPS for account traffic,
// so the plain-HTTP local account route must not be written into, and is
// removed from, Codex's config.toml. Observed from the user agent of
// authenticated requests, or probed once from the local Codex tool.
// Never delays or changes a request; edits config.toml only through the
// guarded Codex config writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "proxy/core/settings_store.hpp"

namespace larkspan::proxy::codex_client_gate {

inline constexpr std::string_view kGateSettingKey = "codex_account_route_https_gate";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const Version&) const = default;
};

/// "1.2.3", ignoring anything from the first "-" or "+"; none otherwise.
std::optional<Version> parse_version(std::string_view text);

/// 0.155.0 and later of major 0; any later major when the product names codex.
bool client_forces_account_https(std::string_view product, std::string_view version);

/// True for the API formats "anthropic" and "openai_chat".
bool needs_dialect_conversion(const std::optional<std::string>& api_format);

/// The guarded edit of Codex's config.toml, as the gate needs it.
class CodexConfigEditor {
 public:
  struct Snapshot {
    std::optional<std::string> config_text;  // none: no config.toml
    std::shared_ptr<void> writer_state;      // what the guarded writer needs back (it may hold a lock)
  };
  virtual ~CodexConfigEditor() = default;
  virtual AppResult<Snapshot> read_snapshot(const std::filesystem::path& codex_dir) = 0;
  /// The text without a loopback `chatgpt_base_url` ending in "backend-api".
  virtual AppResult<std::string> remove_account_route(const std::string& config_text) = 0;
  /// Carries the tables the program manages into a text about to be written.
  virtual std::string apply_app_settings(std::string config_text) = 0;
  /// Writes through the guarded writer; `codex.config.write_conflict` when the file changed.
  virtual AppResult<void> write_guarded(const Snapshot& snapshot, const std::string& config_text) = 0;
};

/// The editor over the guarded Codex config writer.
std::shared_ptr<CodexConfigEditor> config_editor();

/// Codex's home folder (see codex_config::get_codex_config_dir).
std::filesystem::path codex_config_dir();

/// Outcome of the recording task.
enum class RouteOutcome { Changed, Unchanged };

/// Saves the gate setting, then removes the account route from config.toml
/// (3 attempts against concurrent edits); logs the outcome.
AppResult<RouteOutcome> record_gate_and_remove_route(const std::string& version, SettingsStore* store,
                                                     CodexConfigEditor& editor,
                                                     const std::filesystem::path& codex_dir);

/// For every authenticated request: the first Codex user agent that forces
/// HTTPS turns the flag on and starts the recording on the blocking pool.
/// Returns whether this call started the recording.
bool observe_user_agent(std::atomic<bool>& gate, std::shared_ptr<SettingsStore> store,
                        std::shared_ptr<CodexConfigEditor> editor,
                        std::optional<std::string_view> user_agent);

/// The once-only probe result of the local Codex tool, shared by the takeover.
class ProbeCell {
 public:
  /// Fills the cell with `probe()` on the first call; later calls wait for it and reuse it.
  std::optional<std::string> get_or_fill(const std::function<std::optional<std::string>()>& probe);

 private:
  std::mutex mutex_;
  bool filled_ = false;
  std::optional<std::string> value_;
};

/// Whether the takeover must leave the account route out: the gate setting
/// holds any value, or the local Codex tool forces HTTPS. Blocking (settings
/// read and, once per cell, the tool's version probe).
bool account_route_https_gate(SettingsStore* store, ProbeCell& cell);

}  // namespace larkspan::proxy::codex_client_gate
