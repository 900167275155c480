// The per-user protection key in the desktop's Secret Service (org.freedesktop.secrets,
// through libsecret), kept under this program's attributes ("application" = "larkspan"
// and the key file it stands for). Called by data protection when it first needs a key;
// each call has a time limit and tells "no Secret Service here" apart from "it did not
// answer", so a key is never made twice. Never logs the key.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// What the Secret Service said about a key.
struct SecretAnswer {
  enum class Kind {
    Found,      // `value` holds the key text
    Missing,    // the service answered: it holds no such key
    NoService,  // no session bus, or nobody serves (or can start) the Secret Service
    Failed,     // the service is there but failed or did not answer in time
  };
  Kind kind = Kind::Failed;
  std::string value;
  std::string detail;
};

inline constexpr std::chrono::milliseconds kSecretServiceLimit{5000};

/// The key kept for `key_file`.
SecretAnswer lookup_protection_key(const std::filesystem::path& key_file,
                                   std::chrono::milliseconds limit = kSecretServiceLimit);

/// Keeps `key_text` for `key_file` in the default collection (replacing an earlier one).
/// Refused when the default collection lives only for the session (the key would be lost).
AppResult<void> store_protection_key(const std::filesystem::path& key_file, std::string_view key_text,
                                     std::chrono::milliseconds limit = kSecretServiceLimit);

}  // namespace larkspan::platform
