/*
 * Answers what a request needs to know about its provider (base URL, key, auth header, model, wire
 * format) and makes the matching edits to the request body. Small readers over the settings JSON
 * and the TOML text inside it feed one helper per question, which takes the record and a parsed
 * Config. The public provider questions come in two overloads: the plain one parses the config
 * during the call, the PreparedProvider one uses what derive_facts stored. Both rest on the same
 * helpers, so a rule changed there changes for both.
 */
#include "proxy/upstream/provider_adapter.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/support/text.hpp"
#include "base/support/url_join.hpp"
#include "base/support/url_read.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "proxy/convert/chat/chat_history.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/upstream/catalog_hosts.hpp"
#include "proxy/upstream/endpoint.hpp"
#include "proxy/upstream/reasoning_style.hpp"

namespace larkspan::proxy::upstream {
namespace json = boost::json;

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

/// The parsed config text, or null when it does not parse.
std::shared_ptr<const toml::table> parse_toml(std::string_view text) {
  auto result = toml_edit::parse_tomlpp(text);
  if (!result) return nullptr;
  return std::make_shared<const toml::table>(std::move(result).table());
}

// Turns blank text into none, so callers can go through several sources without testing for empty
// strings.
std::optional<std::string> nonblank(std::string_view s) {
  auto t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A value of another type, such as a number, counts as missing.
std::optional<std::string> toml_nonblank_string(const toml::table& table, std::string_view key) {
  if (auto v = table[key].value<std::string>()) return nonblank(*v);
  return std::nullopt;
}

// Null both for a missing key and for a `v` that is no object, so lookups can be chained without
// type checks. The pointer leads into `v`.
const json::value* member(const json::value& v, std::string_view key) {
  if (auto* o = v.if_object()) return o->if_contains(key);
  return nullptr;
}

// The view points into `v` and holds only while that value lives unchanged.
std::optional<std::string_view> string_member(const json::value& v, std::string_view key) {
  if (auto* m = member(v, key)) {
    if (auto* s = m->if_string()) return std::string_view(*s);
  }
  return std::nullopt;
}

/// The active provider's table of a parsed config, when it exists.
const toml::table* active_provider_table(const toml::table& root) {
  // The name is trimmed before the lookup: `model_provider = " acme "` selects
  // `[model_providers.acme]`. A missing table anywhere on the way ends in null, not in an error.
  auto name = root["model_provider"].value<std::string>();
  if (!name) return nullptr;
  std::string key(text::trim(*name));
  return root["model_providers"][key].as_table();
}

/// The base URL member of settingsConfig ("base_url", else "baseURL"), when the member so found is a string.
std::optional<std::string_view> settings_base_url_member(const json::value& settings, bool* present) {
  // The first spelling that exists decides. With "base_url" set to a number and "baseURL" to a
  // string, the result is none while `present` is true.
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

// Empty when the URL does not parse, so a comparison with a host name just fails.
std::string lower_host_of(std::string_view url) {
  auto parsed = url_read::uri(text::trim(url));
  if (!parsed) return {};
  return text::ascii_lower(parsed->encoded_host());
}

}  // namespace

// Both the id and the category have to match; a record with only one of them is handled by its
// settings like any other.
bool is_official_provider(const Provider& p) {
  return p.id == "codex-official" && p.category && *p.category == "official";
}

bool is_codex_oauth_provider(const Provider& p) {
  return p.meta && p.meta->provider_type && *p.meta->provider_type == "codex_oauth";
}

bool is_xai_oauth_provider(const Provider& p) {
  return p.meta && p.meta->provider_type && *p.meta->provider_type == "xai_oauth";
}

namespace {

/// A provider's config text (settingsConfig.config when a string) and its parse (null when
/// it does not parse).
struct Config {
  // A view into the provider's settings, so a Config must not outlive the record it came from.
  std::optional<std::string_view> text;
  // Also null when there is no config text at all; `text` tells the two cases apart.
  std::shared_ptr<const toml::table> root;
};

Config config_of(const Provider& p) {
  Config c;
  c.text = config_text(p);
  if (c.text) c.root = parse_toml(*c.text);
  return c;
}

// The active provider's table goes before the top level. An empty string counts as found and ends
// the search.
std::optional<std::string> base_url_in(const toml::table& root) {
  if (auto* table = active_provider_table(root)) {
    if (auto v = (*table)["base_url"].value<std::string>()) return *v;
  }
  if (auto v = root["base_url"].value<std::string>()) return *v;
  return std::nullopt;
}

// A plain substring search that saves the lookup, and in config_bearer_token the TOML parse, when
// the name does not occur. A comment mentioning the name passes too; the real lookup then decides.
bool mentions_bearer_token(std::string_view config) {
  return config.find("experimental_bearer_token") != std::string_view::npos;
}

std::optional<std::string> bearer_token_in(const toml::table* root) {
  if (!root) return std::nullopt;
  std::optional<std::string> v;
  if (auto* table = active_provider_table(*root))
    v = (*table)["experimental_bearer_token"].value<std::string>();
  // The top level is asked only when the active table has no such string. A blank token in the
  // table ends as none and does not lead on to the top level.
  if (!v) v = (*root)["experimental_bearer_token"].value<std::string>();
  if (!v) return std::nullopt;
  return nonblank(*v);
}

// Follows `[models] default = "x"` to the entry `[model.x]`, which must have both `model` and
// `base_url`. If any link is missing the result is none, and callers go on to read the config in
// its `model_providers` form.
std::optional<ProviderTemplate> template_in(const toml::table* root) {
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

std::optional<std::string> wire_api_in(const toml::table* root) {
  if (!root) return std::nullopt;
  if (auto* table = active_provider_table(*root)) {
    if (auto v = (*table)["wire_api"].value<std::string>()) return *v;
  }
  if (auto v = (*root)["wire_api"].value<std::string>()) return *v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> config_base_url(std::string_view config) {
  auto root = parse_toml(config);
  if (!root) return std::nullopt;
  return base_url_in(*root);
}

std::optional<std::string> config_bearer_token(std::string_view config) {
  if (!mentions_bearer_token(config)) return std::nullopt;
  // The temporary table lives until the end of this expression and the result owns its string, so
  // nothing refers to the table afterwards.
  return bearer_token_in(parse_toml(config).get());
}

std::optional<std::string> auth_json_api_key(const json::value& auth) {
  if (auto s = string_member(auth, "OPENAI_API_KEY")) return nonblank(*s);
  return std::nullopt;
}

std::optional<ProviderTemplate> parse_provider_template(std::string_view config) {
  return template_in(parse_toml(config).get());
}

std::optional<std::string> active_model_provider_wire_api(std::optional<std::string_view> config) {
  if (!config) return std::nullopt;
  return wire_api_in(parse_toml(*config).get());
}

// Tab is the one control character let through. Refusing CR and LF keeps a key from breaking the
// header into further lines.
ProxyResult<std::string> auth_header_value(std::string_view value) {
  for (char c : value) {
    // Without the cast, bytes from 128 up would be negative where char is signed, fall under 32
    // and be refused.
    auto u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) {
      return error::fail(ProxyError::auth_error("invalid auth header value: contains a control character"));
    }
  }
  return std::string(value);
}

// The key travels in exactly one header, "authorization" or "x-api-key", and a key with a
// forbidden character yields the error instead of a header.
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

std::string join_endpoint_url(std::string_view base, std::string_view endpoint) {
  const auto address = url_join::split(base);
  std::string_view head = address.before_query;
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  auto [path, query] = split_query(endpoint);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  bool has_path;
  if (head.ends_with("/v1")) {
    has_path = true;
  } else if (auto scheme = head.find("://"); scheme != std::string_view::npos) {
    // The search starts behind "://", whose own slashes would otherwise pass for a path.
    has_path = head.find('/', scheme + 3) != std::string_view::npos;
  } else {
    has_path = head.find('/') != std::string_view::npos;
  }
  const std::string_view query_text = query.value_or(std::string_view());
  std::string out;
  out.reserve(head.size() + path.size() + address.query.size() + query_text.size() + 6);
  out += head;
  out += has_path ? "/" : "/v1/";
  out += path;
  for (auto at = out.find("/v1/v1"); at != std::string::npos; at = out.find("/v1/v1")) out.erase(at, 3);
  url_join::append_query(out, address.query, query_text);
  return out;
}

// Ignores case but compares the whole word, without trimming.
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

// Trailing slashes are dropped first, so ".../chat/completions/" counts as well.
bool is_chat_completions_url(std::string_view url) {
  return text::ascii_lower(strip_trailing_slashes(url)).ends_with("/chat/completions");
}

namespace {

ProxyResult<std::string> missing_base_url() {
  return error::fail(ProxyError::config_error("Codex Provider 缺少 base_url 设置"));
}

/// The base URL of the official and the xAI OAuth providers, which no setting of theirs names.
ProxyResult<std::string> fixed_base_url(const Provider& p) {
  // Callers must have established that the provider is official or xAI OAuth: whatever is not
  // official gets the xAI URL here.
  if (!is_official_provider(p)) return std::string(kXaiBaseUrl);
  auto official = official_codex_base_url();
  if (!official) return error::fail(ProxyError::config_error(official.error().display()));
  return std::move(*official);
}

bool has_fixed_base_url(const Provider& p) { return is_official_provider(p) || is_xai_oauth_provider(p); }

/// The base URL a provider's settings name (neither official nor xAI OAuth).
ProxyResult<std::string> configured_base_url(const Provider& p, const Config& cfg) {
  // Sources in order: "base_url", "baseURL", then "config" as an object or as TOML text. The first
  // string found wins, and a member of another type is passed over.
  const json::value& s = p.settings_config;
  if (!s.is_object()) return missing_base_url();
  if (auto v = string_member(s, "base_url")) return strip_trailing_slashes(*v);
  if (auto v = string_member(s, "baseURL")) return strip_trailing_slashes(*v);
  if (auto* c = member(s, "config")) {
    if (c->is_object()) {
      if (auto v = string_member(*c, "base_url")) return strip_trailing_slashes(*v);
    } else if (cfg.text) {
      std::string_view text = *cfg.text;
      // A complete template settles the URL before `model_providers` is looked at; template_in has
      // already stripped its trailing slashes.
      if (auto t = template_in(cfg.root.get())) return t->base_url;
      if (!cfg.root) {
        for (auto [open, close] :
             {std::pair<std::string_view, char>{"base_url = \"", '"'}, {"base_url = '", '\''}}) {
          auto at = text.find(open);
          if (at == std::string_view::npos) continue;
          auto start = at + open.size();
          auto end = text.find(close, start);
          if (end == std::string_view::npos) continue;
          return strip_trailing_slashes(text.substr(start, end - start));
        }
        return missing_base_url();
      }
      if (auto v = base_url_in(*cfg.root)) return strip_trailing_slashes(*v);
      return missing_base_url();
    }
  }
  return missing_base_url();
}

// One walk serves both format questions, with the word test passed in. None means no source names
// a format, and the caller may judge by other signs; false means a format is named but is not the
// one asked for. "openai_responses" in the meta, for example, gives false for Chat and for
// Anthropic alike. The meta goes before the settings, and those before the config's `wire_api`.
std::optional<bool> explicit_format(const Provider& p, const Config& cfg, bool (*word)(std::string_view)) {
  if (p.meta && p.meta->api_format) return word(*p.meta->api_format);
  if (!p.settings_config.is_object()) return false;
  if (auto v = string_member(p.settings_config, "api_format")) return word(*v);
  if (auto v = string_member(p.settings_config, "apiFormat")) return word(*v);
  if (auto wire = wire_api_in(cfg.root.get())) return word(*wire);
  return std::nullopt;
}

bool chat_format_of(const Provider& p, const Config& cfg) {
  if (has_fixed_base_url(p)) return false;
  if (auto f = explicit_format(p, cfg, &is_chat_format_word)) return *f;
  bool present = false;
  // Reached only when no source names a format. A URL string in the settings then decides alone;
  // the config's URL is read only when there is none.
  if (auto url = settings_base_url_member(p.settings_config, &present)) return is_chat_completions_url(*url);
  if (cfg.root) {
    if (auto url = base_url_in(*cfg.root)) return is_chat_completions_url(*url);
  }
  return false;
}

// Unlike Chat, this format is not inferred from a URL: without a format word the answer is no.
bool anthropic_format_of(const Provider& p, const Config& cfg) {
  if (has_fixed_base_url(p)) return false;
  return explicit_format(p, cfg, &is_anthropic_format_word).value_or(false);
}

// `anthropic_format` must be the answer of anthropic_format_of for the same record. Providers with
// a fixed base URL speak Responses whatever their format words say, and Chat is what remains when
// nothing else applies.
ProviderDialect dialect_of(const Provider& p, bool anthropic_format) {
  if (has_fixed_base_url(p)) return ProviderDialect::Responses;
  if (anthropic_format) return ProviderDialect::Anthropic;
  if (p.meta && p.meta->api_format) {
    if (*p.meta->api_format == "openai_responses") return ProviderDialect::Responses;
    if (*p.meta->api_format == "anthropic") return ProviderDialect::Anthropic;
  }
  return ProviderDialect::Chat;
}

// The first non-blank written key ends the walk: "env", "auth", the top-level key, then "config".
// The variable name and the bearer token are filled only when no written key was found, and both
// may be set together.
ApiKeySource api_key_source(const Provider& p, const Config& cfg, bool anthropic_format) {
  ApiKeySource source;
  const json::value& s = p.settings_config;
  if (!s.is_object()) return source;
  // Bearer is the default; the other header takes both the Anthropic format and a meta field that
  // names it. It is set ahead of the returns below so that it goes along with whichever key is
  // found.
  source.use_bearer = !(anthropic_format && p.meta && p.meta->api_key_field &&
                        text::ascii_lower(*p.meta->api_key_field) == "anthropic_api_key");
  if (auto* env = member(s, "env")) {
    if (auto v = string_member(*env, "OPENAI_API_KEY")) {
      // The assignment stores and tests at once: a blank value leaves `written` empty and the walk
      // goes on.
      if ((source.written = nonblank(*v))) return source;
    }
  }
  if (auto* auth = member(s, "auth")) {
    if ((source.written = auth_json_api_key(*auth))) return source;
  }
  {
    // Only the first spelling present is examined, so a blank "apiKey" does not lead on to
    // "api_key".
    const json::value* m = member(s, "apiKey");
    if (!m) m = member(s, "api_key");
    if (m && m->is_string()) {
      if ((source.written = nonblank(m->get_string()))) return source;
    }
  }
  if (auto* c = member(s, "config")) {
    if (c->is_object()) {
      const json::value* m = member(*c, "api_key");
      if (!m) m = member(*c, "apiKey");
      if (m && m->is_string()) {
        if ((source.written = nonblank(m->get_string()))) return source;
      }
    } else if (cfg.text) {
      if (auto t = template_in(cfg.root.get())) {
        if (t->api_key) {
          source.written = std::move(t->api_key);
          return source;
        }
        source.env_name = std::move(t->env_key);
      }
      // Looked up even when a template has named a variable, since key_from falls back to the
      // token when that variable is unset or blank.
      if (mentions_bearer_token(*cfg.text)) source.bearer_token = bearer_token_in(cfg.root.get());
    }
  }
  return source;
}

// An unset or blank variable is passed over without an error. The environment is read on each
// call, so a prepared provider also follows a change of the variable. None means that no source
// gave a key.
std::optional<ProviderApiKey> key_from(const ApiKeySource& source) {
  if (source.written) return ProviderApiKey{*source.written, source.use_bearer};
  if (source.env_name) {
    if (const char* v = std::getenv(source.env_name->c_str())) {
      if (auto k = nonblank(v)) return ProviderApiKey{std::move(*k), source.use_bearer};
    }
  }
  if (source.bearer_token) return ProviderApiKey{*source.bearer_token, source.use_bearer};
  return std::nullopt;
}

// True when the active provider's table brings its own credentials, through `env_key` or a header
// with one of the auth names. `requires_openai_auth = true` overrules both. Header names are
// compared without case, and their values are not looked at.
bool codex_settings_in(const toml::table* root) {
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

// A non-blank "model" in the settings goes first, then the template's model, then the config's
// top-level `model` string.
std::optional<std::string> configured_model(const Provider& p, const Config& cfg) {
  if (auto v = string_member(p.settings_config, "model")) {
    if (auto m = nonblank(*v)) return m;
  }
  if (cfg.text) {
    if (auto t = template_in(cfg.root.get())) return t->model;
    if (cfg.root) {
      if (auto m = (*cfg.root)["model"].value<std::string>()) return nonblank(*m);
    }
  }
  return std::nullopt;
}

std::vector<std::string> catalog_models_of(const Provider& p) {
  std::vector<std::string> catalog;
  if (auto* mc = member(p.settings_config, "modelCatalog")) {
    if (auto* models = member(*mc, "models"); models && models->is_array()) {
      // An entry without a usable "model" string is skipped on its own and does not void the rest.
      // Duplicates are kept.
      for (const auto& m : models->get_array()) {
        if (auto v = string_member(m, "model")) {
          if (auto t = nonblank(*v)) catalog.push_back(*t);
        }
      }
    }
  }
  return catalog;
}

// Both flags and `base` must come from the same record. An OAuth provider qualifies before any
// format is considered; for others a Chat or Anthropic format rules it out even on the xAI host.
// The host is compared whole, so a longer name ending in it does not match.
bool xai_of(const Provider& p, bool chat_format, bool anthropic_format,
            const ProxyResult<std::string>& base) {
  if (is_xai_oauth_provider(p)) return true;
  if (chat_format || anthropic_format) return false;
  if (!base) return false;
  return lower_host_of(*base) == kXaiApiHost;
}

// An explicit value in the meta wins in both directions. Otherwise the lower-cased URL is searched
// for known hosts as substrings: ".openai.azure.com" thus matches whatever resource name stands in
// front. A failed `base` becomes an empty string, which matches none of them.
bool json_schema_output_of(const Provider& p, const ProxyResult<std::string>& base) {
  if (p.meta && p.meta->codex_chat_reasoning && p.meta->codex_chat_reasoning->supports_json_schema) {
    return *p.meta->codex_chat_reasoning->supports_json_schema;
  }
  std::string url = base ? text::ascii_lower(*base) : std::string();
  for (std::string_view pattern : {"api.openai.com", ".openai.azure.com", "openrouter.ai",
                                   "generativelanguage.googleapis.com", "api.x.ai", "api.mistral.ai"}) {
    if (url.find(pattern) != std::string::npos) return true;
  }
  return false;
}

// A URL string in the settings is taken first, else the one in the config. On the Kimi host only
// the path "/coding" counts: "/coding/" matches once its slash is stripped, "/coding/v1" does not.
bool cache_key_host_of(const Provider& p, const Config& cfg) {
  std::optional<std::string> base;
  bool present = false;
  if (auto v = settings_base_url_member(p.settings_config, &present)) {
    base = std::string(*v);
  } else if (cfg.root) {
    base = base_url_in(*cfg.root);
  }
  if (!base) return false;
  auto parsed = url_read::uri(text::trim(*base));
  if (!parsed) return false;
  std::string host = text::ascii_lower(parsed->encoded_host());
  std::string path = strip_trailing_slashes(parsed->path());
  return host == kOpenAiApiHost || (host == kKimiApiHost && path == "/coding");
}

bool is_conversion_path(std::string_view path) {
  // Without a "?" `find` returns npos and substr keeps the whole path. "/v1/responses?x=1" is
  // therefore compared as "/v1/responses".
  std::string_view p = path.substr(0, path.find('?'));
  return p == "/responses" || p == "/v1/responses" || p == "/responses/compact" ||
         p == "/v1/responses/compact";
}

// Returns the model to send, or none when the request's model is not in the catalog and no model
// is configured; the body then stays as it is. With catalog [a, b] and a configured, a request for
// b stays b, one for c becomes a with a warning and a notice, and one without a model becomes a
// silently.
std::optional<std::string> substitute_model(const Provider& p, const std::vector<std::string>& catalog,
                                            const std::optional<std::string>& configured, json::value& body) {
  std::optional<std::string> requested;
  if (auto v = string_member(body, "model")) requested = nonblank(*v);
  if (requested && std::find(catalog.begin(), catalog.end(), *requested) != catalog.end()) return requested;
  if (!configured) return std::nullopt;
  if (requested && *requested != *configured) {
    spdlog::warn("[Codex] requested model {} is not in provider {} catalog; sending {} instead", *requested,
                 p.id, *configured);
    notices::push_notice("model_substituted", p.id, *requested, notices::NoticeSeverity::Warning,
                         "→ " + *configured);
  }
  if (auto* o = body.if_object()) (*o)["model"] = *configured;
  return configured;
}

/// Sets "prompt_cache_key" when the provider's routing mode allows it (`host_routes` answers
/// for the "auto" mode) and one of the candidate keys is not blank.
template <typename HostRoutes>
bool set_prompt_cache_key(const Provider& p, HostRoutes host_routes, json::value& body,
                          std::optional<std::string_view> first, std::optional<std::string_view> second) {
  std::string mode = p.meta && p.meta->prompt_cache_routing ? *p.meta->prompt_cache_routing : "auto";
  if (mode == "disabled") return false;
  // A mode other than "disabled" and "enabled" is treated as "auto". `host_routes` is a callable
  // so that its work, a config parse for plain records, is done only in that case.
  if (mode != "enabled" && !host_routes()) return false;
  std::optional<std::string> key;
  if (first) key = nonblank(*first);
  // `second` counts only when `first` is missing or blank. A "prompt_cache_key" already in the
  // body is overwritten, while every false return leaves the body untouched.
  if (!key && second) key = nonblank(*second);
  if (!key) return false;
  auto* o = body.if_object();
  if (!o) return false;
  (*o)["prompt_cache_key"] = *key;
  return true;
}

}  // namespace

// ---- plain records: read anew on every call ----------------------------------------------

ProxyResult<std::string> provider_base_url(const Provider& p) {
  // A fixed URL needs no config, so the TOML parse is left out for these providers.
  if (has_fixed_base_url(p)) return fixed_base_url(p);
  return configured_base_url(p, config_of(p));
}

std::optional<ProviderApiKey> provider_api_key(const Provider& p) {
  // One parse serves both steps: the format has to be known first because it helps decide which
  // header carries the key.
  const Config cfg = config_of(p);
  return key_from(api_key_source(p, cfg, anthropic_format_of(p, cfg)));
}

bool provider_codex_settings(const Provider& p) { return codex_settings_in(config_of(p).root.get()); }

std::optional<std::string> provider_model(const Provider& p) { return configured_model(p, config_of(p)); }

bool is_chat_format(const Provider& p) {
  if (has_fixed_base_url(p)) return false;
  return chat_format_of(p, config_of(p));
}

bool is_anthropic_format(const Provider& p) {
  if (has_fixed_base_url(p)) return false;
  return anthropic_format_of(p, config_of(p));
}

ProviderDialect provider_dialect(const Provider& p) {
  if (has_fixed_base_url(p)) return ProviderDialect::Responses;
  return dialect_of(p, is_anthropic_format(p));
}

bool is_chat_conversion_path(const Provider& p, std::string_view path) {
  // The path comparison comes first because it is cheap; other paths never cause a config parse.
  return is_conversion_path(path) && is_chat_format(p);
}

bool is_anthropic_conversion_path(const Provider& p, std::string_view path) {
  return is_conversion_path(path) && is_anthropic_format(p);
}

bool is_xai_provider(const Provider& p) {
  if (is_xai_oauth_provider(p)) return true;
  const Config cfg = config_of(p);
  return xai_of(p, chat_format_of(p, cfg), anthropic_format_of(p, cfg), provider_base_url(p));
}

std::optional<std::string> substitute_catalog_model(const Provider& p, json::value& body) {
  return substitute_model(p, catalog_models_of(p), provider_model(p), body);
}

// Outside the Chat format the body stays as it is and the answer is none.
std::optional<std::string> substitute_catalog_model_for_chat(const Provider& p, json::value& body) {
  if (!is_chat_format(p)) return std::nullopt;
  return substitute_catalog_model(p, body);
}

bool supports_json_schema_output(const Provider& p) { return json_schema_output_of(p, provider_base_url(p)); }

bool prompt_cache_key_mode(const Provider& p, json::value& body, std::optional<std::string_view> first,
                           std::optional<std::string_view> second) {
  return set_prompt_cache_key(
      p, [&p] { return cache_key_host_of(p, config_of(p)); }, body, first, second);
}

// ---- prepared providers: the facts derived once ------------------------------------------

ProviderFacts derive_facts(const Provider& p) {
  ProviderFacts facts;
  // Parsed once and shared by the helpers below. It views into `p`, while the facts own copies of
  // what they take from it.
  const Config cfg = config_of(p);
  facts.chat_format = chat_format_of(p, cfg);
  // The format flags come before the dialect, the xAI flag and the key source, which take them as
  // input.
  facts.anthropic_format = anthropic_format_of(p, cfg);
  facts.dialect = dialect_of(p, facts.anthropic_format);
  // For the official provider these three facts keep their initial values, and the
  // PreparedProvider overloads go around them. For the others the URL is set first because the two
  // flags are worked out from it; a failure is stored as a value and returned to whoever asks for
  // the URL.
  if (!is_official_provider(p)) {
    facts.base_url = is_xai_oauth_provider(p) ? fixed_base_url(p) : configured_base_url(p, cfg);
    facts.xai = xai_of(p, facts.chat_format, facts.anthropic_format, facts.base_url);
    facts.json_schema_output = json_schema_output_of(p, facts.base_url);
  }
  facts.api_key = api_key_source(p, cfg, facts.anthropic_format);
  facts.configured_model = configured_model(p, cfg);
  facts.catalog_models = catalog_models_of(p);
  facts.codex_settings = codex_settings_in(cfg.root.get());
  facts.cache_key_host = cache_key_host_of(p, cfg);
  facts.written_base_url = written_base_url(p);
  auto texts = chat::history::provider_settings_texts(p);
  facts.settings_text = std::move(texts.settings);
  facts.overrides_text = std::move(texts.overrides);
  return facts;
}

// Chosen by the static type: the same object passed as `const Provider&` goes to the plain
// overload and is parsed anew.
ProxyResult<std::string> provider_base_url(const PreparedProvider& p) {
  if (is_official_provider(p)) return fixed_base_url(p);
  return p.facts.base_url;
}

std::optional<ProviderApiKey> provider_api_key(const PreparedProvider& p) {
  return key_from(p.facts.api_key);
}

bool provider_codex_settings(const PreparedProvider& p) { return p.facts.codex_settings; }

std::optional<std::string> provider_model(const PreparedProvider& p) { return p.facts.configured_model; }

bool is_chat_format(const PreparedProvider& p) { return p.facts.chat_format; }

bool is_anthropic_format(const PreparedProvider& p) { return p.facts.anthropic_format; }

ProviderDialect provider_dialect(const PreparedProvider& p) { return p.facts.dialect; }

bool is_chat_conversion_path(const PreparedProvider& p, std::string_view path) {
  return p.facts.chat_format && is_conversion_path(path);
}

bool is_anthropic_conversion_path(const PreparedProvider& p, std::string_view path) {
  return p.facts.anthropic_format && is_conversion_path(path);
}

bool is_xai_provider(const PreparedProvider& p) {
  // The cast selects the plain overload, which works the answer out from the current official URL.
  // Without it the call would resolve to this function again and never end.
  if (is_official_provider(p)) return is_xai_provider(static_cast<const Provider&>(p));
  return p.facts.xai;
}

// Only `body` changes; the catalog and the model come from the facts, and the shared provider
// stays as it is.
std::optional<std::string> substitute_catalog_model(const PreparedProvider& p, json::value& body) {
  return substitute_model(p, p.facts.catalog_models, p.facts.configured_model, body);
}

std::optional<std::string> substitute_catalog_model_for_chat(const PreparedProvider& p, json::value& body) {
  if (!p.facts.chat_format) return std::nullopt;
  return substitute_catalog_model(p, body);
}

bool supports_json_schema_output(const PreparedProvider& p) {
  // The same detour as in is_xai_provider, and the cast is needed for the same reason.
  if (is_official_provider(p)) return supports_json_schema_output(static_cast<const Provider&>(p));
  return p.facts.json_schema_output;
}

bool prompt_cache_key_mode(const PreparedProvider& p, json::value& body,
                           std::optional<std::string_view> first, std::optional<std::string_view> second) {
  // Just the host answer comes from the facts; the routing mode is still read from the record's
  // meta on each call.
  return set_prompt_cache_key(
      p, [&p] { return p.facts.cache_key_host; }, body, first, second);
}

}  // namespace larkspan::proxy::upstream
