// The desktop session bus (the address in DBUS_SESSION_BUS_ADDRESS) over sd-bus:
// one connection with its own thread, which alone touches the connection; other
// threads hand it jobs through a bounded queue and wait, each with a time limit.
// Used by the notifications, the portal dialogs and the tray item; never blocks the
// caller without a limit and never reaches a bus that was not named in the variable.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// The variable that names the session bus; unset or empty: no desktop bus.
inline constexpr const char* kBusAddressVariable = "DBUS_SESSION_BUS_ADDRESS";

/// A method call's default time limit.
inline constexpr std::chrono::milliseconds kBusCallLimit{5000};

/// Jobs waiting for the bus thread at most; beyond it a job is refused.
inline constexpr std::size_t kBusQueueLimit = 256;

/// What a job sees on the bus thread: the connection, its unique name and the objects
/// that live with the connection (the notifier's and the tray item's state), which only
/// the bus thread touches and which end on it before the connection does.
struct BusContext {
  sd_bus* bus;
  const std::string& unique_name;
  std::map<std::string, std::shared_ptr<void>, std::less<>>& locals;
};

class SessionBus {
 public:
  using Job = std::function<void(BusContext&)>;

  /// Connects to the bus at `address` on a new bus thread and waits up to `limit`
  /// for the bus to greet it. An error when it cannot be reached in time.
  static AppResult<std::shared_ptr<SessionBus>> open(std::string address,
                                                     std::chrono::milliseconds limit = kBusCallLimit);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  /// Queues `job` for the bus thread; false when the queue is full or the connection ended.
  bool post(Job job);

  /// Ends the connection and its thread (idempotent; never from a job). What lives with
  /// the connection ends with it; later jobs are refused.
  void stop();

  /// True once the connection ended (the bus went away or failed).
  bool closed() const;
  const std::string& address() const { return address_; }
  /// This connection's unique name on the bus (":1.42").
  const std::string& unique_name() const { return unique_name_; }

 private:
  explicit SessionBus(std::string address);
  void run(std::chrono::milliseconds limit);
  void wake();

  std::string address_;
  std::string unique_name_;
  mutable std::mutex mutex_;
  std::condition_variable greeted_cv_;
  std::optional<std::string> greeting_;  // empty text: ready; otherwise the failure
  std::vector<Job> queue_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> locals_;  // bus thread only
  bool stopping_ = false;
  bool closed_ = false;
  int wake_fd_ = -1;
  std::once_flag joined_;
  std::thread thread_;
};

/// The shared connection to the bus named in DBUS_SESSION_BUS_ADDRESS: opened on first
/// use, opened again when the variable names another bus or the connection ended, and
/// stopped when the shared runtime stops. None without the variable or when the bus
/// cannot be reached. Blocks up to the call limit while connecting: call it off the
/// network threads.
std::shared_ptr<SessionBus> desktop_session_bus();

/// A method call's answer as the bus thread sees it: the reply, or the error's name and
/// message (a time limit reached reads as "org.freedesktop.DBus.Error.Timeout" or
/// "org.freedesktop.DBus.Error.NoReply").
using ReplyHandler = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;
/// Fills a method call's arguments; a negative errno stops the call.
using MessageBuilder = std::function<int(sd_bus_message* call)>;

/// On the bus thread: sends a method call with a time limit; `on_reply` runs once with
/// its answer (also when it could not be sent). A negative errno when nothing was sent.
int bus_call_async(sd_bus* bus, const char* destination, const char* path, const char* interface,
                   const char* member, const MessageBuilder& build, std::chrono::microseconds limit,
                   ReplyHandler on_reply);

/// A signal subscription, removed with the object (on the bus thread).
class BusSignalMatch {
 public:
  using Handler = std::function<void(sd_bus_message* signal)>;
  BusSignalMatch() = default;
  /// On the bus thread: subscribes `handler` to the signal (a null text matches anything).
  /// None when the subscription cannot be sent.
  static std::unique_ptr<BusSignalMatch> add(sd_bus* bus, const char* sender, const char* path,
                                             const char* interface, const char* member, Handler handler);
  /// On the bus thread: subscribes `handler` to the messages of a match rule.
  static std::unique_ptr<BusSignalMatch> add_rule(sd_bus* bus, const char* rule, Handler handler);
  ~BusSignalMatch();
  BusSignalMatch(const BusSignalMatch&) = delete;
  BusSignalMatch& operator=(const BusSignalMatch&) = delete;

 private:
  sd_bus_slot* slot_ = nullptr;
};

/// The error name of a failed answer (empty when there is none).
std::string bus_error_name(const sd_bus_error* error);
/// "name: message" of a failed answer.
std::string bus_error_text(const sd_bus_error* error);
/// True when the answer says nobody serves the name (no owner, nothing to start).
bool bus_service_absent(const sd_bus_error* error);

/// One value handed from the bus thread to a waiting caller.
template <typename T>
class Handoff {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  /// The value once set, or none when `limit` passed first.
  std::optional<T> wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace larkspan::platform
