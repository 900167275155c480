// The one trim at once, apart from the scheduled checks: the TOML editor's judge calls it, and
// it builds into the editor's fuzzer, which has none of the runtime.
#include <malloc.h>

#include "base/runtime/memory_release.hpp"

namespace larkspan::memory_release {

void release_after_large_work() {
  // Under a sanitizer the allocator is the sanitizer's: glibc's arenas hold nothing of ours.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace larkspan::memory_release
