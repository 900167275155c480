#include "service_identity/auth_sync.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/guarded.hpp"
#include "base/support/notices.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "service_identity/credential_refresh.hpp"
#include "service_identity/origins.hpp"
#include "service_identity/workspace_state.hpp"

namespace larkspan::service_identity::auth_sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kOriginInvalid = "后台下发 origin 格式无效";

Guarded<ProviderKeySource>& provider_key_source() {
  return process_wide<struct ProviderKeySourceTag, ProviderKeySource>();
}

Guarded<std::optional<LoginNotice>>& notice_slot() {
  return process_wide<struct LoginNoticeTag, std::optional<LoginNotice>>();
}

/// The wake-up of the running worker: a permit and the timer of its current wait,
/// both touched only on the worker's strand.
class StrandWake final : public WorkerWake {
 public:
  explicit StrandWake(asio::strand<asio::any_io_executor> strand)
      : strand_(std::move(strand)), timer_(strand_) {}

  void notify() override {
    asio::post(strand_, [self = self_.lock()] {
      if (!self) return;
      self->permit_ = true;
      self->timer_.cancel();
    });
  }

  /// Waits for the interval or a wake-up (a kept permit ends the wait at once).
  asio::awaitable<void> wait(std::chrono::milliseconds interval) {
    if (permit_) {
      permit_ = false;
      co_return;
    }
    timer_.expires_after(interval);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    permit_ = false;
  }

  void bind(const std::shared_ptr<StrandWake>& self) { self_ = self; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool permit_ = false;
  std::weak_ptr<StrandWake> self_;
};

struct WakeSlot {
  std::mutex mutex;
  std::shared_ptr<RefreshControl> control;  // filled: the worker was started
  std::shared_ptr<StrandWake> wake;
};
WakeSlot& wake_slot() {
  static WakeSlot slot;
  return slot;
}

Guarded<ServiceClientSource>& service_client_source() {
  return process_wide<struct ServiceClientSourceTag, ServiceClientSource>();
}

AppResult<http_client::Client> service_client(std::string_view url) {
  if (const auto source = service_client_source().get()) return source(url);
  http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  return http_client::Client::build(std::move(options));
}

/// True when the answer holds workspace data (the workspace's own test; none before the
/// workspace feature laid its hooks).
bool workspace_data(std::string_view body) {
  const auto hooks = workspace_state::sync_hooks();
  return hooks.has_workspace_keys && hooks.has_workspace_keys(body);
}

/// How a pass ended, for the pause after it.
enum class PassEnd { Idle, Failed };

/// Tells the user that the credential refresh failed (repeats within the notice window count up).
void notify_refresh_failing(const AppError& failure) {
  notices::push_notice("credential_refresh_failing", std::nullopt, std::nullopt,
                       notices::NoticeSeverity::Warning, failure.display());
}

/// Records what the answer told: the notice (cleared when the answer has none) and,
/// for workspace data, an early workspace round. A sign-in only an administrator can
/// make is told to the user when it becomes pending (or its console link changes).
void take_answer(const credential_refresh::Answer& answer) {
  const auto before = status_snapshot();
  set_login_notice(answer.login_notice);
  if (const auto& notice = answer.login_notice; notice && notice->sign_in_by == "administrator") {
    const bool told =
        before && before->sign_in_by == notice->sign_in_by && before->console_url == notice->console_url;
    if (!told) {
      notices::push_notice("chatgpt_login_required_administrator", std::nullopt, std::nullopt,
                           notices::NoticeSeverity::Warning, notice->console_url);
    }
  }
  if (answer.workspace_data) {
    if (const auto hooks = workspace_state::sync_hooks(); hooks.request_sync) hooks.request_sync();
  }
}

/// One pass: find the connection, send the credential request (with the re-check mark
/// when one was asked for) and record its answer. A request that could not be completed
/// leaves the re-check asked for the next pass.
/// What a pass reads before it sends: the target and the client for it (files, the
/// database and the outbound proxy settings: read on the blocking pool).
struct Prepared {
  AppResult<credential_refresh::Found> found;
  std::optional<AppResult<http_client::Client>> client;
};

asio::awaitable<PassEnd> refresh_pass() {
  passes_started().fetch_add(1);
  auto preparing = runtime::on_blocking_pool([] {
    Prepared prepared{credential_refresh::find_target(), std::nullopt};
    if (prepared.found && prepared.found->target)
      prepared.client = service_client(prepared.found->target->url);
    return prepared;
  });
  auto prepared = co_await std::move(preparing);
  auto& found = prepared.found;
  if (!found) {
    spdlog::warn("[lk-dev] 读取托管连接失败: {}", found.error().display());
    co_return PassEnd::Idle;
  }
  if (found->standing != credential_refresh::Standing::Connected) {
    // Not connected, or the service ended this device's connection: nothing to refresh
    // and no notice of a login that belongs to no connection.
    set_login_notice(std::nullopt);
    co_return PassEnd::Idle;
  }
  const bool marked = recheck_requested().exchange(false);
  auto& client = *prepared.client;
  if (!client) {
    if (marked) recheck_requested().store(true);
    spdlog::warn("Larkspan credential refresh failed: {}", client.error().display());
    notify_refresh_failing(client.error());
    co_return PassEnd::Failed;
  }
  auto sending = credential_refresh::send_refresh(std::move(*client), std::move(*found->target), marked);
  auto sent = co_await std::move(sending);
  AppResult<credential_refresh::Answer> answer = fail(AppError::msg(std::string()));
  if (sent)
    answer = credential_refresh::read_answer(*sent, workspace_data(*sent));
  else
    answer = fail(std::move(sent.error()));
  if (!answer) {
    if (marked) recheck_requested().store(true);
    spdlog::warn("Larkspan credential refresh failed: {}", answer.error().display());
    notify_refresh_failing(answer.error());
    co_return PassEnd::Failed;
  }
  take_answer(*answer);
  co_return PassEnd::Idle;
}

asio::awaitable<void> refresh_worker(std::shared_ptr<RefreshControl> control,
                                     std::shared_ptr<StrandWake> wake) {
  std::chrono::milliseconds retry = control->retry_interval;
  for (;;) {
    PassEnd end = PassEnd::Failed;
    try {
      auto passing = refresh_pass();
      end = co_await std::move(passing);
    } catch (const std::exception& e) {
      // The worker outlives a pass that threw; the re-check waits for the next one.
      spdlog::error("Larkspan credential refresh pass failed: {}", e.what());
    }
    std::chrono::milliseconds pause = control->idle_interval;
    if (end == PassEnd::Failed) {
      pause = std::min(retry, control->idle_interval);
      retry = std::min(retry * 2, control->idle_interval);
    } else {
      retry = control->retry_interval;
    }
    passes_finished().increment();
    co_await wake->wait(pause);
  }
}

}  // namespace

void set_provider_key_source(ProviderKeySource source) { provider_key_source().set(std::move(source)); }

void set_service_client_source(ServiceClientSource source) { service_client_source().set(std::move(source)); }

AppResult<std::optional<ManagedConnection>> load_managed_connection() {
  auto receipt = codex_login_cache::read_vault_record(codex_login_cache::get_receipt_path());
  if (!receipt) return fail(std::move(receipt.error()));
  if (!*receipt || !(*receipt)->credential_snapshot) return std::optional<ManagedConnection>();
  const auto source = provider_key_source().get();
  if (!source) return std::optional<ManagedConnection>();
  auto key = source();
  if (!key) return fail(std::move(key.error()));
  if (!*key || (*key)->empty()) return std::optional<ManagedConnection>();
  return std::optional<ManagedConnection>(
      ManagedConnection{(*receipt)->credential_snapshot->control_plane_origin, std::move(**key)});
}

AppResult<std::string> parse_service_origin(std::string_view origin, std::string_view path) {
  auto parsed = url_read::absolute_uri(origin);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path() == "/") ||
      !service_identity::origins::is_trusted_service_url(origin)) {
    return fail(AppError::msg(std::string(kOriginInvalid)));
  }
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string joined = base + "/" + std::string(rest);
  if (!url_read::absolute_uri(joined)) return fail(AppError::msg(std::string(kOriginInvalid)));
  return joined;
}

std::optional<LoginNotice> status_snapshot() { return notice_slot().get(); }

void set_login_notice(std::optional<LoginNotice> notice) { notice_slot().set(std::move(notice)); }

std::optional<std::string> report_openai_rejection() {
  auto connection = load_managed_connection();
  if (!connection || !*connection) return std::nullopt;
  recheck_requested().store(true);
  if (auto wake = worker_wake()) wake->notify();
  return std::nullopt;
}

/// One subscriber of a watch value: a timer and a changed mark, both touched only on
/// the subscriber's strand.
class WatchValue::Subscriber {
 public:
  explicit Subscriber(asio::any_io_executor executor)
      : strand_(asio::make_strand(executor)), timer_(strand_) {}

  /// Called by the watch at every change: wakes the waiting task on its strand.
  void changed(const std::shared_ptr<Subscriber>& self) {
    asio::post(strand_, [self] {
      self->changed_ = true;
      self->timer_.cancel();
    });
  }

  asio::awaitable<std::uint64_t> wait(const WatchValue& watch, std::uint64_t target,
                                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::uint64_t value = watch.get();
      if (value >= target) co_return value;
      if (changed_) {
        changed_ = false;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return value;
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool changed_ = false;
};

std::uint64_t WatchValue::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void WatchValue::increment() {
  std::vector<std::shared_ptr<Subscriber>> woken;
  {
    std::lock_guard lock(mutex_);
    ++value_;
    for (const auto& weak : subscribers_) {
      if (auto subscriber = weak.lock()) woken.push_back(std::move(subscriber));
    }
  }
  changed_.notify_all();
  for (const auto& subscriber : woken) subscriber->changed(subscriber);
}

std::uint64_t WatchValue::wait_change(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return value_ != seen; });
  return value_;
}

WatchValue::Subscription WatchValue::subscribe(asio::any_io_executor executor) {
  auto subscriber = std::make_shared<Subscriber>(std::move(executor));
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(subscriber);
  return subscriber;
}

asio::awaitable<std::uint64_t> WatchValue::wait_at_least(Subscription subscription, std::uint64_t target,
                                                         std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop runs on the subscriber's strand, where the watch's wake-ups land.
  auto waiting = subscription->wait(*this, target, deadline);
  auto spawned = asio::co_spawn(subscription->strand(), std::move(waiting), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::awaitable<void> recheck_and_wait(std::chrono::milliseconds limit) {
  auto& finished = passes_finished();
  auto executor = co_await asio::this_coro::executor;
  auto subscription = finished.subscribe(executor);
  // The flag goes up before the counter is read: the pass the call waits for (the first
  // to begin after the read) then finds it, unless a pass under way took it first and
  // sent the re-check itself. A pass already under way does not end the wait.
  recheck_requested().store(true);
  const std::uint64_t target = passes_started().load() + 1;
  if (auto wake = worker_wake()) wake->notify();
  auto waiting = finished.wait_at_least(subscription, target, limit);
  co_await std::move(waiting);
}

std::atomic<std::uint64_t>& passes_started() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

WatchValue& passes_finished() {
  static WatchValue value;
  return value;
}

std::atomic<bool>& recheck_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::shared_ptr<WorkerWake> worker_wake() {
  std::lock_guard lock(wake_slot().mutex);
  return wake_slot().wake;
}

bool start_refresh_worker(std::shared_ptr<RefreshControl> control) {
  auto& slot = wake_slot();
  std::shared_ptr<StrandWake> wake;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.control) {
      spdlog::warn("Larkspan credential refresh worker is already running");
      return false;
    }
    slot.control = control;
    wake = std::make_shared<StrandWake>(asio::make_strand(runtime::executor()));
    wake->bind(wake);
    slot.wake = wake;
  }
  // Its strand and timer live on the runtime's io_context: the slot lets them go when the
  // runtime stops, before the io_context goes (the worker stays started for this process).
  runtime::at_stop([] {
    auto& stopping = wake_slot();
    std::shared_ptr<StrandWake> gone;
    std::lock_guard lock(stopping.mutex);
    gone.swap(stopping.wake);
  });
  asio::co_spawn(wake->strand(), refresh_worker(std::move(control), wake), asio::detached);
  return true;
}

}  // namespace larkspan::service_identity::auth_sync
