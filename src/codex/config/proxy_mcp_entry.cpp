#include "codex/config/proxy_mcp_entry.hpp"

#include "codex/config/codex_config.hpp"

namespace larkspan::codex_config {

namespace {

/// The program's own entry: a table whose url is the route on a local proxy address.
bool is_managed_entry(const toml_edit::Item& item, std::string_view route) {
  if (!item.is_table_like()) return false;
  const auto* url = item.get("url");
  const auto text = url ? url->as_string() : std::nullopt;
  if (!text || !text->ends_with(route)) return false;
  const std::string base = text->substr(0, text->size() - route.size()) + "/mcp";
  return is_local_route_url(base, "mcp");
}

}  // namespace

AppResult<std::string> sync_proxy_mcp_entry(const ProxyMcpEntry& entry, std::string_view text,
                                            std::optional<std::string_view> base_url) {
  auto doc = toml_edit::Document::parse(text);
  if (!doc) return fail(AppError::mcp_validation("Could not parse Codex MCP configuration"));
  const toml_edit::Path servers{"mcp_servers"};
  const toml_edit::Path entry_path{"mcp_servers", std::string(entry.name)};
  const bool servers_table = doc->is_table_like(servers);
  std::optional<toml_edit::Item> existing;
  if (servers_table) existing = doc->get(entry_path);
  const bool present = existing && !existing->is_none();
  const bool user_owned = present && !is_managed_entry(*existing, entry.route);
  if (user_owned && entry.user_owned_refusal.empty()) return std::string(text);

  std::optional<std::string> url;
  if (base_url) {
    if (auto mcp = mcp_server_url_for(*base_url); mcp && mcp->ends_with("/mcp")) {
      url = mcp->substr(0, mcp->size() - 4) + std::string(entry.route);
    }
  }
  if (!url) {
    // A user-owned entry stays; with nothing of the program's the text stays byte for byte.
    if (user_owned || !present) return std::string(text);
    doc->remove(entry_path);
    if (doc->keys(servers).empty()) doc->remove(servers);
    return document_text(*doc);
  }
  if (user_owned) return fail(AppError::mcp_validation(std::string(entry.user_owned_refusal)));
  if (doc->contains(servers) && !servers_table)
    return fail(AppError::mcp_validation("mcp_servers must be a table"));
  if (!doc->contains(servers)) doc->set(servers, toml_edit::Item::table());
  const bool keep_table = existing && existing->kind() == toml_edit::ItemKind::Table;
  if (!keep_table) doc->set(entry_path, toml_edit::Item::table());
  auto key = [&](std::string_view name) {
    auto p = entry_path;
    p.emplace_back(name);
    return p;
  };
  if (!doc->set(key("url"), toml_edit::Item::string(*url)) ||
      !doc->set(key("startup_timeout_sec"), toml_edit::Item::integer(20)) ||
      !doc->set(key("tool_timeout_sec"), toml_edit::Item::integer(entry.tool_timeout_sec))) {
    return fail(AppError::mcp_validation("mcp_servers must be a table"));
  }
  return document_text(*doc);
}

}  // namespace larkspan::codex_config
