// The log file's sink: formats each line into a bounded buffer and writes the buffer to a
// descriptor the program opened itself, rotating by renaming. Made by `open_log_file`; the
// crash handler empties it before a report. Never blocks a logging thread on the disk
// except when the buffer is over its bound, and never opens the log path through a link.
#pragma once

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/support/unique_fd.hpp"

namespace larkspan::app {

/// Bytes of lines a log file sink holds before the logging thread writes them itself.
inline constexpr std::size_t kLogBufferBytes = 65'536;

/// A sink writing to `fd` (the file at `path`, `size` bytes long); at `max_bytes` the file is
/// renamed to `rotated` and a fresh one opened. Lines wait in a buffer of `buffer_bytes` until
/// a flush (spdlog's flusher, an error line, the sink's end) or until the buffer is full; past
/// the bound the thread that logged writes the buffer out, so no line is ever dropped for room.
std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(std::filesystem::path path,
                                                        std::filesystem::path rotated, UniqueFd fd,
                                                        std::size_t size, std::size_t max_bytes,
                                                        std::size_t buffer_bytes = kLogBufferBytes);

/// Writes out what the log file's sink (the newest one made, while it lives) holds, on a
/// crash: waits a short while for a thread that is writing, and gives up rather than hang when
/// the lock stays held (the crashing thread may hold it itself). Nothing once the sink is gone.
void flush_log_file_after_crash();

}  // namespace larkspan::app
