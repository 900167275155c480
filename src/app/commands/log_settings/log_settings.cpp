/*
 * Reads, checks, stores and applies the log configuration. Saving is strict about the level name,
 * while turning a stored configuration into a level is lenient, so an odd stored value still
 * yields a usable level. The store is shared by both commands, and the level applied is spdlog's
 * global one.
 */
#include "app/commands/log_settings/log_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"

namespace larkspan::commands::log_settings {
namespace {

std::string lower(std::string_view text) {
  // Level names are ASCII; other characters never match a level.
  return text::ascii_lower(text);
}

}  // namespace

// The switch wins over the name: disabled with "debug" gives off. The name is not trimmed here, so
// " warn " would count as info.
spdlog::level::level_enum level_filter(const LogConfig& config) {
  if (!config.enabled) return spdlog::level::off;
  const std::string level = lower(config.level);
  if (level == "error") return spdlog::level::err;
  if (level == "warn") return spdlog::level::warn;
  if (level == "debug") return spdlog::level::debug;
  if (level == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

AppResult<LogConfig> read_log_config(LogConfigStore& store) {
  auto config = store.get();
  if (!config) return fail(AppError::msg("读取记录设置失败。\n" + config.error().display()));
  return *config;
}

AppResult<LogConfig> save_log_config(LogConfigStore& store, LogConfig config) {
  // Trimmed and lowered before the check, so " WARN " is accepted and stored as "warn", a form
  // `level_filter` recognises.
  const std::string level = text::ascii_lower(text::trim(config.level));
  if (level != "error" && level != "warn" && level != "info" && level != "debug" && level != "trace") {
    return fail(AppError::msg(
        fmt::format("不支持的记录级别「{}」，可选：error / warn / info / debug / trace", level)));
  }
  config.level = level;
  // Stored before the level is applied: when the store fails, logging goes on at the old level.
  if (auto stored = store.set(config); !stored) {
    return fail(AppError::msg("保存记录设置失败。\n" + stored.error().display()));
  }
  const auto new_level = level_filter(config);
  spdlog::set_level(new_level);
  // spdlog's levels grow with severity (trace 0, info 2, warn 3), so the line is written for
  // trace, debug and info only.
  if (new_level != spdlog::level::off && new_level <= spdlog::level::info) {
    spdlog::info("日志配置已更新: enabled={}, level={}", config.enabled, config.level);
  }
  return config;
}

// Both handlers hold the shared pointer, which keeps the store alive for as long as either is
// registered.
AppResult<void> register_commands(CommandTable& table, std::shared_ptr<LogConfigStore> store) {
  if (auto r = table.register_sync("log_config_get",
                                   [store](CommandArgs&) -> CommandResult {
                                     auto config = read_log_config(*store);
                                     if (!config) return std::unexpected(CommandFailure(config.error()));
                                     return record::to_value(*config);
                                   });
      !r) {
    return r;
  }
  return table.register_sync("log_config_save", [store](CommandArgs& args) -> CommandResult {
    auto config = args.record<LogConfig>("config");
    if (!config) return std::unexpected(CommandFailure(config.error()));
    auto saved = save_log_config(*store, std::move(*config));
    if (!saved) return std::unexpected(CommandFailure(saved.error()));
    return record::to_value(*saved);
  });
}

}  // namespace larkspan::commands::log_settings
