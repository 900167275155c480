/*
 * Fetches a provider's model list by trying several candidate addresses in order.
 * models_endpoint_url derives the candidates from the base URL, fetch_models requests them one
 * after another, and parse_models reads each successful reply. The first reply that parses ends
 * the search; otherwise the failure with the highest rank is returned. Further helpers take the
 * key and base URL out of stored provider settings and word a failure for a connection test.
 */
#include "proxy/model_routing/model_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>

#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "base/support/url_join.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "proxy/upstream/upstream_url.hpp"
#include "service_identity/device_key.hpp"

namespace larkspan::services::model_fetch {

namespace {

namespace json = boost::json;

/// The reply record: `data` (entries) and `models` (any value).
struct ModelEntry {
  std::string id;
  std::optional<std::string> owned_by;
  // Held as raw JSON, as is the next field, so that parse_models can ignore an unexpected type
  // itself instead of losing the whole reply.
  std::optional<json::value> supported_endpoint_types;
  std::optional<json::value> larkspan_dialect;
  static constexpr auto schema() {
    using namespace record;
    return define("ModelEntry", field("id", &ModelEntry::id), field("owned_by", &ModelEntry::owned_by),
                  field("supported_endpoint_types", &ModelEntry::supported_endpoint_types),
                  field("larkspan_dialect", &ModelEntry::larkspan_dialect));
  }
};

struct ModelsResponse {
  std::optional<std::vector<ModelEntry>> data;
  std::optional<json::value> models;
  static constexpr auto schema() {
    using namespace record;
    return define("ModelsResponse", field("data", &ModelsResponse::data),
                  field("models", &ModelsResponse::models));
  }
};

/// The first `n` characters of a text decoded as UTF-8 (invalid bytes as U+FFFD).
std::string first_chars(std::string_view bytes, std::size_t n) {
  // Decoding first leaves valid UTF-8, so the lead byte alone gives the sequence length below. For
  // example, 0xC3 shifted right by 5 is 0x6, which means two bytes.
  const std::string text = text::lossy_utf8(bytes);
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

/// The client of a fetch: the outbound proxy set for relay (non-OpenAI) traffic, or direct;
/// never a proxy from the environment.
AppResult<http_client::Client> relay_client(std::chrono::milliseconds overall) {
  proxy::upstream::OutboundClientOptions options;
  // Limits connecting separately from the whole exchange, so an unresponsive host need not use up
  // a longer overall timeout.
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = overall;
  return proxy::upstream::build_http_client(proxy::upstream::EgressRoute::Relay, options);
}

/// The device signature for a gateway on the maker's service (nothing for any other host).
http_client::Request signed_for_service(http_client::Request request, const std::string& api_key) {
  // Signs in place; the request is taken and returned by value so the function fits the
  // RequestSigner slot in fetch_models.
  service_identity::device_key::sign_request_builder(request, api_key);
  return request;
}

bool has_provider_type(const app_config::Provider& p, std::string_view type) {
  // A provider without meta or without a type matches no type.
  return p.meta && p.meta->provider_type && *p.meta->provider_type == type;
}

}  // namespace

std::string_view kind_name(ModelFetchErrorKind kind) {
  switch (kind) {
    case ModelFetchErrorKind::Unauthorized:
      return "unauthorized";
    case ModelFetchErrorKind::NotFound:
      return "not_found";
    case ModelFetchErrorKind::ServerError:
      return "server_error";
    case ModelFetchErrorKind::Unreachable:
      return "unreachable";
    default:
      return "unknown";
  }
}

CodexProviderCredentials codex_provider_credentials(const app_config::Provider& provider) {
  // Both fields start out empty and stay so for whatever the settings do not supply; callers get
  // no error.
  CodexProviderCredentials out;
  const auto* settings = provider.settings_config.if_object();
  if (settings == nullptr) return out;
  const json::value* auth = settings->if_contains("auth");
  std::optional<std::string> config;
  if (const auto* c = settings->if_contains("config"); c && c->is_string())
    config = std::string(c->get_string());
  if (auth) {
    if (auto key = codex_config::get_openai_api_key(*auth)) out.api_key = *key;
  }
  // The key in `auth` wins. The bearer token in the config text is read only when `auth` gave no
  // key or an empty one.
  if (out.api_key.empty() && config)
    out.api_key = codex_config::get_provider_bearer_token(*config).value_or("");
  if (config) out.base_url = trim_slashes(codex_config::get_model_provider_base_url(*config).value_or(""));
  return out;
}

bool is_xai_oauth_provider(const app_config::Provider& p) { return has_provider_type(p, "xai_oauth"); }
bool is_codex_oauth_provider(const app_config::Provider& p) { return has_provider_type(p, "codex_oauth"); }
bool is_github_copilot_provider(const app_config::Provider& p) {
  return has_provider_type(p, "github_copilot");
}

AppResult<std::vector<std::string>> models_endpoint_url(std::string_view base_url) {
  // The query is split off so that path suffixes attach to the path; it is put back on every
  // candidate further down.
  const auto address = url_join::split(text::trim(base_url));
  const std::string base = trim_slashes(std::string(address.before_query));
  if (base.empty()) return fail(AppError::msg("Base URL is empty"));
  std::vector<std::string> out;
  const auto slash = base.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  // True for a last segment of "v" plus digits only, such as "v1" or "v4"; "v1beta" and a lone "v"
  // do not count.
  const bool versioned =
      last.size() >= 2 && last[0] == 'v' &&
      std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (versioned) {
    out.push_back(base + "/models");
    // A base ending in "/v4" gives "/v4/models" and then "/v4/v1/models". One ending in "/v1"
    // gives just "/v1/models", not a doubled version.
    if (!base.ends_with("/v1")) out.push_back(base + "/v1/models");
  } else {
    out.push_back(base + "/v1/models");
  }
  // Longer suffixes stand before their own tails because the first match ends the loop. With
  // "/anthropic" ahead of "/api/anthropic", the remaining root would wrongly keep "/api".
  for (std::string_view suffix : {"/api/claudecode", "/api/anthropic", "/apps/anthropic", "/api/coding",
                                  "/claudecode", "/anthropic", "/step_plan", "/coding", "/claude"}) {
    if (!base.ends_with(suffix)) continue;
    const std::string rest = trim_slashes(base.substr(0, base.size() - suffix.size()));
    // What is left must still have a scheme and a host. If the host itself is called "anthropic",
    // cutting the suffix leaves only the scheme and its colon, and no candidate is added.
    if (!rest.empty() && rest.find("://") != std::string::npos) {
      out.push_back(rest + "/v1/models");
      out.push_back(rest + "/models");
    }
    break;
  }
  std::vector<std::string> unique;
  for (auto& c : out) {
    c = url_join::with_path({c, address.query}, {});
    // Keeps the first occurrence, so the order of preference survives.
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  }
  // One rejected candidate fails the whole call, and fetch_models then sends nothing.
  for (const auto& c : unique) {
    if (auto problem = proxy::upstream::validate_upstream_url(c)) {
      return fail(AppError::msg(std::move(*problem)));
    }
  }
  return unique;
}

AppResult<std::vector<FetchedModel>> parse_models(std::string_view body) {
  auto reply = record::from_text<ModelsResponse>(body);
  if (!reply) return fail(AppError::msg(reply.error().text()));
  std::vector<FetchedModel> out;
  // `data` takes precedence whenever it is present: even an empty array is returned as a valid
  // empty list, and `models` is not read.
  if (reply->data) {
    for (auto& entry : *reply->data) {
      FetchedModel m;
      m.id = entry.id;
      m.owned_by = entry.owned_by;
      if (entry.supported_endpoint_types && entry.supported_endpoint_types->is_array()) {
        for (const auto& t : entry.supported_endpoint_types->get_array()) {
          if (!t.is_string()) continue;
          std::string trimmed(text::trim(std::string_view(t.get_string())));
          // Blank and repeated types are dropped, the rest keep their order. The comparison is
          // case-sensitive, unlike the dialect below.
          if (!trimmed.empty() &&
              std::find(m.supported_endpoint_types.begin(), m.supported_endpoint_types.end(), trimmed) ==
                  m.supported_endpoint_types.end())
            m.supported_endpoint_types.push_back(std::move(trimmed));
        }
      }
      if (entry.larkspan_dialect && entry.larkspan_dialect->is_string()) {
        const auto dialect =
            text::ascii_lower(text::trim(std::string_view(entry.larkspan_dialect->get_string())));
        // " Chat " is accepted as "chat"; any other word leaves server_dialect unset.
        if (dialect == "chat" || dialect == "responses" || dialect == "anthropic") m.server_dialect = dialect;
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  if (reply->models && reply->models->is_array()) {
    for (const auto& element : reply->models->get_array()) {
      const auto* o = element.if_object();
      if (o == nullptr) continue;
      std::optional<std::string> id;
      // "slug" is preferred; a missing, non-string or blank one falls back to "id". Elements with
      // neither are skipped.
      for (const char* key : {"slug", "id"}) {
        if (const auto* v = o->if_contains(key); v && v->is_string()) {
          auto t = text::trim(std::string_view(v->get_string()));
          if (!t.empty()) {
            id = std::string(t);
            break;
          }
        }
      }
      if (id) out.push_back(FetchedModel{*id, std::nullopt, {}, std::nullopt});
    }
  }
  // A reply that parses but has no usable list gives an empty result, not an error.
  return out;
}

// Ranks how telling a failure is; fetch_models uses 0 to 2 for requests without a reply,
// unreadable bodies and unparsable ones. A refused key (5) outranks all, and a wrong path (3) is
// the weakest status, because guessed candidates are expected to miss. Codes such as 302 or 429
// end up as Unknown with rank 4.
std::pair<int, ModelFetchErrorKind> status_rank(std::uint16_t status) {
  if (status == 401 || status == 403) return {5, ModelFetchErrorKind::Unauthorized};
  if (status == 404 || status == 405) return {3, ModelFetchErrorKind::NotFound};
  if (status >= 500 && status <= 599) return {4, ModelFetchErrorKind::ServerError};
  return {4, ModelFetchErrorKind::Unknown};
}

// The parameters are taken by value because the coroutine outlives the call expression that starts
// it; references could dangle across a co_await.
boost::asio::awaitable<std::expected<std::vector<FetchedModel>, ModelFetchError>> fetch_models(
    ModelFetchRequest request, ClientFactory clients, RequestSigner signer) {
  auto candidates = models_endpoint_url(request.base_url);
  if (!candidates) {
    co_return std::unexpected(ModelFetchError{"", "无法确定模型列表端点。\n" + candidates.error().display(),
                                              std::nullopt, ModelFetchErrorKind::Unreachable, 0});
  }
  auto client = clients ? clients(request.timeout) : relay_client(request.timeout);
  // An empty signer is replaced by the default even when the caller supplies its own client
  // factory.
  if (!signer) signer = &signed_for_service;
  if (!client)
    co_return std::unexpected(
        ModelFetchError{"", client.error().display(), std::nullopt, ModelFetchErrorKind::Unknown, 0});
  const std::string key(text::trim(request.api_key));
  std::optional<ModelFetchError> reported;
  auto report = [&](ModelFetchError e) {
    // Strictly greater, so the earlier failure stays on a tie. With 404 from the first candidate
    // and 401 from the second, the 401 is reported.
    if (!reported || e.rank > reported->rank) reported = std::move(e);
  };
  for (const auto& url : *candidates) {
    http_client::Request req;
    req.url = url;
    req.headers.append("accept", "application/json");
    // A blank key sends neither a credential header nor a signature.
    if (!key.empty()) {
      if (request.anthropic) {
        req.headers.append("x-api-key", key);
        req.headers.append("anthropic-version", "2023-06-01");
      } else {
        req.headers.append("authorization", "Bearer " + key);
      }
      // Runs after the URL and headers are set, so the signer receives the request as it will be
      // sent.
      if (signer) req = signer(std::move(req), key);
    }
    auto sent = co_await client->send(std::move(req));
    // A failed send is recorded and the next candidate is still tried, as after every other
    // failure in this loop.
    if (!sent) {
      report({first_chars(sent.error().message, 200), "请求模型列表失败。\n" + sent.error().message,
              std::nullopt, ModelFetchErrorKind::Unreachable, 0});
      continue;
    }
    const auto status = sent->status();
    auto body = co_await sent->read_all(8'388'608);
    if (!body) {
      report({first_chars(body.error().message, 200), "读取模型列表失败。\n" + body.error().message, status,
              ModelFetchErrorKind::Unknown, 1});
      continue;
    }
    // Taken before the status check because both the status error and the parse error quote it.
    const std::string snippet = first_chars(*body, 200);
    if (status < 200 || status > 299) {
      auto [rank, kind] = status_rank(status);
      report({snippet, fmt::format("模型列表端点返回 HTTP {}: {}", status, snippet), status, kind, rank});
      continue;
    }
    auto models = parse_models(*body);
    // A success status with a body that is not the expected JSON, such as a web page, counts as a
    // failure, so a later candidate can still succeed.
    if (!models) {
      report({snippet, fmt::format("模型列表读取失败（{}）: {}", models.error().display(), snippet), status,
              ModelFetchErrorKind::Unknown, 2});
      continue;
    }
    co_return std::move(*models);
  }
  // `reported` is always set here: the candidate list has at least one entry, and each pass either
  // returns or reports.
  co_return std::unexpected(std::move(*reported));
}

boost::asio::awaitable<std::optional<std::vector<FetchedModel>>> try_fetch_models(
    std::chrono::milliseconds timeout, std::string base_url, std::string api_key) {
  // The final false selects the bearer header instead of the x-api-key pair.
  ModelFetchRequest request{timeout, std::move(base_url), std::move(api_key), false};
  auto r = co_await fetch_models(std::move(request));
  // Every failure becomes an empty optional, which is distinct from an empty list returned by a
  // working endpoint.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::string connection_test_message(const ModelFetchError& error) {
  // Without a status there was no HTTP reply, and the detail stands alone. Status 401 with the
  // detail "bad key" gives "HTTP 401: bad key"; with an empty detail it gives "HTTP 401", without
  // a dangling colon.
  if (!error.status) return error.detail;
  if (error.detail.empty()) return fmt::format("HTTP {}", *error.status);
  return fmt::format("HTTP {}: {}", *error.status, error.detail);
}

}  // namespace larkspan::services::model_fetch
