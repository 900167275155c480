#include "proxy/upstream/provider_adapter.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/support/text.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "proxy/upstream/catalog_hosts.hpp"

namespace larkspan::proxy::upstream::codex {
namespace json = boost::json;

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

/// The parsed config text, or null when it does not parse. Every attempt reads the same
/// few provider configs several times, so each thread keeps its last few parses.
std::shared_ptr<const toml::table> parse_toml(std::string_view text) {
  constexpr std::size_t kRemembered = 8;
  struct Parsed {
    std::string text;
    std::shared_ptr<const toml::table> table;
  };
  thread_local std::vector<Parsed> remembered;
  for (auto it = remembered.begin(); it != remembered.end(); ++it) {
    if (it->text != text) continue;
    auto table = it->table;
    std::rotate(remembered.begin(), it, it + 1);  // most recent first
    return table;
  }
  std::shared_ptr<const toml::table> table;
  if (auto result = toml_edit::parse_tomlpp(text))
    table = std::make_shared<const toml::table>(std::move(result).table());
  if (remembered.size() == kRemembered) remembered.pop_back();
  remembered.insert(remembered.begin(), Parsed{std::string(text), table});
  return table;
}

std::optional<std::string> nonblank(std::string_view s) {
  auto t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> toml_nonblank_string(const toml::table& table, std::string_view key) {
  if (auto v = table[key].value<std::string>()) return nonblank(*v);
  return std::nullopt;
}

const json::value* member(const json::value& v, std::string_view key) {
  if (auto* o = v.if_object()) return o->if_contains(key);
  return nullptr;
}

std::optional<std::string_view> string_member(const json::value& v, std::string_view key) {
  if (auto* m = member(v, key)) {
    if (auto* s = m->if_string()) return std::string_view(*s);
  }
  return std::nullopt;
}

/// The active provider's table of a parsed config, when it exists.
const toml::table* active_provider_table(const toml::table& root) {
  auto name = root["model_provider"].value<std::string>();
  if (!name) return nullptr;
  std::string key(text::trim(*name));
  return root["model_providers"][key].as_table();
}

/// The base URL member of settingsConfig ("base_url", else "baseURL"), when the member so found is a string.
std::optional<std::string_view> settings_base_url_member(const json::value& settings, bool* present) {
  const json::value* m = member(settings, "base_url");
  if (!m) m = member(settings, "baseURL");
  if (present) *present = m != nullptr;
  if (m && m->is_string()) return std::string_view(m->get_string());
  return std::nullopt;
}

std::optional<std::string_view> config_text(const Provider& p) {
  if (auto* c = member(p.settings_config, "config")) {
    if (auto* s = c->if_string()) return std::string_view(*s);
  }
  return std::nullopt;
}

std::string lower_host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(text::trim(url));
  if (!parsed) return {};
  return text::ascii_lower(parsed->encoded_host());
}

}  // namespace

bool is_official_provider(const Provider& p) {
  return p.id == "codex-official" && p.category && *p.category == "official";
}

bool is_codex_oauth_provider(const Provider& p) {
  return p.meta && p.meta->provider_type && *p.meta->provider_type == "codex_oauth";
}

bool is_xai_oauth_provider(const Provider& p) {
  return p.meta && p.meta->provider_type && *p.meta->provider_type == "xai_oauth";
}

std::optional<std::string> config_base_url(std::string_view config) {
  auto root = parse_toml(config);
  if (!root) return std::nullopt;
  if (auto* table = active_provider_table(*root)) {
    if (auto v = (*table)["base_url"].value<std::string>()) return *v;
  }
  if (auto v = (*root)["base_url"].value<std::string>()) return *v;
  return std::nullopt;
}

std::optional<std::string> config_bearer_token(std::string_view config) {
  if (config.find("experimental_bearer_token") == std::string_view::npos) return std::nullopt;
  auto root = parse_toml(config);
  if (!root) return std::nullopt;
  std::optional<std::string> v;
  if (auto* table = active_provider_table(*root))
    v = (*table)["experimental_bearer_token"].value<std::string>();
  if (!v) v = (*root)["experimental_bearer_token"].value<std::string>();
  if (!v) return std::nullopt;
  return nonblank(*v);
}

std::optional<std::string> auth_json_api_key(const json::value& auth) {
  if (auto s = string_member(auth, "OPENAI_API_KEY")) return nonblank(*s);
  return std::nullopt;
}

std::optional<ProviderTemplate> parse_provider_template(std::string_view config) {
  auto root = parse_toml(config);
  if (!root) return std::nullopt;
  auto* models = (*root)["models"].as_table();
  if (!models) return std::nullopt;
  auto def = (*models)["default"].value<std::string>();
  if (!def) return std::nullopt;
  auto* entry = (*root)["model"][std::string(text::trim(*def))].as_table();
  if (!entry) return std::nullopt;
  auto model = (*entry)["model"].value<std::string>();
  auto base = (*entry)["base_url"].value<std::string>();
  if (!model || !base) return std::nullopt;
  ProviderTemplate t;
  t.model = std::string(text::trim(*model));
  t.base_url = strip_trailing_slashes(*base);
  t.api_key = toml_nonblank_string(*entry, "api_key");
  t.env_key = toml_nonblank_string(*entry, "env_key");
  return t;
}

ProxyResult<std::string> provider_base_url(const Provider& p) {
  auto missing = [] { return error::fail(ProxyError::config_error("Codex Provider 缺少 base_url 设置")); };
  if (is_official_provider(p)) {
    auto official = official_codex_base_url();
    if (!official) return error::fail(ProxyError::config_error(official.error().display()));
    return std::move(*official);
  }
  if (is_xai_oauth_provider(p)) return std::string(kXaiBaseUrl);
  const json::value& s = p.settings_config;
  if (!s.is_object()) return missing();
  if (auto v = string_member(s, "base_url")) return strip_trailing_slashes(*v);
  if (auto v = string_member(s, "baseURL")) return strip_trailing_slashes(*v);
  if (auto* c = member(s, "config")) {
    if (c->is_object()) {
      if (auto v = string_member(*c, "base_url")) return strip_trailing_slashes(*v);
    } else if (auto* text = c->if_string()) {
      std::string_view cfg = *text;
      if (auto t = parse_provider_template(cfg)) return t->base_url;
      if (!parse_toml(cfg)) {
        for (auto [open, close] :
             {std::pair<std::string_view, char>{"base_url = \"", '"'}, {"base_url = '", '\''}}) {
          auto at = cfg.find(open);
          if (at == std::string_view::npos) continue;
          auto start = at + open.size();
          auto end = cfg.find(close, start);
          if (end == std::string_view::npos) continue;
          return strip_trailing_slashes(cfg.substr(start, end - start));
        }
        return missing();
      }
      if (auto v = config_base_url(cfg)) return strip_trailing_slashes(*v);
      return missing();
    }
  }
  return missing();
}

std::optional<ProviderApiKey> provider_api_key(const Provider& p) {
  const json::value& s = p.settings_config;
  if (!s.is_object()) return std::nullopt;
  bool use_bearer = true;
  if (is_anthropic_format(p) && p.meta && p.meta->api_key_field &&
      text::ascii_lower(*p.meta->api_key_field) == "anthropic_api_key") {
    use_bearer = false;
  }
  auto make = [&](std::string key) { return ProviderApiKey{std::move(key), use_bearer}; };
  if (auto* env = member(s, "env")) {
    if (auto v = string_member(*env, "OPENAI_API_KEY")) {
      if (auto k = nonblank(*v)) return make(*k);
    }
  }
  if (auto* auth = member(s, "auth")) {
    if (auto k = auth_json_api_key(*auth)) return make(*k);
  }
  {
    const json::value* m = member(s, "apiKey");
    if (!m) m = member(s, "api_key");
    if (m && m->is_string()) {
      if (auto k = nonblank(m->get_string())) return make(*k);
    }
  }
  if (auto* c = member(s, "config")) {
    if (c->is_object()) {
      const json::value* m = member(*c, "api_key");
      if (!m) m = member(*c, "apiKey");
      if (m && m->is_string()) {
        if (auto k = nonblank(m->get_string())) return make(*k);
      }
    } else if (auto* text = c->if_string()) {
      if (auto t = parse_provider_template(*text)) {
        if (t->api_key) return make(*t->api_key);
        if (t->env_key) {
          if (const char* v = std::getenv(t->env_key->c_str())) {
            if (auto k = nonblank(v)) return make(*k);
          }
        }
      }
      if (auto k = config_bearer_token(*text)) return make(*k);
    }
  }
  return std::nullopt;
}

ProxyResult<std::string> auth_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) {
      return error::fail(ProxyError::auth_error("invalid auth header value: contains a control character"));
    }
  }
  return std::string(value);
}

ProxyResult<HeaderList> auth_headers(const ProviderApiKey& key) {
  if (key.use_bearer) {
    auto v = auth_header_value("Bearer " + key.key);
    if (!v) return std::unexpected(v.error());
    return HeaderList{{"authorization", std::move(*v)}};
  }
  auto v = auth_header_value(key.key);
  if (!v) return std::unexpected(v.error());
  return HeaderList{{"x-api-key", std::move(*v)}};
}

bool provider_codex_settings(const Provider& p) {
  auto cfg = config_text(p);
  if (!cfg) return false;
  auto root = parse_toml(*cfg);
  if (!root) return false;
  auto* table = active_provider_table(*root);
  if (!table) return false;
  if (auto r = (*table)["requires_openai_auth"].value<bool>(); r && *r) return false;
  if (toml_nonblank_string(*table, "env_key")) return true;
  for (const char* name : {"http_headers", "env_http_headers"}) {
    if (auto* headers = (*table)[name].as_table()) {
      for (const auto& [k, v] : *headers) {
        std::string lower = text::ascii_lower(k.str());
        if (lower == "authorization" || lower == "x-api-key" || lower == "x-goog-api-key") return true;
      }
    }
  }
  return false;
}

std::string join_endpoint_url(std::string_view base, std::string_view endpoint) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  bool has_path;
  if (base.ends_with("/v1")) {
    has_path = true;
  } else if (auto scheme = base.find("://"); scheme != std::string_view::npos) {
    has_path = base.find('/', scheme + 3) != std::string_view::npos;
  } else {
    has_path = base.find('/') != std::string_view::npos;
  }
  std::string out(base);
  out += has_path ? "/" : "/v1/";
  out += endpoint;
  for (auto at = out.find("/v1/v1"); at != std::string::npos; at = out.find("/v1/v1")) out.erase(at, 3);
  return out;
}

std::optional<std::string> provider_model(const Provider& p) {
  if (auto v = string_member(p.settings_config, "model")) {
    if (auto m = nonblank(*v)) return m;
  }
  if (auto cfg = config_text(p)) {
    if (auto t = parse_provider_template(*cfg)) return t->model;
    if (auto root = parse_toml(*cfg)) {
      if (auto m = (*root)["model"].value<std::string>()) return nonblank(*m);
    }
  }
  return std::nullopt;
}

std::optional<std::string> active_model_provider_wire_api(std::optional<std::string_view> config) {
  if (!config) return std::nullopt;
  auto root = parse_toml(*config);
  if (!root) return std::nullopt;
  if (auto* table = active_provider_table(*root)) {
    if (auto v = (*table)["wire_api"].value<std::string>()) return *v;
  }
  if (auto v = (*root)["wire_api"].value<std::string>()) return *v;
  return std::nullopt;
}

bool is_chat_format_word(std::string_view word) {
  std::string w = text::ascii_lower(word);
  return w == "chat" || w == "openai_chat" || w == "openai-chat" || w == "chat_completions" ||
         w == "chat-completions" || w == "openai_chat_completions";
}

bool is_anthropic_format_word(std::string_view word) {
  std::string w = text::ascii_lower(word);
  return w == "claude" || w == "messages" || w == "anthropic" || w == "anthropic_messages" ||
         w == "anthropic-messages";
}

bool is_chat_completions_url(std::string_view url) {
  return text::ascii_lower(strip_trailing_slashes(url)).ends_with("/chat/completions");
}

namespace {

std::optional<bool> explicit_format(const Provider& p, bool (*word)(std::string_view)) {
  if (p.meta && p.meta->api_format) return word(*p.meta->api_format);
  if (!p.settings_config.is_object()) return false;
  if (auto v = string_member(p.settings_config, "api_format")) return word(*v);
  if (auto v = string_member(p.settings_config, "apiFormat")) return word(*v);
  if (auto wire = active_model_provider_wire_api(config_text(p))) return word(*wire);
  return std::nullopt;
}

}  // namespace

bool is_chat_format(const Provider& p) {
  if (is_official_provider(p) || is_xai_oauth_provider(p)) return false;
  if (auto f = explicit_format(p, &is_chat_format_word)) return *f;
  bool present = false;
  if (auto url = settings_base_url_member(p.settings_config, &present)) return is_chat_completions_url(*url);
  if (auto cfg = config_text(p)) {
    if (auto url = config_base_url(*cfg)) return is_chat_completions_url(*url);
  }
  return false;
}

bool is_anthropic_format(const Provider& p) {
  if (is_official_provider(p) || is_xai_oauth_provider(p)) return false;
  return explicit_format(p, &is_anthropic_format_word).value_or(false);
}

ProviderDialect provider_dialect(const Provider& p) {
  if (is_official_provider(p) || is_xai_oauth_provider(p)) return ProviderDialect::Responses;
  if (is_anthropic_format(p)) return ProviderDialect::Anthropic;
  if (p.meta && p.meta->api_format) {
    if (*p.meta->api_format == "openai_responses") return ProviderDialect::Responses;
    if (*p.meta->api_format == "anthropic") return ProviderDialect::Anthropic;
  }
  return ProviderDialect::Chat;
}

namespace {

bool is_conversion_path(std::string_view path) {
  std::string_view p = path.substr(0, path.find('?'));
  return p == "/responses" || p == "/v1/responses" || p == "/responses/compact" ||
         p == "/v1/responses/compact";
}

}  // namespace

bool is_chat_conversion_path(const Provider& p, std::string_view path) {
  return is_conversion_path(path) && is_chat_format(p);
}

bool is_anthropic_conversion_path(const Provider& p, std::string_view path) {
  return is_conversion_path(path) && is_anthropic_format(p);
}

bool is_xai_provider(const Provider& p) {
  if (is_xai_oauth_provider(p)) return true;
  if (is_chat_format(p) || is_anthropic_format(p)) return false;
  auto base = provider_base_url(p);
  if (!base) return false;
  return lower_host_of(*base) == kXaiApiHost;
}

std::optional<std::string> substitute_catalog_model(const Provider& p, json::value& body) {
  std::vector<std::string> catalog;
  if (auto* mc = member(p.settings_config, "modelCatalog")) {
    if (auto* models = member(*mc, "models"); models && models->is_array()) {
      for (const auto& m : models->get_array()) {
        if (auto v = string_member(m, "model")) {
          if (auto t = nonblank(*v)) catalog.push_back(*t);
        }
      }
    }
  }
  std::optional<std::string> requested;
  if (auto v = string_member(body, "model")) requested = nonblank(*v);
  if (requested && std::find(catalog.begin(), catalog.end(), *requested) != catalog.end()) return requested;
  auto configured = provider_model(p);
  if (!configured) return std::nullopt;
  if (requested && *requested != *configured) {
    spdlog::warn("[Codex] requested model {} is not in provider {} catalog; sending {} instead", *requested,
                 p.id, *configured);
  }
  if (auto* o = body.if_object()) (*o)["model"] = *configured;
  return configured;
}

std::optional<std::string> substitute_catalog_model_for_chat(const Provider& p, json::value& body) {
  if (!is_chat_format(p)) return std::nullopt;
  return substitute_catalog_model(p, body);
}

bool supports_json_schema_output(const Provider& p) {
  if (p.meta && p.meta->codex_chat_reasoning && p.meta->codex_chat_reasoning->supports_json_schema) {
    return *p.meta->codex_chat_reasoning->supports_json_schema;
  }
  auto base = provider_base_url(p);
  std::string url = base ? text::ascii_lower(*base) : std::string();
  for (std::string_view pattern : {"api.openai.com", ".openai.azure.com", "openrouter.ai",
                                   "generativelanguage.googleapis.com", "api.x.ai", "api.mistral.ai"}) {
    if (url.find(pattern) != std::string::npos) return true;
  }
  return false;
}

bool prompt_cache_key_mode(const Provider& p, json::value& body, std::optional<std::string_view> first,
                           std::optional<std::string_view> second) {
  std::string mode = p.meta && p.meta->prompt_cache_routing ? *p.meta->prompt_cache_routing : "auto";
  if (mode == "disabled") return false;
  if (mode != "enabled") {
    std::optional<std::string> base;
    bool present = false;
    if (auto v = settings_base_url_member(p.settings_config, &present)) {
      base = std::string(*v);
    } else if (auto cfg = config_text(p)) {
      base = config_base_url(*cfg);
    }
    if (!base) return false;
    auto parsed = boost::urls::parse_uri(text::trim(*base));
    if (!parsed) return false;
    std::string host = text::ascii_lower(parsed->encoded_host());
    std::string path = strip_trailing_slashes(parsed->path());
    if (!(host == kOpenAiApiHost || (host == kKimiApiHost && path == "/coding"))) return false;
  }
  std::optional<std::string> key;
  if (first) key = nonblank(*first);
  if (!key && second) key = nonblank(*second);
  if (!key) return false;
  auto* o = body.if_object();
  if (!o) return false;
  (*o)["prompt_cache_key"] = *key;
  return true;
}

}  // namespace larkspan::proxy::upstream::codex
