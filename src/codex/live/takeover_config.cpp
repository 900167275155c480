#include "codex/live/takeover_config.hpp"

#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "codex/config/mission_hooks.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "codex/models/model_selection.hpp"
#include "codex/models/model_template.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::codex_live {

namespace json = boost::json;
using codex_config::Item;
using codex_config::kPlaceholderToken;
using toml_edit::Path;

namespace {

constexpr std::string_view kBearerKey = "experimental_bearer_token";
const Path kProviders = {"model_providers"};

std::unexpected<AppError> wrapped(std::string_view prefix, std::string_view inner) {
  return fail(AppError::msg(std::string(prefix) + std::string(inner)));
}

std::string invalid_text(const toml_edit::ParseError& error) {
  return codex_config::invalid_config_error(error).display();
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

/// A step that may change the text: an AppResult of "changed text or nothing".
AppResult<void> apply_optional_change(std::string& text, const AppResult<std::optional<std::string>>& changed,
                                      std::string_view prefix) {
  if (!changed) return wrapped(prefix, changed.error().display());
  if (*changed) text = **changed;
  return {};
}

bool runtime_policy_sets_model() {
  const auto policy = settings::get_codex_runtime_policy();
  if (!policy.enabled) return false;
  const auto it = policy.values.find("model");
  return it != policy.values.end() && !it->second.is_null();
}

/// The official provider's takeover section.
AppResult<std::string> official_section(std::string text, std::string_view base_url) {
  constexpr std::string_view kPrefix = "生成 Codex 官方接管配置失败: ";
  if (auto step = apply_optional_change(
          text, codex_config::rename_reserved_provider_entries(text, true, false), kPrefix);
      !step) {
    return fail(std::move(step.error()));
  }
  auto doc = codex_config::parse_document(text);
  if (!doc) return wrapped(kPrefix, invalid_text(doc.error()));
  doc->remove({std::string(kBearerKey)});
  doc->set({"model_provider"}, Item::string(kOfficialTakeoverId));
  if (doc->contains(kProviders) && !doc->is_table_like(kProviders)) {
    return wrapped(kPrefix, "Invalid Codex config.toml: model_providers must be a table");
  }
  codex_config::strip_fhjlx_bvrkmkc_tokens(*doc, kProviders);
  const Item entry = codex_config::build_openai_provider_table(trim_trailing_slashes(base_url), false);
  const Path sibling = {"model_providers", std::string(kSiblingOfficialId)};
  if (doc->is_table_like(sibling)) {
    const auto item = doc->get(sibling);
    if (item && is_official_takeover_entry(&*item)) doc->set(sibling, entry);
  }
  doc->set({"model_providers", std::string(kOfficialTakeoverId)}, entry);
  return codex_config::document_text(*doc);
}

/// Voice calls go straight to ChatGPT.
AppResult<std::string> voice_route(std::string_view text) {
  auto doc = codex_config::parse_document(text);
  if (!doc) return wrapped("写入 Codex 语音直连路由失败: ", invalid_text(doc.error()));
  const Path webrtc = {std::string(kVoiceWebrtcKey)};
  const Path ws = {std::string(kVoiceWsKey)};
  const bool webrtc_absent = !doc->contains(webrtc);
  if (webrtc_absent || doc->get_string(webrtc) == std::optional<std::string>(kOfficialVoiceEndpoint)) {
    if (webrtc_absent) doc->set(webrtc, Item::string(kOfficialVoiceEndpoint));
  }
  if (doc->get_string(ws) == std::optional<std::string>(kOfficialVoiceEndpoint)) doc->remove(ws);
  return codex_config::document_text(*doc);
}

/// ChatGPT account traffic through the proxy's pass-through route, unless the
/// local Codex forces it to HTTPS.
AppResult<std::string> account_route(std::string text, std::string_view base_url, bool gate) {
  if (gate) {
    auto removed = codex_config::remove_local_chatgpt_base_url(text);
    if (!removed) return wrapped("移除 Codex 账号流量接管路由失败: ", removed.error().display());
    return std::move(*removed);
  }
  std::string base = trim_trailing_slashes(base_url);
  if (!base.ends_with("/v1")) return text;
  const std::string route = base.substr(0, base.size() - 3) + "/backend-api";
  if (!codex_config::is_local_route_url(route, "backend-api")) return text;
  auto doc = codex_config::parse_document(text);
  if (!doc) return wrapped("写入 Codex 账号流量接管路由失败: ", invalid_text(doc.error()));
  const Path key = {"chatgpt_base_url"};
  const auto current = doc->get_string(key);
  if (!doc->contains(key) || (current && codex_config::is_local_route_url(*current, "backend-api"))) {
    if (current != std::optional<std::string>(route)) doc->set(key, Item::string(route));
  }
  return codex_config::document_text(*doc);
}

AppResult<std::string> run_mcp_edit(const McpEntryEdit& edit, std::string text, bool enabled,
                                    std::string_view base_url) {
  if (!edit) return text;
  auto edited = edit(text, enabled ? std::optional<std::string_view>(base_url) : std::nullopt);
  if (!edited) return fail(std::move(edited.error()));
  return std::move(*edited);
}

bool same_provider(const codex_config::Document& doc, const codex_config::CodexModelSelection& choice) {
  const auto id = codex_config::get_model_provider_id(doc);
  if (!id || *id != choice.provider_id) return false;
  return codex_config::get_provider_name(doc, *id) == choice.provider_name;
}

/// In the live write, the user's model choice survives while the provider stays.
std::string keep_model_choice(std::string text, const std::optional<std::string>& live_text, bool forget,
                              RememberedModelChoice& remembered) {
  if (forget || runtime_policy_sets_model()) {
    remembered.clear();
    codex_models::clear_model_selection();
    return text;
  }
  std::vector<codex_config::CodexModelSelection> candidates;
  if (auto memory = remembered.take()) candidates.push_back(std::move(*memory));
  if (live_text) {
    if (auto live = codex_config::get_model_and_effort(*live_text)) candidates.push_back(std::move(*live));
  }
  if (auto file = codex_models::read_model_selection()) candidates.push_back(std::move(*file));
  auto doc = codex_config::parse_document(text);
  if (doc) {
    for (const auto& candidate : candidates) {
      if (!same_provider(*doc, candidate)) continue;
      codex_config::set_model_and_effort(*doc, candidate);
      spdlog::info("codex 接管重写保留了用户选择的模型: {}", candidate.model);
      codex_models::save_model_selection(candidate);
      return codex_config::document_text(*doc);
    }
  }
  codex_models::clear_model_selection();
  return text;
}

/// Removes the placeholder bearer token from the current provider's entry and the top level.
AppResult<std::string> strip_placeholder(std::string_view text, std::string_view prefix) {
  auto doc = codex_config::parse_document(text);
  if (!doc) return wrapped(prefix, invalid_text(doc.error()));
  const Path root = {std::string(kBearerKey)};
  if (doc->get_string(root) == std::optional<std::string>(kPlaceholderToken)) doc->remove(root);
  if (auto id = codex_config::get_model_provider_id(*doc)) {
    const Path entry = {"model_providers", *id, std::string(kBearerKey)};
    if (doc->get_string(entry) == std::optional<std::string>(kPlaceholderToken)) doc->remove(entry);
  }
  return codex_config::document_text(*doc);
}

}  // namespace

void RememberedModelChoice::remember(codex_config::CodexModelSelection choice) {
  std::lock_guard lock(mutex_);
  choice_ = std::move(choice);
}

std::optional<codex_config::CodexModelSelection> RememberedModelChoice::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(choice_, std::nullopt);
}

void RememberedModelChoice::clear() {
  std::lock_guard lock(mutex_);
  choice_.reset();
}

bool is_official_provider(const app_config::Provider& provider) {
  return provider.id == "codex-official" && provider.category == std::optional<std::string>("official");
}

bool is_refused_while_taken_over(const app_config::Provider& provider) {
  return provider.category == "official" && !is_official_provider(provider);
}

bool is_managed_provider(const app_config::Provider& provider) {
  return provider.category == std::optional<std::string>("lk-dev-managed") ||
         provider.category == std::optional<std::string>("custom-managed");
}

std::optional<std::string> provider_model(const app_config::Provider& provider) {
  const auto* object = provider.settings_config.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* model = object->if_contains("model"); model && model->is_string()) {
    const std::string_view trimmed = text::trim(std::string_view(model->get_string()));
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (const auto* config = object->if_contains("config"); config && config->is_string()) {
    if (auto doc = codex_config::parse_document(std::string_view(config->get_string()))) {
      if (auto model = doc->get_string({"model"})) {
        const std::string_view trimmed = text::trim(*model);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return std::nullopt;
}

bool is_official_takeover_entry(const Item* item) {
  if (item == nullptr || !item->is_table_like()) return false;
  const Item* name = item->get("name");
  const Item* auth = item->get("requires_openai_auth");
  if (name == nullptr || name->as_string() != std::optional<std::string>("OpenAI")) return false;
  if (auth == nullptr || auth->as_bool() != std::optional<bool>(true)) return false;
  const Item* url = item->get("base_url");
  if (url == nullptr) return true;
  const auto text = url->as_string();
  return !text || codex_config::is_official_route_url(*text);
}

AppResult<void> apply_takeover_provider_section(json::value& settings, std::string_view base_url,
                                                const app_config::Provider& provider, bool account_route_gate,
                                                const TakeoverMcpSteps& mcp) {
  if (!settings.is_object()) settings = json::object();
  auto& object = settings.get_object();
  const bool official = is_official_provider(provider);

  // The placeholder stands where Codex expects a key; the proxy adds the real one.
  if (!official) {
    if (auto* auth = object.if_contains("auth"); auth && auth->is_object()) {
      auth->get_object()["OPENAI_API_KEY"] = kPlaceholderToken;
    } else {
      json::object placeholder;
      placeholder["OPENAI_API_KEY"] = kPlaceholderToken;
      object["auth"] = std::move(placeholder);
    }
  }
  // The configuration text.
  std::string text;
  if (const auto* config = object.if_contains("config"); config && config->is_string()) {
    text = std::string(config->get_string());
  }
  // The provider section.
  if (!official) {
    if (auto s =
            apply_optional_change(text, codex_config::rename_reserved_provider_entries(text, false, true),
                                  "迁移 Codex 保留 provider 表失败: ");
        !s) {
      return s;
    }
    if (auto s = apply_optional_change(text, codex_config::migrate_openai_base_url(text),
                                       "归一化 Codex 遗留 openai 改址失败: ");
        !s) {
      return s;
    }
    auto with_url = codex_config::set_provider_field(text, "base_url", base_url);
    if (!with_url) return wrapped("更新 Codex 代理地址失败: ", with_url.error().display());
    auto with_wire = codex_config::set_provider_field(*with_url, "wire_api", "responses");
    if (!with_wire) return wrapped("更新 Codex wire_api 失败: ", with_wire.error().display());
    text = std::move(*with_wire);
    if (is_managed_provider(provider)) {
      auto named = codex_config::ensure_provider_name_openai(text);
      if (!named) return wrapped("规范化 Codex 官方接管 provider 名称失败: ", named.error().display());
      text = std::move(*named);
    }
  } else {
    auto section = official_section(std::move(text), base_url);
    if (!section) return fail(std::move(section.error()));
    text = std::move(*section);
  }
  // The credential travels in the URL path.
  text = codex_config::remove_route_header(text);
  // Voice routes.
  auto voiced = voice_route(text);
  if (!voiced) return fail(std::move(voiced.error()));
  // The account route.
  auto routed = account_route(std::move(*voiced), base_url, account_route_gate);
  if (!routed) return fail(std::move(routed.error()));
  text = std::move(*routed);
  // The built-in search MCP entry.
  const auto app_settings = settings::get_app_settings();
  const bool search_enabled = !app_settings.search_mcp || app_settings.search_mcp->enabled;
  if (!search_enabled || official) {
    auto removed = codex_config::remove_search_mcp(text);
    if (!removed) return wrapped("清理 Codex 内置搜索 MCP 服务失败: ", removed.error().display());
    text = std::move(*removed);
  } else {
    auto registered = codex_config::register_search_mcp(text, base_url);
    if (!registered) return wrapped("写入 Codex 内置搜索 MCP 服务失败: ", registered.error().display());
    text = std::move(*registered);
  }
  // The judge's and the local agents' entries.
  auto judged = run_mcp_edit(mcp.quorvel, std::move(text), mcp.quorvel_enabled, base_url);
  if (!judged) return fail(std::move(judged.error()));
  auto with_cli = run_mcp_edit(mcp.local_cli, std::move(*judged), mcp.local_cli_enabled, base_url);
  if (!with_cli) return fail(std::move(with_cli.error()));
  text = std::move(*with_cli);
  if (mcp.local_cli && mcp.local_cli_enabled && mcp.local_cli_connected) mcp.local_cli_connected();
  // The retired delegation entry.
  auto without_delegation = codex_config_write::remove_stale_delegation_mcp(text);
  if (!without_delegation) return fail(std::move(without_delegation.error()));
  text = std::move(*without_delegation);
  // Mission Control: a failure keeps the text and only warns.
  if (mcp.mission) {
    auto hooked =
        mcp.mission(text, mcp.mission_enabled ? std::optional<std::string_view>(base_url) : std::nullopt);
    if (hooked) {
      text = std::move(*hooked);
    } else {
      spdlog::warn("Mission Control hooks were not written: {}", hooked.error().display());
    }
  }
  // The provider's own model.
  if (auto model = provider_model(provider)) {
    auto with_model = codex_config::set_provider_field(text, "model", *model);
    if (!with_model) return wrapped("更新 Codex 上游模型失败: ", with_model.error().display());
    text = std::move(*with_model);
  }
  // The edited text, and the provider's model catalogue.
  object["config"] = text;
  const auto* stored = provider.settings_config.if_object();
  const auto* catalog = stored ? stored->if_contains("modelCatalog") : nullptr;
  if (catalog != nullptr) {
    object["modelCatalog"] = *catalog;
  } else {
    json::object empty;
    empty["models"] = json::array();
    object["modelCatalog"] = std::move(empty);
  }
  return {};
}

AppResult<void> rewrite_live_for_takeover(const json::value& settings, const app_config::Provider* provider,
                                          CatalogDialect dialect, bool forget_model_choice,
                                          RememberedModelChoice& remembered,
                                          const codex_config_write::AppManagedSettings& app_settings) {
  // The Codex template may run the Codex CLI: resolve it before the write lock is taken.
  std::optional<AppResult<json::value>> codex_template;
  if (dialect == CatalogDialect::Chat && settings.is_object() &&
      settings.get_object().contains("modelCatalog") && !parse_model_declarations(settings).empty()) {
    codex_template = codex_models::resolve_model_template(codex_config::get_codex_config_dir());
  }
  const TemplateSource template_source = [&]() -> AppResult<json::value> {
    if (!codex_template) return fail(AppError::msg("Codex model catalog template was not resolved"));
    return *codex_template;
  };

  auto snapshot = codex_config_write::read_default_codex_snapshot();
  if (!snapshot) return fail(std::move(snapshot.error()));
  const auto* object = settings.if_object();
  std::string provider_text;
  if (const auto* config = object ? object->if_contains("config") : nullptr; config && config->is_string()) {
    provider_text = std::string(config->get_string());
  }
  const bool official = provider != nullptr && is_official_provider(*provider);
  // The takeover form renamed the tables under Codex's built-in ids: the live text's are the same
  // tables, renamed the same way, not more to rename after the merge. The snapshot's text is read
  // where it stands: near the size limit a copy of it is 8 MB more held through the whole write.
  const std::string_view live_text =
      snapshot->config_text() ? std::string_view(*snapshot->config_text()) : std::string_view();
  auto renamed = codex_config::rename_reserved_provider_entries(live_text, official, !official);
  if (!renamed) return wrapped("迁移 Codex 保留 provider 表失败: ", renamed.error().display());
  auto merged = codex_config_write::merge_provider_config(*renamed ? std::string_view(**renamed) : live_text,
                                                          provider_text);
  renamed = std::optional<std::string>();  // the renamed copy, read by the merge, goes
  if (!merged) return fail(std::move(merged.error()));
  // The merge takes `hooks` from the live text: mission control's hook group follows the takeover form.
  if (auto followed = codex_config::mission_hooks::follow(*merged, provider_text)) {
    merged = std::move(*followed);
  } else {
    spdlog::warn("Mission Control hooks were not written: {}", followed.error().display());
  }
  if (auto valid = codex_config::validate_provider_tables(*merged); !valid) {
    return fail(std::move(valid.error()));
  }
  // The merged text goes to the catalog's step, which lets it go once read: near the size limit
  // it is megabytes held beside the steps after it.
  auto built = prepare_snapshot_model_catalog_given(settings, std::move(*merged), dialect, template_source);
  if (!built) return fail(std::move(built.error()));
  std::string text = std::move(built->text);
  const json::value* auth = object ? object->if_contains("auth") : nullptr;
  if (!official) {
    auto with_token =
        codex_config::with_provider_bearer_token(auth ? *auth : json::value(nullptr), std::move(text));
    if (!with_token) return fail(std::move(with_token.error()));
    text = std::move(*with_token);
  }
  // Under a ChatGPT login Codex authenticates itself instead of sending the placeholder.
  const json::value* key = nullptr;
  if (auth != nullptr && auth->is_object()) key = auth->get_object().if_contains("OPENAI_API_KEY");
  if (!official && key != nullptr && key->is_string() && key->get_string() == kPlaceholderToken &&
      text.find(kBearerKey) != std::string::npos &&
      codex_login_cache::auth_file_has_access_token(codex_config::get_codex_auth_path())) {
    auto stripped = strip_placeholder(text, "清理 Codex 接管 bearer 占位符失败: ");
    if (!stripped) return fail(std::move(stripped.error()));
    text = std::move(*stripped);
  }
  text = keep_model_choice(std::move(text), snapshot->config_text(), forget_model_choice, remembered);
  // The tables Codex keeps for itself come from the file as the snapshot read it, under the write
  // lock: a file changed since fails the write's own check anyway.
  text = codex_config_write::apply_app_settings_to_config_over(std::move(text), app_settings, live_text);
  auto written = codex_config_write::write_codex_files_guarded(std::move(*snapshot), std::move(text),
                                                               std::move(built->catalog));
  if (!written) return fail(std::move(written.error()));
  return {};
}

AppResult<void> remove_takeover_traces(
    json::value& snapshot,
    const std::function<AppResult<std::string>(std::string_view)>& strip_proxy_mcp_entries) {
  auto* object = snapshot.if_object();
  if (object == nullptr) return {};
  if (auto* auth = object->if_contains("auth"); auth && auth->is_object()) {
    auto& a = auth->get_object();
    if (const auto* k = a.if_contains("OPENAI_API_KEY");
        k && k->is_string() && k->get_string() == kPlaceholderToken) {
      a.stable_erase("OPENAI_API_KEY");
    }
  }
  auto* config = object->if_contains("config");
  if (config == nullptr || !config->is_string()) return {};
  std::string text(config->get_string());

  // Loopback base URLs.
  if (auto doc = codex_config::parse_document(text)) {
    if (auto id = codex_config::get_model_provider_id(*doc)) {
      const Path entry = {"model_providers", *id, "base_url"};
      if (auto url = doc->get_string(entry); url && codex_config::is_loopback_http_url(*url))
        doc->remove(entry);
    }
    if (auto url = doc->get_string({"base_url"}); url && codex_config::is_loopback_http_url(*url)) {
      doc->remove({"base_url"});
    }
    text = codex_config::document_text(*doc);
  }
  // The placeholder bearer token.
  if (text.find(kBearerKey) != std::string::npos) {
    auto stripped = strip_placeholder(text, "清理 Codex 接管占位符失败: ");
    if (!stripped) return fail(std::move(stripped.error()));
    text = std::move(*stripped);
  }
  // The official takeover section.
  {
    constexpr std::string_view kPrefix = "清理 Codex 官方接管路由失败: ";
    auto doc = codex_config::parse_document(text);
    if (!doc) return wrapped(kPrefix, invalid_text(doc.error()));
    if (codex_config::is_official_takeover_provider(*doc)) {
      doc->remove({"model_provider"});
      if (doc->contains(kProviders) && !doc->is_table_like(kProviders)) {
        return wrapped(kPrefix, "Invalid Codex config.toml: model_providers must be a table");
      }
      const Path ours = {"model_providers", std::string(kOfficialTakeoverId)};
      if (auto item = doc->get(ours); item && is_official_takeover_entry(&*item)) doc->remove(ours);
      const Path sibling = {"model_providers", std::string(kSiblingOfficialId)};
      if (auto item = doc->get(sibling); item && is_official_takeover_entry(&*item)) {
        doc->set(sibling, codex_config::build_openai_provider_table(std::nullopt, false));
      }
      codex_config::strip_fhjlx_bvrkmkc_tokens(*doc, kProviders);
      if (doc->is_table_like(kProviders) && doc->keys(kProviders).empty()) doc->remove(kProviders);
      text = codex_config::document_text(*doc);
    }
  }
  // Voice routes.
  if (text.find(kVoiceWebrtcKey) != std::string::npos || text.find(kVoiceWsKey) != std::string::npos) {
    auto doc = codex_config::parse_document(text);
    if (!doc) return wrapped("清理 Codex 语音直连路由失败: ", invalid_text(doc.error()));
    for (const auto key : {kVoiceWebrtcKey, kVoiceWsKey}) {
      const Path path = {std::string(key)};
      if (doc->get_string(path) == std::optional<std::string>(kOfficialVoiceEndpoint)) doc->remove(path);
    }
    text = codex_config::document_text(*doc);
  }
  // Account route.
  auto without_account = codex_config::remove_local_chatgpt_base_url(text);
  if (!without_account)
    return wrapped("清理 Codex 账号流量接管路由失败: ", without_account.error().display());
  text = std::move(*without_account);
  // The program's MCP entries on the local proxy.
  if (strip_proxy_mcp_entries) {
    auto stripped = strip_proxy_mcp_entries(text);
    if (!stripped) return fail(std::move(stripped.error()));
    text = std::move(*stripped);
  }
  // The credential travels in the URL path.
  text = codex_config::remove_route_header(text);
  (*object)["config"] = text;
  return {};
}

std::optional<std::pair<std::string, std::string>> get_active_provider_route(std::string_view text) {
  auto doc = codex_config::parse_document(text);
  if (!doc) return std::nullopt;
  const auto id = doc->get_string({"model_provider"});
  if (!id) return std::nullopt;
  const auto url = doc->get_string({"model_providers", *id, "base_url"});
  if (!url) return std::nullopt;
  return std::make_pair(*id, trim_trailing_slashes(*url));
}

}  // namespace larkspan::codex_live
