// Edits of `model_provider` and the `model_providers` entries (other than the takeover section).

#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"
#include "codex/config/provider_paths.hpp"

namespace larkspan::codex_config {

namespace {

constexpr std::string_view kBuiltinIds[] = {"amazon-bedrock", "amazon-bedrock-runtime", "openai", "ollama",
                                            "lmstudio"};

using provider_paths::entry_key;
using provider_paths::entry_path;
using provider_paths::kProviders;
using provider_paths::strip_trailing_slashes;

std::optional<std::string> item_string(const Item* item) {
  if (!item) return std::nullopt;
  return item->as_string();
}

Item to_inline(const Item& table) {
  Item out = Item::inline_table();
  for (const auto& [k, v] : table.entries()) out.set(k, v);
  return out;
}

}  // namespace

bool is_custom_provider_id(std::string_view id) {
  std::string_view t = text::trim(id);
  if (t.empty()) return false;
  for (std::string_view b : kBuiltinIds)
    if (t == b) return false;
  return true;
}

bool is_official_provider_id(std::string_view id) {
  return id == "larkspan-official" || id == "fennick-official";
}

bool is_official_route_url(std::string_view url) {
  if (is_takeover_url(url)) return true;
  auto parsed = url_read::absolute_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme() != "http" || u.has_query() || u.has_fragment() || u.has_password()) return false;
  if (u.has_userinfo() && !u.encoded_user().empty()) return false;
  bool loopback = false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      loopback = u.host_ipv4_address().to_bytes()[0] == 127;
      break;
    case boost::urls::host_type::ipv6:
      loopback = u.host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      loopback = u.encoded_host() == "localhost";
      break;
    default:
      break;
  }
  return loopback && (u.encoded_path() == "/v1" || u.encoded_path() == "/v1/");
}

namespace {

template <class Config>
bool official_takeover_provider_in(const Config& doc) {
  auto id = doc.get_string({"model_provider"});
  if (!id || !is_official_provider_id(*id)) return false;
  if (!doc.is_table_like(entry_path(*id))) return false;
  if (doc.get_string(entry_key(*id, "name")) != "OpenAI") return false;
  if (doc.get_bool(entry_key(*id, "requires_openai_auth")) != true) return false;
  auto url = doc.get_string(entry_key(*id, "base_url"));
  return !url || is_official_route_url(*url);
}

}  // namespace

bool is_official_takeover_provider(const Document& doc) { return official_takeover_provider_in(doc); }

bool is_official_takeover_provider(const PlainConfig& config) {
  return official_takeover_provider_in(config);
}

bool is_unified_session_route_entry(const Item& entry) {
  if (!entry.is_table_like() || entry.entries().size() != 4) return false;
  auto b = [&](const char* k) { return entry.get(k) ? entry.get(k)->as_bool() : std::nullopt; };
  return item_string(entry.get("name")) == "OpenAI" && b("requires_openai_auth") == true &&
         b("supports_websockets") == true && item_string(entry.get("wire_api")) == "responses";
}

Item build_openai_provider_table(std::optional<std::string_view> base_url, bool supports_websockets) {
  Item t = Item::table();
  t.set("name", Item::string("OpenAI"));
  t.set("requires_openai_auth", Item::boolean(true));
  t.set("supports_websockets", Item::boolean(supports_websockets));
  t.set("wire_api", Item::string("responses"));
  if (base_url) t.set("base_url", Item::string(strip_trailing_slashes(*base_url)));
  return t;
}

AppResult<std::string> set_provider_field(std::string_view text, std::string_view key,
                                          std::string_view value) {
  if (key != "model" && key != "base_url" && key != "wire_api")
    return fail(AppError::msg("unsupported field: " + std::string(key)));
  auto doc = parse_document(text);
  if (!doc) return fail(AppError::msg("TOML parse error: " + format_toml_error(doc.error())));
  std::string v(text::trim(value));
  auto put = [&](const toml_edit::Path& path) {
    if (v.empty())
      doc->remove(path);
    else
      doc->set(path, Item::string(v));
  };
  if (key == "model") {
    put({"model"});
    return document_text(*doc);
  }
  auto id = doc->get_string({"model_provider"});
  if (!id) {
    put({std::string(key)});
  } else if (*id == "openai") {
    if (key == "base_url") put({"openai_base_url"});
  } else if (*id == "ollama" || *id == "lmstudio") {
    return fail(
        AppError::msg(fmt::format("Codex 禁止覆盖内置 provider `{}`（0.148 "
                                  "起会拒绝加载整份配置），无法改写其 {}；请改用自定义 provider id",
                                  *id, key)));
  } else {
    if (!doc->is_table_like(kProviders)) {
      if (doc->contains(kProviders)) {
        spdlog::warn("config.toml 的 model_providers 不是表，已重置为空表");
        doc->remove(kProviders);
      }
    }
    toml_edit::ItemKind ek = doc->kind(entry_path(*id));
    if (ek == toml_edit::ItemKind::None) {
      Item t = Item::table();
      if (is_custom_provider_id(*id)) t.set("name", Item::string(*id));
      if (!v.empty()) t.set(std::string(key), Item::string(v));
      doc->set(entry_path(*id), t);
    } else if (doc->is_table_like(entry_path(*id))) {
      auto name = doc->get_string(entry_key(*id, "name"));
      if (is_custom_provider_id(*id) && (!name || text::trim(*name).empty()))
        doc->set(entry_key(*id, "name"), Item::string(*id));
      put(entry_key(*id, key));
    } else {
      spdlog::warn("config.toml 的 [model_providers.{}] 结构异常，{} 改写为顶层字段", *id, key);
      put({std::string(key)});
    }
  }
  return document_text(*doc);
}

AppResult<std::string> inject_unified_session_route(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  if (doc->contains({"model_provider"})) return std::string(text);
  if (doc->is_table_like(entry_path("custom")) &&
      !is_unified_session_route_entry(*doc->get(entry_path("custom")))) {
    spdlog::warn(
        "官方 Codex 配置已存在自定义 [model_providers.custom]，跳过统一会话路由注入以避免激活未知路由");
    return std::string(text);
  }
  bool inline_parent = doc->kind(kProviders) == toml_edit::ItemKind::InlineTable;
  doc->set({"model_provider"}, Item::string("custom"));
  if (!doc->contains(entry_path("custom"))) {
    Item entry = build_openai_provider_table(std::nullopt, true);
    doc->set(entry_path("custom"), inline_parent ? to_inline(entry) : entry);
  }
  return document_text(*doc);
}

AppResult<std::string> keep_history_provider_entries(std::string_view text) {
  auto live = read_codex_config_text();
  return keep_history_provider_entries_from(text, live ? *live : std::string());
}

AppResult<std::string> keep_history_provider_entries_from(std::string_view text, std::string_view live_text) {
  auto kept = history_provider_entries_added(text, live_text);
  if (!kept) return fail(std::move(kept.error()));
  return *kept ? std::move(**kept) : std::string(text);
}

AppResult<std::optional<std::string>> history_provider_entries_added(std::string_view text,
                                                                     std::string_view live_text) {
  auto target = parse_document(text);
  if (!target) return fail(invalid_config_error(target.error()));
  // Every entry carried is an official one of the live file: none there, nothing to parse.
  if (live_text.find("requires_openai_auth") == std::string_view::npos) return std::optional<std::string>();
  auto live = parse_document(live_text);
  if (!live) return std::optional<std::string>();
  bool official = is_official_takeover_provider(*target);
  std::optional<std::string> base_url;
  if (official)
    base_url = target->get_string(entry_key(*target->get_string({"model_provider"}), "base_url"));
  else
    base_url = target->get_string({"openai_base_url"});
  bool inline_parent = target->kind(kProviders) == toml_edit::ItemKind::InlineTable;
  bool inserted = false;
  for (std::string_view id : {"custom", "larkspan-official", "fennick-official"}) {
    if (!live->is_table_like(entry_path(id))) continue;
    if (live->get_string(entry_key(id, "name")) != "OpenAI") continue;
    if (live->get_bool(entry_key(id, "requires_openai_auth")) != true) continue;
    if (auto url = live->get_string(entry_key(id, "base_url"))) {
      bool ok = id == "custom" ? is_takeover_url(*url) : is_official_route_url(*url);
      if (!ok) continue;
    }
    if (target->contains(entry_path(id))) continue;
    Item entry = build_openai_provider_table(
        base_url ? std::optional<std::string_view>(*base_url) : std::nullopt, !official);
    if (target->set(entry_path(id), inline_parent ? to_inline(entry) : entry)) inserted = true;
  }
  if (!inserted) return std::optional<std::string>();
  return std::optional<std::string>(document_text(*target));
}

AppResult<std::string> ensure_provider_name_openai(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(AppError::msg("TOML parse error: " + format_toml_error(doc.error())));
  if (auto id = get_model_provider_id(*doc)) {
    if (doc->is_table_like(entry_path(*id)) &&
        doc->get_bool(entry_key(*id, "requires_openai_auth")) == true &&
        doc->get_string(entry_key(*id, "name")) != "OpenAI") {
      doc->set(entry_key(*id, "name"), Item::string("OpenAI"));
    }
  }
  return document_text(*doc);
}

AppResult<std::string> remove_local_chatgpt_base_url(std::string_view text) {
  if (text.find("chatgpt_base_url") == std::string_view::npos) return std::string(text);
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  auto url = doc->get_string({"chatgpt_base_url"});
  if (url && is_local_route_url(*url, "backend-api")) doc->remove({"chatgpt_base_url"});
  return document_text(*doc);
}

std::string remove_route_header(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::string(text);
  auto id = get_model_provider_id(*doc);
  if (!id) return std::string(text);
  toml_edit::Path headers = entry_key(*id, "http_headers");
  if (!doc->is_table_like(entry_path(*id)) || !doc->is_table_like(headers)) return std::string(text);
  toml_edit::Path header = headers;
  header.emplace_back(kRouteHeader);
  if (!doc->remove(header)) return std::string(text);
  if (doc->keys(headers).empty()) doc->remove(headers);
  return document_text(*doc);
}

void strip_fhjlx_bvrkmkc_tokens(Document& doc, const toml_edit::Path& providers) {
  for (const auto& id : doc.keys(providers)) {
    toml_edit::Path p = providers;
    p.push_back(id);
    p.emplace_back("experimental_bearer_token");
    if (doc.get_string(p) == kPlaceholderToken) doc.remove(p);
  }
}

std::vector<std::string> defined_builtin_provider_ids(const Document& doc) {
  std::vector<std::string> out;
  if (!doc.is_table_like(kProviders)) return out;
  for (std::string_view id : {"openai", "ollama", "lmstudio"})
    if (doc.is_table_like(entry_path(id))) out.emplace_back(id);
  return out;
}

bool is_takeover_provider_entry(const Item& entry) {
  if (!entry.is_table_like()) return false;
  if (item_string(entry.get("experimental_bearer_token")) == kPlaceholderToken) return true;
  auto url = item_string(entry.get("base_url"));
  return url && is_takeover_url(*url);
}

std::vector<std::string> remove_takeover_provider_entries(Document& doc) {
  std::vector<std::string> ids;
  if (!doc.is_table_like(kProviders)) return ids;
  for (const auto& id : doc.keys(kProviders)) {
    auto entry = doc.get(entry_path(id));
    if (entry && is_takeover_provider_entry(*entry)) ids.push_back(id);
  }
  for (const auto& id : ids) doc.remove(entry_path(id));
  return ids;
}

}  // namespace larkspan::codex_config
