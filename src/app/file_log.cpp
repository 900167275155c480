#include "app/file_log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace larkspan::app {

AppResult<void> open_log_file(const std::filesystem::path& log_dir) {
  try {
    // Log lines may name providers, folders and failures: every log file is owner-only from
    // its creation on, the rotated ones too (a rotation renames the file and opens a new one).
    spdlog::file_event_handlers owner_only;
    owner_only.before_open = [](const spdlog::filename_t& name) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    };
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      ::fchmod(::fileno(file), 0600);
    };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / "lk-dev.log").string(), kLogFileMaxBytes, 1, false, owner_only);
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

}  // namespace larkspan::app
