// Mission control's two entries in Codex's config.toml: the MCP server "larkspan-mission"
// on the proxy's /mission/mcp endpoint and one PreToolUse hook group calling its tool
// `mission_pre_tool`. Pure text edits through the format-preserving editor: the proxy
// service installs, refreshes, removes and checks them. Never touches a file and never
// changes an entry or a hook group that the user owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::codex_config::mission_hooks {

inline constexpr std::string_view kServerName = "larkspan-mission";

/// The mission URL for a takeover base URL ("/u/<token>/v1" -> "/u/<token>/mission/mcp").
std::optional<std::string> mission_url_for(std::string_view base_url);

/// With a base URL that gives a mission URL: installs or refreshes both entries; otherwise
/// removes the program's entries. Failures carry the MCP settings-check kind.
AppResult<std::string> install(std::string_view config_text, std::optional<std::string_view> base_url);

/// The program's entries of `source` carried over to `target`: installed with the same
/// proxy address when `source` holds them, removed otherwise (a merge that takes
/// `hooks` from another text keeps them in step with the server entry).
AppResult<std::string> follow(std::string_view target, std::string_view source);

/// Both the program's server entry and one of its PreToolUse hook groups are present.
bool is_installed(std::string_view config_text);

/// A server entry whose URL is a loopback /u/<token>/mission/mcp URL.
bool is_own_server_entry(const toml_edit::Item& item);

/// A hook group whose every handler is an MCP tool handler of "larkspan-mission".
bool is_own_hook(const toml_edit::Item& group);

}  // namespace larkspan::codex_config::mission_hooks
