/*
 * Builds the config.toml text and model catalogue for a Codex provider over the live text, and
 * reduces provider settings to a storable form. `config_over` is the shared pipeline: managed MCP
 * servers out, provider merged in, catalogue built, tables validated, official routing, bearer
 * token, app settings. `write_live_provider_config` runs it over a snapshot of the live files and
 * hands the same snapshot to the guarded writer. `sanitize_provider_settings` works apart from
 * this, on the TOML document where it parses and line by line where it does not.
 */
#include "codex/live/live_provider.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/mcp_codex/mcp_codex.hpp"
#include "codex/models/model_template.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_live {

namespace json = boost::json;
using toml_edit::Item;
using toml_edit::ItemKind;

namespace {

constexpr std::string_view kBearerKey = "experimental_bearer_token";

bool is_official_category(std::optional<std::string_view> category) { return category == "official"; }

bool has_declarations(const json::value& settings) { return !parse_model_declarations(settings).empty(); }

// A blank token counts as absent, which lets the choice between several token sources go on to the
// next one.
std::optional<std::string> trimmed_nonblank(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Kinds must match before values are compared, so the integer 1 and the float 1.0 are unequal.
// Tables and empty items fall to the default and are never equal here; `toml_contains` handles
// tables.
bool plain_values_equal(const Item& a, const Item& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ItemKind::String:
      return a.as_string() == b.as_string();
    case ItemKind::Integer:
      return a.as_integer() == b.as_integer();
    case ItemKind::Float:
      return a.as_float() == b.as_float();
    case ItemKind::Boolean:
      return a.as_bool() == b.as_bool();
    case ItemKind::Array:
    case ItemKind::ArrayOfTables: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      // Arrays are compared in order, element by element: [1, 2] and [2, 1] differ.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].is_table_like() || y[i].is_table_like()) {
          if (!x[i].is_table_like() || !y[i].is_table_like()) return false;
          // Containment in both directions amounts to equality. One direction alone would let {a =
          // 1} pass as equal to {a = 1, b = 2}.
          if (!toml_contains(x[i], y[i]) || !toml_contains(y[i], x[i])) return false;
        } else if (!plain_values_equal(x[i], y[i])) {
          return false;
        }
      }
      return true;
    }
    case ItemKind::DateTime:
      // Dates are compared as written, so two spellings of the same instant count as different.
      return a.to_value_text() == b.to_value_text();
    default:
      return false;
  }
}

/// The live text without the program's MCP servers, or none when it has none to remove: the
/// caller goes on with the live text itself rather than a copy (some 8 MB near the size limit).
AppResult<std::optional<std::string>> without_managed_mcp_servers(
    std::string_view text, const std::vector<std::string>& managed_mcp_ids);

/// Frees a text's bytes (an empty assignment keeps them).
void release(std::string& text) { std::string().swap(text); }

}  // namespace

// Recurses along the keys of `part`; extra keys in `whole` do not matter. {a = 1} is contained in
// {a = 1, b = 2} but not the reverse, and an empty table is contained in any table.
bool toml_contains(const Item& whole, const Item& part) {
  if (part.is_table_like()) {
    if (!whole.is_table_like()) return false;
    for (const auto& [key, value] : part.entries()) {
      const Item* inner = whole.get(key);
      if (inner == nullptr || !toml_contains(*inner, value)) return false;
    }
    return true;
  }
  if (part.is_none() || whole.is_none() || whole.is_table_like()) return false;
  return plain_values_equal(whole, part);
}

AppResult<std::string> remove_managed_mcp_servers(std::string_view text,
                                                  const std::vector<std::string>& managed_mcp_ids) {
  auto removed = without_managed_mcp_servers(text, managed_mcp_ids);
  if (!removed) return fail(std::move(removed.error()));
  // No inner value means nothing was removed, and the input is copied as it stands instead of
  // being serialised again.
  return *removed ? std::move(**removed) : std::string(text);
}

namespace {

AppResult<std::optional<std::string>> without_managed_mcp_servers(
    std::string_view text, const std::vector<std::string>& managed_mcp_ids) {
  // Text without these letters is reported as unchanged before any parsing, so it raises no error
  // here even when it is not valid TOML.
  if (text.find("mcp") == std::string_view::npos) return std::optional<std::string>();
  auto doc = codex_config::parse_document(text);
  if (!doc) return fail(codex_config::invalid_config_error(doc.error()));
  bool changed = false;
  if (doc->is_table_like({"mcp_servers"})) {
    bool removed = false;
    for (const auto& key : doc->keys({"mcp_servers"})) {
      if (std::find(managed_mcp_ids.begin(), managed_mcp_ids.end(), key) == managed_mcp_ids.end()) continue;
      // A table without the marker is the user's own, whatever its id: it stays, and the
      // projection that follows leaves it alone too.
      const auto entry = doc->get({"mcp_servers", key});
      if (!entry || !mcp_codex::is_managed_entry(*entry)) {
        spdlog::warn("config.toml 的 [mcp_servers.{}] 不是 Larkspan 投影的条目，保留用户内容，不覆盖", key);
        continue;
      }
      // The removal stands left of `||` so that it runs for each managed key; the other way round
      // it would stop after the first success.
      removed = doc->remove({"mcp_servers", key}) || removed;
    }
    // The parent table goes only when this call emptied it. An empty [mcp_servers] that was there
    // before stays.
    if (removed && doc->keys({"mcp_servers"}).empty()) doc->remove({"mcp_servers"});
    changed = changed || removed;
  }
  if (doc->is_table_like({"mcp"})) {
    changed = doc->remove({"mcp", "servers"}) || changed;
    // An empty [mcp] goes too, but alone it is no reason to rewrite the text.
    if (doc->keys({"mcp"}).empty()) doc->remove({"mcp"});
  }
  // Returning nothing here avoids serialising the document, which keeps the caller's text byte for
  // byte.
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(codex_config::document_text(*doc));
}

}  // namespace

namespace {

/// `provider_config_over`; `owned_live`, when given, holds `live` and is freed once the merge has
/// read it.
AppResult<CatalogBuild> config_over(std::string_view live, std::string* owned_live,
                                    const json::value& settings, std::optional<std::string_view> category,
                                    const json::value& auth, std::optional<std::string_view> provider_text,
                                    CatalogDialect dialect, const std::vector<std::string>& managed_mcp_ids,
                                    const codex_config_write::AppManagedSettings& app_settings,
                                    const TemplateSource& codex_template, LiveText live_text) {
  // Each text goes once the step after it has read it: near the size limit each is some 8 MB,
  // beside the document the steps pass on.
  auto merged = [&]() -> AppResult<std::string> {
    // The stripped copy lives only inside this lambda, so its memory is gone when the merged text
    // is returned.
    auto without_mcp = without_managed_mcp_servers(live, managed_mcp_ids);
    if (!without_mcp) return fail(std::move(without_mcp.error()));
    return codex_config_write::merge_provider_config(*without_mcp ? std::string_view(**without_mcp) : live,
                                                     provider_text.value_or(""));
  }();
  // `live` is a view into `*owned_live`, so it is emptied along with it and no later step can read
  // freed memory. The last step reads `live` again under `LiveText::IsTheFile`, so an owned text
  // must never be combined with that mode.
  if (owned_live != nullptr) {
    release(*owned_live);
    live = std::string_view();
  }
  if (!merged) return fail(merged.error());
  auto built = build_model_catalog_given(settings, std::move(*merged), dialect, codex_template);
  if (!built) return fail(built.error());
  std::string text = std::move(built->text);
  // Validation runs on the merged text, after the catalogue step and before the official and token
  // steps edit it further.
  if (auto valid = codex_config::validate_provider_tables(text); !valid) return fail(valid.error());
  if (is_official_category(category)) {
    auto normalised = codex_config::normalise_provider_entries(text);
    if (!normalised) return fail(normalised.error());
    text = std::move(*normalised);
    // The route goes into the normalised text, so this has to follow the normalising above.
    if (settings::get_unify_codex_session_history()) {
      auto routed = codex_config::inject_unified_session_route(text);
      if (!routed) return fail(routed.error());
      text = std::move(*routed);
    }
  }
  // The token step comes after the route and therefore works on the text that already contains it.
  auto with_token = codex_config::with_provider_bearer_token(auth, std::move(text));
  if (!with_token) return fail(with_token.error());
  // `built->text` was moved out above and is filled again here; the catalogue in `built` is passed
  // on untouched. The app-managed settings go last, over the result of all the other steps.
  built->text =
      live_text == LiveText::IsTheFile
          ? codex_config_write::apply_app_settings_to_config_over(std::move(*with_token), app_settings, live)
          : codex_config_write::apply_app_settings_to_config(std::move(*with_token), app_settings);
  return built;
}

}  // namespace

AppResult<CatalogBuild> provider_config_over(std::string_view live, const json::value& settings,
                                             std::optional<std::string_view> category,
                                             const json::value& auth,
                                             std::optional<std::string_view> provider_text,
                                             CatalogDialect dialect,
                                             const std::vector<std::string>& managed_mcp_ids,
                                             const codex_config_write::AppManagedSettings& app_settings,
                                             const TemplateSource& codex_template, LiveText live_text) {
  // The caller keeps the live text, so nothing is freed and the view must stay valid for the whole
  // call.
  return config_over(live, nullptr, settings, category, auth, provider_text, dialect, managed_mcp_ids,
                     app_settings, codex_template, live_text);
}

AppResult<CatalogBuild> provider_config_over_given(
    std::string live, const json::value& settings, std::optional<std::string_view> category,
    const json::value& auth, std::optional<std::string_view> provider_text, CatalogDialect dialect,
    const std::vector<std::string>& managed_mcp_ids,
    const codex_config_write::AppManagedSettings& app_settings, const TemplateSource& codex_template) {
  // The view and the pointer refer to the same parameter, which lets the pipeline free it midway.
  // The mode is `Given` because the text no longer exists when the app settings are applied.
  return config_over(live, &live, settings, category, auth, provider_text, dialect, managed_mcp_ids,
                     app_settings, codex_template, LiveText::Given);
}

TemplateSource resolved_template_for(const json::value& settings, CatalogDialect dialect) {
  // The Codex template may run the Codex CLI: it is resolved here, before any write lock.
  std::optional<AppResult<json::value>> codex_template;
  // The condition is the one under which the catalogue build asks for a template: Chat dialect and
  // at least one usable declaration. Other cases skip the work.
  if (dialect == CatalogDialect::Chat && has_declarations(settings)) {
    codex_template = codex_models::resolve_model_template(codex_config::get_codex_config_dir());
  }
  // The closure owns the outcome, an error included, and each call returns a copy, so using it
  // later resolves nothing again.
  return [codex_template = std::move(codex_template)]() -> AppResult<json::value> {
    if (!codex_template) return fail(AppError::msg("Codex model catalog template was not resolved"));
    return *codex_template;
  };
}

AppResult<void> write_live_provider_config(const json::value& settings,
                                           std::optional<std::string_view> category, const json::value& auth,
                                           std::optional<std::string_view> provider_text,
                                           CatalogDialect dialect,
                                           const std::vector<std::string>& managed_mcp_ids,
                                           const codex_config_write::AppManagedSettings& app_settings) {
  // Resolved ahead of the snapshot, so a slow template run does not widen the gap between reading
  // the live files and writing them.
  const TemplateSource template_source = resolved_template_for(settings, dialect);
  auto snapshot = codex_config_write::read_default_codex_snapshot();
  if (!snapshot) return fail(snapshot.error());
  const auto& live = snapshot->config_text();
  // A missing config.toml counts as empty live text. The view points into the snapshot, which may
  // therefore be moved only after the build is done.
  auto built = provider_config_over(live ? std::string_view(*live) : std::string_view(), settings, category,
                                    auth, provider_text, dialect, managed_mcp_ids, app_settings,
                                    template_source, LiveText::IsTheFile);
  if (!built) return fail(built.error());
  return codex_config_write::write_codex_files_guarded(std::move(*snapshot), std::move(built->text),
                                                       std::move(built->catalog));
}

AppResult<void> apply_unified_route_to_settings(json::value& settings,
                                                std::optional<std::string_view> category) {
  if (!is_official_category(category) || !settings::get_unify_codex_session_history()) return {};
  // A missing or non-string "config" starts from empty text, so the route can still be added to
  // settings that had none.
  std::string text;
  if (const auto* object = settings.if_object()) {
    if (const auto* config = object->if_contains("config"); config && config->is_string()) {
      text = std::string(config->get_string());
    }
  }
  auto routed = codex_config::inject_unified_session_route(text);
  if (!routed) return fail(routed.error());
  // The member is written only if the text changed, and after the last step that can fail;
  // settings that are not an object stay as they are.
  if (auto* object = settings.if_object(); object && *routed != text) (*object)["config"] = *routed;
  return {};
}

// Serves text that does not parse as TOML, hence the work on raw lines. A line that mentions the
// key must be recognised completely, or the whole result is nothing. For example
// `model_providers.x.experimental_bearer_token = "t"` is dropped, while `x = {
// experimental_bearer_token = "t" }` makes the function give up because its value starts with a
// brace.
std::optional<std::string> strip_bearer_token_lines(std::string_view text) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // The line includes its newline, so kept lines join up unchanged; a last line without one ends
    // at the end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (line.find(kBearerKey) == std::string_view::npos) {
      kept.append(line);
      continue;
    }
    const auto first = line.find_first_not_of(" \t");
    // A comment that mentions the key is dropped as well, since it may hold a token that was
    // commented out.
    if (first != std::string_view::npos && line[first] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = text::trim(line.substr(0, eq));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    // For a value of blanks only the search finds nothing, and the minimum cuts the removal down
    // to the value's own length.
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::nullopt;
    const char quote = value.front();
    // Three quotes open a string that can run over several lines, and dropping this line alone
    // would leave the rest of it behind.
    if (value.size() >= 3 && value[1] == quote && value[2] == quote) return std::nullopt;
    // The key must match exactly or follow a dot. `my_experimental_bearer_token` has an underscore
    // there, so it is not recognised and the function gives up.
    const bool key_ok = key == kBearerKey || (key.size() > kBearerKey.size() && key.ends_with(kBearerKey) &&
                                              key[key.size() - kBearerKey.size() - 1] == '.');
    if (!key_ok) return std::nullopt;
  }
  return kept;
}

// Builds a new object from named members instead of deleting from the old one, so members it does
// not know are not carried over. "auth" itself is not copied; its key can reach the result only as
// the bearer token of a third party's config.
json::value sanitize_provider_settings(const json::value& settings,
                                       std::optional<std::string_view> category) {
  json::object result;
  const auto* object = settings.if_object();
  if (object == nullptr) return result;
  if (const auto* catalog = object->if_contains("modelCatalog")) result["modelCatalog"] = *catalog;
  // A third party's connection keeps its key, and so does a connection the maker's
  // service manages (the key the proxy sends for it lives nowhere else).
  const bool third_party = category && (codex_config::is_third_party_category(*category) ||
                                        *category == "lk-dev-managed" || *category == "custom-managed");
  std::optional<std::string> api_key;
  if (const auto* auth = object->if_contains("auth"); auth && third_party) {
    api_key = trimmed_nonblank(codex_config::get_openai_api_key(*auth));
  }
  const auto* config = object->if_contains("config");
  if (config == nullptr) return result;
  if (!config->is_string()) {
    result["config"] = "";
    return result;
  }
  const std::string text(config->get_string());
  auto doc = codex_config::parse_document(text);
  if (!doc) {
    // On this path no token is put back, as there is no parsed provider table to hold it.
    if (auto kept = strip_bearer_token_lines(text)) {
      spdlog::warn("Codex 供应商配置不是可解析的 TOML，保留原文（已剥离 bearer token 行，config 长度 {}）",
                   kept->size());
      result["config"] = *kept;
    } else {
      spdlog::warn("Codex 供应商配置不是可解析的 TOML，且无法确认其中没有凭据，已清空（config 长度 {}）",
                   text.size());
      result["config"] = "";
    }
    return result;
  }
  const auto provider_id = codex_config::get_model_provider_id(*doc);
  // Read before the next line removes it from the root.
  const auto root_token = trimmed_nonblank(doc->get_string({std::string(kBearerKey)}));
  doc->remove({std::string(kBearerKey)});
  std::optional<std::string> entry_token;
  if (doc->is_table_like({"model_providers"})) {
    // The token is removed from each provider table, but only the active provider's is remembered;
    // those of the others are dropped.
    for (const auto& id : doc->keys({"model_providers"})) {
      if (!doc->is_table_like({"model_providers", id})) continue;
      if (provider_id && id == *provider_id) {
        entry_token = trimmed_nonblank(doc->get_string({"model_providers", id, std::string(kBearerKey)}));
      }
      doc->remove({"model_providers", id, std::string(kBearerKey)});
    }
  }
  if (!third_party) {
    result["config"] = codex_config::document_text(*doc);
    return result;
  }
  // The active entry's own token wins, then the key from "auth", then the root token. With a blank
  // entry token, "k1" in "auth" and "k2" at the root, the result holds "k1".
  const std::optional<std::string> token = entry_token ? entry_token : api_key ? api_key : root_token;
  if (token) {
    // A step that fails, changes nothing or yields text that does not parse leaves the document as
    // it was, which is how this function avoids failing.
    auto replace_with = [&](const AppResult<std::optional<std::string>>& changed) {
      if (!changed || !*changed) return;
      if (auto reparsed = codex_config::parse_document(**changed)) doc = std::move(*reparsed);
    };
    replace_with(
        codex_config::rename_reserved_provider_entries(codex_config::document_text(*doc), false, true));
    replace_with(codex_config::migrate_openai_base_url(codex_config::document_text(*doc)));
    // The id is read again because the two steps above may have changed it; the one read earlier
    // could name a table that is gone.
    const auto current = codex_config::get_model_provider_id(*doc);
    // The token needs an existing table of a custom provider. Without one it is left out, and the
    // stored config has no token.
    if (current && codex_config::is_custom_provider_id(*current) && doc->is_table_like({"model_providers"}) &&
        doc->is_table_like({"model_providers", *current})) {
      doc->set({"model_providers", *current, std::string(kBearerKey)}, Item::string(*token));
    }
  }
  result["config"] = codex_config::document_text(*doc);
  return result;
}

}  // namespace larkspan::codex_live
