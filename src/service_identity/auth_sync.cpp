#include "service_identity/auth_sync.hpp"

#include <fcntl.h>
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
#include <spdlog/spdlog.h>

#include "base/runtime/runtime.hpp"
#include "base/support/guarded.hpp"
#include "service_identity/origins.hpp"
#include "base/support/text.hpp"

namespace larkspan::lk_dev_auth_sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kOriginInvalid = "后台下发 origin 格式无效";

Guarded<std::optional<LoginNotice>>& notice_slot() {
  return process_wide<struct LoginNoticeTag, std::optional<LoginNotice>>();
}

/// The wake-up of the running worker: a permit and the timer of its current wait,
/// both touched only on the worker's strand.
class StrandWake final : public WorkerWake {
 public:
  explicit StrandWake(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)), timer_(strand_) {}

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

asio::awaitable<void> refresh_worker(std::shared_ptr<RefreshControl> control, std::shared_ptr<StrandWake> wake) {
  for (;;) {
    refresh_pass();
    co_await wake->wait(control->idle_interval);
  }
}

/// Every existing folder above the path must be a real folder; the path itself,
/// when it exists, an ordinary file.
AppResult<void> check_auth_path_kind(const fs::path& path) {
  for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(AppError::msg("Codex 登录缓存目录必须是普通目录"));
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(AppError::msg("Codex 登录缓存目录必须是普通目录"));
    }
    if (dir == dir.parent_path()) break;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(AppError::msg("Codex 登录缓存路径必须是普通文件"));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return fail(AppError::msg("Codex 登录缓存路径必须是普通文件"));
  }
  return {};
}

bool something_at(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

/// rename without replacing: 0, or the errno of the failure.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

AppResult<std::optional<ManagedConnection>> load_managed_connection() {
  return std::optional<ManagedConnection>();
}

AppResult<std::string> parse_service_origin(std::string_view origin, std::string_view path) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path() == "/") ||
      !lk_dev_origins::is_trusted_service_url(origin)) {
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

AppResult<void> check_origin_text(std::string_view text) {
  const std::unexpected<AppError> invalid(AppError::msg("后台登录同步地址格式无效"));
  if (text.empty() || text.size() > 2048 || !text::is_valid_utf8(text)) return invalid;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return invalid;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return invalid;
    }
  }
  return {};
}

std::optional<LoginNotice> status_snapshot() {
  return notice_slot().get();
}

void set_login_notice(std::optional<LoginNotice> notice) {
  notice_slot().set(std::move(notice));
}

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

AppResult<bool> install_no_clobber(const fs::path& temporary, const fs::path& auth_path) {
  const int err = move_no_replace(temporary, auth_path);
  if (err == 0) return true;
  std::error_code ec;
  fs::remove(temporary, ec);
  if (err == EEXIST || something_at(auth_path)) {
    if (auto kind = check_auth_path_kind(auth_path); !kind) return fail(kind.error());
    return false;
  }
  return fail(AppError::msg("无法安装 Codex 官方登录"));
}

AppResult<void> restore_claim_no_clobber(const fs::path& claim_file, const fs::path& auth_path) {
  const int err = move_no_replace(claim_file, auth_path);
  if (err == 0) return {};
  if (err == EEXIST || something_at(auth_path)) {
    if (auto kind = check_auth_path_kind(auth_path); !kind) return fail(kind.error());
    std::error_code ec;
    if (!fs::remove(claim_file, ec) && ec) return fail(AppError::msg("无法清理 Codex 登录缓存比较文件"));
    return {};
  }
  return fail(AppError::msg("无法无覆盖地恢复 Codex 登录缓存"));
}

}  // namespace larkspan::lk_dev_auth_sync
