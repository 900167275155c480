#include "lib/file_log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>

namespace larkspan::lib {

AppResult<void> open_log_file(const std::filesystem::path& log_dir) {
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / "lk-dev.log").string(),
                                                                       kLogFileMaxBytes, 1);
    auto logger = std::make_shared<spdlog::logger>("lk-dev", std::move(sink));
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S.%e][%l] %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::get_level());
    // Errors reach the file at once; other lines within a second, so a busy
    // proxy does not wait for the disk on every line.
    logger->flush_on(spdlog::level::err);
    spdlog::set_default_logger(std::move(logger));
    spdlog::flush_every(std::chrono::seconds(1));
    return {};
  } catch (const std::exception& e) {
    return fail(error::io_at(log_dir / "lk-dev.log", std::string(e.what())));
  }
}

}  // namespace larkspan::lib
