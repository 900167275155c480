#include "app/commands/settings_commands/settings_commands.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"
#include "database/backup/backup.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/upstream/upstream_url.hpp"
#include "settings/accessors.hpp"
#include "settings/app_config/app_type.hpp"
#include "settings/store.hpp"

namespace larkspan::commands::settings_commands {

namespace {

template <typename T>
CommandResult reply(const T& value) {
  return record::to_value(value);
}

CommandFailure failure(const AppError& e) { return CommandFailure(e); }

using SyncBody = std::function<CommandResult(CommandArgs&)>;

/// Why a relay address is refused before it is stored: every image request checks its
/// gateway's address by the provider address rules ("Upstream URL is invalid" for a port
/// past 65535), so an address they refuse is never kept. A fragment is refused too: it is
/// never sent, and the image paths could not follow it. An empty address is no address.
std::optional<std::string> relay_base_url_problem(std::string_view relay_base_url) {
  if (relay_base_url.empty()) return std::nullopt;
  if (auto problem = proxy::upstream::validate_upstream_url(relay_base_url)) return problem;
  if (const auto hash = relay_base_url.find('#'); hash != std::string_view::npos)
    return fmt::format("Upstream URL must not carry a fragment (\"{}\")", relay_base_url.substr(hash));
  return std::nullopt;
}

}  // namespace

settings::ImageGenSettings normalize_image_gen(settings::ImageGenSettings in) {
  auto trimmed = [](const std::string& s) { return std::string(text::trim(s)); };
  auto or_auto = [&](const std::string& s) {
    auto t = trimmed(s);
    return t.empty() ? std::string("auto") : t;
  };
  settings::ImageGenSettings out;
  out.channel = trimmed(in.channel) == "relay" ? "relay" : "personal";
  out.use_custom_relay = in.use_custom_relay;
  out.relay_model = trimmed(in.relay_model);
  out.relay_base_url = trimmed(in.relay_base_url);
  out.relay_api_key = trimmed(in.relay_api_key);
  out.personal_aspect = or_auto(in.personal_aspect);
  out.relay_size = or_auto(in.relay_size);
  out.relay_quality = or_auto(in.relay_quality);
  const auto format = trimmed(in.relay_api_format);
  out.relay_api_format = format == "openai" || format == "gemini" ? format : "auto";
  return out;
}

std::string image_gen_save_prefix() {
  switch (proxy::core::ui_language_index()) {
    case 0:
      return "Could not save the image generation settings: ";
    case 2:
      return "未能儲存生圖設定：";
    case 3:
      return "画像生成の設定を保存できませんでした：";
    default:
      return "未能保存生图设置：";
  }
}

AppResult<std::string> current_provider(std::string_view app, const Deps& deps) {
  if (auto parsed = app_config::AppType::parse(app); !parsed) return fail(parsed.error());
  std::shared_ptr<database::Database> db = deps.database ? deps.database() : nullptr;
  if (!db) return settings::get_current_provider_codex().value_or("");
  namespace dao = database::dao::providers;
  settings::CodexProviderLookup lookup{
      [db](const std::string& id) { return dao::provider_exists(*db, id, "codex"); },
      [db] { return dao::get_current_provider_id(*db, "codex"); },
  };
  auto id = settings::resolve_current_provider_codex(lookup);
  if (!id) return fail(id.error());
  return id->value_or("");
}

AppResult<void> register_commands(CommandTable& table, Deps deps) {
  const auto shared = std::make_shared<Deps>(std::move(deps));
  const std::vector<std::pair<std::string_view, SyncBody>> sync = {
      {"privacy_mode_get", [](CommandArgs&) -> CommandResult { return settings::get_privacy_mode(); }},
      {"call_output_diagnostics_get",
       [](CommandArgs&) -> CommandResult { return settings::get_call_output_diagnostics(); }},
      {"call_output_diagnostics_save",
       [](CommandArgs& args) -> CommandResult {
         auto enabled = args.boolean("enabled");
         if (!enabled) return std::unexpected(failure(enabled.error()));
         if (auto saved = settings::set_call_output_diagnostics(*enabled); !saved) {
           return std::unexpected(failure(saved.error()));
         }
         return settings::get_call_output_diagnostics();
       }},
      {"backup_policy_get",
       [](CommandArgs&) -> CommandResult {
         const auto count = settings::get_backup_retain_count();
         const auto bytes = settings::get_backup_max_total_bytes();
         return boost::json::value{{"retainCount", count}, {"maxTotalBytes", bytes}};
       }},
      {"search_mcp_get_settings",
       [](CommandArgs&) -> CommandResult {
         return reply(settings::get_app_settings().search_mcp.value_or(settings::SearchMcpSettings{}));
       }},
      {"web_search_fallback_get_settings",
       [](CommandArgs&) -> CommandResult { return reply(settings::get_web_search_fallback()); }},
      {"web_search_fallback_save_settings",
       [](CommandArgs& args) -> CommandResult {
         auto given = args.record<settings::WebSearchFallbackSettings>("settings");
         if (!given) return std::unexpected(failure(given.error()));
         settings::WebSearchFallbackSettings stored;
         stored.channel = text::trim(given->channel) == "personal" ? "personal" : "relay";
         if (auto saved = settings::set_web_search_fallback(stored); !saved) {
           return std::unexpected(CommandFailure("保存备用搜索设置失败。\n" + saved.error().display()));
         }
         return reply(settings::get_web_search_fallback());
       }},
      {"model_catalog_source_get_settings",
       [](CommandArgs&) -> CommandResult { return reply(settings::get_model_catalog_source()); }},
      {"model_catalog_source_save_settings",
       [](CommandArgs& args) -> CommandResult {
         auto given = args.record<settings::ModelCatalogSourceSettings>("settings");
         if (!given) return std::unexpected(failure(given.error()));
         auto saved = settings::set_model_catalog_source(settings::normalize_model_catalog_source(*given));
         if (!saved)
           return std::unexpected(CommandFailure("保存模型列表来源设置失败。\n" + saved.error().display()));
         return reply(settings::get_model_catalog_source());
       }},
      {"image_gen_get_settings",
       [](CommandArgs&) -> CommandResult {
         return reply(settings::get_app_settings().image_gen.value_or(settings::ImageGenSettings{}));
       }},
      {"image_gen_save_settings",
       [](CommandArgs& args) -> CommandResult {
         auto given = args.record<settings::ImageGenSettings>("settings");
         if (!given) return std::unexpected(failure(given.error()));
         auto image = normalize_image_gen(std::move(*given));
         if (auto problem = relay_base_url_problem(image.relay_base_url)) {
           return std::unexpected(CommandFailure(image_gen_save_prefix() + *problem));
         }
         if (auto saved = settings::set_image_gen(std::move(image)); !saved) {
           return std::unexpected(CommandFailure(image_gen_save_prefix() + saved.error().display()));
         }
         return reply(settings::get_app_settings().image_gen.value_or(settings::ImageGenSettings{}));
       }},
      {"codex_desktop_prefs_get",
       [](CommandArgs&) -> CommandResult { return reply(settings::get_codex_desktop_prefs()); }},
      {"codex_runtime_policy_get",
       [](CommandArgs&) -> CommandResult { return reply(settings::get_codex_runtime_policy()); }},
      {"codex_feature_flags_get",
       [](CommandArgs&) -> CommandResult { return reply(settings::get_codex_feature_flags()); }},
      {"get_current_provider",
       [shared](CommandArgs& args) -> CommandResult {
         auto app = args.text("app");
         if (!app) return std::unexpected(failure(app.error()));
         auto id = current_provider(*app, *shared);
         if (!id) return std::unexpected(failure(id.error()));
         return boost::json::value(*id);
       }},
      {"ui_language_set",
       [shared](CommandArgs& args) -> CommandResult {
         auto language = args.text("language");
         if (!language) return std::unexpected(failure(language.error()));
         auto changed = settings::set_ui_language(*language);
         if (!changed) return std::unexpected(failure(changed.error()));
         if (*changed && shared->on_language_changed) shared->on_language_changed();
         return nullptr;
       }},
      {"first_run_notice_get",
       [](CommandArgs&) -> CommandResult { return settings::is_first_run_notice_confirmed(); }},
      {"first_run_notice_confirm",
       [](CommandArgs&) -> CommandResult {
         if (auto saved = settings::confirm_first_run_notice(); !saved)
           return std::unexpected(failure(saved.error()));
         return nullptr;
       }},
  };
  for (const auto& [name, body] : sync) {
    if (auto r = table.register_sync(name, body); !r) return r;
  }
  return table.register_async("backup_policy_save", [](CommandArgs& args) -> CommandResult {
    auto policy = args.record<database::BackupPolicy>("policy");
    if (!policy) return std::unexpected(failure(policy.error()));
    auto saved = database::backup::save_backup_policy(policy->retain_count, policy->max_total_bytes);
    if (!saved) return std::unexpected(failure(saved.error()));
    return reply(*saved);
  });
}

}  // namespace larkspan::commands::settings_commands
