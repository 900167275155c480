#include "app/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/bridge_client.hpp"
#include "app/command_bridge.hpp"
#include "base/runtime/process_signals.hpp"
#include "platform/shell_dirs.hpp"

namespace larkspan::app {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

/// The lock when this process can be the first instance; nullptr while another holds it.
AppResult<std::unique_ptr<InstanceLock>> take_instance_lock() {
  const auto path = instance_lock_path();
  if (auto prepared = platform::prepare_private_dir(path.parent_path()); !prepared) {
    return std::unexpected(prepared.error());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(error::io_at(path, std::error_code(errno, std::generic_category())));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InstanceLock>(fd);
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

AppResult<LaunchRole> claim_instance(const std::vector<std::string>& args, const std::string& cwd,
                                     std::chrono::milliseconds wait) {
  auto lock = take_instance_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (*lock) return LaunchRole{std::move(*lock)};
  // A launch that waits for another instance owns nothing to clean up: a signal ends the wait at
  // once. The exit signals are held again the moment this launch becomes the first.
  const bool held = runtime::release_exit_signals();
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + wait;
  const auto left = [&deadline] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  bool told = false;
  for (;;) {
    // An instance that does not answer (stopped, or stuck in its exit) holds the launch only
    // until the deadline: every hand-over gives up by then.
    auto sent = bridge_second_instance(bridge_socket_path(), args, cwd, left());
    if (sent) return LaunchRole{};
    // The instance may be exiting: once it has let its lock go, this launch is the first.
    lock = take_instance_lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (*lock) {
      if (held) runtime::hold_exit_signals();
      if (told) std::fputs("larkspan: the previous instance has ended; starting\n", stderr);
      return LaunchRole{std::move(*lock)};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return fail(AppError::msg(
          fmt::format("the running instance neither answered nor ended within {} s ({})",
                      std::chrono::ceil<std::chrono::seconds>(wait).count(), sent.error().display())));
    }
    // A starting instance answers within moments; past a second, say why the launch waits.
    if (!told && now - started >= std::chrono::seconds(1)) {
      std::fputs("larkspan: waiting for the running instance (starting or exiting)\n", stderr);
      told = true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kRetryPause, left()));
  }
}

}  // namespace larkspan::app
