// A file size limit (RLIMIT_FSIZE) for the scope, as a full quota imposes one: every write past
// it fails with EFBIG instead of raising SIGXFSZ. The limit and the signal's handling come back
// when the scope ends.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace larkspan::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    set_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
    if (!set_) return;
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before_;
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    if (old_handler_ != SIG_ERR) ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  /// False when the limit could not be set (the test cannot go on).
  bool in_force() const { return set_; }

 private:
  struct rlimit before_ {};
  sighandler_t old_handler_ = SIG_ERR;
  bool set_ = false;
};

}  // namespace larkspan::testing
