// The database's key/value `settings` table and the three JSON records kept
// in it (log, optimizer and rectifier configuration). Used by start-up, the
// proxy and feature code; each call holds the lock for its one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"
#include "database/database.hpp"

namespace larkspan::database::dao::settings {

struct LogConfig {
  bool enabled = true;
  std::string level = "info";

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("LogConfig", field("enabled", &LogConfig::enabled), field("level", &LogConfig::level))
        .defaulted();
  }
};

struct OptimizerConfig {
  bool enabled = false;
  bool thinking_optimizer = true;
  bool cache_injection = true;

  friend bool operator==(const OptimizerConfig&, const OptimizerConfig&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = OptimizerConfig;
    return define("OptimizerConfig", field("enabled", &S::enabled),
                  field("thinkingOptimizer", &S::thinking_optimizer),
                  field("cacheInjection", &S::cache_injection))
        .defaulted();
  }
};

struct RectifierConfig {
  bool enabled = true;
  bool request_media_fallback = true;
  bool request_media_heuristic = true;

  friend bool operator==(const RectifierConfig&, const RectifierConfig&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = RectifierConfig;
    return define("RectifierConfig", field("enabled", &S::enabled),
                  field("requestMediaFallback", &S::request_media_fallback),
                  field("requestMediaHeuristic", &S::request_media_heuristic))
        .defaulted();
  }
};

AppResult<std::optional<std::string>> get_setting(Database& db, std::string_view key);
AppResult<void> set_setting(Database& db, std::string_view key, std::string_view value);
/// Removes a key; an absent key is no error.
AppResult<void> remove_setting(Database& db, std::string_view key);
/// True exactly for the stored values "1" and "true".
AppResult<bool> get_setting_flag(Database& db, std::string_view key);

AppResult<LogConfig> get_log_config(Database& db);
AppResult<void> set_log_config(Database& db, const LogConfig& config);
AppResult<OptimizerConfig> get_optimizer_config(Database& db);
AppResult<RectifierConfig> get_rectifier_config(Database& db);
/// Absent: true; false exactly for "0" and "false" after trimming.
AppResult<bool> get_turn_cost_notify(Database& db);

/// `common_config_<app>`.
AppResult<std::optional<std::string>> get_common_config_snippet(Database& db, std::string_view app_type);
/// Stores the snippet under `common_config_<app>`, or removes the key without one.
AppResult<void> delete_setting(Database& db, std::string_view app_type,
                               const std::optional<std::string>& snippet);
/// True exactly when `common_config_<app>_cleared` is "true".
AppResult<bool> get_common_config_cleared_flag(Database& db, std::string_view app_type);
/// Stores a non-blank URL trimmed under `global_proxy_url`, else removes the key.
AppResult<void> clear_global_proxy_url(Database& db, const std::optional<std::string>& url);

/// Stores the turn-cost reminder switch; the error's text is the one the user sees.
AppResult<void> save_turn_cost_notify(Database& db, bool on);

}  // namespace larkspan::database::dao::settings
