#include "proxy/endpoints/models_catalog.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <tuple>

#include "base/runtime/blocking.hpp"
#include "base/support/headers.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/endpoints/mirror_cache.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/model_routing/catalog_error.hpp"
#include "proxy/server/codex_client_gate.hpp"
#include "proxy/upstream/catalog_hosts.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::endpoints {

namespace json = boost::json;
namespace asio = boost::asio;
namespace hc = ::larkspan::http_client;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr auto kTotalLimit = std::chrono::seconds(4);

bool is_managed(const app_config::Provider& p) {
  return p.id == "lk-dev-managed" || p.id == "custom-managed";
}
bool is_official(const app_config::Provider& p) {
  return p.id == "codex-official" && p.category && *p.category == "official";
}

/// A client for one catalogue fetch, trusting the extra anchors of the host settings.
asio::awaitable<AppResult<hc::Client>> catalogue_client(std::string url) {
  auto hosts = settings::get_catalog_hosts();
  if (!hosts) co_return std::unexpected(std::move(hosts.error()));
  upstream::OutboundClientOptions options;
  options.connect_timeout = kConnectLimit;
  options.timeout = kTotalLimit;
  if (hosts->extra_ca_file) {
    options.extra_ca_read = co_await upstream::extra_ca_snapshot(*hosts->extra_ca_file);
  }
  options.extra_ca_file = std::move(hosts->extra_ca_file);
  co_return upstream::build_http_client(upstream::route_for(url), options);
}

/// The first 200 characters of a body, invalid UTF-8 replaced.
std::string body_excerpt(std::string_view body) {
  const std::string text = text::lossy_utf8(body);
  std::size_t chars = 0, at = 0;
  while (at < text.size() && chars < 200) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(at, text.size()));
}

/// The body as a catalogue (object with a `models` array), or the failure.
std::expected<json::value, model_routing::CatalogError> parse_catalogue(std::string_view bytes,
                                                                        model_routing::CatalogSource source) {
  boost::system::error_code ec;
  auto value = json_read::parse(bytes, ec);
  if (ec) return std::unexpected(model_routing::CatalogError::unparsable(source, ec.message()));
  const auto* o = value.if_object();
  const auto* models = o ? o->if_contains("models") : nullptr;
  if (!models || !models->is_array())
    return std::unexpected(model_routing::CatalogError::no_models_field(source));
  return value;
}

std::size_t model_count(const json::value& body) { return body.at("models").get_array().size(); }

void push_stale_notice(const std::string& provider_id, const std::string& text) {
  notices::push_notice("catalog_stale", provider_id, std::nullopt, notices::NoticeSeverity::Warning, text);
}

// ---- official --------------------------------------------------------------------------

asio::awaitable<std::expected<model_routing::ServedCatalog, std::string>> fetch_official(
    const std::string& url, const hc::Headers& headers) {
  auto client = co_await catalogue_client(url);
  if (!client) co_return std::unexpected(client.error().display());
  hc::Request request;
  request.url = url;
  request.headers = headers;
  auto response = co_await client->send(std::move(request));
  if (!response) {
    co_return std::unexpected(model_routing::catalog_error_text(model_routing::CatalogError::unreachable(
        model_routing::CatalogSource::Official, response.error().message)));
  }
  std::optional<std::string> etag;
  if (auto v = response->headers().get("etag")) etag = std::string(*v);
  auto body = co_await model_routing::read_body_capped(*response, model_routing::kMaxCatalogBytes);
  if (!body) co_return std::unexpected(model_routing::catalog_error_text(body.error()));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(model_routing::catalog_error_text(model_routing::CatalogError::http_status(
        model_routing::CatalogSource::Official, response->status(), body_excerpt(*body))));
  }
  auto parsed = parse_catalogue(*body, model_routing::CatalogSource::Official);
  if (!parsed) co_return std::unexpected(model_routing::catalog_error_text(parsed.error()));
  if (parsed->at("models").get_array().empty()) {
    co_return std::unexpected(model_routing::catalog_error_text(
        model_routing::CatalogError::no_models_field(model_routing::CatalogSource::Official)));
  }
  co_return model_routing::ServedCatalog{std::move(*parsed), std::move(etag)};
}

asio::awaitable<CatalogOutcome> official_catalogue(const app_config::Provider& provider,
                                                   const core::Headers& client,
                                                   const std::optional<std::string>& query) {
  auto check = [client] { return load_official_auth(client); };
  auto checked = co_await runtime::on_blocking_pool(std::move(check));
  std::uint64_t fingerprint = 0;
  if (const auto* accepted = std::get_if<OfficialAuthAccepted>(&checked)) {
    fingerprint = accepted->fingerprint;
  } else {
    const std::string text = std::holds_alternative<OfficialAuthRefusedClient>(checked)
                                 ? std::get<OfficialAuthRefusedClient>(checked).text
                                 : std::get<OfficialAuthRefusedLocal>(checked).text;
    spdlog::warn("[models] 拒绝代为请求官方目录: provider={} {}", provider.id, text);
    co_return CatalogFailed{text};
  }
  const std::string key = model_routing::served_key(provider.id, fingerprint);
  auto base_url = upstream::official_codex_base_url();
  std::string url = base_url ? *base_url + "/models" : std::string();
  if (query) {
    const auto q = text::trim(*query);
    if (!q.empty()) url.append("?").append(q);
  }
  hc::Headers outbound;
  for (const auto& [name, value] : client.entries()) {
    const std::string lower = text::ascii_lower(name);
    if (lower == "authorization" || lower == "chatgpt-account-id" || lower == "originator" ||
        lower == "user-agent" || lower == "accept" || lower == "accept-language" ||
        lower.starts_with("x-openai-")) {
      outbound.append(name, value);
    }
  }
  std::expected<model_routing::ServedCatalog, std::string> fetched;
  if (!base_url) {
    fetched = std::unexpected(base_url.error().display());
  } else if (!outbound.contains("authorization")) {
    fetched = std::unexpected(
        std::string("The client sent no Authorization header, so the official catalog request was refused."));
  } else {
    fetched = co_await fetch_official(url, outbound);
  }
  if (fetched) {
    spdlog::info("[models] 官方目录回源成功: provider={} 条目={}", provider.id, model_count(fetched->body));
    CatalogServed served{fetched->body, fetched->etag, false};
    model_routing::remember_served(key, std::move(*fetched));
    co_return served;
  }
  auto earlier = model_routing::served_entry_exact(key);
  if (!earlier) {
    spdlog::warn("[models] 官方目录回源失败且无历史可回: provider={} {}", provider.id, fetched.error());
    co_return CatalogFailed{fetched.error()};
  }
  spdlog::warn("[models] 官方目录回源失败，回上一次成功的目录: provider={} {}", provider.id, fetched.error());
  push_stale_notice(provider.id, fetched.error());
  co_return CatalogServed{std::move(earlier->body), std::move(earlier->etag), true};
}

// ---- mirror ----------------------------------------------------------------------------

model_routing::ServedCatalog entry_from_mirror(const MirrorCache& cache) {
  model_routing::ServedCatalog entry{cache.envelope, std::nullopt};
  if (cache.etag && is_header_text(*cache.etag)) entry.etag = cache.etag;
  return entry;
}

/// Removes the entries of the `models` list that are no model record (not an object, or
/// without a text `slug`), so that Codex never reads one; the number removed.
std::size_t drop_foreign_entries(json::value& body) {
  auto& list = body.at("models").get_array();
  const auto before = list.size();
  auto kept = std::remove_if(list.begin(), list.end(), [](const json::value& entry) {
    const auto* o = entry.if_object();
    const auto* slug = o ? o->if_contains("slug") : nullptr;
    return slug == nullptr || !slug->is_string();
  });
  list.erase(kept, list.end());
  return before - list.size();
}

bool has_listed_model(const json::value& body) {
  for (const auto& m : body.at("models").get_array()) {
    const auto* o = m.if_object();
    const auto* vis = o ? o->if_contains("visibility") : nullptr;
    if (vis && vis->is_string() && vis->get_string() == "list") return true;
  }
  return false;
}

struct MirrorAnswer {
  enum class Kind { Fresh, NotModified, Failed, NotModifiedWithoutCache } kind = Kind::Failed;
  std::optional<MirrorCache> fresh;
  std::string failure;
};

asio::awaitable<MirrorAnswer> ask_mirror(const std::string& mirror_url,
                                         const std::optional<MirrorCache>& cache) {
  MirrorAnswer answer;
  auto client = co_await catalogue_client(mirror_url);
  if (!client) {
    answer.failure = client.error().display();
    co_return answer;
  }
  hc::Request request;
  request.url = mirror_url;
  request.headers.append("Accept", "application/json");
  if (cache && cache->etag) request.headers.append("If-None-Match", *cache->etag);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    answer.failure = model_routing::catalog_error_text(model_routing::CatalogError::unreachable(
        model_routing::CatalogSource::Mirror, response.error().message));
    co_return answer;
  }
  if (response->status() == 304) {
    answer.kind = cache ? MirrorAnswer::Kind::NotModified : MirrorAnswer::Kind::NotModifiedWithoutCache;
    co_return answer;
  }
  std::optional<std::string> etag, upstream_at;
  if (auto v = response->headers().get("etag"); v && is_header_text(*v)) etag = std::string(*v);
  if (auto v = response->headers().get("x-codex-models-fetched-at"); v && is_header_text(*v))
    upstream_at = std::string(*v);
  auto body = co_await model_routing::read_body_capped(*response, model_routing::kMaxCatalogBytes);
  if (!body) {
    answer.failure = model_routing::catalog_error_text(body.error());
    co_return answer;
  }
  if (response->status() < 200 || response->status() > 299) {
    answer.failure = model_routing::catalog_error_text(model_routing::CatalogError::http_status(
        model_routing::CatalogSource::Mirror, response->status(), body_excerpt(*body)));
    co_return answer;
  }
  auto parsed = parse_catalogue(*body, model_routing::CatalogSource::Mirror);
  if (!parsed) {
    answer.failure = model_routing::catalog_error_text(parsed.error());
    co_return answer;
  }
  if (const auto dropped = drop_foreign_entries(*parsed); dropped > 0)
    spdlog::warn("[models] 镜像目录中 {} 个条目不是模型记录，已丢弃", dropped);
  if (!has_listed_model(*parsed)) {
    answer.failure = model_routing::catalog_error_text(model_routing::CatalogError::no_listed_models());
    co_return answer;
  }
  answer.kind = MirrorAnswer::Kind::Fresh;
  answer.fresh = MirrorCache{mirror_url, core::rfc3339_utc_z(std::chrono::system_clock::now()),
                             std::move(etag), std::move(upstream_at), std::move(*parsed)};
  co_return answer;
}

/// Age of the copy; a time in the future (or unreadable) counts as infinitely old.
std::optional<std::chrono::seconds> age_of(const MirrorCache& cache) {
  auto at = core::parse_rfc3339(cache.fetched_at);
  if (!at) return std::nullopt;
  const auto age = std::chrono::system_clock::now() - *at;
  if (age < std::chrono::seconds(0)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(age);
}

asio::awaitable<CatalogOutcome> mirror_catalogue(const app_config::Provider& provider,
                                                 const settings::ModelCatalogSourceSettings& source) {
  const std::string key = model_routing::served_key(provider.id, 0);
  auto cache = co_await runtime::on_blocking_pool([] { return load_mirror_cache(); });
  if (cache && cache->url != source.mirror_url) cache.reset();
  const auto max_age = std::chrono::seconds(std::int64_t{source.refresh_hours} * 3600);
  if (cache) {
    if (auto age = age_of(*cache); age && *age < max_age) {
      auto entry = entry_from_mirror(*cache);
      CatalogServed served{entry.body, entry.etag, false};
      model_routing::remember_served(key, std::move(entry));
      co_return served;
    }
  }
  auto answer = co_await ask_mirror(source.mirror_url, cache);
  switch (answer.kind) {
    case MirrorAnswer::Kind::NotModifiedWithoutCache:
      co_return CatalogFailed{
          model_routing::catalog_error_text(model_routing::CatalogError::not_modified_without_cache())};
    case MirrorAnswer::Kind::NotModified: {
      spdlog::info("[models] 镜像目录未变化（304），续用缓存: provider={}", provider.id);
      cache->fetched_at = core::rfc3339_utc_z(std::chrono::system_clock::now());
      auto save = [copy = *cache] {
        save_mirror_cache(copy);
        return 0;
      };
      co_await runtime::on_blocking_pool(std::move(save));
      auto entry = entry_from_mirror(*cache);
      CatalogServed served{entry.body, entry.etag, false};
      model_routing::remember_served(key, std::move(entry));
      co_return served;
    }
    case MirrorAnswer::Kind::Fresh: {
      const auto& fresh = *answer.fresh;
      spdlog::info("[models] 镜像目录拉取成功: provider={} 条目={} 镜像抓取时间={} 下次刷新≥{}h", provider.id,
                   model_count(fresh.envelope), fresh.upstream_fetched_at.value_or("?"),
                   source.refresh_hours);
      auto save = [copy = fresh] {
        save_mirror_cache(copy);
        return 0;
      };
      co_await runtime::on_blocking_pool(std::move(save));
      auto entry = entry_from_mirror(fresh);
      CatalogServed served{entry.body, entry.etag, false};
      model_routing::remember_served(key, std::move(entry));
      co_return served;
    }
    case MirrorAnswer::Kind::Failed:
      break;
  }
  if (!cache) {
    spdlog::warn("[models] 镜像目录拉取失败且无缓存: provider={} {}", provider.id, answer.failure);
    co_return CatalogFailed{
        model_routing::catalog_error_text(model_routing::CatalogError::mirror_unavailable(answer.failure))};
  }
  spdlog::warn("[models] 镜像目录拉取失败，回本地缓存: provider={} {}", provider.id, answer.failure);
  push_stale_notice(provider.id, answer.failure);
  auto entry = entry_from_mirror(*cache);
  CatalogServed served{entry.body, entry.etag, true};
  model_routing::remember_served(key, std::move(entry));
  co_return served;
}

// ---- client version --------------------------------------------------------------------

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
               text::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> as_tuple(const codex_client_gate::Version& v) {
  return {v.major, v.minor, v.patch};
}

}  // namespace

void filter_by_client_version(json::value& body, const std::optional<std::string>& query) {
  if (!query) return;
  std::optional<std::string> wanted;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    if (name != "client_version") continue;
    wanted = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    break;
  }
  if (!wanted) return;
  auto client = codex_client_gate::parse_version(*wanted);
  if (!client) return;
  auto* o = body.if_object();
  auto* models = o ? o->if_contains("models") : nullptr;
  if (!models || !models->is_array()) return;
  auto& list = models->get_array();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const json::value& m) {
                              const auto* mo = m.if_object();
                              const auto* minimal = mo ? mo->if_contains("minimal_client_version") : nullptr;
                              if (!minimal || !minimal->is_string()) return false;
                              auto needed = codex_client_gate::parse_version(minimal->get_string());
                              return needed && as_tuple(*needed) > as_tuple(*client);
                            }),
             list.end());
}

asio::awaitable<CatalogOutcome> models_handler_core(app_config::Provider provider,
                                                    core::Headers client_headers,
                                                    std::optional<std::string> query) {
  if (!is_official(provider) && !is_managed(provider)) co_return CatalogNotApplicable{};
  const auto source = settings::get_model_catalog_source();
  CatalogOutcome outcome;
  if (source.source == "mirror") {
    outcome = co_await mirror_catalogue(provider, source);
  } else {
    outcome = co_await official_catalogue(provider, client_headers, query);
  }
  if (auto* served = std::get_if<CatalogServed>(&outcome)) filter_by_client_version(served->body, query);
  co_return outcome;
}

}  // namespace larkspan::proxy::endpoints
