// Per-user data protection: seals credentials at rest (settings secrets,
// provider configuration columns) with AES-256-GCM under a random per-user key,
// kept in the desktop's Secret Service when one answers on the session bus (a key
// file found there is moved into it once), else in a private file outside the data
// folder. Called by the settings store and the provider store. Never logs or
// returns a clear value or the key in an error text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// Every protected value starts with this marker; anything else is clear text.
inline constexpr std::string_view kProtectedPrefix = "lkdp1:";

/// True when the value carries the protection marker.
bool is_protected(std::string_view value);

/// The per-user key file: `$XDG_CONFIG_HOME/larkspan/protect.key`, or
/// `<home>/.config/larkspan/protect.key` (always the latter under a test home).
std::filesystem::path protection_key_path();

/// Seals and opens values with the key of one key file. The key (32 random bytes, hex)
/// is made on first use and never replaced: in the Secret Service when one answers,
/// else in the key file (mode 0600). An existing key file moves into the Secret Service
/// on first use there; a service that is present but does not answer within
/// `secret_service_limit` leaves an existing file in use, and without one the key is
/// unavailable for that call (a second key is never made).
class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path key_file,
                         std::chrono::milliseconds secret_service_limit = std::chrono::milliseconds(5000));

  /// Seals a clear value; the result is the marker followed by base64 of
  /// nonce, cipher text and tag. A value that is already protected is kept.
  AppResult<std::string> protect(std::string_view clear) const;

  /// Opens a protected value; a clear value (from an older file) is returned
  /// unchanged. Fails when the value was sealed with another key or was altered.
  AppResult<std::string> unprotect(std::string_view value) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  AppResult<std::array<std::uint8_t, 32>> key() const;

  std::filesystem::path key_file_;
  std::chrono::milliseconds secret_service_limit_;
};

/// `protect` / `unprotect` with the key of `protection_key_path()` at the moment
/// of the call.
AppResult<std::string> protect(std::string_view clear);
AppResult<std::string> unprotect(std::string_view value);

}  // namespace larkspan::platform
