#include "providers/takeover/proxy_service.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/json.hpp>

#include "base/support/redact.hpp"
#include "base/support/text.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/settings.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/live_route_facts.hpp"
#include "providers/takeover/write_record.hpp"

namespace larkspan::providers::takeover {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace server = larkspan::proxy::server;
using providers::live::resolve_current_provider_id;

inline constexpr std::string_view kRouteTokenKey = "local_proxy_auth_token";

ProxyService::ProxyService(std::shared_ptr<database::Database> db)
    : db_(std::move(db)), journal_(make_write_journal(db_)) {
  codex_config_write::install_write_journal(journal_);
}

std::mutex& ProxyService::switch_mutex(std::string_view kind) {
  std::lock_guard guard(switch_locks_mutex_);
  auto it = switch_locks_.find(kind);
  if (it == switch_locks_.end()) {
    it = switch_locks_.emplace(std::string(kind), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

SwitchGuard ProxyService::lock_switch(std::string_view kind) { return SwitchGuard(switch_mutex(kind)); }

std::optional<SwitchGuard> ProxyService::try_lock_switch(std::string_view kind) {
  SwitchGuard guard(switch_mutex(kind), std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return guard;
}

void ProxyService::set_route_table_factory(RouteTableFactory factory) {
  std::lock_guard guard(routes_mutex_);
  routes_ = std::move(factory);
}

void ProxyService::add_route_registration(server::RouteRegistration registration) {
  std::lock_guard guard(routes_mutex_);
  route_registrations_.add(std::move(registration));
}

server::RouteTable ProxyService::route_table() const {
  std::lock_guard guard(routes_mutex_);
  auto table = routes_ ? routes_() : server::RouteTable::standard();
  route_registrations_.apply(table);
  return table;
}

void ProxyService::set_server_preparer(ServerPreparer preparer) {
  std::lock_guard guard(routes_mutex_);
  preparer_ = std::move(preparer);
}

void ProxyService::prepare_server(const std::shared_ptr<server::ProxyState>& state) const {
  ServerPreparer preparer;
  {
    std::lock_guard guard(routes_mutex_);
    preparer = preparer_;
  }
  if (preparer) preparer(state);
}

// ---- Route credential -------------------------------------------------------------------

namespace {

std::string uuid_v4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The operating system's random source is the only acceptable one; retry once.
    (void)RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace

std::string generate_route_token() {
  return std::string(redact::kRouteTokenPrefix) + uuid_v4_hex() + uuid_v4_hex();
}

AppResult<std::string> load_or_create_route_token(database::Database& db) {
  auto stored = database::dao::settings::get_setting(db, kRouteTokenKey);
  if (!stored) return fail(AppError::msg("读取持久化本机路由凭据失败: " + stored.error().display()));
  if (*stored) {
    if (codex_config::is_local_route_token(**stored)) return **stored;
    spdlog::warn("持久化的本机路由凭据形状不合法，将重新生成（存量客户端需重启一次）");
  }
  auto token = generate_route_token();
  if (auto saved = database::dao::settings::set_setting(db, kRouteTokenKey, token); !saved) {
    return fail(AppError::msg("持久化本机路由凭据失败: " + saved.error().display()));
  }
  return token;
}

// ---- Server slot readers ------------------------------------------------------------------

bool is_server_running(ProxyService& service) {
  std::lock_guard guard(service.slots().mutex);
  return service.slots().server != nullptr;
}

server::ProxyStatus get_server_status(ProxyService& service) {
  std::lock_guard guard(service.slots().mutex);
  if (!service.slots().server) return server::ProxyStatus{};
  return service.slots().server->get_status();
}

AppResult<std::string> build_takeover_base_url(ProxyService& service) {
  auto global = proxy_dao::get_global_proxy_config(service.db());
  if (!global) return fail(AppError::msg("获取代理配置失败: " + global.error().display()));
  auto host = proxy_dao::local_listen_only(global->listen_address);
  if (!host) return fail(AppError::msg("代理监听地址不安全: " + host.error().message));
  std::string host_text = *host;
  if (host_text.find(':') != std::string::npos && !host_text.starts_with('['))
    host_text = "[" + host_text + "]";
  std::uint16_t port = global->listen_port;
  {
    std::lock_guard guard(service.slots().mutex);
    if (service.slots().server) {
      const auto status = service.slots().server->get_status();
      if (status.running) port = status.port;
    }
  }
  if (port == 0) return fail(AppError::msg("代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址"));
  return "http://" + host_text + ":" + std::to_string(port);
}

AppResult<std::string> get_route_credential(ProxyService& service) {
  std::lock_guard guard(service.slots().mutex);
  if (!service.slots().route_token) return fail(AppError::msg("本地路由尚未启动，无法生成 Codex 接管凭据"));
  return *service.slots().route_token;
}

std::string join_takeover_url(std::string_view base_url, std::string_view credential) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/u/" + std::string(credential) + "/v1";
}

// ---- URL tests and markers ---------------------------------------------------------------

namespace {

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

/// The shared walk of the two configuration tests, over a parsed document (the editor's or
/// the plain reader's).
template <typename Config, typename Compare>
bool document_url_walk(const Config& document, Compare&& compare) {
  const auto* doc = &document;
  if (auto provider = doc->get_string({"model_provider"})) {
    auto id = std::string(trim_view(*provider));
    if (!id.empty()) {
      if (doc->is_table_like({"model_providers", id})) {
        if (auto url = doc->get_string({"model_providers", id, "base_url"}); url && compare(*url))
          return true;
      }
    }
  }
  if (auto url = doc->get_string({"base_url"})) return compare(*url);
  return false;
}

template <typename Config>
std::optional<std::string> provider_base_url_in(const Config& doc) {
  auto provider = doc.get_string({"model_provider"});
  if (!provider) return std::nullopt;
  const auto id = std::string(trim_view(*provider));
  if (id.empty() || !doc.is_table_like({"model_providers", id})) return std::nullopt;
  return doc.get_string({"model_providers", id, "base_url"});
}

/// The markers the takeover leaves in a parsed configuration text.
template <typename Config>
bool taken_over_config_in(const Config& doc) {
  if (auto token = codex_config::get_provider_bearer_token(doc);
      token && *token == codex_config::kPlaceholderToken) {
    return true;
  }
  if (document_url_walk(doc, [](const std::string& url) { return is_takeover_url(url); })) return true;
  if (auto provider = doc.get_string({"model_provider"})) {
    if (doc.is_table_like({"model_providers", *provider}) &&
        doc.is_table_like({"model_providers", *provider, "http_headers"}) &&
        doc.get_string(
            {"model_providers", *provider, "http_headers", std::string(codex_config::kRouteHeader)})) {
      return true;
    }
  }
  return codex_config::is_official_takeover_provider(doc);
}

/// The same over a text; a text that does not parse points nowhere.
template <typename Compare>
bool config_url_walk(std::string_view text, Compare&& compare) {
  auto doc = codex_config::parse_document(text);
  if (!doc) return false;
  return document_url_walk(*doc, std::forward<Compare>(compare));
}

}  // namespace

bool same_url(std::string_view a, std::string_view b) {
  return strip_trailing_slashes(trim_view(a)) == strip_trailing_slashes(trim_view(b));
}

bool config_points_at_takeover(std::string_view config_text) {
  return config_url_walk(config_text, [](const std::string& url) { return is_takeover_url(url); });
}

std::optional<std::string> provider_base_url(std::string_view config_text) {
  auto doc = codex_config::parse_document(config_text);
  if (!doc) return std::nullopt;
  return provider_base_url_in(*doc);
}

std::optional<std::string> provider_base_url(const codex_config::PlainConfig& config) {
  return provider_base_url_in(config);
}

bool provider_uses_url(std::string_view config_text, std::string_view url) {
  auto base = provider_base_url(config_text);
  return base && same_url(*base, url);
}

bool config_uses_url(std::string_view config_text, std::string_view url) {
  return config_url_walk(config_text,
                         [url](const std::string& candidate) { return same_url(candidate, url); });
}

bool is_taken_over_config(const json::value& snapshot) {
  const auto* obj = snapshot.if_object();
  if (!obj) return false;
  if (const auto* auth = obj->if_contains("auth"); auth && auth->is_object()) {
    const auto* key = auth->as_object().if_contains("OPENAI_API_KEY");
    if (key && key->is_string() && key->as_string() == codex_config::kPlaceholderToken) return true;
  }
  const auto* config = obj->if_contains("config");
  if (!config || !config->is_string()) return false;
  const std::string_view text(config->as_string().data(), config->as_string().size());
  // One parse for every marker: this runs at every exit, over whatever size the user's file has.
  auto doc = codex_config::parse_document(text);
  if (!doc) return false;
  return taken_over_config_in(*doc);
}

bool is_taken_over_config(const codex_config::PlainConfig& config) { return taken_over_config_in(config); }

bool is_live_taken_over() {
  auto snapshot = read_codex_config_toml();
  if (!snapshot) return false;
  return is_taken_over_config(*snapshot);
}

std::string redact_route_token(std::string_view text) { return redact::first_route_token(text); }

AppResult<std::pair<bool, bool>> probe_codex_route(ProxyService& service) {
  auto address = build_takeover_base_url(service);
  if (!address) return fail(std::move(address.error()));
  // Parsed only when the file changed since the last probe: the tray probes every 5 s.
  auto facts = read_live_route_facts();
  if (!facts) return fail(std::move(facts.error()));
  auto credential = get_route_credential(service);
  if (!credential) return fail(std::move(credential.error()));
  const auto url = join_takeover_url(*address, *credential);
  const bool routed = facts->provider_base_url && same_url(*facts->provider_base_url, url);
  return std::pair{routed && facts->taken_over, facts->taken_over};
}

AppResult<server::ProxyTakeoverStatus> get_takeover_status(ProxyService& service) {
  server::ProxyTakeoverStatus status;
  if (auto row = proxy_dao::get_app_proxy_config(service.db(), "codex")) status.codex = row->enabled;
  auto provider = get_current_provider(service);
  if (!provider) return fail(std::move(provider.error()));
  if (*provider) {
    status.codex_routing_required = larkspan::proxy::codex_client_gate::needs_dialect_conversion(
        (*provider)->meta ? (*provider)->meta->api_format : std::nullopt);
  }
  if (status.codex && *provider) {
    auto ready = resolve_codex_route_endpoint(service, **provider);
    status.codex_route_ready = ready.value_or(false);
  }
  return status;
}

// ---- Current provider and readiness --------------------------------------------------------

AppResult<std::optional<app_config::Provider>> get_current_provider(ProxyService& service) {
  auto id = resolve_current_provider_id(service.db());
  if (!id) return fail(AppError::msg("获取 codex 当前供应商失败: " + id.error().display()));
  if (!*id) return std::optional<app_config::Provider>{};
  auto provider = database::dao::providers::get_provider_by_id(service.db(), **id, "codex");
  if (!provider) return fail(AppError::msg("读取 codex 当前供应商失败: " + provider.error().display()));
  return *provider;
}

AppResult<app_config::Provider> require_current_provider(ProxyService& service) {
  auto provider = get_current_provider(service);
  if (!provider) return fail(std::move(provider.error()));
  if (!*provider) return fail(AppError::msg("Codex 当前供应商不存在，无法接管 Live 配置"));
  return std::move(**provider);
}

AppResult<bool> resolve_codex_route_endpoint(ProxyService& service, const app_config::Provider& provider) {
  if (!is_server_running(service)) return false;
  auto probe = probe_codex_route(service);
  if (!probe) return fail(std::move(probe.error()));
  if (!probe->first) return false;
  const auto status = get_server_status(service);
  if (!status.running) return false;
  for (const auto& target : status.active_targets) {
    if (text::ascii_lower(target.app_type) == "codex" && target.provider_id == provider.id) return true;
  }
  return false;
}

AppResult<bool> get_codex_route_endpoint(ProxyService& service) {
  auto provider = get_current_provider(service);
  if (!provider) return fail(std::move(provider.error()));
  if (!*provider) return false;
  return resolve_codex_route_endpoint(service, **provider);
}

std::optional<SwitchGuard> lock_codex_switch(ProxyService& service) {
  if (service.exiting()) return std::nullopt;
  auto guard = service.lock_switch("codex");
  if (service.exiting()) return std::nullopt;
  return guard;
}

AppError switch_refused_at_exit() {
  return AppError::msg(std::string("应用正在退出，拒绝切换代理接管（避免覆盖刚恢复的 Live 配置）"));
}

}  // namespace larkspan::providers::takeover
