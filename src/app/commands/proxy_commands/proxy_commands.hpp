// Command handlers of the proxy page and the custom connection: takeover status and switch,
// egress proxy settings, search MCP, privacy mode, call-output diagnostics, and saving,
// reading and testing the user's own Codex connection. Each handler runs its service call on
// the blocking pool. Never returns or logs a provider credential or a route token.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::commands::proxy_commands {

/// Longest texts of a connection: what a person types or pastes, with room to spare.
inline constexpr std::size_t kMaxConnectionNameBytes = 256;
inline constexpr std::size_t kMaxConnectionModelBytes = 256;
inline constexpr std::size_t kMaxConnectionUrlBytes = 2048;
inline constexpr std::size_t kMaxConnectionKeyBytes = 8192;

/// The refusal of the first connection text over its bound ("name is too long (at most 256
/// bytes)"), or nothing. The name is absent for the connection test, which has none.
std::optional<std::string> oversized_connection_text(std::optional<std::string_view> name,
                                                     std::string_view base_url, std::string_view api_key,
                                                     std::string_view model);

/// The refusal of a connection's base URL ("baseUrl must not carry a fragment (\"#f\")"), or
/// nothing: the save and the connection test refuse the same addresses with the same texts.
std::optional<std::string> check_base_url(std::string_view text);

/// Binds the handlers; the proxy service must be a managed state of the table.
AppResult<void> register_commands(CommandTable& table);
/// Binds test_custom_codex_connection (part of register_commands).
AppResult<void> register_connection_test(CommandTable& table);
/// Binds detect_egress_proxy (part of register_commands).
AppResult<void> register_egress_detect(CommandTable& table);
/// get_official_egress_status and probe_official_egress.
AppResult<void> register_official_egress(CommandTable& table);
/// Binds web_search_demo (part of register_commands).
AppResult<void> register_web_search_demo(CommandTable& table);
/// Binds proxy_notices_list, proxy_notices_clear and web_search_fallback_status (part of register_commands).
AppResult<void> register_proxy_page_status(CommandTable& table);
/// Body of web_search_fallback_status: {"personalAuth"} with "accountId" for a usable
/// ChatGPT login or "personalBlockedReason" for a login file that could not be read.
boost::json::value web_search_fallback_status();

}  // namespace larkspan::commands::proxy_commands
