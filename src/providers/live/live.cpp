#include "providers/live/live.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <sstream>

#include "codex/config/codex_config.hpp"
#include "codex/live/live_provider.hpp"
#include "codex/mcp_codex/mcp_codex.hpp"
#include "database/dao/mcp.hpp"
#include "database/dao/settings.hpp"

namespace larkspan::providers::live {

namespace json = boost::json;
using toml_edit::Document;
using toml_edit::Item;
using toml_edit::ItemKind;

namespace {

constexpr std::string_view kApp = "codex";

std::string config_text_of(const json::value& settings) {
  return string_member(settings, "config").value_or("");
}

void set_config_text(json::value& settings, std::string text) {
  if (auto* obj = settings.if_object()) (*obj)["config"] = json::string(text);
}

/// A document's root as a table item (its top-level keys, in order).
Item root_item(const Document& doc) {
  Item root = Item::table();
  for (const auto& key : doc.keys({})) {
    if (auto item = doc.get({key})) root.set(key, *item);
  }
  return root;
}

bool is_empty_item(const Item& item) {
  if (item.is_none()) return true;
  if (item.is_table_like()) return item.entries().empty();
  return false;
}

/// An inline array or an array of tables: both strip element by element.
bool is_list(const Item& item) {
  return item.kind() == ItemKind::Array || item.kind() == ItemKind::ArrayOfTables;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// ---- Table rules ----------------------------------------------------------------------------

bool toml_values_equal(const Item& a, const Item& b) {
  if (a.kind() != b.kind()) {
    if (!(a.is_table_like() && b.is_table_like())) return false;
  }
  switch (a.kind()) {
    case ItemKind::String:
      return a.as_string() == b.as_string();
    case ItemKind::Integer:
      return a.as_integer() == b.as_integer();
    case ItemKind::Boolean:
      return a.as_bool() == b.as_bool();
    case ItemKind::Float: {
      auto x = a.as_float().value_or(0.0), y = b.as_float().value_or(0.0);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ItemKind::DateTime:
      return a.to_value_text() == b.to_value_text();
    case ItemKind::Array:
    case ItemKind::ArrayOfTables: {
      std::vector<bool> used(a.elements().size(), false);
      for (const auto& want : b.elements()) {
        bool found = false;
        for (std::size_t i = 0; i < a.elements().size(); ++i) {
          if (!used[i] && toml_values_equal(a.elements()[i], want)) {
            used[i] = found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    case ItemKind::Table:
    case ItemKind::InlineTable:
      for (const auto& [key, value] : b.entries()) {
        const auto* mine = a.get(key);
        if (!mine || !toml_values_equal(*mine, value)) return false;
      }
      return true;
    default:
      return a.kind() == b.kind();
  }
}

void merge_toml_tables(Item& target, const Item& source) {
  for (const auto& [key, value] : source.entries()) {
    const auto* existing = target.get(key);
    if (existing && existing->is_table_like() && value.is_table_like()) {
      Item merged = *existing;
      merge_toml_tables(merged, value);
      target.set(key, std::move(merged));
    } else {
      target.set(key, value);
    }
  }
}

void strip_toml_tables(Item& target, const Item& source) {
  for (const auto& [key, value] : source.entries()) {
    const auto* existing = target.get(key);
    if (!existing) continue;
    if (existing->is_table_like() && value.is_table_like()) {
      Item stripped = *existing;
      strip_toml_tables(stripped, value);
      if (stripped.entries().empty()) {
        target.remove(key);
      } else {
        target.set(key, std::move(stripped));
      }
    } else if (is_list(*existing) && existing->kind() == value.kind()) {
      Item kept = existing->kind() == ItemKind::Array ? Item::array() : Item::array_of_tables();
      std::vector<bool> removed(existing->elements().size(), false);
      for (const auto& want : value.elements()) {
        for (std::size_t i = 0; i < existing->elements().size(); ++i) {
          if (!removed[i] && toml_values_equal(existing->elements()[i], want)) {
            removed[i] = true;
            break;
          }
        }
      }
      for (std::size_t i = 0; i < existing->elements().size(); ++i) {
        if (!removed[i]) kept.push(existing->elements()[i]);
      }
      if (kept.elements().empty()) {
        target.remove(key);
      } else if (kept.elements().size() != existing->elements().size()) {
        target.set(key, std::move(kept));
      }
    } else if (toml_values_equal(*existing, value) && toml_values_equal(value, *existing)) {
      target.remove(key);
    }
    if (const auto* left = target.get(key); left && is_empty_item(*left)) target.remove(key);
  }
}

namespace {

/// Applies a root-level table rule to a document, key by key of the source.
void merge_into_document(Document& doc, const Document& source) {
  for (const auto& key : source.keys({})) {
    auto src = source.get({key});
    if (!src) continue;
    auto existing = doc.get({key});
    if (existing && existing->is_table_like() && src->is_table_like()) {
      merge_toml_tables(*existing, *src);
      doc.set({key}, *existing, toml_edit::Decor::Keep);
    } else {
      doc.set({key}, *src, toml_edit::Decor::Keep);
    }
  }
}

void strip_from_document(Document& doc, const Document& source) {
  Item root = root_item(doc);
  const Item before = root;
  strip_toml_tables(root, root_item(source));
  for (const auto& [key, value] : before.entries()) {
    const auto* now = root.get(key);
    if (!now) {
      doc.remove({key});
    } else if (now->entries().size() != value.entries().size() ||
               now->elements().size() != value.elements().size() || !toml_values_equal(*now, value) ||
               !toml_values_equal(value, *now)) {
      doc.set({key}, *now, toml_edit::Decor::Keep);
    }
  }
}

}  // namespace

// ---- Snippet -----------------------------------------------------------------------------------

AppResult<std::string> extract_common_config(const json::value& settings) {
  const auto text = config_text_of(settings);
  if (text.empty()) return std::string();
  auto doc = Document::parse(text);
  if (!doc) return fail(AppError::msg("TOML parse error: " + codex_config::format_toml_error(doc.error())));
  const bool web_search_by_app = codex_config::is_web_search_disabled_by_app(*doc);
  for (std::string_view key :
       {"model", "model_provider", "base_url", "wire_api", "model_providers", "mcp_servers"}) {
    doc->remove({std::string(key)});
  }
  if (doc->is_table_like({"mcp"})) {
    doc->remove({"mcp", "servers"});
    if (doc->keys({"mcp"}).empty()) doc->remove({"mcp"});
  }
  doc->remove({"experimental_bearer_token"});
  doc->remove({"model_catalog_json"});
  if (web_search_by_app) doc->remove({"web_search"});
  std::istringstream lines(doc->to_string());
  std::string line, out;
  bool previous_empty = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool empty = line.empty();
    if (empty && previous_empty) continue;
    previous_empty = empty;
    out += line;
    out += '\n';
  }
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

bool provider_uses_common_config(const app_config::Provider& provider, std::string_view snippet) {
  const auto enabled = provider.meta ? provider.meta->common_config_enabled : std::nullopt;
  if (enabled == false) return false;
  if (blank(snippet)) return false;
  if (enabled == true) return true;
  const auto text = config_text_of(provider.settings_config);
  if (blank(text)) return false;
  auto whole = Document::parse(text);
  auto part = Document::parse(snippet);
  if (!whole || !part) return false;
  return codex_live::toml_contains(root_item(*whole), root_item(*part));
}

AppResult<json::value> apply_common_config(database::Database& db, const app_config::Provider& provider) {
  AppError error;
  auto snippet = database::dao::settings::get_common_config_snippet(db, kApp);
  if (!snippet) return fail(snippet.error());
  json::value settings = provider.settings_config;
  if (*snippet && !blank(**snippet) && provider_uses_common_config(provider, **snippet)) {
    auto applied = [&]() -> std::expected<std::string, std::string> {
      const auto text = config_text_of(settings);
      auto doc = Document::parse(blank(text) ? std::string_view() : std::string_view(text));
      if (!doc) {
        return std::unexpected("Invalid Codex config.toml while applying common config: " +
                               codex_config::format_toml_error(doc.error()));
      }
      auto part = Document::parse(**snippet);
      if (!part) {
        return std::unexpected("Invalid Codex common config snippet: " +
                               codex_config::format_toml_error(part.error()));
      }
      merge_into_document(*doc, *part);
      return doc->to_string();
    }();
    if (applied) {
      set_config_text(settings, std::move(*applied));
    } else {
      spdlog::warn("Failed to apply common config for {} provider '{}': {}", kApp, provider.id,
                   applied.error());
    }
  }
  const auto type = provider.meta ? provider.meta->provider_type : std::nullopt;
  if (type == "xai_oauth" || type == "github_copilot") {
    auto doc = Document::parse(config_text_of(settings));
    if (doc) {
      if (auto id = doc->get_string({"model_provider"});
          id && codex_config::is_custom_provider_id(*id) &&
          doc->get_bool({"model_providers", *id, "requires_openai_auth"}) == true) {
        doc->set({"model_providers", *id, "requires_openai_auth"}, Item::boolean(false));
        set_config_text(settings, doc->to_string());
      }
    }
  }
  return settings;
}

AppResult<json::value> strip_common_config(const json::value& settings, std::string_view snippet) {
  if (blank(snippet)) return settings;
  const auto text = config_text_of(settings);
  auto doc = Document::parse(blank(text) ? std::string_view() : std::string_view(text));
  if (!doc) {
    return fail(AppError::msg("Invalid Codex config.toml while removing common config: " +
                              codex_config::format_toml_error(doc.error())));
  }
  auto part = Document::parse(snippet);
  if (!part) {
    return fail(AppError::msg("Invalid Codex common config snippet: " +
                              codex_config::format_toml_error(part.error())));
  }
  strip_from_document(*doc, *part);
  json::value out = settings;
  set_config_text(out, doc->to_string());
  return out;
}

AppResult<void> normalize_common_config_before_save(database::Database& db, app_config::Provider& provider) {
  if (!provider.meta || provider.meta->common_config_enabled != true) return {};
  auto snippet = database::dao::settings::get_common_config_snippet(db, kApp);
  if (!snippet) return fail(snippet.error());
  if (!*snippet || blank(**snippet)) return {};
  auto stripped = strip_common_config(provider.settings_config, **snippet);
  if (!stripped) {
    spdlog::warn("Failed to normalize common config before saving {} provider '{}': {}", kApp, provider.id,
                 stripped.error().display());
    return {};
  }
  provider.settings_config = std::move(*stripped);
  return {};
}

json::value backfill_provider_from_live(const app_config::Provider& provider, const json::value& settings) {
  json::value out = settings;
  if (auto text = string_member(out, "config")) {
    auto stripped = codex_config::remove_mcp_servers_table(*text);
    if (stripped) {
      set_config_text(out, *stripped);
    } else {
      spdlog::warn("Failed to strip mcp_servers while backfilling '{}': {}", provider.id,
                   stripped.error().display());
    }
  }
  if (provider.category == "official") {
    if (auto text = string_member(out, "config"); text && text->find("model_provider") != std::string::npos) {
      auto doc = Document::parse(*text);
      if (!doc) {
        spdlog::warn("Failed to strip unified session bucket while backfilling '{}': {}", provider.id,
                     codex_config::format_toml_error(doc.error()));
      } else if (doc->get_string({"model_provider"}) == "custom") {
        auto entry = doc->get({"model_providers", "custom"});
        if (entry && codex_config::is_unified_session_route_entry(*entry)) {
          doc->remove({"model_provider"});
          doc->remove({"model_providers", "custom"});
          if (doc->keys({"model_providers"}).empty()) doc->remove({"model_providers"});
          set_config_text(out, doc->to_string());
        }
      }
    }
  }
  if (const auto* own = provider.settings_config.if_object(); own && own->contains("modelCatalog")) {
    if (auto* obj = out.if_object()) (*obj)["modelCatalog"] = own->at("modelCatalog");
  }
  return out;
}

json::value settings_from_live(database::Database& db, const app_config::Provider& provider,
                               const json::value& live_settings) {
  json::value settings = live_settings;
  auto snippet = database::dao::settings::get_common_config_snippet(db, kApp);
  if (!snippet) {
    spdlog::warn("Failed to load common config for {} while backfilling '{}': {}", kApp, provider.id,
                 snippet.error().display());
  } else if (*snippet && provider_uses_common_config(provider, **snippet)) {
    auto stripped = strip_common_config(settings, **snippet);
    if (stripped) {
      settings = std::move(*stripped);
    } else {
      spdlog::warn("Failed to strip common config for {} provider '{}': {}", kApp, provider.id,
                   stripped.error().display());
    }
  }
  return backfill_provider_from_live(provider, settings);
}

void sync_common_config(database::Database& db, const app_config::Provider& provider,
                        const json::value& live_settings, std::vector<std::string>& warnings) {
  if (!provider.meta || provider.meta->common_config_enabled != true) return;
  auto cleared = database::dao::settings::get_common_config_cleared_flag(db, kApp);
  if (!cleared) {
    spdlog::warn("Failed to read common config cleared flag for {}: {}", kApp, cleared.error().display());
    return;
  }
  if (*cleared) return;
  auto extracted = extract_common_config(live_settings);
  if (!extracted) {
    spdlog::warn("Failed to extract common config from live for {} provider '{}': {}", kApp, provider.id,
                 extracted.error().display());
    return;
  }
  auto stored = database::dao::settings::get_common_config_snippet(db, kApp);
  if (stored && *stored && **stored == *extracted) return;
  if (auto saved = database::dao::settings::set_setting(db, "common_config_codex", *extracted); !saved) {
    spdlog::warn("Failed to persist synced common config for {} provider '{}': {}", kApp, provider.id,
                 saved.error().display());
    warnings.push_back("common_config_sync_failed:" + provider.id);
  }
}

namespace {

/// What a write of a provider into Codex's file takes: its settings with the common snippet laid
/// over them, their config text and the ids of the MCP servers the database manages.
struct ProviderWriteInputs {
  json::value settings;
  std::optional<std::string> text;
  std::vector<std::string> mcp_ids;

  std::optional<std::string_view> config() const {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }
};

/// `settings`: the provider's, with the common snippet laid over them (`apply_common_config`).
AppResult<ProviderWriteInputs> provider_write_inputs(database::Database& db, json::value settings) {
  if (!settings.is_object()) return fail(AppError::msg("Codex 模型服务设置须为 JSON 对象。"));
  auto text = string_member(settings, "config");
  auto ids = mcp_server_ids(db);
  if (!ids) return fail(ids.error());
  return ProviderWriteInputs{std::move(settings), std::move(text), std::move(*ids)};
}

std::optional<std::string_view> category_of(const app_config::Provider& provider) {
  return provider.category ? std::optional<std::string_view>(*provider.category) : std::nullopt;
}

}  // namespace

AppResult<void> write_provider_to_live(database::Database& db, const app_config::Provider& provider) {
  auto settings = apply_common_config(db, provider);
  if (!settings) return fail(settings.error());
  auto inputs = provider_write_inputs(db, std::move(*settings));
  if (!inputs) return fail(inputs.error());
  return codex_live::write_live_provider_config(inputs->settings, category_of(provider), json::value(nullptr),
                                                inputs->config(), provider_dialect(provider), inputs->mcp_ids,
                                                app_managed_settings());
}

AppResult<std::string> provider_text_over(database::Database& db, const app_config::Provider& provider,
                                          const json::value& effective, std::string live_text) {
  auto inputs = provider_write_inputs(db, effective);
  if (!inputs) return fail(inputs.error());
  const auto dialect = provider_dialect(provider);
  auto built = codex_live::provider_config_over_given(
      std::move(live_text), inputs->settings, category_of(provider), json::value(nullptr), inputs->config(),
      dialect, inputs->mcp_ids, app_managed_settings(),
      codex_live::resolved_template_for(inputs->settings, dialect));
  if (!built) return fail(built.error());
  auto servers = database::dao::mcp::get_all_mcp_servers(db);
  if (!servers) return fail(servers.error());
  return mcp_codex::project_mcp_servers_in_text(std::move(built->text), *servers);
}

}  // namespace larkspan::providers::live
