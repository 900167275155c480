// Background sign-in sync with the maker's service: the managed connection this
// device holds (none until the device is connected), the service origin it was
// given, the pending ChatGPT-login notice, the credential refresh worker (its
// credential request, counters, re-check flag and wake-up) and the no-clobber moves
// of Codex's login cache.
// Called by start-up, the forwarder, workspace and team memory clients.
// Never logs a credential; never replaces a login cache file that is already there.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "codex/login_cache/no_clobber.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::service_identity::auth_sync {

/// The managed service connection: the origin it was provisioned for and the
/// credential its requests carry as bearer token.
struct ManagedConnection {
  std::string service_origin;
  std::string credential;
};

/// Where the managed provider's key comes from: the "lk-dev-managed" Codex
/// provider's key, none when there is no such provider. Start-up installs it over
/// the database; without one there is no managed connection.
using ProviderKeySource = std::function<AppResult<std::optional<std::string>>()>;
void set_provider_key_source(ProviderKeySource source);

/// The HTTP client the credential request goes out on (start-up installs the service
/// client with the user's outbound proxy); a plain client with time limits when unset.
using ServiceClientSource = std::function<AppResult<http_client::Client>(std::string_view url)>;
void set_service_client_source(ServiceClientSource source);

/// The managed connection of the Codex provider: none without a vault receipt,
/// its `credentialSnapshot` or the "lk-dev-managed" provider; the receipt's error
/// when it cannot be read; else the receipt's control-plane origin and the
/// provider's key. Reads only.
AppResult<std::optional<ManagedConnection>> load_managed_connection();

/// The origin handed out by the service joined with a request path: the origin
/// must be an absolute trusted service URL with path "" or "/" and no query or
/// fragment; the path loses its leading slashes. Else "后台下发 origin 格式无效".
AppResult<std::string> parse_service_origin(std::string_view origin, std::string_view path);

/// The ChatGPT-login-required notice of the background sign-in status.
struct LoginNotice {
  std::string console_url;
  std::string sign_in_by;  // "administrator", "member" or ""
};
/// A copy of the pending notice, taken under the status lock; none when none is pending.
std::optional<LoginNotice> status_snapshot();
/// Records (or clears) the pending notice.
void set_login_notice(std::optional<LoginNotice> notice);

/// Called when OpenAI answers 401 to the official account: asks the worker to
/// recheck the managed login; a replacement text when the account needs attention.
std::optional<std::string> report_openai_rejection();

/// A process-wide number that subscribers wait on for its next change.
class WatchValue {
 public:
  class Subscriber;
  /// A subscription: woken at every change while it lives.
  using Subscription = std::shared_ptr<Subscriber>;

  std::uint64_t get() const;
  void increment();
  /// Waits until the value differs from `seen` or the time passes; the value then.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds limit) const;

  /// Subscribes a task running on `executor`.
  Subscription subscribe(boost::asio::any_io_executor executor);
  /// Parks the task (never a thread) until the value is at least `target` or `limit`
  /// has passed; the value then. Looks at the current value first.
  boost::asio::awaitable<std::uint64_t> wait_at_least(Subscription subscription, std::uint64_t target,
                                                      std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t value_ = 0;
  std::vector<std::weak_ptr<Subscriber>> subscribers_;
};

/// Refresh passes begun since start-up.
std::atomic<std::uint64_t>& passes_started();
/// Refresh passes ended since start-up.
WatchValue& passes_finished();
/// Set when the managed login must be checked again; the worker takes it.
std::atomic<bool>& recheck_requested();

/// One-permit wake-up of the refresh worker (absent until the worker starts).
class WorkerWake {
 public:
  virtual ~WorkerWake() = default;
  /// Begins the worker's next pass now; kept for its next wait while it is busy.
  virtual void notify() = 0;
};
/// The registered wake-up, or nullptr.
std::shared_ptr<WorkerWake> worker_wake();

/// Asks the refresh worker for a pass whose credential request carries the re-check
/// mark and waits, at most `limit`, for the first pass that begins after the call to
/// end. Parks the task; never fails (a pass's failure shows only in the notice).
boost::asio::awaitable<void> recheck_and_wait(std::chrono::milliseconds limit);

/// The worker's shared control record.
struct RefreshControl {
  /// Time between passes while idle, and after a pass that could not refresh.
  std::chrono::milliseconds idle_interval{std::chrono::minutes(10)};
  /// First pause after a failed credential request; doubled per failure up to the idle time.
  std::chrono::milliseconds retry_interval{std::chrono::seconds(30)};
};

/// Starts the refresh worker once per process (the slot); a second start only
/// logs "Larkspan credential refresh worker is already running". True when started.
bool start_refresh_worker(std::shared_ptr<RefreshControl> control);

}  // namespace larkspan::service_identity::auth_sync
