#include "base/support/json_arena.hpp"

#include <atomic>
#include <boost/json/memory_resource.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace larkspan::json_arena {

namespace {

/// The first block is exactly as asked (a power of two would double a 65 KB arena); a
/// value that grows beyond it takes further blocks of a third of the last one's size.
constexpr std::size_t kSmallestFirstBlock = 1024;
constexpr std::size_t kSmallestBlock = 4096;

/// A bump allocator over a list of blocks behind a spin lock: a request's value is read on
/// its network thread, but a copy of a part of it (which allocates from here) may be made on
/// another thread. Nothing is freed before the arena itself.
class LockedArena final : public boost::json::memory_resource {
 public:
  explicit LockedArena(std::size_t first_block) : next_block_(first_block) {}
  ~LockedArena() override {
    while (head_ != nullptr) {
      Block* next = head_->next;
      ::operator delete(head_);
      head_ = next;
    }
  }
  LockedArena(const LockedArena&) = delete;
  LockedArena& operator=(const LockedArena&) = delete;

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // Held for a few instructions, and almost never contended: a spin, not a futex.
    while (busy_.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
    struct Unlock {
      std::atomic_flag& flag;
      ~Unlock() { flag.clear(std::memory_order_release); }
    } unlock{busy_};
    if (void* p = take(bytes, align)) return p;
    add_block(bytes + align);
    void* p = take(bytes, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void* take(std::size_t bytes, std::size_t align) {
    if (head_ == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(free_);
    const auto aligned = (at + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(end_);
    if (aligned > end || end - aligned < bytes) return nullptr;
    free_ = reinterpret_cast<unsigned char*>(aligned + bytes);
    return reinterpret_cast<void*>(aligned);
  }

  void add_block(std::size_t at_least) {
    std::size_t size = next_block_ < at_least ? at_least : next_block_;
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(Block)) throw std::bad_alloc();
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + size));
    block->next = head_;
    block->size = size;
    head_ = block;
    free_ = reinterpret_cast<unsigned char*>(block + 1);
    end_ = free_ + size;
    next_block_ = size / 3 < kSmallestBlock ? kSmallestBlock : size / 3;
  }

  Block* head_ = nullptr;
  unsigned char* free_ = nullptr;
  unsigned char* end_ = nullptr;
  std::size_t next_block_;
  std::atomic_flag busy_;
};

}  // namespace

}  // namespace larkspan::json_arena

// Nothing of an arena is freed before the arena itself, so a value in one is dropped without
// a walk of its nodes.
template <>
struct boost::json::is_deallocate_trivial<larkspan::json_arena::LockedArena> {
  static constexpr bool value = true;
};

namespace larkspan::json_arena {

boost::json::storage_ptr make(std::size_t first_block) {
  return boost::json::make_shared_resource<LockedArena>(
      first_block < kSmallestFirstBlock ? kSmallestFirstBlock : first_block);
}

void replace(boost::json::value& slot, boost::json::value&& from) noexcept {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::move(from));
}

}  // namespace larkspan::json_arena
