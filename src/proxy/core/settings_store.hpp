// The narrow view of the database's key/value settings table that the proxy
// path needs (gate setting, body-capture switch, rectifier switches). The
// database module provides the implementation; tests use an in-memory one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::proxy {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  /// The value of one key; none when the key is missing.
  virtual AppResult<std::optional<std::string>> get_setting(std::string_view key) = 0;
  /// Stores one key (insert or replace).
  virtual AppResult<void> set_setting(std::string_view key, std::string_view value) = 0;
};

}  // namespace larkspan::proxy
