/*
 * Logs how long the page took to show its first frame: the `frontend_mounted` handler reads
 * `elapsedMs`, and a missing or wrong value is answered as a failure with nothing logged.
 */
#include "app/commands/frontend_commands/frontend_commands.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

#include "base/support/json_text.hpp"

namespace larkspan::commands::frontend_commands {

void log_first_frame(double elapsed_ms) {
  if (!spdlog::should_log(spdlog::level::info)) return;
  // Whole milliseconds read as integers ("812", not "812.0").
  std::string number;
  // The bound keeps the cast inside `long long` and below 2^53, up to which doubles hold whole
  // numbers exactly. NaN fails the first test and infinity the second, so neither is cast.
  if (elapsed_ms == std::floor(elapsed_ms) && std::fabs(elapsed_ms) < 9.0e15) {
    number = std::to_string(static_cast<long long>(elapsed_ms));
  } else {
    json_text::append_double(number, elapsed_ms);
  }
  spdlog::info("[startup] 前端首帧已挂载：距页面导航 {} ms", number);
}

AppResult<void> register_commands(CommandTable& table) {
  return table.register_sync("frontend_mounted", [](CommandArgs& args) -> CommandResult {
    auto elapsed = args.number("elapsedMs");
    if (!elapsed) return std::unexpected(CommandFailure(elapsed.error()));
    log_first_frame(*elapsed);
    return nullptr;
  });
}

}  // namespace larkspan::commands::frontend_commands
