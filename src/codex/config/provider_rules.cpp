// Provider-table rules Codex enforces (no built-in ids overridden, one credential source per
// table) and the bearer token carried into a configuration.
#include <algorithm>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"
#include "codex/config/provider_paths.hpp"

namespace larkspan::codex_config {

namespace {
using provider_paths::entry_key;
using provider_paths::entry_path;
using provider_paths::kProviders;
/// The id `unique_provider_id` gives first, and the stem of every later one.
constexpr std::string_view kUniqueIdFirst = "larkspan";
bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}
}  // namespace

std::string unique_provider_id(const Document& doc) {
  auto keys = doc.keys(kProviders);
  auto taken = [&](const std::string& id) { return std::find(keys.begin(), keys.end(), id) != keys.end(); };
  if (!taken(std::string(kUniqueIdFirst))) return std::string(kUniqueIdFirst);
  for (int n = 2;; ++n) {
    std::string id = std::string(kUniqueIdFirst) + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

bool is_unique_provider_id_form(std::string_view id) {
  if (id == kUniqueIdFirst) return true;
  if (!id.starts_with(kUniqueIdFirst) || id.size() < kUniqueIdFirst.size() + 2 ||
      id[kUniqueIdFirst.size()] != '-')
    return false;
  return std::ranges::all_of(id.substr(kUniqueIdFirst.size() + 1),
                             [](char c) { return c >= '0' && c <= '9'; });
}

AppResult<std::optional<std::string>> fill_missing_provider_names(std::string_view text) {
  if (!contains(text, "model_providers")) return std::optional<std::string>();
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  bool changed = false;
  for (const auto& id : doc->keys(kProviders)) {
    if (!doc->is_table_like(entry_path(id))) continue;
    auto name = doc->get_string(entry_key(id, "name"));
    if (name && !text::trim(*name).empty()) continue;
    doc->set(entry_key(id, "name"), Item::string(id));
    changed = true;
  }
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(document_text(*doc));
}

namespace {
/// Gives each table under a built-in id the next free id of the program's, where it stands;
/// `renamed` sees the built-in id and the new one.
template <typename Renamed>
void rename_builtin_tables(Document& doc, Renamed&& renamed) {
  for (const auto& id : defined_builtin_provider_ids(doc)) {
    std::string fresh = unique_provider_id(doc);
    if (doc.rename_table(entry_path(id), fresh)) renamed(id, fresh);
  }
}
}  // namespace

AppResult<std::optional<std::string>> rename_reserved_provider_entries(std::string_view text,
                                                                       bool keep_current, bool has_token) {
  if (!contains(text, "model_providers")) return std::optional<std::string>();
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  if (defined_builtin_provider_ids(*doc).empty()) return std::optional<std::string>();
  const auto current_id = get_model_provider_id(*doc);
  rename_builtin_tables(*doc, [&](const std::string& id, const std::string& fresh) {
    bool current = current_id ? *current_id == id : id == "openai";
    Item entry = *doc->get(entry_path(fresh));
    if (!entry.get("wire_api") || entry.get("wire_api")->as_string() != "responses")
      doc->set(entry_key(fresh, "wire_api"), Item::string("responses"));
    auto name = entry.get("name") ? entry.get("name")->as_string() : std::nullopt;
    if (!name || text::trim(*name).empty()) doc->set(entry_key(fresh, "name"), Item::string("Custom"));
    bool login_only = entry.get("requires_openai_auth") &&
                      entry.get("requires_openai_auth")->as_bool() == true && !entry.get("env_key") &&
                      !entry.get("experimental_bearer_token") && !has_token;
    if (current && !keep_current && !login_only) doc->set({"model_provider"}, Item::string(fresh));
  });
  return std::optional<std::string>(document_text(*doc));
}

std::string with_reserved_provider_names_back(std::string_view renamed_text, std::string_view users_text) {
  if (!contains(users_text, "model_providers")) return std::string(renamed_text);
  auto users = parse_document(users_text);
  auto renamed = parse_document(renamed_text);
  if (!users || !renamed) return std::string(renamed_text);
  std::vector<std::pair<std::string, std::string>> renames;
  rename_builtin_tables(
      *users, [&](const std::string& id, const std::string& fresh) { renames.emplace_back(id, fresh); });
  if (renames.empty()) return std::string(renamed_text);
  for (const auto& [id, fresh] : renames) renamed->rename_table(entry_path(fresh), id);
  return document_text(*renamed);
}

AppResult<std::optional<std::string>> migrate_openai_base_url(std::string_view text) {
  if (!contains(text, "openai_base_url")) return std::optional<std::string>();
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  auto provider = get_model_provider_id(*doc);
  if (provider && *provider != "openai") return std::optional<std::string>();
  auto url = get_root_string(*doc, "openai_base_url");
  if (!url) return std::optional<std::string>();
  toml_edit::ItemKind mk = doc->kind(kProviders);
  if (mk != toml_edit::ItemKind::None && !doc->is_table_like(kProviders)) return std::optional<std::string>();
  std::string fresh = unique_provider_id(*doc);
  doc->remove({"openai_base_url"});
  doc->set({"model_provider"}, Item::string(fresh));
  Item entry = mk == toml_edit::ItemKind::InlineTable ? Item::inline_table() : Item::table();
  entry.set("name", Item::string("Custom"));
  entry.set("base_url", Item::string(*url));
  entry.set("wire_api", Item::string("responses"));
  doc->set(entry_path(fresh), entry);
  return std::optional<std::string>(document_text(*doc));
}

AppResult<std::string> normalise_provider_entries(std::string_view text) {
  auto renamed = rename_reserved_provider_entries(text, true, false);
  if (!renamed) return fail(renamed.error());
  std::string current = renamed->value_or(std::string(text));
  auto filled = fill_missing_provider_names(current);
  if (!filled) return fail(filled.error());
  return filled->value_or(current);
}

AppResult<std::string> write_provider_bearer_token(const boost::json::value& auth, std::string_view text) {
  return with_provider_bearer_token(auth, std::string(text));
}

AppResult<std::string> with_provider_bearer_token(const boost::json::value& auth, std::string current) {
  auto token = get_openai_api_key(auth);
  if (!token) token = get_provider_bearer_token(current);
  auto renamed = rename_reserved_provider_entries(current, false, token.has_value());
  if (!renamed) return fail(renamed.error());
  if (*renamed) current = std::move(**renamed);
  auto filled = fill_missing_provider_names(current);
  if (!filled) return fail(filled.error());
  if (*filled) current = std::move(**filled);
  if (contains(current, "disable_response_storage")) {
    auto doc = parse_document(current);
    if (!doc) return fail(invalid_config_error(doc.error()));
    if (doc->remove({"disable_response_storage"})) current = document_text(*doc);
  }
  if (!token) return current;
  auto migrated = migrate_openai_base_url(current);
  if (!migrated) return fail(migrated.error());
  if (*migrated) current = std::move(**migrated);
  if (text::trim(current).empty()) {
    return fail(error::localized(
        "provider.codex.config.missing", "Codex 第三方供应商缺少 config.toml 配置，无法写入 bearer token",
        "Codex third-party provider is missing config.toml, cannot write bearer token"));
  }
  auto doc = parse_document(current);
  if (!doc) return fail(invalid_config_error(doc.error()));
  auto id = get_model_provider_id(*doc);
  if (!id || !is_custom_provider_id(*id) || !doc->is_table_like(kProviders) ||
      !doc->is_table_like(entry_path(*id))) {
    doc->set({"experimental_bearer_token"}, Item::string(*token));
    return document_text(*doc);
  }
  bool own_source = false;
  if (doc->contains(entry_key(*id, "auth")) || doc->contains(entry_key(*id, "aws"))) {
    own_source = true;
  } else if (doc->contains(entry_key(*id, "env_key"))) {
    own_source = true;
  } else if (doc->get_bool(entry_key(*id, "requires_openai_auth")) != true) {
    auto headers = doc->get(entry_key(*id, "http_headers"));
    auto env_headers = doc->get(entry_key(*id, "env_http_headers"));
    own_source = has_authorization_header(headers ? &*headers : nullptr) ||
                 has_authorization_header(env_headers ? &*env_headers : nullptr);
  }
  if (own_source) {
    spdlog::warn(
        "Codex provider table `{}` declares its own credential source (auth/aws/env_key/Authorization "
        "header); "
        "skipping bearer token injection",
        *id);
    return current;
  }
  doc->set(entry_key(*id, "experimental_bearer_token"), Item::string(*token));
  return document_text(*doc);
}

std::optional<std::string> get_provider_bearer_token(std::string_view text) {
  if (!contains(text, "experimental_bearer_token")) return std::nullopt;
  auto doc = parse_document(text);
  if (!doc) return std::nullopt;
  return get_provider_bearer_token(*doc);
}

namespace {

template <class Config>
std::optional<std::string> provider_bearer_token_in(const Config& doc) {
  auto nonblank = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto id = get_model_provider_id(doc);
  if (id && is_custom_provider_id(*id) && doc.is_table_like(entry_path(*id))) {
    if (auto v = doc.get_string(entry_key(*id, "experimental_bearer_token"))) return nonblank(*v);
  }
  return nonblank(doc.get_string({"experimental_bearer_token"}));
}

}  // namespace

std::optional<std::string> get_provider_bearer_token(const Document& doc) {
  return provider_bearer_token_in(doc);
}

std::optional<std::string> get_provider_bearer_token(const PlainConfig& config) {
  return provider_bearer_token_in(config);
}

AppResult<void> validate_provider_tables(std::string_view text) {
  if (!contains(text, "model_providers")) return {};
  auto doc = parse_document(text);
  if (!doc) return {};
  for (const auto& id : doc->keys(kProviders)) {
    if (!doc->is_table_like(entry_path(id))) continue;
    if (id != "amazon-bedrock" && id != "amazon-bedrock-runtime" && doc->contains(entry_key(id, "aws"))) {
      return fail(error::localized(
          "provider.codex.config.invalid_provider_table",
          fmt::format("Codex 0.149 不接受此设置。\naws 只适用于以下内置服务：\namazon-bedrock / "
                      "amazon-bedrock-runtime\n请从 "
                      "[model_providers.{}] 移除 aws。\n也可改用 Bedrock 内置标识。",
                      id),
          fmt::format("Codex 0.149 refuses to load this config: `aws` is only supported on the built-in "
                      "amazon-bedrock / "
                      "amazon-bedrock-runtime providers, so [model_providers.{}] must not carry it. Remove "
                      "the field or "
                      "use a Bedrock built-in id",
                      id)));
    }
    if (doc->contains(entry_key(id, "auth"))) {
      std::string field;
      if (doc->get_bool(entry_key(id, "requires_openai_auth")) == true)
        field = "requires_openai_auth";
      else if (doc->contains(entry_key(id, "env_key")))
        field = "env_key";
      else if (doc->contains(entry_key(id, "experimental_bearer_token")))
        field = "experimental_bearer_token";
      if (!field.empty()) {
        return fail(
            error::localized("provider.codex.config.invalid_provider_table",
                             fmt::format("Codex 0.149 不接受此设置。\n位置：[model_providers.{}]\nauth "
                                         "不能与 {} 同时使用。\n请移除其中一项。",
                                         id, field),
                             fmt::format("Codex 0.149 refuses to load this config: `auth` on "
                                         "[model_providers.{}] cannot be combined with "
                                         "`{}`. Remove one of them",
                                         id, field)));
      }
    }
  }
  return {};
}

bool has_authorization_header(const Item* item) {
  if (!item || !item->is_table_like()) return false;
  for (const auto& [k, v] : item->entries())
    if (text::ascii_lower(k) == "authorization") return true;
  return false;
}

bool is_third_party_category(std::string_view category) {
  std::string c = text::ascii_lower(category);
  return c == "custom" || c == "aggregator" || c == "third_party" || c == "cn_official";
}

}  // namespace larkspan::codex_config
