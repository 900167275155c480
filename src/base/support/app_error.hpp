// AppError: the one error value that commands, services and file helpers return.
// Callers match on `kind`; the user interface and the log only ever see `display()`.
// Never thrown: it travels inside std::expected.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace larkspan {

enum class AppErrorKind {
  Config,
  InvalidInput,
  Io,
  IoContext,
  Json,
  JsonSerialize,
  Toml,
  Lock,
  McpValidation,
  Message,
  Http,
  Localized,
  DatabaseError,
  OmoConfigNotFound,
  AllProvidersUnavailable,
  NoProvidersConfigured,
};

/// An application error: a closed set of kinds, each with a fixed display text.
struct AppError {
  AppErrorKind kind = AppErrorKind::Message;
  std::string message;       // message / context / zh text, by kind
  std::string path;          // Io, Json, Toml
  std::string source;        // text of the underlying error (Io, IoContext, Json, JsonSerialize)
  std::string en;            // Localized: English text
  std::string code;          // Localized: stable code
  std::uint16_t status = 0;  // Http

  /// The only textual form of the error, as the user interface receives it.
  std::string display() const;

  static AppError config(std::string message);
  static AppError invalid_input(std::string message);
  static AppError io(std::string path, std::string source);
  static AppError io_context(std::string context, std::string source);
  static AppError json(std::string path, std::string source);
  static AppError json_serialize(std::string source);
  static AppError toml(std::string path, std::string message);
  static AppError lock(std::string message);
  static AppError mcp_validation(std::string message);
  static AppError msg(std::string message);
  static AppError http(std::uint16_t status, std::string message);
  static AppError database(std::string message);
  static AppError omo_config_not_found();
  static AppError all_providers_unavailable();
  static AppError no_providers_configured();
};

template <typename T>
using AppResult = std::expected<T, AppError>;

/// A success value for AppResult<void>.
inline AppResult<void> ok() { return {}; }

namespace error {

/// The localized coded error: code, Simplified Chinese text, English text.
AppError localized(std::string_view code, std::string zh, std::string en);
AppError io_at(const std::filesystem::path& path, const std::error_code& source);
AppError io_at(const std::filesystem::path& path, std::string source);
AppError json_at(const std::filesystem::path& path, std::string source);
AppError toml_at(const std::filesystem::path& path, std::string message);

/// Display text of a path: invalid UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The operating system's message for an error code.
std::string os_message(const std::error_code& code);

}  // namespace error

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace larkspan
