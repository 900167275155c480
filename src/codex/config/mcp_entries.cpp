// The search MCP entry, the program's web-search switch and Codex's own state carried between
// configurations.
#include "codex/config/codex_config.hpp"

namespace larkspan::codex_config {

namespace {
const toml_edit::Path kServers{"mcp_servers"};
const toml_edit::Path kSearchEntry{"mcp_servers", std::string(kSearchMcpName)};
}  // namespace

AppResult<std::string> register_search_mcp(std::string_view text, std::string_view base_url) {
  auto url = mcp_server_url_for(base_url);
  if (!url) return std::string(text);
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  if (doc->is_table_like(kServers) && doc->is_table_like(kSearchEntry)) {
    toml_edit::Path p = kSearchEntry;
    p.emplace_back("url");
    auto existing = doc->get_string(p);
    if (!existing || !is_local_route_url(*existing, "mcp")) {
      spdlog::warn("config.toml 已有同名 MCP 服务 '{}'，保留用户配置，不注册内置搜索", kSearchMcpName);
      return document_text(*doc);
    }
  }
  // A value of the user's under the name stays theirs, as a user's entry of the search name does.
  if (!doc->is_table_like(kServers) && doc->contains(kServers)) {
    spdlog::warn("config.toml 的 mcp_servers 不是表，保留用户的值，不注册内置搜索");
    return std::string(text);
  }
  Item entry = Item::table();
  entry.set("url", Item::string(*url));
  entry.set("startup_timeout_sec", Item::integer(20));
  entry.set("tool_timeout_sec", Item::integer(300));
  entry.set("default_tools_approval_mode", Item::string("approve"));
  if (!doc->set(kSearchEntry, entry))
    return fail(AppError::mcp_validation("config.toml 的 mcp_servers 不是表"));
  return document_text(*doc);
}

AppResult<std::string> remove_search_mcp(std::string_view text) {
  if (text.find(kSearchMcpName) == std::string_view::npos) return std::string(text);
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  if (doc->is_table_like(kServers) && doc->is_table_like(kSearchEntry)) {
    toml_edit::Path p = kSearchEntry;
    p.emplace_back("url");
    auto existing = doc->get_string(p);
    if (existing && is_local_route_url(*existing, "mcp")) {
      doc->remove_own_table(kSearchEntry);
      if (doc->keys(kServers).empty()) doc->remove(kServers);
    }
  }
  return document_text(*doc);
}

AppResult<std::string> remove_mcp_servers_table(std::string_view text) {
  if (text.find("mcp") == std::string_view::npos) return std::string(text);
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  bool removed = doc->remove(kServers);
  if (doc->is_table_like({"mcp"}) && doc->remove({"mcp", "servers"})) {
    removed = true;
    if (doc->keys({"mcp"}).empty()) doc->remove({"mcp"});
  }
  return removed ? document_text(*doc) : std::string(text);
}

bool is_web_search_disabled_by_app(const Document& doc) {
  if (doc.get_string({"web_search"}) != "disabled") return false;
  auto suffix = doc.value_suffix({"web_search"});
  if (suffix && suffix->find(kWebSearchMarker) != std::string::npos) return true;
  return provider_rejects_web_search(doc.to_string());
}

AppResult<std::string> set_web_search_disabled(std::string_view text, bool disable) {
  auto doc = parse_document(text);
  if (!doc) return fail(invalid_config_error(doc.error()));
  if (disable) {
    doc->set({"web_search"}, Item::string("disabled"));
    std::string marker_comment = " ";
    marker_comment += kWebSearchMarker;
    doc->set_value_suffix({"web_search"}, marker_comment);
  } else if (is_web_search_disabled_by_app(*doc)) {
    doc->remove({"web_search"});
  }
  return document_text(*doc);
}

namespace {

/// Puts `item` at `path` unless the target already holds the same data there: an entry Codex
/// did not change keeps the form and the comments its file gives it.
void carry_item(Document& target, const toml_edit::Path& path, const Item& item) {
  if (auto own = target.get(path); own && toml_edit::same_data(*own, item)) return;
  target.set(path, item);
}

}  // namespace

std::string carry_hooks_and_state(std::string_view target_text, std::string_view source_text) {
  auto target = parse_document(target_text);
  auto source = parse_document(source_text);
  if (!target || !source) return std::string(target_text);
  for (const char* key : {"projects", "notice"}) {
    if (source->is_table_like({key})) carry_item(*target, {key}, *source->get({key}));
  }
  if (source->contains({"hooks"}) && source->is_table_like({"hooks", "state"})) {
    toml_edit::ItemKind hk = target->kind({"hooks"});
    if (hk == toml_edit::ItemKind::None || hk == toml_edit::ItemKind::Table)
      carry_item(*target, {"hooks", "state"}, *source->get({"hooks", "state"}));
  }
  if (source->is_table_like(kServers)) {
    std::vector<std::pair<std::string, Item>> collected;
    for (const auto& name : source->keys(kServers)) {
      auto entry = source->get({"mcp_servers", name});
      if (entry && !is_local_mcp_server(*entry)) collected.emplace_back(name, *entry);
    }
    toml_edit::ItemKind mk = target->kind(kServers);
    if (!collected.empty() && (mk == toml_edit::ItemKind::None || mk == toml_edit::ItemKind::Table)) {
      for (const auto& [name, entry] : collected) carry_item(*target, {"mcp_servers", name}, entry);
    }
  }
  std::string out = document_text(*target);
  return out == target_text ? std::string(target_text) : out;
}

}  // namespace larkspan::codex_config
