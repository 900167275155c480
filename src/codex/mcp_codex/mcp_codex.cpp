#include "codex/mcp_codex/mcp_codex.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/mcp.hpp"

namespace larkspan::mcp_codex {

namespace json = boost::json;
using toml_edit::Item;
using toml_edit::ItemKind;

namespace {

constexpr int kAttempts = 3;

constexpr std::array<std::string_view, 21> kExtensionNames = {"timeout",
                                                              "timeout_ms",
                                                              "startup_timeout_ms",
                                                              "startup_timeout_sec",
                                                              "connection_timeout",
                                                              "read_timeout",
                                                              "debug",
                                                              "log_level",
                                                              "disabled",
                                                              "shell",
                                                              "encoding",
                                                              "working_dir",
                                                              "restart_on_exit",
                                                              "max_restart_count",
                                                              "retry_count",
                                                              "max_retry_attempts",
                                                              "retry_delay",
                                                              "cache_tools_list",
                                                              "verify_ssl",
                                                              "insecure",
                                                              "proxy"};

bool is_extension_name(std::string_view name) {
  for (auto known : kExtensionNames) {
    if (known == name) return true;
  }
  return false;
}

std::string string_member(const json::object& spec, std::string_view key) {
  const auto* v = spec.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

/// A sub-table of the members whose values are strings; none when there is no such member.
std::optional<Item> string_table(const json::value* value) {
  const auto* o = value ? value->if_object() : nullptr;
  if (!o) return std::nullopt;
  Item table = Item::table();
  bool any = false;
  for (const auto& [name, member] : *o) {
    if (!member.is_string()) continue;
    table.set(std::string(name), Item::string(member.get_string()));
    any = true;
  }
  if (!any) return std::nullopt;
  return table;
}

/// A JSON number as TOML: an integer when it fits 64 signed bits, else a float.
Item number_item(const json::value& v) {
  if (v.is_int64()) return Item::integer(v.get_int64());
  if (v.is_uint64()) {
    const auto u = v.get_uint64();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Item::integer(static_cast<std::int64_t>(u));
    }
    return Item::floating(static_cast<double>(u));
  }
  return Item::floating(v.get_double());
}

/// The TOML form of another member; none (after its log line) when it cannot be converted.
std::optional<Item> convert_member(std::string_view name, const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return Item::boolean(v.get_bool());
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return number_item(v);
    case json::kind::string:
      return Item::string(v.get_string());
    case json::kind::null:
      spdlog::debug("跳过字段 '{}': TOML 不支持 null 值", name);
      return std::nullopt;
    case json::kind::array: {
      const auto& a = v.get_array();
      Item out = Item::array();
      bool ok = !a.empty();
      for (const auto& e : a) {
        if (!ok) break;
        if (e.is_bool()) {
          out.push(Item::boolean(e.get_bool()));
        } else if (e.is_string()) {
          out.push(Item::string(e.get_string()));
        } else if (e.is_double()) {
          out.push(Item::floating(e.get_double()));
        } else if (e.is_int64()) {
          out.push(Item::integer(e.get_int64()));
        } else if (e.is_uint64() &&
                   e.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out.push(Item::integer(static_cast<std::int64_t>(e.get_uint64())));
        } else {
          ok = false;
        }
      }
      if (!ok) {
        spdlog::warn("跳过字段 '{}': 不支持的数组类型（混合类型或嵌套结构）", name);
        return std::nullopt;
      }
      return out;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      Item out = Item::inline_table();
      bool ok = !o.empty();
      for (const auto& [key, member] : o) {
        if (!member.is_string()) {
          ok = false;
          break;
        }
        out.set(std::string(key), Item::string(member.get_string()));
      }
      if (!ok) {
        spdlog::warn("跳过字段 '{}': 对象值包含非字符串类型，建议使用子表语法", name);
        return std::nullopt;
      }
      return out;
    }
  }
  return std::nullopt;
}

bool handled_by_type(std::string_view type, std::string_view name) {
  if (type == "stdio") {
    return name == "type" || name == "command" || name == "args" || name == "env" || name == "cwd";
  }
  if (type == "sse" || type == "http") {
    return name == "type" || name == "url" || name == "headers" || name == "http_headers";
  }
  return name == "type";
}

/// The `mcp_servers` table ready to take a member: a value that is no table is dropped (the
/// member's own header then makes the table, without an empty `[mcp_servers]` header).
/// False when it still cannot be used.
bool prepare_servers_table(toml_edit::Document& doc) {
  const toml_edit::Path servers{"mcp_servers"};
  if (doc.contains(servers) && !doc.is_table_like(servers)) {
    spdlog::warn("config.toml 的 mcp_servers 不是表，已重置为空表");
    doc.remove(servers);
  }
  return !doc.contains(servers) || doc.is_table_like(servers);
}

/// Removes `[mcp.servers.<id>]`; true when it was there.
bool remove_old_format_entry(toml_edit::Document& doc, const std::string& id) {
  if (!doc.is_table_like({"mcp"}) || !doc.is_table_like({"mcp", "servers"})) return false;
  if (!doc.contains({"mcp", "servers", id})) return false;
  return doc.remove({"mcp", "servers", id});
}

std::optional<Item> entry_of(const toml_edit::Document& doc, const std::string& id) {
  if (!doc.is_table_like({"mcp_servers"})) return std::nullopt;
  return doc.get({"mcp_servers", id});
}

/// The new text of config.toml from the live one; none leaves the file as it is.
using ConfigEdit = std::function<AppResult<std::optional<std::string>>(const std::string&)>;

/// Reads config.toml (an absent file is the empty text when `edit_missing`, else nothing
/// happens), applies `edit` and writes a changed text through the guarded writer, up to
/// three attempts when another writer got there first.
AppResult<void> edit_with_retries(const std::filesystem::path& home, bool edit_missing,
                                  const ConfigEdit& edit) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto snapshot = codex_config_write::read_codex_files_snapshot(home);
    if (!snapshot) return fail(std::move(snapshot.error()));
    if (!snapshot->config_text() && !edit_missing) return {};
    const std::string old_text = snapshot->config_text().value_or(std::string());
    auto new_text = edit(old_text);
    if (!new_text) return fail(std::move(new_text.error()));
    if (!*new_text || **new_text == old_text) return {};
    auto written = codex_config_write::write_codex_files_guarded(std::move(*snapshot), std::move(**new_text),
                                                                 std::nullopt);
    if (written) return {};
    if (codex_config_write::is_write_conflict(written.error()) && attempt < kAttempts) {
      spdlog::info("config.toml changed while it was being edited; retrying ({}/3)", attempt);
      continue;
    }
    return fail(std::move(written.error()));
  }
  return {};
}

/// An enabled server's table written into the text; none leaves the text as it is.
AppResult<std::optional<std::string>> with_enabled(const std::string& old_text, const std::string& id,
                                                   const json::value& spec) {
  auto doc = codex_config::parse_document(old_text);
  if (!doc) {
    return fail(
        AppError::mcp_validation("解析 config.toml 失败: " + codex_config::format_toml_error(doc.error())));
  }
  if (remove_old_format_entry(*doc, id)) {
    spdlog::warn("[MCP] 已从旧格式 [mcp.servers] 清理服务器 '{}'（其它条目保持不动）", id);
  }
  Item table = server_table(spec);
  if (!prepare_servers_table(*doc))
    return fail(AppError::mcp_validation("config.toml 的 mcp_servers 不是表"));
  auto existing = entry_of(*doc, id);
  if (!existing || is_managed_entry(*existing)) {
    if (!doc->set({"mcp_servers", id}, table)) {
      return fail(AppError::mcp_validation("config.toml 的 mcp_servers 不是表"));
    }
  } else {
    spdlog::warn("config.toml 的 [mcp_servers.{}] 不是 Larkspan 投影的条目，保留用户内容，不覆盖", id);
  }
  return std::optional(doc->to_string());
}

/// A disabled server's managed table taken out of the text; none leaves the text as it is.
AppResult<std::optional<std::string>> without_disabled(const std::string& old_text, const std::string& id) {
  auto doc = codex_config::parse_document(old_text);
  if (!doc) {
    spdlog::warn("解析 Codex config.toml 失败: {}，跳过删除操作",
                 codex_config::format_toml_error(doc.error()));
    return std::optional<std::string>();
  }
  const toml_edit::Path servers{"mcp_servers"};
  if (doc->contains(servers)) {
    if (!doc->is_table_like(servers)) {
      spdlog::warn("config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'", id);
    } else if (auto existing = doc->get({"mcp_servers", id})) {
      if (is_managed_entry(*existing)) {
        doc->remove({"mcp_servers", id});
      } else {
        spdlog::warn("config.toml 的 [mcp_servers.{}] 不是 Larkspan 投影的条目，保留不删", id);
      }
    }
  }
  if (remove_old_format_entry(*doc, id)) {
    spdlog::warn("已从错误的 MCP 格式 [mcp.servers] 中清理了服务器 '{}'", id);
  }
  return std::optional(doc->to_string());
}

/// Writes one enabled server's table (up to three attempts).
AppResult<void> project_enabled(const std::filesystem::path& home, const std::string& id,
                                const json::value& spec) {
  return edit_with_retries(home, true,
                           [&](const std::string& old_text) { return with_enabled(old_text, id, spec); });
}

/// Removes one disabled server's managed table (up to three attempts).
AppResult<void> project_disabled(const std::filesystem::path& home, const std::string& id) {
  return edit_with_retries(home, false,
                           [&](const std::string& old_text) { return without_disabled(old_text, id); });
}

}  // namespace

bool is_managed_entry(const Item& item) {
  if (!item.is_table_like()) return false;
  const Item* marker = item.get(kManagedKey);
  return marker != nullptr && marker->as_bool() == true;
}

bool codex_dir_exists() {
  std::error_code ec;
  return std::filesystem::is_directory(codex_config::get_codex_config_dir(), ec);
}

Item server_table(const json::value& spec_value) {
  static const json::object kEmpty;
  const json::object& spec = spec_value.is_object() ? spec_value.get_object() : kEmpty;
  const auto* type_value = spec.if_contains("type");
  const std::string type =
      type_value && type_value->is_string() ? std::string(type_value->get_string()) : "stdio";
  Item table = Item::table();
  table.set("type", Item::string(type));
  if (type == "stdio") {
    table.set("command", Item::string(string_member(spec, "command")));
    if (const auto* args = spec.if_contains("args"); args && args->is_array()) {
      Item list = Item::array();
      bool any = false;
      for (const auto& a : args->get_array()) {
        if (!a.is_string()) continue;
        list.push(Item::string(a.get_string()));
        any = true;
      }
      if (any) table.set("args", std::move(list));
    }
    if (const auto* cwd = spec.if_contains("cwd");
        cwd && cwd->is_string() && !text::trim(std::string_view(cwd->get_string())).empty()) {
      table.set("cwd", Item::string(cwd->get_string()));
    }
    if (auto env = string_table(spec.if_contains("env"))) table.set("env", std::move(*env));
  } else if (type == "sse" || type == "http") {
    table.set("url", Item::string(string_member(spec, "url")));
    if (auto headers = string_table(spec.if_contains("headers")))
      table.set("http_headers", std::move(*headers));
  }
  for (const auto& [key, member] : spec) {
    const std::string_view name(key);
    if (handled_by_type(type, name) || name == kManagedKey) continue;
    auto converted = convert_member(name, member);
    if (!converted) continue;
    table.set(std::string(name), std::move(*converted));
    if (is_extension_name(name)) {
      spdlog::debug("已转换扩展字段 '{}'（值已省略）", name);
    } else {
      spdlog::debug("已转换自定义字段 '{}'（值已省略）", name);
    }
  }
  table.set(std::string(kManagedKey), Item::boolean(true));
  return table;
}

AppResult<void> write_mcp_servers_at(const std::filesystem::path& codex_home,
                                     const record::Map<app_config::McpServer>& servers) {
  std::error_code ec;
  if (!std::filesystem::is_directory(codex_home, ec)) return {};
  for (const auto& [key, server] : servers) {
    const std::string& id = server.id.empty() ? key : server.id;
    if (server.apps.codex) {
      if (auto done = project_enabled(codex_home, id, server.server); !done) return done;
      continue;
    }
    auto done = project_disabled(codex_home, id);
    if (!done) {
      if (done.error().kind != AppErrorKind::Toml) return done;
      spdlog::warn("解析 Codex config.toml 失败: {}，跳过删除操作", done.error().display());
    }
  }
  return {};
}

AppResult<std::string> project_mcp_servers_in_text(std::string text,
                                                   const record::Map<app_config::McpServer>& servers) {
  for (const auto& [key, server] : servers) {
    const std::string& id = server.id.empty() ? key : server.id;
    auto edited = server.apps.codex ? with_enabled(text, id, server.server) : without_disabled(text, id);
    if (!edited) return fail(std::move(edited.error()));
    if (*edited) text = std::move(**edited);
  }
  return text;
}

AppResult<void> write_mcp_servers(database::Database& db) {
  auto servers = database::dao::mcp::get_all_mcp_servers(db);
  if (!servers) return fail(std::move(servers.error()));
  return write_mcp_servers_at(codex_config::get_codex_config_dir(), *servers);
}

}  // namespace larkspan::mcp_codex
