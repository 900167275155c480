// What a test can see of another process's state through /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::testing {

/// True when the process is gone or only a zombie waiting for its parent.
bool process_dead(pid_t pid);

/// True when the process runs and nothing has ended it: it is no zombie, not on its way out and
/// has no SIGKILL waiting (so a kill sent to it before now would show).
bool process_untouched(pid_t pid);

/// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

/// A script for a child to run: it lists its own open descriptors (`ls -l /proc/self/fd`) into
/// the file named by its first argument, or to standard output without one.
std::filesystem::path write_descriptor_lister(const std::filesystem::path& folder);

/// The descriptors of such a listing beyond the three standard streams, "N -> target" each
/// (the lister's own reading of /proc/self/fd left out); empty when the child held nothing else.
std::string extra_descriptors(std::string_view listing);

/// A listening loopback socket and an open file of this process, both without close-on-exec (as
/// Asio opens its sockets): what a child must not be handed. Closed when dropped.
class InheritableDescriptors {
 public:
  InheritableDescriptors();
  ~InheritableDescriptors();
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
  int listener() const { return listener_; }

 private:
  int listener_ = -1;
  int file_ = -1;
};

/// The process's SIGPIPE disposition from /proc: true when it is ignored.
bool ignores_broken_pipe(pid_t pid);

}  // namespace larkspan::testing
