// ProxyError: the one error value of the local proxy path (server start and
// stop, provider loop, upstream attempts, conversions, handlers), with its
// display text, localized texts, HTTP status, stable code and error reply.
// Travels by value inside std::expected; never thrown, never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::error {

/// The kinds, in their fixed order.
enum class ProxyErrorKind : std::uint8_t {
  UpstreamBodyTooLarge = 0,  // size
  AlreadyRunning,
  NotRunning,
  BindFailed,  // text
  StopTimeout,
  StopFailed,     // text
  ForwardFailed,  // text
  NoAvailableProvider,
  AllProvidersCircuitOpen,
  NoProvidersConfigured,
  ProviderUnhealthy,  // text
  UpstreamError,      // status, optional body
  RequestSendBudgetExceeded,
  RequestDeadlineExceeded,
  MaxRetriesExceeded,
  DatabaseError,      // text
  ConfigError,        // text
  TransformError,     // text
  InvalidRequest,     // text
  Timeout,            // text
  StreamIdleTimeout,  // seconds
  AuthError,          // text
  InternalError,      // text
};

struct ProxyError {
  ProxyErrorKind kind = ProxyErrorKind::InternalError;
  /// The text payload of the kinds that carry one.
  std::string detail;
  /// UpstreamError: the upstream reply body, when there was one.
  std::optional<std::string> body;
  /// UpstreamBodyTooLarge: bytes; StreamIdleTimeout: seconds.
  std::uint64_t number = 0;
  /// UpstreamError: the upstream HTTP status as received (unchecked).
  std::uint16_t status = 0;
  /// UpstreamError: the upstream's "retry-after" value, sent on with the error reply so that
  /// the client waits as long as the upstream asked.
  std::optional<std::string> retry_after;

  static ProxyError upstream_body_too_large(std::uint64_t size);
  static ProxyError already_running();
  static ProxyError not_running();
  /// NotRunning for a request the server's stop cut while it was in flight (its text says so).
  static ProxyError server_stopped();
  static ProxyError bind_failed(std::string detail);
  static ProxyError stop_timeout();
  static ProxyError stop_failed(std::string detail);
  static ProxyError forward_failed(std::string detail);
  static ProxyError no_available_provider();
  static ProxyError all_providers_circuit_open();
  static ProxyError no_providers_configured();
  static ProxyError provider_unhealthy(std::string detail);
  static ProxyError upstream_error(std::uint16_t status, std::optional<std::string> body);
  static ProxyError request_send_budget_exceeded();
  static ProxyError request_deadline_exceeded();
  static ProxyError max_retries_exceeded();
  static ProxyError database_error(std::string detail);
  static ProxyError config_error(std::string detail);
  static ProxyError transform_error(std::string detail);
  static ProxyError invalid_request(std::string detail);
  static ProxyError timeout(std::string detail);
  static ProxyError stream_idle_timeout(std::uint64_t seconds);
  static ProxyError auth_error(std::string detail);
  static ProxyError internal_error(std::string detail);

  /// The English display text (what log lines print).
  std::string display() const;
};

template <typename T>
using ProxyResult = std::expected<T, ProxyError>;

inline std::unexpected<ProxyError> fail(ProxyError e) { return std::unexpected(std::move(e)); }

/// The English display text of the error.
std::string fmt_display(const ProxyError& error);
/// The HTTP status of the kind; UpstreamError gives its own status unchecked.
std::uint16_t status_code(const ProxyError& error);
/// The stable code ("larkspan_...").
std::string_view error_code(const ProxyError& error);
/// The kind's name as written in code ("UpstreamError", ...).
std::string_view kind_name(ProxyErrorKind kind);

/// "Upstream error (HTTP {status})" or "...: {body cut to 300 characters}".
std::string upstream_error_text(std::uint16_t status, const std::optional<std::string>& body);
/// The first 300 characters, with "…" appended when any were dropped.
std::string truncate_chars(std::string_view text);

/// The English user text (differs from the display text for four kinds).
std::string proxy_error_text(const ProxyError& error);
/// The user text for one language index (0 gives `proxy_error_text`).
std::string proxy_error_localized(core::LanguageIndex index, const ProxyError& error);
/// Index 0 gives the display text, other indexes `proxy_error_localized`.
std::string proxy_error_message(core::LanguageIndex index, const ProxyError& error);

/// The one-line summary of an error for the request log and the access log:
/// kind prefix and detail, white space collapsed, cut to 180 characters.
std::string error_log_summary(const ProxyError& error);

/// Puts the upstream's "retry-after" of an UpstreamError on an error reply.
void add_retry_after(const ProxyError& error, core::Reply& reply);

/// The JSON error reply of a handler that gives up, in the current
/// user-interface language, with its ResponseErrorSummary extension.
core::Reply into_response(ProxyError error);
/// The same with an explicit language index.
core::Reply into_response(ProxyError error, core::LanguageIndex index);

}  // namespace larkspan::proxy::error

namespace larkspan::proxy {
using error::ProxyError;
using error::ProxyErrorKind;
using error::ProxyResult;
}  // namespace larkspan::proxy
