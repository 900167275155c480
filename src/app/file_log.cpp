#include "app/file_log.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "app/log_file_sink.hpp"
#include "base/config/files.hpp"

namespace larkspan::app {

namespace fs = std::filesystem;

AppResult<void> open_log_file(const std::filesystem::path& log_dir) {
  const fs::path path = log_dir / "lk-dev.log";
  // Log lines may name providers, folders and failures: every log file is owner-only from
  // its creation on, the rotated one too.
  auto fd = files::open_for_append(path);
  if (!fd &&
      (fd.error().fault == files::ReadFault::Linked || fd.error().fault == files::ReadFault::NotRegular)) {
    // A link or pipe planted as the log file in the program's own folder: it goes (its target
    // untouched) and a fresh log file takes its place.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) == 0) {
      std::fprintf(stderr, "Replaced %s: it was not a regular file\n", path.c_str());
      fd = files::open_for_append(path);
    }
  }
  if (!fd) return fail(fd.error().app_error());
  const off_t size = ::lseek(fd->get(), 0, SEEK_END);
  try {
    auto sink = make_log_file_sink(path, log_dir / "lk-dev.1.log", std::move(*fd),
                                   size > 0 ? static_cast<std::size_t>(size) : 0, kLogFileMaxBytes);
    auto logger = std::make_shared<spdlog::logger>("lk-dev", std::move(sink));
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S.%e][%l] %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::get_level());
    // Errors reach the file at once; other lines within a second (the flusher's period, or
    // sooner when the sink's buffer fills), so a busy proxy does not wait for the disk on
    // every line.
    logger->flush_on(spdlog::level::err);
    spdlog::set_default_logger(std::move(logger));
    spdlog::flush_every(std::chrono::seconds(1));
    return {};
  } catch (const std::exception& e) {
    return fail(error::io_at(path, std::string(e.what())));
  }
}

}  // namespace larkspan::app
