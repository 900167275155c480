// A provider as the forwarding path shares it: the stored record, read-only, with the facts
// the Codex provider adapter derives from it (its config text parsed once). Built when the
// providers change and passed by pointer through a request and its attempts; a request that
// changes a provider for itself builds a new one from a changed copy and leaves the shared
// one alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/core/proxy_error.hpp"
#include "proxy/upstream/url_facts.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

struct ProviderApiKey {
  std::string key;  // trimmed; a secret
  bool use_bearer = true;
};

/// Where a provider's API key comes from, in this order: a key written in its settings, the
/// environment variable its config template names (read when the key is asked for), the
/// config's bearer token. Holds secrets; never logged.
struct ApiKeySource {
  std::optional<std::string> written;
  std::optional<std::string> env_name;
  std::optional<std::string> bearer_token;
  bool use_bearer = true;
};

enum class ProviderDialect { Chat, Responses, Anthropic };

/// What the forwarding path reads of a provider besides its record. The base URL, the xAI
/// flag and the JSON-schema flag do not hold for the official provider, whose URL follows the
/// catalog hosts setting and is read when asked for.
struct ProviderFacts {
  ProxyResult<std::string> base_url;
  ApiKeySource api_key;
  std::optional<std::string> configured_model;
  /// The non-blank models of settingsConfig.modelCatalog.models, in order.
  std::vector<std::string> catalog_models;
  bool chat_format = false;
  bool anthropic_format = false;
  ProviderDialect dialect = ProviderDialect::Chat;
  bool codex_settings = false;
  bool xai = false;
  bool json_schema_output = false;
  /// The base URL is one whose prompt cache routing is on by default (OpenAI, Kimi coding).
  bool cache_key_host = false;
  /// The base URL as the settings write it, unchecked (the Chat reasoning style matches in it).
  std::string written_base_url;
  /// The canonical JSON of the settings and of the request overrides, as the Chat tool-call
  /// history's scope fingerprint takes them.
  std::string settings_text;
  std::string overrides_text;
};

/// The facts of a record (its config text parsed once).
ProviderFacts derive_facts(const app_config::Provider& provider);

struct PreparedProvider : app_config::Provider {
  explicit PreparedProvider(app_config::Provider record);

  upstream::ProviderFacts facts;
  /// The facts of the URL its requests went to last (a function of the URL's text alone).
  UrlFactsMemo url_facts;
};

/// Shared read-only; never null where a provider is required.
using ProviderRef = std::shared_ptr<const PreparedProvider>;

ProviderRef prepare_provider(app_config::Provider record);

}  // namespace larkspan::proxy::upstream
