// The bytes of request bodies one proxy server holds right now, across all its connections,
// held to one cap (admission control): a body's declared length when its head arrives, a
// chunked body's bytes as they arrive, and a compressed body's decoded bytes as they are
// decoded. Used by the server's connection tasks and the request intake; never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace larkspan::proxy::server {

class BodiesInFlight {
 public:
  explicit BodiesInFlight(std::uint64_t cap) : cap_(cap) {}
  BodiesInFlight(const BodiesInFlight&) = delete;
  BodiesInFlight& operator=(const BodiesInFlight&) = delete;

  /// A share of the cap, given back when dropped.
  class Share {
   public:
    Share() = default;
    Share(BodiesInFlight* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    Share(Share&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_), refused_(other.refused_) {}
    Share& operator=(Share&& other) noexcept {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      bytes_ = other.bytes_;
      refused_ = other.refused_;
      return *this;
    }
    ~Share() { release(); }

    /// Takes `bytes` more; false (and `refused` from then on) when that would pass the cap.
    bool grow(std::uint64_t bytes) {
      if (owner_ == nullptr || !owner_->take(bytes)) {
        refused_ = true;
        return false;
      }
      bytes_ += bytes;
      return true;
    }
    /// A `grow` was refused: the request must be answered as the busy refusal.
    bool refused() const { return refused_; }

   private:
    void release() {
      if (owner_ != nullptr) owner_->bytes_.fetch_sub(bytes_, std::memory_order_acq_rel);
      owner_ = nullptr;
    }
    BodiesInFlight* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
    bool refused_ = false;
  };

  /// A share of `bytes`, or none when it would take the total over the cap.
  std::optional<Share> admit(std::uint64_t bytes) {
    if (!take(bytes)) return std::nullopt;
    return Share(this, bytes);
  }

  /// The bytes held right now.
  std::uint64_t held() const { return bytes_.load(std::memory_order_acquire); }

 private:
  bool take(std::uint64_t bytes) {
    auto current = bytes_.load(std::memory_order_acquire);
    do {
      if (current + bytes > cap_) return false;
    } while (!bytes_.compare_exchange_weak(current, current + bytes, std::memory_order_acq_rel));
    return true;
  }

  const std::uint64_t cap_;
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace larkspan::proxy::server
