// The takeover form of a Codex provider's configuration (provider section on the local
// proxy's route, placeholder credential, voice and account routes, the program's MCP
// entries, upstream model, model catalogue), its write into the live files, and the
// removal of takeover traces. Only the program's own entries are replaced or removed;
// entries of the same names that the user wrote stay. Error texts never hold a route
// credential (they come from the config edits, which redact it).
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/live/model_catalog.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::codex_live {

inline constexpr std::string_view kOfficialTakeoverId = "larkspan-official";
inline constexpr std::string_view kSiblingOfficialId = "fennick-official";
/// Codex's realtime voice calls go straight to ChatGPT's Codex back end.
inline constexpr std::string_view kOfficialVoiceEndpoint = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kVoiceWebrtcKey = "experimental_realtime_webrtc_call_base_url";
inline constexpr std::string_view kVoiceWsKey = "experimental_realtime_ws_base_url";

/// An edit of one MCP entry of a config text: with a URL it writes the entry, with none
/// it removes the program's entry. The error is shown as is.
using McpEntryEdit =
    std::function<AppResult<std::string>(std::string_view text, std::optional<std::string_view> url)>;

/// The MCP entries of other features that the takeover form carries. An empty edit
/// leaves its step out (the feature is not part of this build).
struct TakeoverMcpSteps {
  /// The judge's entry: `enabled` when its MCP switch is on and the judge is available.
  McpEntryEdit quorvel;
  bool quorvel_enabled = false;
  /// The local command-line agents' entry; `connected` runs after writing it.
  McpEntryEdit local_cli;
  bool local_cli_enabled = false;
  std::function<void()> local_cli_connected;
  /// Mission Control's entry and hooks; a failure only logs a warning.
  McpEntryEdit mission;
  bool mission_enabled = false;
};

/// The proxy service's remembered model choice: one optional slot behind a mutex.
class RememberedModelChoice {
 public:
  void remember(codex_config::CodexModelSelection choice);
  /// Takes the choice out (the slot is empty afterwards).
  std::optional<codex_config::CodexModelSelection> take();
  void clear();

 private:
  std::mutex mutex_;
  std::optional<codex_config::CodexModelSelection> choice_;
};

/// True for the built-in official provider (id "codex-official", category "official").
bool is_official_provider(const app_config::Provider& provider);
/// An official provider other than the built-in one: a switch to it is refused while taken over.
bool is_refused_while_taken_over(const app_config::Provider& provider);
/// True for managed connections (category "lk-dev-managed" or "custom-managed").
bool is_managed_provider(const app_config::Provider& provider);
/// The provider's own model: settings "model" (trimmed, not blank), else the config's.
std::optional<std::string> provider_model(const app_config::Provider& provider);

/// Turns a settings object into its takeover form in place; on error the object is
/// left as far as it got (callers discard it).
AppResult<void> apply_takeover_provider_section(boost::json::value& settings, std::string_view base_url,
                                                const app_config::Provider& provider, bool account_route_gate,
                                                const TakeoverMcpSteps& mcp = {});

/// Writes a takeover settings object into the live files through the guarded writer,
/// keeping the user's model choice while the provider stays the same. `dialect` is the
/// provider's (callers without a provider pass Responses).
AppResult<void> rewrite_live_for_takeover(const boost::json::value& settings,
                                          const app_config::Provider* provider, CatalogDialect dialect,
                                          bool forget_model_choice, RememberedModelChoice& remembered,
                                          const codex_config_write::AppManagedSettings& app_settings);

/// Removes takeover traces from a live snapshot ({"auth", "config", ...}) in place.
/// `strip_proxy_mcp_entries` removes the program's MCP entries on the local proxy.
AppResult<void> remove_takeover_traces(
    boost::json::value& snapshot,
    const std::function<AppResult<std::string>(std::string_view)>& strip_proxy_mcp_entries);

/// The selected provider id and its base URL without trailing "/", when both exist.
std::optional<std::pair<std::string, std::string>> get_active_provider_route(std::string_view text);

/// An OpenAI-style entry named "OpenAI" that requires OpenAI auth and whose base URL is
/// absent, not a string, or a local official route.
bool is_official_takeover_entry(const codex_config::Item* item);

}  // namespace larkspan::codex_live
