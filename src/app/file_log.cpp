#include "app/file_log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/config/files.hpp"

namespace larkspan::app {
namespace {

namespace fs = std::filesystem;

// Writes to a descriptor the program opened itself (never by path through a link, owner-only)
// and rotates by renaming: "lk-dev.log" becomes "lk-dev.1.log" and a fresh file is opened the
// same careful way. spdlog's own file sinks reopen the path, so they are not used.
class OwnedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  OwnedFileSink(fs::path path, fs::path rotated, UniqueFd fd, std::size_t size)
      : path_(std::move(path)), rotated_(std::move(rotated)), fd_(std::move(fd)), size_(size) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    if (size_ + formatted.size() > kLogFileMaxBytes && size_ > 0) rotate();
    if (!fd_) return;
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk drops the line, never the program
      data += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
  }

  // Every line goes out with its own write: nothing waits in a buffer.
  void flush_() override {}

 private:
  void rotate() {
    fd_.reset();
    // rename() moves a link itself, never its target.
    (void)::rename(path_.c_str(), rotated_.c_str());
    auto reopened = files::open_for_append(path_);
    if (reopened) fd_ = std::move(*reopened);
    size_ = 0;
  }

  fs::path path_;
  fs::path rotated_;
  UniqueFd fd_;
  std::size_t size_ = 0;
};

}  // namespace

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
    auto sink = std::make_shared<OwnedFileSink>(path, log_dir / "lk-dev.1.log", std::move(*fd),
                                                size > 0 ? static_cast<std::size_t>(size) : 0);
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
    return fail(error::io_at(path, std::string(e.what())));
  }
}

}  // namespace larkspan::app
