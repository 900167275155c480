// Localized texts of the proxy and of the features behind it: one builder per
// message, language index first (see ui_language.hpp). Builders hold no state
// and never fail; the caller owns the returned text. The texts of ProxyError
// kinds live with ProxyError (proxy/error/proxy_error.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::core {

/// Replaces each "{name}" by its value in one pass (values are not re-read).
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

/// Name quoted for a message: debug-quoted ("a\"b") or between 「 and 」.
std::string quote_name(bool localized, std::string_view name);

/// Trimmed, non-empty pieces joined by one space, or without separator.
std::string join_words(bool localized, const std::vector<std::string>& words);

std::string format_localized_pair(LanguageIndex index, std::string_view detail);

enum class AccountRouteError {
  NoAccountRoute,        // path
  BackendRequestFailed,  // detail
  BackendUpgradeFailed,  // detail
  UpgradeRefused,
  ServerTokenMissing,
  PlaceholderIsNoCredential,
  ConnectionCannotUpgrade,
};
/// `value` is the path or the detail for the variants that have one.
std::string account_route_error_text(LanguageIndex index, AccountRouteError variant,
                                     std::string_view value = {});

/// Reads the language itself.
std::string local_cli_task_failed_text(std::string_view detail);

std::string diagnostic_saved_text(LanguageIndex index, std::uint64_t count, bool saved);
std::string body_wait_timeout_text(LanguageIndex index, std::uint64_t seconds);
std::string web_search_failed_text(LanguageIndex index, std::string_view detail);

/// Why a compaction summary failed.
struct CompactionFailure {
  enum class Kind { RequestFailed, UpstreamStatus, NotParseable, NotCompleted, ModelError, NoText };
  Kind kind = Kind::NoText;
  /// RequestFailed: the error's text for the same language
  /// (`error::proxy_error_message(index, error)`); UpstreamStatus and
  /// ModelError: the detail; NotCompleted: the status text.
  std::string text;
  std::uint16_t status = 0;  // UpstreamStatus
};
std::string compaction_failure_reason(LanguageIndex index, const CompactionFailure& reason);

std::string first_byte_timeout_text(LanguageIndex index, std::uint64_t seconds, bool headers_received);
/// The time-out of a Responses stream whose headers and first events (held back until content
/// comes) arrived, and then no content.
std::string held_stream_timeout_text(LanguageIndex index, std::uint64_t seconds);
std::string judge_text_limit_text(LanguageIndex index, std::string_view field);
std::string goal_guard_texts(LanguageIndex index);
std::string nameless_tool_calls_text(LanguageIndex index, std::uint64_t count);
std::string official_catalog_unavailable_text(LanguageIndex index, std::string_view detail);
std::string invalid_tool_arguments_text(LanguageIndex index, std::string_view tool_name);
/// The resolver did not answer within `seconds`.
std::string managed_dns_failure_text(LanguageIndex index, std::uint64_t seconds);
/// The lookup failed with `detail`.
std::string managed_dns_failure_text(LanguageIndex index, std::string_view detail);
std::string build_response_failed_text(LanguageIndex index, std::string_view detail);
std::string search_bridge_stream_timeout_text(LanguageIndex index, std::uint64_t seconds);
std::string format_localized_pair_models(LanguageIndex index, std::string_view detail);
/// "upstream returned {status}: {detail}" (with the bridge prefix when `bridge`); the status is
/// shown with its standard reason phrase.
std::string search_bridge_status_text(LanguageIndex index, bool bridge, std::uint16_t status,
                                      std::string_view detail);
std::string search_sources_status_text(LanguageIndex index, std::string_view account,
                                       std::string_view gateway);
std::string read_body_failed_text(LanguageIndex index, std::string_view detail);
std::string search_login_unreadable_text(LanguageIndex index, std::string_view detail);
std::string search_response_failed_text(LanguageIndex index, bool parse_failed, std::string_view detail);

/// The host name of the maker's online service shown in device texts.
inline constexpr std::string_view kServiceHost = "larkspan.dev";
/// The service no longer accepts this device's connection (`code` in parentheses); `revoked`
/// (the code "credential_revoked") says the service ended the connection.
std::string device_connection_rejected_text(LanguageIndex index, std::string_view code, bool revoked,
                                            std::string_view service = kServiceHost);

std::string completion_check_run_failed_text(LanguageIndex index, std::string_view command,
                                             std::string_view detail);
std::string completion_check_failed_text(LanguageIndex index, std::string_view command, bool has_exit_code,
                                         int exit_code, bool timed_out, std::uint64_t timeout_seconds,
                                         std::uint32_t attempt, std::uint32_t attempts,
                                         std::string_view output);
std::string goal_check_missing_text(LanguageIndex index);
std::string goal_check_locked_text(LanguageIndex index, std::string_view command);
/// `error_number` 0 to 7 (larger values give the last text).
std::string quorvel_tool_error_text(LanguageIndex index, unsigned error_number);
std::string no_route_text(LanguageIndex index, std::string_view method, std::string_view path);

}  // namespace larkspan::proxy::core
