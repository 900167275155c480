// The Codex provider adapter: everything the forwarding path derives from one
// stored `Provider` record (official or not, base URL, API key and its header,
// configured model, wire format, URL join, model substitution, prompt cache key).
// Pure reads of the record; never touches the network or the database, never
// logs a key. A plain record is read anew on every call (its config text parsed
// each time); a `PreparedProvider` answers from the facts derived when it was built.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/core/proxy_error.hpp"
#include "proxy/upstream/prepared_provider.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

using app_config::Provider;

/// Fixed URLs and hosts (settings of this program).
inline constexpr std::string_view kOfficialBaseUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kXaiBaseUrl = "https://api.x.ai/v1";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kXaiApiHost = "api.x.ai";
inline constexpr std::string_view kKimiApiHost = "api.kimi.com";

struct ProviderTemplate {
  std::string model;
  std::string base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> env_key;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool is_official_provider(const Provider& provider);
bool is_codex_oauth_provider(const Provider& provider);
bool is_xai_oauth_provider(const Provider& provider);
ProxyResult<std::string> provider_base_url(const Provider& provider);
std::optional<ProviderApiKey> provider_api_key(const Provider& provider);
ProxyResult<HeaderList> auth_headers(const ProviderApiKey& key);
ProxyResult<std::string> auth_header_value(std::string_view text);
bool provider_codex_settings(const Provider& provider);
/// `endpoint` (a path, maybe with a query) after the path of `base`, a "/v1" that ends the
/// one and starts the other written once; the base's query kept ahead of the endpoint's,
/// its fragment dropped.
std::string join_endpoint_url(std::string_view base, std::string_view endpoint);
std::optional<std::string> provider_model(const Provider& provider);
std::optional<ProviderTemplate> parse_provider_template(std::string_view config_text);
std::optional<std::string> active_model_provider_wire_api(std::optional<std::string_view> config_text);
bool is_chat_format_word(std::string_view word);
bool is_anthropic_format_word(std::string_view word);
bool is_chat_format(const Provider& provider);
bool is_anthropic_format(const Provider& provider);
bool is_chat_completions_url(std::string_view url);
ProviderDialect provider_dialect(const Provider& provider);
bool is_chat_conversion_path(const Provider& provider, std::string_view path);
bool is_anthropic_conversion_path(const Provider& provider, std::string_view path);
bool is_xai_provider(const Provider& provider);
std::optional<std::string> substitute_catalog_model(const Provider& provider, boost::json::value& body);
std::optional<std::string> substitute_catalog_model_for_chat(const Provider& provider,
                                                             boost::json::value& body);
bool supports_json_schema_output(const Provider& provider);
bool prompt_cache_key_mode(const Provider& provider, boost::json::value& body,
                           std::optional<std::string_view> first, std::optional<std::string_view> second);

/// The same answers from a prepared provider's facts (the official provider's URL read now).
ProxyResult<std::string> provider_base_url(const PreparedProvider& provider);
std::optional<ProviderApiKey> provider_api_key(const PreparedProvider& provider);
bool provider_codex_settings(const PreparedProvider& provider);
std::optional<std::string> provider_model(const PreparedProvider& provider);
bool is_chat_format(const PreparedProvider& provider);
bool is_anthropic_format(const PreparedProvider& provider);
ProviderDialect provider_dialect(const PreparedProvider& provider);
bool is_chat_conversion_path(const PreparedProvider& provider, std::string_view path);
bool is_anthropic_conversion_path(const PreparedProvider& provider, std::string_view path);
bool is_xai_provider(const PreparedProvider& provider);
std::optional<std::string> substitute_catalog_model(const PreparedProvider& provider,
                                                    boost::json::value& body);
std::optional<std::string> substitute_catalog_model_for_chat(const PreparedProvider& provider,
                                                             boost::json::value& body);
bool supports_json_schema_output(const PreparedProvider& provider);
bool prompt_cache_key_mode(const PreparedProvider& provider, boost::json::value& body,
                           std::optional<std::string_view> first, std::optional<std::string_view> second);

/// Readers of Codex config texts used above.
std::optional<std::string> config_base_url(std::string_view config_text);
std::optional<std::string> config_bearer_token(std::string_view config_text);
std::optional<std::string> auth_json_api_key(const boost::json::value& auth);

}  // namespace larkspan::proxy::upstream
