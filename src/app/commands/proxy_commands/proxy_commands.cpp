#include "app/commands/proxy_commands/proxy_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/memory_release.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/providers.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/server/server_records.hpp"
#include "proxy/upstream/egress.hpp"
#include "settings/accessors.hpp"
#include "settings/app_config/provider.hpp"
#include "settings/model_routing_writes.hpp"
#include "settings/store.hpp"

namespace larkspan::commands::proxy_commands {

namespace json = boost::json;
namespace svc = providers::takeover;
using providers::takeover::ProxyService;

namespace {

/// The id of the user's own Codex connection.
constexpr std::string_view kCustomConnectionId = "custom-codex-connection";

using Body = std::function<CommandResult(CommandArgs&)>;

/// An asynchronous command whose body runs on `threads`.
AppResult<void> register_blocking(CommandTable& table, std::string_view name, Body body,
                                  boost::asio::thread_pool& threads) {
  return table.register_async_deferred(
      name, [&threads, body = std::move(body)](CommandArgs args, Responder reply) {
        boost::asio::post(threads, [body, args = std::move(args), reply = std::move(reply)]() mutable {
          auto result = [&] {
            toml_edit::JudgedTextsScope one_write;
            return body(args);
          }();
          if (result) {
            reply(CommandOutcome{true, std::move(*result)});
          } else {
            reply(CommandOutcome{false, std::move(result.error().error)});
          }
        });
      });
}

AppResult<std::shared_ptr<ProxyService>> service_of(CommandArgs& args) { return args.state<ProxyService>(); }

// ---- Custom connection ----------------------------------------------------------------------

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::optional<std::string> check_base_url(std::string_view text) {
  auto url = url_read::uri(text::trim(text));
  if (!url) return "baseUrl must be an http(s) URL";
  const auto scheme = text::ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https") return "baseUrl must be an http(s) URL";
  if (!url->has_authority() || url->host().empty()) return "baseUrl must name a host";
  if (url->has_userinfo()) return "baseUrl must not carry a user name or password";
  if (!url_port::in_range(*url)) return "baseUrl must name a port from 0 to 65535";
  // A fragment never reaches the provider: the endpoint paths could not follow it.
  if (url->has_fragment())
    return fmt::format("baseUrl must not carry a fragment (\"#{}\")",
                       std::string_view(url->encoded_fragment()));
  return std::nullopt;
}

std::optional<std::string> oversized_connection_text(std::optional<std::string_view> name,
                                                     std::string_view base_url, std::string_view api_key,
                                                     std::string_view model) {
  const struct {
    std::string_view field;
    std::optional<std::string_view> value;
    std::size_t limit;
  } fields[] = {{"name", name, kMaxConnectionNameBytes},
                {"baseUrl", base_url, kMaxConnectionUrlBytes},
                {"apiKey", api_key, kMaxConnectionKeyBytes},
                {"model", model, kMaxConnectionModelBytes}};
  for (const auto& f : fields) {
    if (f.value && f.value->size() > f.limit) {
      return fmt::format("{} is too long (at most {} bytes)", f.field, f.limit);
    }
  }
  return std::nullopt;
}

namespace {

bool known_format(std::string_view format) {
  return format == "openai_responses" || format == "openai_chat" || format == "anthropic";
}

/// The config.toml text of the custom provider entry for the base URL and model.
std::string connection_config(std::string_view name, std::string_view base_url, std::string_view model) {
  std::string base(text::trim(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out;
  out += "model_provider = \"custom\"\n";
  out += "model = " + toml_edit::quote_string(text::trim(model)) + "\n\n";
  out += "[model_providers.custom]\n";
  out += "name = " + toml_edit::quote_string(text::trim(name)) + "\n";
  out += "base_url = " + toml_edit::quote_string(base) + "\n";
  out += "wire_api = \"responses\"\n";
  return out;
}

/// A save whose switch failed: the connection goes back to what it was before the save (an
/// earlier connection through the update, which also gives it back to Codex when it is the
/// current one; a new one is removed), so the answer matches the config.toml Codex still uses.
/// The takeover's backup is stored as it was before the save: the save's update, the switch's
/// own roll-back and the update back each rebuild it from a provider, and the end of the
/// takeover writes it into the user's config.toml.
void put_back_connection(ProxyService& service, const providers::takeover::SwitchGuard& held,
                         const std::optional<app_config::Provider>& before,
                         const std::optional<std::string>& backup_before) {
  if (before) {
    if (auto back = providers::catalog::update_provider_locked(service, held, before->id, *before); !back)
      spdlog::error("切换失败后恢复自定义连接失败: {}", back.error().display());
  } else if (auto back =
                 database::dao::providers::delete_provider(service.db(), "codex", kCustomConnectionId);
             !back) {
    spdlog::error("切换失败后恢复自定义连接失败: {}", back.error().display());
  }
  providers::catalog::put_back_live_backup(service, backup_before);
}

CommandResult save_custom_connection(CommandArgs& args) {
  auto service = service_of(args);
  if (!service) return std::unexpected(CommandFailure(service.error()));
  auto name = args.text("name");
  auto base_url = args.text("baseUrl");
  auto api_key = args.text("apiKey");
  auto model = args.text("model");
  auto format = args.text("apiFormat");
  auto routing = args.boolean("routingEnabled");
  for (const auto* r : {&name, &base_url, &api_key, &model, &format}) {
    if (!*r) return std::unexpected(CommandFailure(r->error()));
  }
  if (!routing) return std::unexpected(CommandFailure(routing.error()));
  if (auto bad = oversized_connection_text(*name, *base_url, *api_key, *model)) {
    return std::unexpected(CommandFailure(*bad));
  }
  if (auto bad = check_base_url(*base_url)) return std::unexpected(CommandFailure(*bad));
  if (!known_format(*format)) {
    return std::unexpected(
        CommandFailure(std::string("apiFormat must be one of openai_responses, openai_chat, anthropic")));
  }
  const std::pair<std::string_view, const std::string*> stored_texts[] = {
      {"name", &*name}, {"baseUrl", &*base_url}, {"apiKey", &*api_key}, {"model", &*model}};
  for (const auto& [label, value] : stored_texts) {
    // These go into config.toml: a control character there is no part of a real value.
    if (text::has_control_character(*value))
      return std::unexpected(CommandFailure(fmt::format("{} must not contain control characters", label)));
  }
  if (is_blank(*name)) return std::unexpected(CommandFailure(std::string("name must not be blank")));
  if (is_blank(*model)) return std::unexpected(CommandFailure(std::string("model must not be blank")));

  // The save is one step under the switch lock, from what it reads first to its last write: the
  // connection stored and made current with Codex's files and the takeover's backup, or refused
  // with nothing changed. Neither the end of the takeover nor the exit's restore comes between.
  auto held = providers::takeover::lock_codex_switch(**service);
  if (!held) return std::unexpected(CommandFailure(providers::takeover::switch_refused_at_exit()));
  // What earlier work freed goes back to the system before the save builds its texts: it sits in
  // other threads' arenas, which none of the save's allocations reuse, and near the size limit
  // it is tens of MiB beside the save's own documents.
  larkspan::memory_release::release_after_large_work();
  auto& db = (*service)->db();
  auto existing = database::dao::providers::get_provider_by_id(db, kCustomConnectionId, "codex");
  if (!existing) return std::unexpected(CommandFailure(existing.error()));
  std::string key(text::trim(*api_key));
  if (key.empty()) {
    if (*existing) {
      const auto text = providers::live::string_member((*existing)->settings_config, "config").value_or("");
      key = codex_config::get_provider_bearer_token(text).value_or("");
    }
    if (key.empty()) return std::unexpected(CommandFailure(std::string("apiKey must not be blank")));
  }

  app_config::Provider provider = *existing ? **existing : app_config::Provider{};
  provider.id = std::string(kCustomConnectionId);
  provider.name = std::string(text::trim(*name));
  provider.category = "custom";
  json::object auth;
  auth["OPENAI_API_KEY"] = json::string(key);
  json::object settings;
  settings["auth"] = std::move(auth);
  settings["config"] = json::string(connection_config(*name, *base_url, *model));
  provider.settings_config = std::move(settings);
  if (!provider.meta) provider.meta = app_config::ProviderMeta{};
  provider.meta->api_format = *format;
  // An Anthropic Messages connection sends its key as "x-api-key".
  provider.meta->api_key_field = app_config::key_field_for_format(*format);
  key.assign(key.size(), '\0');

  auto backup_before = providers::catalog::live_backup_text(**service);
  if (!backup_before) return std::unexpected(CommandFailure(backup_before.error()));
  AppResult<bool> stored =
      *existing ? providers::catalog::update_provider_locked(**service, *held, provider.id, provider)
                : providers::catalog::add_provider_locked(**service, *held, provider);
  if (!stored) return std::unexpected(CommandFailure(stored.error()));
  auto switched = *existing
                      ? providers::catalog::switch_to_updated_provider_locked(**service, *held, provider.id)
                      : providers::catalog::switch_provider_locked(**service, *held, provider.id);
  if (!switched) {
    put_back_connection(**service, *held, *existing, *backup_before);
    return std::unexpected(CommandFailure(switched.error()));
  }
  const auto model_id = std::string(text::trim(*model));
  if (auto routed = settings::upsert_routed_model(
          provider.id,
          settings::new_routed_model(model_id, *routing, settings::ModelDialect{}, std::nullopt));
      !routed) {
    return std::unexpected(CommandFailure(routed.error()));
  }
  return nullptr;
}

CommandResult custom_connection_info(CommandArgs& args) {
  auto service = service_of(args);
  if (!service) return std::unexpected(CommandFailure(service.error()));
  auto provider =
      database::dao::providers::get_provider_by_id((*service)->db(), kCustomConnectionId, "codex");
  if (!provider) return std::unexpected(CommandFailure(provider.error()));
  if (!*provider) return nullptr;
  const auto text = providers::live::string_member((*provider)->settings_config, "config").value_or("");
  auto doc = codex_config::parse_document(text);
  json::object info;
  info["name"] = json::string((*provider)->name);
  std::string base_url, model;
  if (doc) {
    base_url = codex_config::get_provider_base_url(*doc, "custom").value_or("");
    model = codex_config::get_root_string(*doc, "model").value_or("");
  }
  info["baseUrl"] = json::string(base_url);
  info["model"] = json::string(model);
  info["apiFormat"] =
      json::string((*provider)->meta && (*provider)->meta->api_format ? *(*provider)->meta->api_format
                                                                      : std::string("openai_responses"));
  bool routing = false;
  const auto all = settings::get_app_settings();
  if (all.model_routing) {
    if (auto it = all.model_routing->connections.find((*provider)->id);
        it != all.model_routing->connections.end()) {
      for (const auto& entry : it->second.models) {
        if (entry.id == model) routing = entry.exposed;
      }
    }
  }
  info["routingEnabled"] = routing;
  info["hasApiKey"] = codex_config::get_provider_bearer_token(text).has_value();
  return json::value(std::move(info));
}

// ---- Proxy page -------------------------------------------------------------------------------

CommandResult takeover_status(CommandArgs& args) {
  auto service = service_of(args);
  if (!service) return std::unexpected(CommandFailure(service.error()));
  auto status = svc::get_takeover_status(**service);
  if (!status) return std::unexpected(CommandFailure(status.error()));
  return larkspan::proxy::server::to_json(*status);
}

CommandResult set_takeover(CommandArgs& args) {
  auto service = service_of(args);
  if (!service) return std::unexpected(CommandFailure(service.error()));
  auto app = args.text("appType");
  if (!app) return std::unexpected(CommandFailure(app.error()));
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
  if (*app != "codex") return std::unexpected(CommandFailure(std::string("Larkspan 请求转发仅支持 Codex。")));
  auto done = svc::set_takeover_for_app(**service, *app, *enabled, true);
  // A failed switch may have changed part of the state too: the tray shows what is there now.
  (*service)->request_tray_refresh();
  if (!done) return std::unexpected(CommandFailure(done.error()));
  return nullptr;
}

CommandResult get_egress(CommandArgs&) { return record::to_value(settings::get_app_settings().egress_proxy); }

CommandResult set_egress(CommandArgs& args) {
  auto egress = args.record<settings::EgressProxySettings>("settings");
  if (!egress) return std::unexpected(CommandFailure(egress.error()));
  auto url = larkspan::proxy::upstream::validate_proxy_url(egress->proxy_url);
  if (!url) return std::unexpected(CommandFailure(url.error()));
  egress->proxy_url = *url;
  if (auto saved = settings::set_egress_proxy(*egress); !saved)
    return std::unexpected(CommandFailure(saved.error()));
  return record::to_value(settings::get_app_settings().egress_proxy);
}

CommandResult search_mcp_save(CommandArgs& args) {
  auto service = service_of(args);
  if (!service) return std::unexpected(CommandFailure(service.error()));
  auto wanted = args.record<settings::SearchMcpSettings>("settings");
  if (!wanted) return std::unexpected(CommandFailure(wanted.error()));
  const auto before = settings::get_app_settings().search_mcp.value_or(settings::SearchMcpSettings{}).enabled;
  if (auto updated = svc::update_live_search_mcp_entry(**service, wanted->enabled); !updated) {
    return std::unexpected(CommandFailure(updated.error()));
  }
  if (auto saved = settings::set_search_mcp(*wanted); !saved) {
    if (auto back = svc::update_live_search_mcp_entry(**service, before); !back) {
      spdlog::warn("search MCP: could not restore the live Codex config: {}", back.error().display());
    }
    return std::unexpected(
        CommandFailure("Failed to save the search MCP setting: " + saved.error().display()));
  }
  return record::to_value(settings::get_app_settings().search_mcp.value_or(settings::SearchMcpSettings{}));
}

CommandResult privacy_save(CommandArgs& args) {
  auto service = service_of(args);
  if (!service) return std::unexpected(CommandFailure(service.error()));
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
  auto edited = svc::set_codex_analytics_for_privacy(**service, *enabled);
  if (!edited) {
    return std::unexpected(
        CommandFailure("更新 Codex config.toml 的埋点开关失败: " + edited.error().display()));
  }
  if (auto saved = settings::set_privacy_mode(*enabled); !saved) {
    // The files go back to the bytes they held before this save, not through the opposite switch:
    // a switch already as asked wrote nothing, and there is nothing to take away.
    if (auto back = svc::undo_codex_analytics_for_privacy(**service, *edited); !back) {
      spdlog::warn("隐私模式：还原 Codex config.toml 的埋点开关失败: {}", back.error().display());
    }
    return std::unexpected(CommandFailure("保存停止统计设置失败。\n" + saved.error().display()));
  }
  return settings::get_privacy_mode();
}

CommandResult diagnostics_save(CommandArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
  if (auto saved = settings::set_call_output_diagnostics(*enabled); !saved) {
    return std::unexpected(CommandFailure(saved.error()));
  }
  return settings::get_call_output_diagnostics();
}

CommandResult diagnostics_read(CommandArgs&) {
  const auto path = config::get_app_config_dir() / "diagnostics" / "call-output-latest.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  auto text = config::read_state_bytes(path, 1'048'576);
  if (!text) return std::unexpected(CommandFailure(text.error().app_error()));
  return json::value(json::string(*text));
}

}  // namespace

AppResult<void> register_commands(CommandTable& table) {
  struct Entry {
    std::string_view name;
    Body body;
    // Parses Codex's whole file: on the runtime's threads for work on that file, whose arenas
    // keep what a parse of a large file frees, not on any blocking-pool thread's.
    bool parses_codex_file = false;
  };
  const Entry blocking[] = {
      {"save_custom_codex_connection", save_custom_connection, true},
      {"custom_codex_connection_info", custom_connection_info},
      {"get_proxy_takeover_status", takeover_status, true},
      {"set_proxy_takeover_for_app", set_takeover, true},
      {"get_egress_proxy_settings", get_egress},
      {"set_egress_proxy_settings", set_egress},
      {"search_mcp_save_settings", search_mcp_save, true},
      {"privacy_mode_save", privacy_save, true},
      {"call_output_diagnostics_read", diagnostics_read},
  };
  for (const auto& e : blocking) {
    auto& threads = e.parses_codex_file ? runtime::file_edit_threads() : runtime::blocking_pool();
    if (auto r = register_blocking(table, e.name, e.body, threads); !r) return r;
  }
  if (auto r = table.register_sync("call_output_diagnostics_save", diagnostics_save); !r) return r;
  if (auto r = register_egress_detect(table); !r) return r;
  if (auto r = register_official_egress(table); !r) return r;
  if (auto r = register_web_search_demo(table); !r) return r;
  if (auto r = register_proxy_page_status(table); !r) return r;
  return register_connection_test(table);
}

}  // namespace larkspan::commands::proxy_commands
