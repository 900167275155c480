#include "image_gen/jobs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <unordered_map>

#include "base/runtime/runtime.hpp"
#include "base/support/crypto_primitives.hpp"

namespace larkspan::image_gen {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxEntries = 8;

struct JobEntry {
  std::shared_ptr<JobSlot> slot;
  std::uint64_t job_id = 0;
  std::optional<Clock::time_point> finished;
};

struct JobRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, JobEntry> entries;
};

JobRegistry& in_flight_jobs() {
  static JobRegistry registry;
  return registry;
}

std::atomic<std::uint64_t>& job_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

bool is_success(const JobOutcome& outcome) {
  return outcome && outcome->status >= 200 && outcome->status <= 299;
}

/// The job's normal end: its own entry keeps a 2xx result (stamped finished) and
/// leaves on any other outcome; then the result goes to the waiters.
boost::asio::awaitable<void> job_task(std::unique_ptr<ImageJobGuard> guard, JobWork work) {
  auto running = work();
  JobOutcome outcome = co_await std::move(running);
  if (guard->registered()) {
    auto& registry = in_flight_jobs();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.entries.find(guard->fingerprint());
    if (found != registry.entries.end() && found->second.job_id == guard->job_id()) {
      if (is_success(outcome)) {
        found->second.finished = Clock::now();
      } else {
        registry.entries.erase(found);
      }
    }
  }
  if (auto sender = guard->take_sender()) sender->publish(std::move(outcome));
  guard->disarm();
}

}  // namespace

struct JobSlot::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

void JobSlot::publish(JobOutcome outcome) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = std::move(outcome);
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->wake.try_send(boost::system::error_code{});
}

boost::asio::awaitable<JobOutcome> JobSlot::wait() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (value_) co_return *value_;
    waiters_.push_back(waiter);
  }
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await waiter->wake.async_receive(token);
  // A waiter cancelled (its client went away) stops waiting; the job goes on.
  if (ec) throw boost::system::system_error(ec);
  std::lock_guard lock(mutex_);
  co_return *value_;
}

ImageJobGuard::ImageJobGuard(bool registered, std::uint64_t job_id, std::uint64_t fingerprint,
                             std::shared_ptr<JobSlot> sender)
    : registered_(registered), job_id_(job_id), fingerprint_(fingerprint), sender_(std::move(sender)) {}

ImageJobGuard::~ImageJobGuard() {
  if (disarmed_) return;
  if (registered_) {
    auto& registry = in_flight_jobs();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.entries.find(fingerprint_);
    if (found != registry.entries.end() && found->second.job_id == job_id_) registry.entries.erase(found);
  }
  if (auto sender = std::move(sender_)) {
    sender->publish(std::unexpected(make_error(ImageGenErrorKind::Internal, pick(kJobStopped))));
  }
}

std::uint64_t request_key(std::initializer_list<std::string_view> texts, std::string_view bytes) {
  std::string data;
  for (const auto text : texts) {
    data += text;
    data += '\xFF';
  }
  std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) data += static_cast<char>((length >> (8 * i)) & 0xFF);
  data += bytes;
  return crypto::siphash13(data);
}

boost::asio::awaitable<JobOutcome> run_deduplicated(std::uint64_t key, std::string label, JobWork work) {
  std::shared_ptr<JobSlot> slot;
  std::unique_ptr<ImageJobGuard> guard;
  {
    auto& registry = in_flight_jobs();
    std::lock_guard lock(registry.mutex);
    if (const auto found = registry.entries.find(key); found != registry.entries.end()) {
      spdlog::info("[codex-images] {} 命中进行中/刚完成的相同请求（key={:016x}）", label, key);
      slot = found->second.slot;
    } else {
      if (registry.entries.size() >= kMaxEntries) {
        auto oldest = registry.entries.end();
        for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
          if (!it->second.finished) continue;
          if (oldest == registry.entries.end() || *it->second.finished < *oldest->second.finished)
            oldest = it;
        }
        if (oldest != registry.entries.end()) registry.entries.erase(oldest);
      }
      slot = std::make_shared<JobSlot>();
      const std::uint64_t job_id = ++job_counter();
      const bool registered = registry.entries.size() < kMaxEntries;
      if (registered) {
        registry.entries.emplace(key, JobEntry{slot, job_id, std::nullopt});
      } else {
        spdlog::warn("[codex-images] 去重表已满，本次请求不参与去重");
      }
      guard = std::make_unique<ImageJobGuard>(registered, job_id, key, slot);
    }
  }
  if (guard) {
    auto task = job_task(std::move(guard), std::move(work));
    boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::detached);
  }
  auto waiting = slot->wait();
  co_return co_await std::move(waiting);
}

bool job_registered(std::uint64_t key) {
  auto& registry = in_flight_jobs();
  std::lock_guard lock(registry.mutex);
  return registry.entries.contains(key);
}

void clear_jobs_for_tests() {
  auto& registry = in_flight_jobs();
  std::lock_guard lock(registry.mutex);
  registry.entries.clear();
}

}  // namespace larkspan::image_gen
