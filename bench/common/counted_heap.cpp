/*
 * Each block adds its malloc_usable_size to a shared atomic total when allocated and takes the
 * same measure off when freed, so no size has to be stored beside it. A second atomic follows the
 * highest total, and restarting it lowers it to the present one.
 */
#include "common/counted_heap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const std::size_t block = malloc_usable_size(p);
  const std::size_t now = held.fetch_add(block, std::memory_order_relaxed) + block;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace larkspan::bench {

std::size_t heap_held() { return held.load(); }

std::size_t restart_heap_peak() {
  const std::size_t now = held.load();
  peak.store(now);
  return now;
}

std::size_t heap_peak() { return peak.load(); }

}  // namespace larkspan::bench
