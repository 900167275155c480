// The small per-feature records embedded in the settings: egress proxy, session
// sync, web-search fallback, image generation, search MCP, service origins,
// built-in skills, auto delegation and the Quorvel judge. Plain values with their
// JSON form; `relayApiKey` and the Quorvel `apiKey` are credentials.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::settings {

/// The outbound proxy and which traffic goes through it.
struct EgressProxySettings {
  bool openai_via_proxy = false;
  bool relay_via_proxy = false;
  std::string proxy_url;

  friend bool operator==(const EgressProxySettings&, const EgressProxySettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = EgressProxySettings;
    return define("EgressProxySettings", field("openaiViaProxy", &S::openai_via_proxy),
                  field("relayViaProxy", &S::relay_via_proxy), field("proxyUrl", &S::proxy_url))
        .defaulted();
  }
};

/// Codex session sync: folder, device name and identity, automatic sync.
struct CodexSessionSyncSettings {
  bool auto_sync = false;
  std::string sync_root_dir;
  std::string device_name;
  std::string device_id;
  bool install_remote = true;

  friend bool operator==(const CodexSessionSyncSettings&, const CodexSessionSyncSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexSessionSyncSettings;
    return define("CodexSessionSyncSettings", field("autoSync", &S::auto_sync),
                  field("syncRootDir", &S::sync_root_dir), field("deviceName", &S::device_name),
                  field("deviceId", &S::device_id), field("installRemote", &S::install_remote))
        .defaulted();
  }
};

/// Channel of the web-search fallback: "relay" or "personal".
struct WebSearchFallbackSettings {
  std::string channel = "relay";

  friend bool operator==(const WebSearchFallbackSettings&, const WebSearchFallbackSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("WebSearchFallbackSettings", field("channel", &WebSearchFallbackSettings::channel))
        .defaulted();
  }
};

/// How images are generated: the personal channel or a relay, and the relay's options.
struct ImageGenSettings {
  std::string channel = "personal";
  bool use_custom_relay = false;
  std::string relay_model;
  std::string relay_base_url;
  std::string relay_api_key;  // credential
  std::string personal_aspect = "auto";
  std::string relay_size = "auto";
  std::string relay_quality = "auto";
  std::string relay_api_format = "auto";

  friend bool operator==(const ImageGenSettings&, const ImageGenSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ImageGenSettings;
    return define("ImageGenSettings", field("channel", &S::channel),
                  field("useCustomRelay", &S::use_custom_relay), field("relayModel", &S::relay_model),
                  field("relayBaseUrl", &S::relay_base_url), field("relayApiKey", &S::relay_api_key),
                  field("personalAspect", &S::personal_aspect), field("relaySize", &S::relay_size),
                  field("relayQuality", &S::relay_quality), field("relayApiFormat", &S::relay_api_format))
        .defaulted();
  }
};

/// Switch of the built-in web-search MCP server.
struct SearchMcpSettings {
  bool enabled = true;

  friend bool operator==(const SearchMcpSettings&, const SearchMcpSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("SearchMcpSettings", field("enabled", &SearchMcpSettings::enabled)).defaulted();
  }
};

/// Override of the two origins of the maker's online service; empty means none.
struct OriginOverride {
  std::string control_plane;
  std::string data_plane;

  friend bool operator==(const OriginOverride&, const OriginOverride&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("OriginOverride", field("controlPlane", &OriginOverride::control_plane),
                  field("dataPlane", &OriginOverride::data_plane))
        .defaulted();
  }
};

/// The model-race skill the program installs into Codex.
struct ModelRaceSkillSettings {
  bool installed = false;
  bool auto_enabled = false;
  std::vector<std::string> models;

  friend bool operator==(const ModelRaceSkillSettings&, const ModelRaceSkillSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelRaceSkillSettings;
    return define("ModelRaceSkillSettings", field("installed", &S::installed),
                  field("autoEnabled", &S::auto_enabled), field("models", &S::models))
        .defaulted();
  }
};

struct BuiltinSkillsSettings {
  ModelRaceSkillSettings model_race;

  friend bool operator==(const BuiltinSkillsSettings&, const BuiltinSkillsSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("BuiltinSkillsSettings", field("modelRace", &BuiltinSkillsSettings::model_race))
        .defaulted();
  }
};

/// The picker role of automatic delegation; both members required.
struct DelegationPicker {
  std::string planner;
  std::string instructions;

  friend bool operator==(const DelegationPicker&, const DelegationPicker&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("DelegationPicker", field("planner", &DelegationPicker::planner),
                  field("instructions", &DelegationPicker::instructions));
  }
};

/// Automatic delegation switch and the model of each role.
struct AutoDelegationSettings {
  bool enabled = false;
  std::optional<std::string> planner;
  std::optional<std::string> explorer;
  std::optional<std::string> worker;
  std::optional<std::string> reviewer;
  std::optional<std::string> writer;
  std::optional<DelegationPicker> picker;

  friend bool operator==(const AutoDelegationSettings&, const AutoDelegationSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = AutoDelegationSettings;
    return define("AutoDelegationSettings", field("enabled", &S::enabled),
                  field("planner", &S::planner).write_null(), field("explorer", &S::explorer).write_null(),
                  field("worker", &S::worker).write_null(), field("reviewer", &S::reviewer).write_null(),
                  field("writer", &S::writer).write_null(), field("picker", &S::picker))
        .defaulted();
  }
};

/// How the judge's decision to move a request to another model is applied.
enum class QuorvelMode { Off, Shadow, On };
inline constexpr record::Spelling<QuorvelMode> kQuorvelModeSpellings[] = {
    {QuorvelMode::Off, "off"},
    {QuorvelMode::Shadow, "shadow"},
    {QuorvelMode::On, "on"},
};
constexpr std::span<const record::Spelling<QuorvelMode>> record_spellings(QuorvelMode) {
  return kQuorvelModeSpellings;
}

/// Switches of the Quorvel judge features.
struct QuorvelSettings {
  bool routing_enabled = true;
  bool mcp_enabled = true;
  bool guard_sharing = true;
  bool memory_filter = true;
  bool delegation_roles = true;
  QuorvelMode delegation_routing = QuorvelMode::Shadow;

  friend bool operator==(const QuorvelSettings&, const QuorvelSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = QuorvelSettings;
    return define("QuorvelSettings", field("routingEnabled", &S::routing_enabled),
                  field("mcpEnabled", &S::mcp_enabled), field("guardSharing", &S::guard_sharing),
                  field("memoryFilter", &S::memory_filter), field("delegationRoles", &S::delegation_roles),
                  field("delegationRouting", &S::delegation_routing))
        .defaulted();
  }
};

/// The user's own connection to the judge gateway.
struct QuorvelOfficialSettings {
  std::optional<std::string> api_key;  // credential
  std::optional<std::string> base_url;
  std::optional<std::string> model;

  friend bool operator==(const QuorvelOfficialSettings&, const QuorvelOfficialSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = QuorvelOfficialSettings;
    return define("QuorvelOfficialSettings", field("apiKey", &S::api_key).write_null(),
                  field("baseUrl", &S::base_url).write_null(), field("model", &S::model).write_null())
        .defaulted();
  }
};

}  // namespace larkspan::settings
