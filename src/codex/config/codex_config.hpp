// Codex's home folder and its config.toml: locating and reading the file, parse errors without
// credentials, the program's own URLs in it, and the text-to-text edits of the provider, MCP,
// web-search and hooks entries. Called by the guarded writer, the takeover and restore code and
// the command handlers. Never writes a file and never shows a route credential in a message.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::codex_config {

using toml_edit::Document;
using toml_edit::Item;

// ---- Codex home and files ------------------------------------------------------------------

/// The Codex home: CODEX_HOME when set and not blank, else the `codexConfigDir` setting
/// ("~" expanded), else `<home>/.codex`.
std::filesystem::path get_codex_config_dir();
/// `<codex home>/config.toml`.
std::filesystem::path get_codex_config_path();
/// `<codex home>/auth.json`.
std::filesystem::path get_codex_auth_path();
/// The Codex home when it is the default `<home>/.codex`, else the plain-message error.
AppResult<std::filesystem::path> require_default_codex_dir();
/// Most bytes config.toml may have; a larger file is refused, never read whole.
inline constexpr std::uint64_t kMaxConfigTomlBytes = 8 * 1024 * 1024;
/// The whole config.toml; a missing file gives the empty text.
AppResult<std::string> read_codex_config_text();
/// The bytes of a regular file of at most `limit` bytes.
AppResult<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit);

// ---- Parsing and errors --------------------------------------------------------------------

/// One line from a parse error's full display text and bare message (credentials removed).
std::string compose_toml_error_text(std::string_view display, std::string_view message);
std::string format_toml_error(const toml_edit::ParseError& error);
/// Parses with the editor; a blank text is an empty document.
std::expected<Document, toml_edit::ParseError> parse_document(std::string_view text);
/// The edited document's text. Within a `toml_edit::JudgedTextsScope` a large document is kept
/// with it, so that the next step's parse of that text is a copy of this document instead of a
/// parse of its own: the steps of one write pass one document along. Such a text is not read by
/// the judge until the guarded writer validates it.
std::string document_text(const Document& doc);
/// "Invalid Codex config.toml: " + the formatted error, as the plain-message error.
AppError invalid_config_error(const toml_edit::ParseError& error);
/// Empty or blank text, or text that parses; else the TOML-parse error for "config.toml".
AppResult<void> validate_config_toml(std::string_view text);

/// A dotted key path: table part (optional, before the first ".") and the rest, taken
/// literally (further dots included).
struct DottedKey {
  std::optional<std::string> table;
  std::string key;
};
DottedKey split_dotted_key(std::string_view key);
/// The entry at a key path: a root key, or the rest inside the table or inline table
/// named by the part before the first "."; nothing otherwise.
std::optional<Item> get_item_path(const Document& doc, std::string_view key);

// ---- Route credential and URLs -------------------------------------------------------------

bool is_local_route_token(std::string_view text);
std::string redact_route_tokens(std::string_view text);
bool is_local_route_url(std::string_view url, std::string_view segment);
std::optional<std::string> mcp_server_url_for(std::string_view base_url);
/// One entry of `mcp_servers` (table or inline table) that points at the local proxy.
bool is_local_mcp_server(const Item& server);
/// "http://" + a loopback host followed by the end, ":" or "/".
bool is_loopback_http_url(std::string_view url);
/// A takeover base URL: loopback http, path "/u/" + route credential + "/v1".
bool is_takeover_url(std::string_view url);

// ---- Single keys ---------------------------------------------------------------------------

/// The user's model choice in a configuration.
struct CodexModelSelection {
  std::string provider_id;
  std::optional<std::string> provider_name;
  std::string model;
  std::optional<std::string> reasoning_effort;
};

std::optional<std::string> get_root_string(const Document& doc, std::string_view key);
std::optional<std::string> get_model_provider_id(const Document& doc);
std::optional<std::string> get_provider_name(const Document& doc, std::string_view id);
std::optional<std::string> get_provider_base_url(const Document& doc, std::string_view id);
std::optional<std::string> get_model_provider_base_url(std::string_view text);
std::optional<CodexModelSelection> get_model_and_effort(std::string_view text);
/// Writes the model choice; a reasoning effort new to `doc` goes after the key it follows in
/// `chosen_in` (the text where it was chosen), when given.
void set_model_and_effort(Document& doc, const CodexModelSelection& choice,
                          const Document* chosen_in = nullptr);
std::optional<std::int64_t> get_model_context_window(std::string_view text);
std::optional<std::string> get_openai_api_key(const boost::json::value& auth);

// ---- Model provider entries ----------------------------------------------------------------

inline constexpr std::string_view kPlaceholderToken = "FHJLX_BVRKMKC";
inline constexpr std::string_view kRouteHeader = "X-Lk-Dev-Token";

bool is_custom_provider_id(std::string_view id);
bool is_official_provider_id(std::string_view id);
bool is_official_route_url(std::string_view url);
bool is_official_takeover_provider(const Document& doc);
bool is_unified_session_route_entry(const Item& entry);
Item build_openai_provider_table(std::optional<std::string_view> base_url, bool supports_websockets);
AppResult<std::string> set_provider_field(std::string_view text, std::string_view key,
                                          std::string_view value);
AppResult<std::string> inject_unified_session_route(std::string_view text);
/// Keeps the history provider entries of the live config.toml in the text to be written.
AppResult<std::string> keep_history_provider_entries(std::string_view text);
/// The same with the live text given (an absent live file reads as empty).
AppResult<std::string> keep_history_provider_entries_from(std::string_view text, std::string_view live_text);
/// The same, giving none where the text stays as it is: near the size limit a copy of the text
/// is megabytes more beside the text itself.
AppResult<std::optional<std::string>> history_provider_entries_added(std::string_view text,
                                                                     std::string_view live_text);
AppResult<std::string> ensure_provider_name_openai(std::string_view text);
AppResult<std::string> remove_local_chatgpt_base_url(std::string_view text);
std::string remove_route_header(std::string_view text);
/// Removes the placeholder bearer token from every entry of the table at `providers`.
void strip_fhjlx_bvrkmkc_tokens(Document& doc, const toml_edit::Path& providers);

// ---- Built-in ids and takeover entries -----------------------------------------------------

/// Which of "openai", "ollama", "lmstudio" the document defines as table-like entries.
std::vector<std::string> defined_builtin_provider_ids(const Document& doc);
/// An entry the takeover wrote: placeholder bearer token, or a takeover base URL.
bool is_takeover_provider_entry(const Item& entry);
/// Removes every takeover entry of a table-like `model_providers`; returns the removed ids.
std::vector<std::string> remove_takeover_provider_entries(Document& doc);

// ---- MCP, web search, hooks ----------------------------------------------------------------

inline constexpr std::string_view kSearchMcpName = "larkspan-search";
inline constexpr std::string_view kWebSearchMarker = "# larkspan: provider disables web search";

AppResult<std::string> register_search_mcp(std::string_view text, std::string_view base_url);
AppResult<std::string> remove_search_mcp(std::string_view text);
AppResult<std::string> remove_mcp_servers_table(std::string_view text);
bool is_web_search_disabled_by_app(const Document& doc);
AppResult<std::string> set_web_search_disabled(std::string_view text, bool disable);
std::string carry_hooks_and_state(std::string_view target_text, std::string_view source_text);
/// True when the provider a configuration selects is known to reject Codex's web-search tool.
bool provider_rejects_web_search(std::string_view text);

// ---- Provider-table rules and bearer token -------------------------------------------------

std::string unique_provider_id(const Document& doc);
/// Whether `id` has the form `unique_provider_id` gives: "larkspan", or "larkspan-" and a number.
bool is_unique_provider_id_form(std::string_view id);
AppResult<std::optional<std::string>> fill_missing_provider_names(std::string_view text);
AppResult<std::optional<std::string>> rename_reserved_provider_entries(std::string_view text,
                                                                       bool keep_current, bool has_token);
/// `renamed_text` with the tables the takeover renamed out of Codex's built-in ids in the user's
/// `users_text` under those ids again, where they stand.
std::string with_reserved_provider_names_back(std::string_view renamed_text, std::string_view users_text);
AppResult<std::optional<std::string>> migrate_openai_base_url(std::string_view text);
AppResult<std::string> normalise_provider_entries(std::string_view text);
AppResult<std::string> write_provider_bearer_token(const boost::json::value& auth, std::string_view text);
/// The same over a text the caller hands over: near the size limit a copy of it is megabytes.
AppResult<std::string> with_provider_bearer_token(const boost::json::value& auth, std::string text);
std::optional<std::string> get_provider_bearer_token(std::string_view text);
/// The same over a parsed document.
std::optional<std::string> get_provider_bearer_token(const Document& doc);
AppResult<void> validate_provider_tables(std::string_view text);
bool has_authorization_header(const Item* item);
bool is_third_party_category(std::string_view category);

}  // namespace larkspan::codex_config
