// Links and folders the user interface opens through the back end: the about
// pages, console pages, Codex threads, checked external links, the log and
// Codex folders and the download page. Only links of a known form reach the
// opener. Called by the shell commands; never opens a link that failed its check.
#pragma once

#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::links {

/// The maker's website and support mailbox (values of the build).
inline constexpr std::string_view kWebsiteOrigin = "https://larkspan.dev";
inline constexpr std::string_view kSupportMailbox = "support@larkspan.dev";

/// "codex://threads/{uuid in lower case}" for a 36-character UUID, else "无效的对话编号。".
AppResult<std::string> parse_thread_id(std::string_view text);

AppResult<void> open_codex_thread(std::string_view thread_id);
AppResult<void> open_about_link_target(std::string_view target);
AppResult<void> open_console_page(std::string_view page);
/// https with a host, or mailto (only the address and the fields subject, body, cc
/// and bcc reach the opener); no user info. Else "This link cannot be opened.".
AppResult<void> open_checked_link(std::string_view url);

AppResult<void> open_log_folder();
/// `app` must be "codex" after trimming and lower-casing (the localized `unsupported_app` error otherwise).
AppResult<void> open_config_folder(std::string_view app);
AppResult<void> open_download_page();
/// Opens the system's microphone privacy page ("ms-settings:privacy-microphone"); on failure
/// "打开系统设置失败。\n{cause}".
AppResult<void> open_microphone_privacy_settings();
/// True when the ChatGPT desktop application is installed; otherwise opens its Store
/// page (or, failing that, the official download page) and answers false. Blocking.
AppResult<bool> install_or_repair_codex();

}  // namespace larkspan::links
