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
#include <boost/url/parse.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "service_identity/origins.hpp"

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

/// One pass: with no managed connection there is nothing to refresh.
void refresh_pass() {
  passes_started().fetch_add(1);
  auto connection = load_managed_connection();
  if (!connection) {
    spdlog::warn("[lk-dev] 读取托管连接失败: {}", connection.error().display());
  }
  // A connection would have its credential requested here (taking the recheck
  // flag); without one the pass ends at once.
  passes_finished().increment();
}

asio::awaitable<void> refresh_worker(std::shared_ptr<RefreshControl> control,
                                     std::shared_ptr<StrandWake> wake) {
  for (;;) {
    refresh_pass();
    co_await wake->wait(control->idle_interval);
  }
}

}  // namespace

void set_provider_key_source(ProviderKeySource source) { provider_key_source().set(std::move(source)); }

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
  auto parsed = boost::urls::parse_absolute_uri(origin);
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
  if (!boost::urls::parse_absolute_uri(joined)) return fail(AppError::msg(std::string(kOriginInvalid)));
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

std::uint64_t WatchValue::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void WatchValue::increment() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
  }
  changed_.notify_all();
}

std::uint64_t WatchValue::wait_change(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return value_ != seen; });
  return value_;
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
  asio::co_spawn(wake->strand(), refresh_worker(std::move(control), wake), asio::detached);
  return true;
}

}  // namespace larkspan::service_identity::auth_sync
