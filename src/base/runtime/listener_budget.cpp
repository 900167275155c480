/*
 * Turns the open-file limit into a connection cap per listener and deals with descriptors running
 * out all the same. One descriptor on /dev/null is held in reserve under a mutex; a refusal gives
 * it up to accept and close the waiting connection, then opens it again. `keep_descriptor_reserve`
 * has to run while descriptors are still free, or there is nothing to give up. `ConnectionCount`
 * separately hands out places up to its own cap.
 */
#include "base/runtime/listener_budget.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/runtime/open_files.hpp"
#include "base/support/log_throttle.hpp"

namespace larkspan::runtime {

namespace {

struct Share {
  std::uint64_t percent;         // of the descriptors above the ones kept back
  std::uint64_t per_connection;  // descriptors one connection holds (its socket, an upstream's)
  std::size_t least;
  std::size_t most;
};

constexpr Share share_of(Listener listener) {
  switch (listener) {
    case Listener::Proxy:
      return {50, 2, 16, 4096};
    case Listener::EgressShim:
      return {25, 2, 8, 320};
    case Listener::VoiceApi:
      return {10, 2, 4, 256};
    case Listener::SharingHost:
      return {5, 2, 4, 64};
    case Listener::CommandBridge:
      return {5, 1, 4, 64};
    case Listener::SkillsCapture:
      return {5, 2, 4, 64};
  }
  return {0, 1, 1, 1};
}

/// The reserve descriptor and the warnings' throttles, one per listener name.
struct Reserve {
  std::mutex mutex;
  int fd = -1;
  std::map<std::string, LogThrottle, std::less<>> warnings;
};

Reserve& reserve() {
  static Reserve r;
  return r;
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

std::size_t connection_cap_for(Listener listener, std::uint64_t open_file_limit) {
  const auto share = share_of(listener);
  // A limit at or below the part kept back gives 0 instead of wrapping round; the clamp then still
  // grants `least`.
  const std::uint64_t spare =
      open_file_limit > kDescriptorsKeptBack ? open_file_limit - kDescriptorsKeptBack : 0;
  // In two parts, so a limit near the largest integer cannot overflow.
  const std::uint64_t part = spare / 100 * share.percent + spare % 100 * share.percent / 100;
  // With 1050 spare, Proxy gets 10 * 50 + 50 * 50 / 100 = 525 descriptors, so 262 connections at 2
  // each.
  const std::uint64_t cap = part / share.per_connection;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, share.least, share.most));
}

std::size_t connection_cap(Listener listener) { return connection_cap_for(listener, open_file_limit()); }

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  // The codes below are errno values, which mean something else in another category.
  if (!ec || ec.category() != boost::system::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void keep_descriptor_reserve() {
  auto& r = reserve();
  std::lock_guard lock(r.mutex);
  if (r.fd < 0) r.fd = open_reserve();
}

Refusal refuse_waiting_connection(int listener_fd, std::string_view listener_name) {
  auto& r = reserve();
  std::lock_guard lock(r.mutex);
  if (r.fd < 0) r.fd = open_reserve();
  // Frees a slot for the accept below; another thread may still take it first, which can end as
  // `NoDescriptor`.
  if (r.fd >= 0) {
    ::close(r.fd);
    r.fd = -1;
  }
  Refusal outcome = Refusal::NoneWaiting;
  // The zero timeout avoids blocking in accept, with the lock held, when nobody is waiting.
  pollfd waiting{listener_fd, POLLIN, 0};
  if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
    const int accepted = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted >= 0) {
      ::close(accepted);
      outcome = Refusal::Refused;
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      outcome = Refusal::NoDescriptor;
    }
  }
  // Comes after the accepted socket is closed, so that slot can be reused; a failure leaves -1 and
  // the next call tries again.
  r.fd = open_reserve();
  auto throttle = r.warnings.find(listener_name);
  if (throttle == r.warnings.end())
    throttle = r.warnings.try_emplace(std::string(listener_name), std::chrono::seconds(5)).first;
  if (auto held = throttle->second.admit()) {
    spdlog::warn("[{}] out of file descriptors: {}{}", listener_name,
                 outcome == Refusal::Refused ? "refused a waiting connection" : "no connection accepted",
                 LogThrottle::held_back_note(*held));
  }
  return outcome;
}

std::optional<ConnectionCount::Place> ConnectionCount::try_take() {
  std::size_t now = open_->load();
  // A failed exchange reloads `now`, so the cap is checked against the current count before each
  // new try.
  do {
    if (now >= cap_) return std::nullopt;
  } while (!open_->compare_exchange_weak(now, now + 1));
  return Place(open_);
}

}  // namespace larkspan::runtime
