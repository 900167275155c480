// A value shared between threads behind one reader/writer lock, and the
// process-wide instance of such a value that a module keeps for the life of the
// process. Callers never hold the lock across a wait or a blocking call: every
// access is one short function run under the lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace larkspan {

/// A value behind a reader/writer lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// A copy of the value.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  /// Runs `read(const T&)` under the shared lock and returns its result.
  template <typename F>
  decltype(auto) read(F&& read) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(read)(value_);
  }
  /// Runs `update(T&)` under the exclusive lock and returns its result.
  template <typename F>
  decltype(auto) update(F&& update) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(update)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

/// The one process-wide `Guarded<T>` named by `Tag`: created on first use and never
/// destroyed, so threads still running at exit can reach it.
template <typename Tag, typename T>
Guarded<T>& process_wide() {
  static auto* value = new Guarded<T>();
  return *value;
}

}  // namespace larkspan
