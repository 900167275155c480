// Provider records: one configured upstream service of a client application, its
// optional extras and the per-application provider list of the legacy file. Shared
// by the provider store, the proxy, routing and usage accounting. Plain values; the
// secrets they carry (settingsConfig credentials, usage-script keys) are never logged.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::app_config {

/// Provider ids of this form belong to a team workspace's relay channels: their base
/// URLs come from the workspace service, so the proxy keeps them off local addresses.
inline constexpr std::string_view kWorkspaceChannelPrefix = "lk-dev-ws-";

/// The provider's usage-query script and the credentials that go with it.
struct UsageScript {
  bool enabled = false;
  std::string language;
  std::string code;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> api_key;  // secret
  std::optional<std::string> base_url;
  std::optional<std::string> access_token;  // secret
  std::optional<std::string> user_id;
  std::optional<std::string> template_type;
  std::optional<std::uint64_t> auto_query_interval;  // minutes
  std::optional<std::string> coding_plan_provider;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;  // secret
  std::optional<std::string> team_organization_id;
  std::optional<std::string> team_project_id;

  friend bool operator==(const UsageScript&, const UsageScript&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = UsageScript;
    return define(
        "UsageScript", field("enabled", &S::enabled), field("language", &S::language),
        field("code", &S::code), field("timeout", &S::timeout), field("apiKey", &S::api_key),
        field("baseUrl", &S::base_url), field("accessToken", &S::access_token), field("userId", &S::user_id),
        field("templateType", &S::template_type), field("autoQueryInterval", &S::auto_query_interval),
        field("codingPlanProvider", &S::coding_plan_provider), field("accessKeyId", &S::access_key_id),
        field("secretAccessKey", &S::secret_access_key),
        field("teamOrganizationId", &S::team_organization_id), field("teamProjectId", &S::team_project_id));
  }
};

/// Where a provider's credentials come from.
enum class AuthBindingSource { ProviderConfig, ManagedAccount };

inline constexpr record::Spelling<AuthBindingSource> kAuthBindingSourceSpellings[] = {
    {AuthBindingSource::ProviderConfig, "provider_config"},
    {AuthBindingSource::ManagedAccount, "managed_account"},
};
constexpr std::span<const record::Spelling<AuthBindingSource>> record_spellings(AuthBindingSource) {
  return kAuthBindingSourceSpellings;
}

struct AuthBinding {
  AuthBindingSource source = AuthBindingSource::ProviderConfig;
  std::optional<std::string> auth_provider;
  std::optional<std::string> account_id;

  friend bool operator==(const AuthBinding&, const AuthBinding&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = AuthBinding;
    return define("AuthBinding", field("source", &S::source).defaulted(),
                  field("authProvider", &S::auth_provider), field("accountId", &S::account_id));
  }
};

/// How reasoning options are expressed towards a Chat Completions upstream.
struct CodexChatReasoningConfig {
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::string> thinking_param;
  std::optional<std::string> effort_param;
  std::optional<std::string> effort_value_mode;
  std::optional<std::string> output_format;
  std::optional<bool> supports_json_schema;

  friend bool operator==(const CodexChatReasoningConfig&, const CodexChatReasoningConfig&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexChatReasoningConfig;
    return define("CodexChatReasoningConfig", field("supportsThinking", &S::supports_thinking),
                  field("supportsEffort", &S::supports_effort), field("thinkingParam", &S::thinking_param),
                  field("effortParam", &S::effort_param), field("effortValueMode", &S::effort_value_mode),
                  field("outputFormat", &S::output_format),
                  field("supportsJsonSchema", &S::supports_json_schema));
  }
};

/// Headers and body members forced onto proxied requests.
struct LocalProxyRequestOverrides {
  record::Map<std::string> headers;  // header name -> value; a repeated name keeps the last value
  std::optional<boost::json::value> body;

  friend bool operator==(const LocalProxyRequestOverrides&, const LocalProxyRequestOverrides&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = LocalProxyRequestOverrides;
    return define("LocalProxyRequestOverrides", field("headers", &S::headers).defaulted().omit_empty(),
                  field("body", &S::body));
  }
};

/// The optional extras of a provider; every key optional and written only when set.
struct ProviderMeta {
  std::optional<bool> common_config_enabled;
  std::optional<UsageScript> usage_script;
  std::optional<bool> endpoint_auto_select;
  std::optional<bool> is_partner;
  std::optional<std::string> partner_promotion_key;
  std::optional<std::string> cost_multiplier;  // decimal number as text
  std::optional<std::string> pricing_model_source;
  std::optional<std::string> limit_daily_usd;    // decimal number as text
  std::optional<std::string> limit_monthly_usd;  // decimal number as text
  std::optional<std::string> api_format;
  std::optional<AuthBinding> auth_binding;
  std::optional<std::string> api_key_field;
  std::optional<bool> is_full_url;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_routing;
  std::optional<bool> codex_fast_mode;
  std::optional<CodexChatReasoningConfig> codex_chat_reasoning;
  std::optional<bool> impersonate_claude_code;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> custom_user_agent;
  std::optional<LocalProxyRequestOverrides> local_proxy_request_overrides;
  std::optional<bool> live_config_managed;
  std::optional<std::string> provider_type;
  std::optional<std::string> github_account_id;

  friend bool operator==(const ProviderMeta&, const ProviderMeta&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ProviderMeta;
    return define(
        "ProviderMeta", field("commonConfigEnabled", &S::common_config_enabled),
        field("usage_script", &S::usage_script), field("endpointAutoSelect", &S::endpoint_auto_select),
        field("isPartner", &S::is_partner), field("partnerPromotionKey", &S::partner_promotion_key),
        field("costMultiplier", &S::cost_multiplier), field("pricingModelSource", &S::pricing_model_source),
        field("limitDailyUsd", &S::limit_daily_usd), field("limitMonthlyUsd", &S::limit_monthly_usd),
        field("apiFormat", &S::api_format), field("authBinding", &S::auth_binding),
        field("apiKeyField", &S::api_key_field), field("isFullUrl", &S::is_full_url),
        field("promptCacheKey", &S::prompt_cache_key), field("promptCacheRouting", &S::prompt_cache_routing),
        field("codexFastMode", &S::codex_fast_mode), field("codexChatReasoning", &S::codex_chat_reasoning),
        field("impersonateClaudeCode", &S::impersonate_claude_code),
        field("maxOutputTokens", &S::max_output_tokens), field("customUserAgent", &S::custom_user_agent),
        field("localProxyRequestOverrides", &S::local_proxy_request_overrides),
        field("liveConfigManaged", &S::live_config_managed), field("providerType", &S::provider_type),
        field("githubAccountId", &S::github_account_id));
  }
};

/// One configured upstream service of one client application.
struct Provider {
  std::string id;
  std::string name;
  boost::json::value settings_config;  // the client's settings; for Codex an object with `config` (TOML text)
  std::optional<std::string> website_url;
  std::optional<std::string> category;
  std::optional<std::int64_t> created_at;
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> notes;
  std::optional<ProviderMeta> meta;
  std::optional<std::string> icon;
  std::optional<std::string> icon_color;
  bool in_failover_queue = false;

  friend bool operator==(const Provider&, const Provider&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Provider;
    return define("Provider", field("id", &S::id), field("name", &S::name),
                  field("settingsConfig", &S::settings_config), field("websiteUrl", &S::website_url),
                  field("category", &S::category), field("createdAt", &S::created_at),
                  field("sortIndex", &S::sort_index), field("notes", &S::notes), field("meta", &S::meta),
                  field("icon", &S::icon), field("iconColor", &S::icon_color),
                  field("inFailoverQueue", &S::in_failover_queue).defaulted());
  }
};

/// One application's providers (in the order read) and its current provider id.
struct ProviderManager {
  record::Map<Provider> providers;
  std::string current;

  friend bool operator==(const ProviderManager&, const ProviderManager&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ProviderManager;
    return define("ProviderManager", field("providers", &S::providers), field("current", &S::current));
  }
};

/// The key field of the Anthropic Messages format: a provider of that format naming it sends
/// its key as "x-api-key" (any other field, or none, sends "Authorization: Bearer").
inline constexpr std::string_view kAnthropicApiKeyField = "ANTHROPIC_API_KEY";

/// The key field of a connection the program writes from an API format: "ANTHROPIC_API_KEY" for
/// "anthropic" (any ASCII case), none for every other format.
std::optional<std::string> key_field_for_format(std::string_view api_format);

/// The connections the program writes itself from a base URL, a key and an API format (the custom
/// Codex connection, the service's managed connection) were once saved in the Anthropic format
/// without their key field. Such a record gets the field as it is read; a record that names a
/// field keeps it, and nothing is written until the record is next saved.
void complete_written_key_field(Provider& provider);

/// `ProviderMeta` as compact JSON text (the provider store's `meta` column).
std::string meta_to_text(const ProviderMeta& meta);

/// Reads `ProviderMeta` from JSON text; the error carries the position.
record::ReadResult<ProviderMeta> meta_from_text(std::string_view text);

}  // namespace larkspan::app_config
