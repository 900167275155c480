// Links and folders the user interface opens through the back end: the about
// pages, console pages, Codex threads, checked external links, the log and
// Codex folders and the download page. Only links of a known form reach the
// opener. Called by the shell commands; never opens a link that failed its check.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace larkspan::links {

/// The maker's website and support mailbox (values of the build).
inline constexpr std::string_view kWebsiteOrigin = "https://larkspan.dev";
inline constexpr std::string_view kSupportMailbox = "support@larkspan.dev";

/// "codex://threads/{uuid in lower case}" for a 36-character UUID, else "无效的对话编号。".
std::expected<std::string, std::string> parse_thread_id(std::string_view text);

std::expected<void, std::string> open_codex_thread(std::string_view thread_id);
std::expected<void, std::string> open_about_link_target(std::string_view target);
std::expected<void, std::string> open_console_page(std::string_view page);
/// https with a host, or mailto; no user info. Else "This link cannot be opened.".
std::expected<void, std::string> open_checked_link(std::string_view url);

std::expected<void, std::string> open_log_folder();
/// `app` must be "codex" after trimming and lower-casing (the `unsupported_app` error otherwise).
std::expected<void, std::string> open_config_folder(std::string_view app);
std::expected<void, std::string> open_download_page();

}  // namespace larkspan::links
