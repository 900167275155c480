// The server's stop as one request in flight sees it: the program's exit lets the request finish
// within its grace time and then cuts it (the takeover turned off never cuts it); whatever the
// request waits on at that moment may hold one interruption here, which the cut runs. The server
// makes one per request (in the request's extensions); the forwarder's wait for a reply and the
// writer of a streamed reply hold the interruption. Cut and interrupted on the request's own
// executor only (whether it was cut may be asked anywhere); never blocks.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

namespace larkspan::proxy::core {

/// What a request cut by the stop is told: its error reply, its stream's failure event and its
/// request-log row say so.
inline constexpr std::string_view kStoppedInFlightText =
    "the local proxy stopped while this request was in flight";

class ServerStop {
 public:
  /// Holds an interruption while alive, in place of the one held before (which it gives back
  /// when it goes): the innermost wait is the one the cut ends. The cut runs it at most once.
  class Interruption {
   public:
    Interruption(ServerStop* stop, std::function<void()> interrupt) : stop_(stop) {
      if (stop_ != nullptr) outer_ = std::exchange(stop_->interrupt_, std::move(interrupt));
    }
    ~Interruption() {
      if (stop_ != nullptr && !stop_->cut()) stop_->interrupt_ = std::move(outer_);
    }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

   private:
    ServerStop* stop_;
    std::function<void()> outer_;
  };

  /// True once the stop cut this request.
  bool cut() const { return cut_.load(std::memory_order_acquire); }

  /// Cuts the request: the interruption held now runs (once).
  void cut_now() {
    if (cut()) return;
    cut_.store(true, std::memory_order_release);
    if (auto interrupt = std::exchange(interrupt_, nullptr)) interrupt();
  }

 private:
  std::atomic<bool> cut_{false};
  std::function<void()> interrupt_;
};

}  // namespace larkspan::proxy::core
