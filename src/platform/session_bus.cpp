/*
 * Keeps an sd-bus connection on a thread of its own and offers helpers for calls and signals on
 * it. open() starts the thread and waits for its greeting; run() connects, then loops over queued
 * jobs, sd-bus work and a poll that either the bus or an eventfd can end. The mutex guards the
 * queue, the greeting and the two end flags, while the connection and locals_ belong to the thread
 * alone. desktop_session_bus() shares one such connection, and bus_call_async and BusSignalMatch
 * are meant for code already running on the bus thread.
 */
#include "platform/session_bus.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/runtime/runtime.hpp"

namespace larkspan::platform {
namespace {

using Clock = std::chrono::steady_clock;

/// A failed connection attempt is not repeated for this long (each attempt may wait).
constexpr auto kRetryAfterFailure = std::chrono::seconds(30);

// sd-bus states its time limits as absolute CLOCK_MONOTONIC microseconds, so the comparison must
// use this clock.
std::uint64_t monotonic_usec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

/// Milliseconds until sd-bus wants to run again (its next time limit), capped by `cap_ms`.
int poll_timeout_ms(sd_bus* bus, int cap_ms) {
  std::uint64_t until = 0;
  // No time limit pending: the cap alone decides, and a cap of -1 lets poll wait without end.
  if (sd_bus_get_timeout(bus, &until) <= 0 || until == UINT64_MAX) return cap_ms;
  const std::uint64_t now = monotonic_usec();
  if (until <= now) return 0;
  // Rounded up, so 1500 µs gives 2 ms. Rounding down would turn the last fraction of a millisecond
  // into 0 and make the loop spin until the limit is reached.
  const std::uint64_t ms = (until - now + 999) / 1000;
  // With 7000 ms left, a cap of 5000 gives 5000 and a cap of -1 gives 7000.
  return cap_ms >= 0 && ms > static_cast<std::uint64_t>(cap_ms) ? cap_ms : static_cast<int>(ms);
}

// Reached time limits arrive here too, as error messages sd-bus makes itself. The handler gets
// either a reply or an error, both valid only during the call unless it takes a reference.
int on_call_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& handler = *static_cast<ReplyHandler*>(userdata);
  const sd_bus_error* error = sd_bus_message_get_error(message);
  handler(error != nullptr ? nullptr : message, error);
  return 0;
}

int on_signal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  (*static_cast<BusSignalMatch::Handler*>(userdata))(message);
  // Zero lets sd-bus offer the same message to other matching subscriptions.
  return 0;
}

// sd-bus runs these two when a slot is freed; they release the heap copy of the handler given to
// it.
void delete_reply_handler(void* userdata) { delete static_cast<ReplyHandler*>(userdata); }
void delete_signal_handler(void* userdata) { delete static_cast<BusSignalMatch::Handler*>(userdata); }

}  // namespace

SessionBus::SessionBus(std::string address) : address_(std::move(address)) {}

AppResult<std::shared_ptr<SessionBus>> SessionBus::open(std::string address,
                                                        std::chrono::milliseconds limit) {
  std::shared_ptr<SessionBus> bus(new SessionBus(std::move(address)));
  bus->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bus->wake_fd_ < 0) return fail(AppError::msg(fmt::format("session bus: {}", std::strerror(errno))));
  // The thread gets a plain pointer: a shared one would keep the object alive from its own thread.
  // It stays valid because the destructor joins the thread.
  bus->thread_ = std::thread([raw = bus.get(), limit] { raw->run(limit); });
  // Declared after the bus, so an early return unlocks before the last reference drops; the
  // destructor's stop() takes this mutex again.
  std::unique_lock lock(bus->mutex_);
  // Waits 200 ms longer than the thread does (5200 for 5000), so the thread's own error text
  // normally arrives first.
  bus->greeted_cv_.wait_for(lock, limit + std::chrono::milliseconds(200),
                            [&] { return bus->greeting_.has_value(); });
  if (!bus->greeting_) return fail(AppError::msg("session bus: no greeting within the time limit"));
  if (!bus->greeting_->empty()) return fail(AppError::msg(fmt::format("session bus: {}", *bus->greeting_)));
  return bus;
}

SessionBus::~SessionBus() {
  // The thread must be joined before the descriptor it polls is closed.
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SessionBus::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) wake();
  // Concurrent callers all return only after the join is done. No thread exists when the eventfd
  // could not be made, hence the joinable test.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

bool SessionBus::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    // With 255 jobs waiting one more is taken; with 256 it is refused. True means queued, not run:
    // jobs still waiting when the connection ends are dropped, so a waiting caller needs its own
    // time limit.
    if (closed_ || stopping_ || queue_.size() >= kBusQueueLimit) return false;
    queue_.push_back(std::move(job));
  }
  wake();
  return true;
}

bool SessionBus::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SessionBus::wake() {
  const std::uint64_t one = 1;
  // Writes add up in the eventfd, so many wakes cost one wake-up. A write refused because the
  // counter is full loses nothing, as the descriptor is readable already.
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void SessionBus::run(std::chrono::milliseconds limit) {
  auto greet = [this](std::string outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome.empty()) closed_ = true;
    greeting_ = std::move(outcome);
    greeted_cv_.notify_all();
  };
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };

  sd_bus* bus = nullptr;
  // Each step runs only if the ones before it succeeded, so the first negative errno reaches the
  // greeting.
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // In microseconds, so 5000 ms becomes 5000000. sd-bus applies it to calls made with a limit of
  // 0.
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kBusCallLimit).count());
  if (r >= 0) r = sd_bus_start(bus);
  // Wait for the bus's answer to our greeting (our unique name).
  const auto deadline = Clock::now() + limit;
  while (r >= 0 && sd_bus_is_ready(bus) <= 0) {
    r = sd_bus_process(bus, nullptr);
    // More may be ready in sd-bus's buffers, which poll cannot see, so it is asked again before
    // sleeping.
    if (r > 0) continue;
    if (r < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A stop during connecting ends the attempt the same way as a reached time limit.
    if (left.count() <= 0 || stopping()) {
      r = -ETIMEDOUT;
      break;
    }
    pollfd fd{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
    ::poll(&fd, 1, poll_timeout_ms(bus, static_cast<int>(left.count())));
  }
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    greet(std::strerror(-r));
    // Accepts null, which covers a failed sd_bus_new. No job has run yet, so locals_ is still
    // empty.
    sd_bus_unref(bus);
    return;
  }
  // Set before the greeting: open() sees the greeting under the mutex, so its callers can read the
  // name without a lock.
  unique_name_ = unique;
  greet("");

  BusContext context{bus, unique_name_, locals_};
  for (;;) {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      // Looked at before the queue is taken, so jobs still queued at a stop do not run.
      if (stopping_) break;
      // Swapped out so that jobs run unlocked and may post more; those run in the next round.
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job(context);
    do {
      r = sd_bus_process(bus, nullptr);
    } while (r > 0);
    if (r < 0) {
      spdlog::debug("[Desktop] session bus connection ended: {}", std::strerror(-r));
      break;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {wake_fd_, POLLIN, 0}};
    // A wake that arrives after the swap leaves the eventfd readable, so this poll returns at once
    // and the new job is not left waiting.
    if (::poll(fds, 2, poll_timeout_ms(bus, -1)) > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Resets the counter; otherwise every later poll would return immediately.
      [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Set together with clearing the queue under one lock, so no job can slip in after the
    // clearing and be left there.
    closed_ = true;
    queue_.clear();
  }
  // What lives with the connection ends on this thread, before the connection.
  locals_.clear();
  sd_bus_close(bus);
  sd_bus_unref(bus);
}

std::shared_ptr<SessionBus> desktop_session_bus() {
  const char* raw = std::getenv(kBusAddressVariable);
  if (raw == nullptr || *raw == '\0') return nullptr;
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<SessionBus> bus;
    std::string failed_address;
    Clock::time_point failed_at;
  };
  // Never destroyed, so late callers and the stop action can still rely on it.
  static auto* shared = new Shared();
  // Held while connecting, so simultaneous first callers share one attempt instead of each
  // starting a connection.
  std::lock_guard lock(shared->mutex);
  if (shared->bus && !shared->bus->closed() && shared->bus->address() == raw) return shared->bus;
  // After a failure at second 0, calls for the same address return null at once until second 30;
  // another address is tried immediately.
  if (shared->failed_address == raw && Clock::now() - shared->failed_at < kRetryAfterFailure) return nullptr;
  auto opened = SessionBus::open(raw);
  if (!opened) {
    spdlog::debug("[Desktop] no session bus: {}", opened.error().display());
    shared->bus.reset();
    shared->failed_address = raw;
    shared->failed_at = Clock::now();
    return nullptr;
  }
  shared->failed_address.clear();
  shared->bus = std::move(*opened);
  // The connection's thread ends with the runtime (process exit, the end of a test program).
  runtime::at_stop([weak = std::weak_ptr<SessionBus>(shared->bus)] {
    // A weak reference, so the stop action does not keep a connection alive after it has been
    // replaced.
    if (auto bus = weak.lock()) bus->stop();
  });
  return shared->bus;
}

int bus_call_async(sd_bus* bus, const char* destination, const char* path, const char* interface,
                   const char* member, const MessageBuilder& build, std::chrono::microseconds limit,
                   ReplyHandler on_reply) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
  if (r >= 0 && build) r = build(call);
  // Made before the result is tested, so the failure path below can report through it even when
  // building the message failed. In that case the handler runs before this function returns.
  auto* handler = new ReplyHandler(std::move(on_reply));
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_call_async(bus, &slot, call, on_call_reply, handler, limit.count());
  sd_bus_message_unref(call);
  if (r < 0) {
    const sd_bus_error failed = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_FAILED, std::strerror(-r));
    (*handler)(nullptr, &failed);
    // No destroy callback is set yet, so the handler is still ours to free.
    delete handler;
    return r;
  }
  sd_bus_slot_set_destroy_callback(slot, delete_reply_handler);
  // Hands the slot to the connection. Without it, the unref below would free the slot and cancel
  // the call before its reply.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return 0;
}

std::unique_ptr<BusSignalMatch> BusSignalMatch::add(sd_bus* bus, const char* sender, const char* path,
                                                    const char* interface, const char* member,
                                                    Handler handler) {
  auto match = std::make_unique<BusSignalMatch>();
  auto* owned = new Handler(std::move(handler));
  // The subscription is only sent here. With no install callback given, sd-bus ends the connection
  // if the bus later rejects it, so a non-null result does not mean the bus has accepted.
  const int r = sd_bus_match_signal_async(bus, &match->slot_, sender, path, interface, member, on_signal,
                                          nullptr, owned);
  if (r < 0) {
    delete owned;
    spdlog::debug("[Desktop] cannot subscribe to {}.{}: {}", interface ? interface : "*",
                  member ? member : "*", std::strerror(-r));
    return nullptr;
  }
  // Set only after success, so the handler is freed exactly once: by hand above, or with the slot.
  sd_bus_slot_set_destroy_callback(match->slot_, delete_signal_handler);
  return match;
}

std::unique_ptr<BusSignalMatch> BusSignalMatch::add_rule(sd_bus* bus, const char* rule, Handler handler) {
  auto match = std::make_unique<BusSignalMatch>();
  auto* owned = new Handler(std::move(handler));
  const int r = sd_bus_add_match_async(bus, &match->slot_, rule, on_signal, nullptr, owned);
  if (r < 0) {
    delete owned;
    spdlog::debug("[Desktop] cannot subscribe to {}: {}", rule, std::strerror(-r));
    return nullptr;
  }
  sd_bus_slot_set_destroy_callback(match->slot_, delete_signal_handler);
  return match;
}

BusSignalMatch::~BusSignalMatch() {
  // The slot is not floating, so dropping this reference ends the subscription and frees its
  // handler.
  if (slot_ != nullptr) sd_bus_slot_unref(slot_);
}

std::string bus_error_name(const sd_bus_error* error) {
  return error != nullptr && error->name != nullptr ? std::string(error->name) : std::string();
}

std::string bus_error_text(const sd_bus_error* error) {
  if (error == nullptr) return "no error";
  return fmt::format("{}: {}", bus_error_name(error), error->message != nullptr ? error->message : "");
}

bool bus_service_absent(const sd_bus_error* error) {
  const std::string name = bus_error_name(error);
  // "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" matches by its prefix;
  // "org.freedesktop.DBus.Error.NoReply" does not, so a slow service is not taken for an absent
  // one.
  return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
         name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

}  // namespace larkspan::platform
