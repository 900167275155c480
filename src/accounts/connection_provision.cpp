#include "accounts/connection_provision.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/dao/providers.hpp"
#include "net/egress/binding.hpp"
#include "net/http_client/public_address.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/upstream/egress.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/origins.hpp"
#include "service_identity/provision.hpp"
#include "service_identity/seat_deadline.hpp"
#include "settings/accessors.hpp"
#include "settings/app_config/provider.hpp"
#include "settings/model_routing_writes.hpp"
#include "settings/store.hpp"

namespace larkspan::accounts {
namespace {

namespace vault = codex_login_cache;
namespace hc = http_client;
namespace json = boost::json;
using providers::takeover::ProxyService;

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

/// The claim request's body.
struct ClaimRequest {
  std::string claim_id;
  std::string redeem_secret;
  ClientIdentity client;
  std::string device_public_key;

  static constexpr auto schema() {
    using namespace record;
    using S = ClaimRequest;
    return define("ClaimRequest", field("claimId", &S::claim_id), field("redeemSecret", &S::redeem_secret),
                  field("client", &S::client), field("devicePublicKey", &S::device_public_key));
  }
};

/// The disposition report's body.
struct DispositionReport {
  std::string claim_id;
  std::string redeem_secret;
  std::string official_auth_disposition;

  static constexpr auto schema() {
    using namespace record;
    using S = DispositionReport;
    return define("DispositionReport", field("claimId", &S::claim_id),
                  field("redeemSecret", &S::redeem_secret),
                  field("officialAuthDisposition", &S::official_auth_disposition));
  }
};

/// One claim at a time changes Codex's login, the receipt and the providers.
std::mutex& apply_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool known_format(std::string_view format) {
  return format == "openai_responses" || format == "openai_chat" || format == "anthropic";
}

/// The config.toml text of the managed provider's entry.
std::string managed_config(std::string_view name, std::string_view base_url, std::string_view model) {
  std::string base(text::trim(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out;
  out += fmt::format("model_provider = \"{}\"\n", kManagedProviderId);
  out += "model = " + toml_edit::quote_string(text::trim(model)) + "\n\n";
  out += fmt::format("[model_providers.{}]\n", kManagedProviderId);
  out += "name = " + toml_edit::quote_string(text::trim(name)) + "\n";
  out += "base_url = " + toml_edit::quote_string(base) + "\n";
  out += "wire_api = \"responses\"\n";
  return out;
}

/// The hosts an answer names must be public, except the service's own origins
/// in force (a loopback service set by the debugging override works).
AppResult<void> check_answer_hosts(const OpenedConnection& opened) {
  const std::string& url_text = opened.provider.base_url;
  auto url = url_read::absolute_uri(url_text);
  if (!url || url->encoded_host().empty() || !url_port::in_range(*url))
    return fail(provision_error("lk_dev_response_invalid"));
  if (service_identity::origins::is_service_url(url_text)) return {};
  // Every form the resolver reads as a number ("2130706433", "127.1") is that address.
  if (auto address = http_client::numeric_host(url->encoded_host())) {
    if (!http_client::is_public_address(*address)) return fail(provision_error("url_private_address"));
    return {};
  }
  if (service_identity::origins::is_local_host(*url)) return fail(provision_error("url_private_address"));
  return {};
}

/// Discards the device key made for a refused claim (logged when that fails).
boost::asio::awaitable<void> discard_claim_key(std::string claim_id) {
  // Named tasks and arguments in every co_await here: g++ 12 may destroy
  // temporaries inside one twice.
  auto discard = [claim_id] { return service_identity::device_key::finish_claim(claim_id, false, {}); };
  auto discarded = co_await runtime::on_blocking_pool(std::move(discard));
  if (!discarded) spdlog::warn("[lk-dev] 丢弃连接码的设备密钥失败: {}", discarded.error().display());
}

/// POSTs a JSON body to the service; the status and body (at most 1 MiB).
LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<AppResult<std::pair<std::uint16_t, std::string>>> post_json(std::string url,
                                                                                   std::string body) {
  auto client = service_http_client(url);
  if (!client) co_return fail(std::move(client.error()));
  hc::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json");
  request.body = std::move(body);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return fail(provision_error("lk_dev_claim_failed"));
  auto read = co_await sent->read_all(kMaxAnswerBytes);
  if (!read) co_return fail(provision_error("lk_dev_claim_failed"));
  co_return std::pair<std::uint16_t, std::string>(sent->status(), std::move(*read));
}
LK_ASIO_FRAME_WARNING_ON

/// Puts back the provider state that an apply changed.
struct ProviderUndo {
  ProxyService& service;
  std::optional<app_config::Provider> previous;
  std::optional<std::string> previous_current;
  std::optional<settings::AppSettings> settings_before;
  bool stored = false;
  bool switched = false;

  /// Under the switch lock `held`, as the apply was.
  void run(const providers::takeover::SwitchGuard& held) {
    auto& db = service.db();
    if (settings_before) {
      if (auto back = settings::restore_provision_snapshot(*settings_before, kManagedProviderId); !back) {
        spdlog::warn("[lk-dev] 恢复模型路由设置失败: {}", back.error().display());
      }
    }
    if (switched && previous_current && *previous_current != kManagedProviderId) {
      if (auto back = providers::catalog::switch_provider_locked(service, held, *previous_current); !back) {
        spdlog::warn("[lk-dev] 恢复原供应商失败: {}", back.error().display());
      }
    }
    if (!stored) return;
    auto restored = previous ? database::dao::providers::save_provider(db, "codex", *previous)
                             : database::dao::providers::delete_provider(db, "codex", kManagedProviderId);
    if (!restored) spdlog::warn("[lk-dev] 恢复供应商记录失败: {}", restored.error().display());
  }
};

/// The provider side of the apply, one step under the switch lock `held`: the connection stored
/// and made current, its routed model and the takeover, with whether Codex is taken over read
/// under the same hold.
AppResult<void> apply_provider(ProxyService& service, const providers::takeover::SwitchGuard& held,
                               const OpenedConnection& opened, ProviderUndo& undo) {
  auto& db = service.db();
  auto existing = database::dao::providers::get_provider_by_id(db, kManagedProviderId, "codex");
  if (!existing) return fail(std::move(existing.error()));
  undo.previous = *existing;
  settings::read_app_settings([&](const settings::AppSettings& s) { undo.settings_before = s; }, true);
  auto current = database::dao::providers::get_current_provider_id(db, "codex");
  if (current) undo.previous_current = *current;
  auto entry = managed_provider_entry(opened);
  if (!entry) return fail(std::move(entry.error()));
  app_config::Provider provider = *existing ? **existing : app_config::Provider{};
  provider.id = entry->id;
  provider.name = entry->name;
  provider.category = entry->category;
  provider.settings_config = entry->settings_config;
  if (!provider.meta) provider.meta = app_config::ProviderMeta{};
  provider.meta->api_format = entry->meta->api_format;
  provider.meta->api_key_field = entry->meta->api_key_field;
  undo.stored = true;
  AppResult<bool> stored =
      *existing ? providers::catalog::update_provider_locked(service, held, provider.id, provider)
                : providers::catalog::add_provider_locked(service, held, provider);
  if (!stored) return fail(std::move(stored.error()));
  undo.switched = true;
  auto switched = *existing
                      ? providers::catalog::switch_to_updated_provider_locked(service, held, provider.id)
                      : providers::catalog::switch_provider_locked(service, held, provider.id);
  if (!switched) return fail(std::move(switched.error()));
  const std::string model(text::trim(opened.provider.model));
  if (auto routed = settings::upsert_routed_model(
          provider.id,
          settings::new_routed_model(model, opened.routing_enabled, settings::ModelDialect{}, std::nullopt));
      !routed) {
    return fail(std::move(routed.error()));
  }
  if (opened.routing_enabled) {
    if (auto taken = providers::takeover::set_takeover_for_app_locked(service, held, "codex", true, false);
        !taken) {
      return fail(std::move(taken.error()));
    }
  }
  return {};
}

}  // namespace

AppResult<hc::Client> service_http_client(std::string_view url) {
  if (auto origins = service_identity::provision::control_plane_origin(); !origins)
    return fail(provision_error("lk_dev_console_untrusted"));
  hc::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  auto applied =
      proxy::upstream::apply_to_client_options(std::move(options), proxy::upstream::route_for(url));
  if (!applied) return fail(std::move(applied.error()));
  return hc::Client::build(std::move(*applied));
}

AppResult<app_config::Provider> managed_provider_entry(const OpenedConnection& opened) {
  const auto& p = opened.provider;
  auto url = url_read::absolute_uri(text::trim(p.base_url));
  const bool url_ok =
      url && (text::ascii_lower(url->scheme()) == "https" || text::ascii_lower(url->scheme()) == "http") &&
      url->has_authority() && !url->host().empty() && !url->has_userinfo() && url_port::in_range(*url);
  if (!url_ok || text::trim(p.name).empty() || text::trim(p.model).empty() || text::trim(p.api_key).empty() ||
      !known_format(p.api_format)) {
    return fail(provision_error("lk_dev_response_invalid"));
  }
  app_config::Provider provider;
  provider.id = std::string(kManagedProviderId);
  provider.name = std::string(text::trim(p.name));
  provider.category = std::string(kManagedProviderId);
  json::object auth;
  auth["OPENAI_API_KEY"] = json::string(text::trim(p.api_key));
  json::object settings;
  settings["auth"] = std::move(auth);
  settings["config"] = json::string(managed_config(p.name, p.base_url, p.model));
  provider.settings_config = std::move(settings);
  provider.meta = app_config::ProviderMeta{};
  provider.meta->api_format = p.api_format;
  // An Anthropic Messages connection sends its key as "x-api-key".
  provider.meta->api_key_field = app_config::key_field_for_format(p.api_format);
  return provider;
}

AppResult<AppliedConnection> provision_apply(ProxyService& service, const ConnectionCode& code,
                                             const OpenedConnection& opened,
                                             std::string_view control_plane_origin) {
  std::lock_guard lock(apply_mutex());
  const auto receipt_path = vault::get_receipt_path();
  const auto auth_path = codex_config::get_codex_auth_path();
  auto receipt = vault::quarantine_corrupt_record(receipt_path);
  if (!receipt) return fail(provision_error("auth_snapshot_failed", receipt.error().display()));
  const vault::AppliedClaim applied{code.claim_id, opened.credential_id, opened.vault_revision,
                                    opened.issuance_sequence};
  if (*receipt) {
    if (auto newer = vault::check_newer_than_receipt(**receipt, applied); !newer) {
      return fail(provision_error("auth_receipt_not_newer", newer.error().display()));
    }
  }
  auto snapshots = vault::read_snapshots(auth_path, receipt_path);
  if (!snapshots) return fail(provision_error("auth_snapshot_failed", snapshots.error().display()));
  auto preserved =
      vault::install_official_login({opened.managed_content, opened.replace_existing}, auth_path);
  if (!preserved) return fail(provision_error("auth_install_failed", preserved.error().display()));
  // From here on a failure puts back the login and the receipt.
  auto undo_login = [&] {
    if (*preserved) return;
    for (const auto& step : vault::restore_codex_auth(*snapshots, opened.managed_content)) {
      spdlog::warn("[lk-dev] 回滚失败: {}", step);
    }
  };
  if (!*preserved) {
    auto built = vault::build_vault_receipt(applied, control_plane_origin, opened.sync_key);
    auto saved =
        built ? vault::save_vault_record(receipt_path, *built) : AppResult<void>(fail(built.error()));
    if (!saved) {
      undo_login();
      return fail(provision_error("auth_receipt_failed", saved.error().display()));
    }
  }
  ProviderUndo undo_provider{service, std::nullopt, std::nullopt, std::nullopt};
  {
    auto held = providers::takeover::lock_codex_switch(service);
    if (!held) {
      undo_login();
      return fail(providers::takeover::switch_refused_at_exit());
    }
    if (auto provider = apply_provider(service, *held, opened, undo_provider); !provider) {
      undo_provider.run(*held);
      undo_login();
      return fail(std::move(provider.error()));
    }
  }
  // A later failure takes the provider side back under the lock again; once the exit has begun it
  // stays as applied, which is what the exit's restore gives Codex.
  const auto undo_provider_locked = [&] {
    if (auto held = providers::takeover::lock_codex_switch(service)) {
      undo_provider.run(*held);
    } else {
      spdlog::warn(
          "[lk-dev] The exit has begun: the applied connection stays, as the exit gives it to Codex");
    }
  };
  net::egress::save_marker(code.claim_id, opened.credential_id, opened.egress);
  service_identity::seat_deadline::save_marker(code.claim_id, opened.credential_id, opened.seat_expires_at);
  if (auto kept = service_identity::device_key::finish_claim(
          code.claim_id, true, {std::string(text::trim(opened.provider.api_key))});
      !kept) {
    net::egress::save_marker(std::nullopt, opened.credential_id, std::nullopt);
    service_identity::seat_deadline::save_marker(std::nullopt, opened.credential_id, std::nullopt);
    net::egress::request_refresh();
    undo_provider_locked();
    undo_login();
    return fail(std::move(kept.error()));
  }
  // The service's verdict on the connection that ended goes with it; then the binding
  // this connection brought is checked now, not at the check's next pass.
  service_identity::device_key::clear_reconnect_marker();
  net::egress::request_refresh();
  return AppliedConnection{*preserved ? vault::OfficialAuthDisposition::PreservedExisting
                                      : vault::OfficialAuthDisposition::Installed};
}

LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<AppResult<json::value>> provision_claim(std::shared_ptr<ProxyService> service,
                                                               std::string control_plane_url,
                                                               std::string code_text) {
  auto code = parse_connection_code(code_text);
  vault::wipe(code_text);
  if (!code) co_return fail(std::move(code.error()));
  auto trusted = service_identity::provision::control_plane_origin();
  const auto given = service_identity::origins::origin_of(control_plane_url);
  const auto expected =
      trusted && !trusted->empty() ? service_identity::origins::origin_of(trusted->front()) : std::nullopt;
  if (!given || !expected || *given != *expected) co_return fail(provision_error("lk_dev_console_untrusted"));
  const std::string origin = *given;
  const std::string claim_id = code->claim_id;
  if (!service) co_return fail(AppError::msg("proxy service is not available"));

  auto create_key = [claim_id] { return service_identity::device_key::create_claim_key(claim_id); };
  auto public_key = co_await runtime::on_blocking_pool(std::move(create_key));
  if (!public_key) co_return fail(std::move(public_key.error()));

  ClaimRequest request{code->claim_id, code->redeem_secret, this_client(), *public_key};
  std::string request_body = record::to_compact(request);
  vault::wipe(request.redeem_secret);
  std::string claim_url = origin + "/desktop/v1/connections/claim";
  auto answer = co_await post_json(std::move(claim_url), std::move(request_body));
  if (!answer) {
    co_await discard_claim_key(claim_id);
    co_return fail(std::move(answer.error()));
  }
  auto& [status, body] = *answer;
  if (status < 200 || status > 299) {
    const std::string refusal =
        service_identity::device_key::service_error_code(body).value_or(std::to_string(status));
    vault::wipe(body);
    co_await discard_claim_key(claim_id);
    co_return fail(provision_error("lk_dev_claim_refused", refusal));
  }
  auto opened = decrypt_official_login(body, *code, this_client(), vault::utc_now());
  vault::wipe(body);
  if (opened) {
    if (auto hosts = check_answer_hosts(*opened); !hosts) opened = fail(std::move(hosts.error()));
  }
  if (!opened) {
    co_await discard_claim_key(claim_id);
    co_return fail(std::move(opened.error()));
  }
  auto apply = [&service, &code, &opened, &origin] {
    return provision_apply(*service, *code, *opened, origin);
  };
  auto applied = co_await runtime::on_blocking_pool(std::move(apply));
  if (!applied) {
    co_await discard_claim_key(claim_id);
    co_return fail(std::move(applied.error()));
  }
  const std::string disposition(vault::disposition_text(applied->disposition));
  spdlog::info("[lk-dev] 连接码已应用，官方登录: {}", disposition);

  DispositionReport report{code->claim_id, code->redeem_secret, disposition};
  std::string report_body = record::to_compact(report);
  std::string report_url = origin + "/desktop/v1/connections/disposition";
  auto reported = co_await post_json(std::move(report_url), std::move(report_body));
  if (!reported) {
    spdlog::warn("[lk-dev] 上报官方登录处理结果失败: {}", reported.error().display());
  } else if (reported->first < 200 || reported->first > 299) {
    spdlog::warn("[lk-dev] 上报官方登录处理结果失败: HTTP {}", reported->first);
  }
  json::object reply;
  reply["providerId"] = std::string(kManagedProviderId);
  reply["officialAuthDisposition"] = disposition;
  co_return json::value(std::move(reply));
}
LK_ASIO_FRAME_WARNING_ON

}  // namespace larkspan::accounts
