// Per-user data protection: seals credentials at rest (settings secrets,
// provider configuration columns) with AES-256-GCM under a random per-user key
// kept in a private file outside the data folder. Called by the settings store
// and the provider store. Never logs or returns a clear value in an error text.
#pragma once

#include <array>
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

/// Seals and opens values with the key of one key file. The key file is created
/// on first use (32 random bytes, hex, mode 0600) and never replaced.
class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path key_file);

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
};

/// `protect` / `unprotect` with the key of `protection_key_path()` at the moment
/// of the call.
AppResult<std::string> protect(std::string_view clear);
AppResult<std::string> unprotect(std::string_view value);

}  // namespace larkspan::platform
