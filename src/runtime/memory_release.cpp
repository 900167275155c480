#include "runtime/memory_release.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace larkspan::memory_release {
namespace {

std::atomic<bool>& pending() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void release_now() { ::malloc_trim(0); }

void release_soon() {
  if (pending().exchange(true)) return;
  boost::asio::post(runtime::blocking_pool(), [] {
    pending().store(false);
    release_now();
  });
}

}  // namespace larkspan::memory_release
