#include "app/log_file_sink.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/config/files.hpp"

namespace larkspan::app {
namespace {

namespace fs = std::filesystem;

/// Writes all of `data`; a failure (a full disk) drops the rest, never the program.
std::size_t write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

class OwnedFileSink;

/// The file sink a crash report writes out first: the newest one made, until it goes. A fatal
/// signal may come while the process ends, its logger already destroyed: the handler never
/// reaches the sink through the logger.
std::atomic<OwnedFileSink*> g_crash_flushed_sink{nullptr};

// Two locks: `lines_` guards the buffer lines are formatted into, `file_` the descriptor. A
// flush takes the file lock, swaps the buffer for an empty one under the line lock and writes
// with only the file lock held, so threads that log meanwhile never wait for the disk.
// Rotation points are fixed when a line is buffered, so the files split between the same
// lines as if each line had been written at once.
class OwnedFileSink final : public spdlog::sinks::sink {
 public:
  OwnedFileSink(fs::path path, fs::path rotated, UniqueFd fd, std::size_t size, std::size_t max_bytes,
                std::size_t buffer_bytes)
      : path_(std::move(path)),
        rotated_(std::move(rotated)),
        max_bytes_(max_bytes),
        bound_(buffer_bytes == 0 ? 1 : buffer_bytes),
        fd_(std::move(fd)),
        planned_size_(size),
        formatter_(std::make_unique<spdlog::pattern_formatter>()) {
    g_crash_flushed_sink.store(this, std::memory_order_release);
  }

  ~OwnedFileSink() override {
    OwnedFileSink* self = this;
    g_crash_flushed_sink.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    flush();
  }
  OwnedFileSink(const OwnedFileSink&) = delete;
  OwnedFileSink& operator=(const OwnedFileSink&) = delete;

  void log(const spdlog::details::log_msg& message) override {
    bool full = false;
    {
      std::lock_guard lock(lines_);
      const std::size_t start = pending_.size();
      try {
        formatter_->format(message, pending_);
      } catch (...) {
        pending_.resize(start);
        throw;
      }
      const std::size_t line = pending_.size() - start;
      if (planned_size_ + line > max_bytes_ && planned_size_ > 0) {
        rotations_.push_back(start);
        planned_size_ = 0;
      }
      planned_size_ += line;
      full = pending_.size() >= bound_;
    }
    if (full) flush();
  }

  void flush() override {
    std::lock_guard writing(file_);
    {
      std::lock_guard lock(lines_);
      std::swap(pending_, writing_);
      std::swap(rotations_, writing_rotations_);
    }
    write_out(writing_, writing_rotations_);
    writing_.clear();
    writing_rotations_.clear();
    // One very long line must not keep its buffer for the rest of the run.
    if (writing_.capacity() > 4 * bound_) writing_ = spdlog::memory_buf_t{};
  }

  /// What `flush` does, giving up when a lock stays held (see flush_log_file_after_crash).
  /// Nothing here allocates (a fatal signal's handler calls it): the lines all go to the
  /// current file, a rotation they were due is left for the next start.
  void flush_after_crash() {
    std::unique_lock writing(file_, std::defer_lock);
    std::unique_lock lock(lines_, std::defer_lock);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!std::try_lock(writing, lock)) {
      if (std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    write_part(pending_.data(), pending_.size());
    pending_.clear();
    rotations_.clear();
  }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(lines_);
    formatter_ = std::move(formatter);
  }

 private:
  /// Writes `lines`, rotating at each of `rotations` (offsets into `lines`); the file lock is held.
  void write_out(const spdlog::memory_buf_t& lines, const std::vector<std::size_t>& rotations) {
    std::size_t from = 0;
    for (const std::size_t at : rotations) {
      write_part(lines.data() + from, at - from);
      rotate();
      from = at;
    }
    write_part(lines.data() + from, lines.size() - from);
  }

  void write_part(const char* data, std::size_t size) {
    if (size == 0 || !fd_) return;
    (void)write_all(fd_.get(), data, size);
  }

  void rotate() {
    fd_.reset();
    // rename() moves a link itself, never its target.
    (void)::rename(path_.c_str(), rotated_.c_str());
    auto reopened = files::open_for_append(path_);
    if (reopened) fd_ = std::move(*reopened);
  }

  const fs::path path_;
  const fs::path rotated_;
  const std::size_t max_bytes_;
  const std::size_t bound_;

  std::mutex file_;
  UniqueFd fd_;
  spdlog::memory_buf_t writing_;
  std::vector<std::size_t> writing_rotations_;

  std::mutex lines_;
  spdlog::memory_buf_t pending_;
  /// Offsets in `pending_` where a new file starts.
  std::vector<std::size_t> rotations_;
  /// The file's size once everything buffered is written.
  std::size_t planned_size_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(fs::path path, fs::path rotated, UniqueFd fd,
                                                        std::size_t size, std::size_t max_bytes,
                                                        std::size_t buffer_bytes) {
  return std::make_shared<OwnedFileSink>(std::move(path), std::move(rotated), std::move(fd), size, max_bytes,
                                         buffer_bytes);
}

void flush_log_file_after_crash() {
  if (auto* sink = g_crash_flushed_sink.load(std::memory_order_acquire)) sink->flush_after_crash();
}

}  // namespace larkspan::app
