#include "codex/config/mission_hooks.hpp"

#include <fmt/format.h>

#include <array>

#include "base/toml_edit/table_arrays.hpp"
#include "codex/config/codex_config.hpp"

namespace larkspan::codex_config::mission_hooks {

using toml_edit::Document;
using toml_edit::Item;
using toml_edit::ItemKind;
using toml_edit::Path;

namespace {

constexpr std::string_view kMissionSuffix = "/mission/mcp";
constexpr std::array<std::string_view, 4> kEvents = {"UserPromptSubmit", "PermissionRequest", "Stop",
                                                     "PreToolUse"};
const Path kServers{"mcp_servers"};
const Path kEntry{"mcp_servers", std::string(kServerName)};
const Path kHooks{"hooks"};

AppError settings_error(std::string message) { return AppError::mcp_validation(std::move(message)); }

std::string event_error(std::string_view event) {
  return fmt::format("hooks.{} must use [[hooks.{}]] tables to add completion checks", event, event);
}

/// The handler tables of a group's `hooks` member (an array of tables, or an array of
/// inline tables); none when the member has another form.
std::optional<std::vector<Item>> handlers_of(const Item& group) {
  const Item* hooks = group.get("hooks");
  if (hooks == nullptr) return std::nullopt;
  if (hooks->kind() == ItemKind::ArrayOfTables) return hooks->elements();
  if (hooks->kind() != ItemKind::Array) return std::nullopt;
  for (const auto& e : hooks->elements()) {
    if (!e.is_table_like()) return std::nullopt;
  }
  return hooks->elements();
}

Item handler_table() {
  Item input = Item::inline_table();
  for (const char* key : {"session_id", "turn_id", "cwd", "tool_name", "tool_input"}) {
    input.set(key, Item::string(fmt::format("${{{}}}", key)));
  }
  Item handler = Item::table();
  handler.set("type", Item::string("mcp_tool"));
  handler.set("server", Item::string(kServerName));
  handler.set("tool", Item::string("mission_pre_tool"));
  handler.set("timeout", Item::integer(900));
  handler.set("statusMessage", Item::string("Larkspan: goal guard"));
  handler.set("input", input);
  return handler;
}

Item hook_group() {
  Item handlers = Item::array_of_tables();
  handlers.push(handler_table());
  Item group = Item::table();
  group.set("matcher", Item::string("*"));
  group.set("hooks", handlers);
  return group;
}

Item server_entry(const std::string& url) {
  Item entry = Item::table();
  entry.set("url", Item::string(url));
  entry.set("startup_timeout_sec", Item::integer(20));
  entry.set("tool_timeout_sec", Item::integer(900));
  return entry;
}

/// Removes the program's groups from every event array of a `hooks` table, each group's
/// lines alone, as the program wrote them; an event left empty goes with its last group, and
/// a `hooks` table left empty goes too.
void remove_own_groups(Document& doc) {
  if (doc.kind(kHooks) != ItemKind::Table) return;
  for (const auto event : kEvents) {
    const Path at{"hooks", std::string(event)};
    if (doc.kind(at) != ItemKind::ArrayOfTables) continue;
    const auto groups = doc.get(at)->elements();
    // From the last group on, so that the places of the groups before it stay as counted.
    for (std::size_t i = groups.size(); i-- > 0;) {
      if (is_own_hook(groups[i])) toml_edit::remove_own_table_array_element(doc, {{at, i}});
    }
  }
  if (doc.keys(kHooks).empty()) doc.remove(kHooks);
}

}  // namespace

std::optional<std::string> mission_url_for(std::string_view base_url) {
  auto url = mcp_server_url_for(base_url);
  if (!url || !url->ends_with("/mcp")) return std::nullopt;
  url->resize(url->size() - 4);
  url->append(kMissionSuffix);
  return url;
}

bool is_own_server_entry(const Item& item) {
  if (!item.is_table_like()) return false;
  const Item* url_item = item.get("url");
  const auto url = url_item ? url_item->as_string() : std::nullopt;
  if (!url || !url->ends_with(kMissionSuffix)) return false;
  const std::string mcp_url = url->substr(0, url->size() - kMissionSuffix.size()) + "/mcp";
  return is_local_route_url(mcp_url, "mcp");
}

bool is_own_hook(const Item& group) {
  if (!group.is_table_like()) return false;
  const auto handlers = handlers_of(group);
  if (!handlers || handlers->empty()) return false;
  for (const auto& handler : *handlers) {
    const Item* type = handler.get("type");
    const Item* server = handler.get("server");
    if (!type || type->as_string() != "mcp_tool" || !server || server->as_string() != kServerName)
      return false;
  }
  return true;
}

AppResult<std::string> install(std::string_view config_text, std::optional<std::string_view> base_url) {
  auto parsed = parse_document(config_text);
  if (!parsed) return fail(settings_error("Could not parse Codex configuration"));
  Document& doc = *parsed;
  const bool adding = base_url.has_value();

  if (doc.is_table_like(kServers)) {
    if (const auto entry = doc.get(kEntry); entry && !entry->is_none() && !is_own_server_entry(*entry)) {
      if (adding) {
        return fail(
            settings_error("A user-owned larkspan-mission MCP entry already exists. Rename it before "
                           "enabling completion checks."));
      }
      return std::string(config_text);
    }
  }
  const auto url = base_url ? mission_url_for(*base_url) : std::nullopt;

  if (doc.contains(kHooks)) {
    for (const auto event : kEvents) {
      const auto kind = doc.kind({"hooks", std::string(event)});
      if (kind == ItemKind::None || kind == ItemKind::ArrayOfTables) continue;
      if (adding) return fail(settings_error(event_error(event)));
      return std::string(config_text);
    }
    if (doc.kind(kHooks) != ItemKind::Table) {
      if (adding) return fail(settings_error(event_error(kEvents[2])));
      return std::string(config_text);
    }
  }
  remove_own_groups(doc);

  if (!url) {
    if (doc.is_table_like(kServers)) {
      doc.remove_own_table(kEntry);
      if (doc.keys(kServers).empty()) doc.remove(kServers);
    }
    return document_text(doc);
  }

  if (doc.contains(kServers) && !doc.is_table_like(kServers)) {
    return fail(settings_error("mcp_servers must be a table"));
  }
  if (!doc.set(kEntry, server_entry(*url))) return fail(settings_error("mcp_servers must be a table"));
  const Path pre{"hooks", "PreToolUse"};
  auto groups = doc.kind(pre) == ItemKind::ArrayOfTables ? *doc.get(pre) : Item::array_of_tables();
  groups.push(hook_group());
  if (!doc.set(pre, groups)) return fail(settings_error(event_error("PreToolUse")));
  return document_text(doc);
}

AppResult<std::string> follow(std::string_view target, std::string_view source) {
  if (!is_installed(source)) return install(target, std::nullopt);
  auto doc = parse_document(source);
  const auto entry = doc->get(kEntry);
  std::string url = *entry->get("url")->as_string();
  url.resize(url.size() - kMissionSuffix.size());
  return install(target, url + "/v1");
}

bool is_installed(std::string_view config_text) {
  auto doc = parse_document(config_text);
  if (!doc || !doc->is_table_like(kServers)) return false;
  const auto entry = doc->get(kEntry);
  if (!entry || !is_own_server_entry(*entry)) return false;
  if (!doc->is_table_like(kHooks)) return false;
  const Path pre{"hooks", "PreToolUse"};
  if (doc->kind(pre) != ItemKind::ArrayOfTables) return false;
  const auto groups = doc->get(pre);
  for (const auto& group : groups->elements()) {
    if (is_own_hook(group)) return true;
  }
  return false;
}

}  // namespace larkspan::codex_config::mission_hooks
