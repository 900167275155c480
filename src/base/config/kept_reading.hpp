// The facts a reader made of a file, kept while the file stays as it was read: for a reader that
// asks again and again (a status refreshed every few seconds) about a large file that seldom
// changes. Every reading opens the file through the bounded reader; only when the file's identity
// (its `fstat`) differs from the one the kept facts were made at is it read and made into facts
// again.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/config/files.hpp"
#include "base/support/app_error.hpp"

namespace larkspan::config {

/// How long after a file's last change its facts are not kept yet: a second change within the
/// same tick of the file system's clock (or its granularity: a second on some file systems, two
/// on FAT) could leave every part of the identity as it was. A change later than that has a
/// change time of its own.
inline constexpr std::chrono::seconds kSettledAfterChange{3};

template <class Facts>
class KeptReading {
 public:
  /// Makes the facts of the file's bytes (none: there is no file). A failure is not kept.
  using Make = std::function<AppResult<Facts>(const std::optional<std::string>& bytes)>;

  KeptReading(std::uint64_t cap, Make make) : cap_(cap), make_(std::move(make)) {}
  KeptReading(const KeptReading&) = delete;
  KeptReading& operator=(const KeptReading&) = delete;

  /// The facts of the file at `path` as it is now: the kept ones while its identity is the one
  /// they were made at, else made afresh from its bytes (at most the cap).
  AppResult<Facts> read(const std::filesystem::path& path) {
    const std::int64_t began_ns = realtime_ns();
    auto file = files::open_for_reading(path, cap_);
    if (!file && file.error().fault != files::ReadFault::Missing) return fail(file.error().app_error());
    if (file) {
      std::lock_guard lock(mutex_);
      if (kept_ && kept_->path == path && kept_->identity == file->identity) return kept_->facts;
    }
    std::optional<std::string> bytes;
    if (file) {
      auto read = files::read_rest(file->fd.get(), path, cap_);
      if (!read) return fail(read.error().app_error());
      bytes = std::move(*read);
    }
    auto facts = make_(bytes);
    std::lock_guard lock(mutex_);
    ++made_;
    kept_.reset();
    if (!facts) return facts;
    // Bytes of another size than the open saw were written while read: not kept.
    if (file && bytes->size() == file->identity.size &&
        file->identity.changed_ns <=
            began_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(kSettledAfterChange).count()) {
      kept_ = Kept{path, file->identity, *facts};
    }
    return facts;
  }

  /// How many times `read` made facts of a file's bytes (a kept answer makes none).
  std::uint64_t made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  struct Kept {
    std::filesystem::path path;
    files::FileIdentity identity;
    Facts facts;
  };

  static std::int64_t realtime_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }

  const std::uint64_t cap_;
  const Make make_;
  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
  std::uint64_t made_ = 0;
};

}  // namespace larkspan::config
