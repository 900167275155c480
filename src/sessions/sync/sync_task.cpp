#include "sessions/sync/sync_task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/async_lock.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "platform/folder_watcher.hpp"
#include "sessions/sync/sync_pass.hpp"
#include "sessions/sync/sync_paths.hpp"
#include "settings/accessors.hpp"

namespace larkspan::sessions::sync {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

/// The task's guards whose channels live on the runtime's io_context. They are let go when
/// that runtime stops, before its io_context is destroyed; the holder itself is never
/// destroyed, so nothing of it is left for the exit handlers to run after the runtime is gone.
struct RuntimeGuards {
  std::mutex mutex;
  bool released_at_stop = false;         // a stop hook is registered for the running runtime
  std::shared_ptr<WakeChannel> trigger;  // the sending end of the task's trigger channel
  bool task_started = false;             // once per process
};

RuntimeGuards& guards() {
  static auto* const made = new RuntimeGuards();  // leaked on purpose (see above)
  return *made;
}

/// Registers the release of the runtime's guards with the running runtime (under the mutex).
void release_at_stop(RuntimeGuards& held) {
  if (held.released_at_stop) return;
  held.released_at_stop = true;
  runtime::at_stop([&held] {
    std::shared_ptr<WakeChannel> trigger;
    {
      std::lock_guard guard(held.mutex);
      trigger = std::move(held.trigger);
      held.released_at_stop = false;
    }
  });
}

/// At most one pass of this process at a time; a second taker waits without holding a thread.
runtime::RuntimeLock& pass_lock() {
  static auto* const lock = new runtime::RuntimeLock();  // never destroyed (see the lock)
  return *lock;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

void log_report(const CodexSessionSyncReport& report) {
  if (!report.errors.empty()) {
    spdlog::warn("Codex 会话同步完成但有错误: {}", quoted_list(report.errors));
  } else if (report.pushed + report.installed + report.conflicts_preserved > 0) {
    spdlog::info("Codex 会话同步完成: pushed={}, installed={}, conflicts={}, downloads={}", report.pushed,
                 report.installed, report.conflicts_preserved, report.download_requests);
  }
}

/// The folder watcher of the task and the folders it watches.
struct Watching {
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::vector<std::filesystem::path> folders;

  void reconfigure(const std::vector<std::filesystem::path>& wanted,
                   const std::shared_ptr<WakeChannel>& events) {
    if (wanted.empty()) {
      watcher.reset();
      folders.clear();
      return;
    }
    if (watcher && wanted == folders) return;
    watcher.reset();
    std::weak_ptr<WakeChannel> weak = events;
    auto created = platform::FolderWatcher::create([weak] {
      if (auto channel = weak.lock()) channel->try_send(boost::system::error_code{});
    });
    if (created) {
      bool any = false;
      for (const auto& folder : wanted) {
        if (auto watched = (*created)->watch_recursive(folder); !watched) {
          spdlog::warn("监听目录失败 {}: {}", folder.string(), watched.error().display());
        } else {
          any = true;
        }
      }
      if (any) watcher = std::move(*created);
    }
    folders = wanted;
  }
};

std::atomic<bool>& watch_limit_flag() {
  static std::atomic<bool> reached{false};
  return reached;
}

std::vector<std::filesystem::path> wanted_folders() {
  const auto settings = settings::get_codex_session_sync();
  const auto context = resolve_sync_root(settings);
  if (!settings.auto_sync || !validate_device_name(context.device_name)) return {};
  return {context.sessions_dir, context.sync_root};
}

}  // namespace

bool watch_limit_reached() { return watch_limit_flag().load(); }

asio::awaitable<std::optional<CodexSessionSyncReport>> run_recorded_pass() {
  if (runtime::exit_begun()) co_return std::nullopt;
  // Storing a new device id writes settings.json: on the blocking pool with the pass.
  auto pass = []() -> std::expected<CodexSessionSyncReport, std::string> {
    try {
      const auto stored = settings::persist_session_sync_device_id();
      return run_sync(resolve_sync_root(stored));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  };
  auto ran = co_await runtime::on_blocking_pool(std::move(pass));
  // Cut by the exit (or ended while it began): what the pass did is no outcome to show.
  if (runtime::exit_begun()) co_return std::nullopt;
  CodexSessionSyncReport report;
  if (ran) {
    report = std::move(*ran);
  } else {
    report.errors.push_back(fmt::format("同步任务异常终止。\n{}", ran.error()));
    report.finished_at = now_unix_ms();
  }
  store_last_report(report);
  co_return report;
}

asio::awaitable<std::optional<CodexSessionSyncReport>> run_locked_pass() {
  auto taking = pass_lock().acquire();
  auto held = co_await std::move(taking);
  auto report = co_await run_recorded_pass();
  co_return report;
}

asio::awaitable<void> sync_task(std::shared_ptr<WakeChannel> trigger, TaskTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<WakeChannel>(executor, 16);
  Watching watching;
  bool pending = false;
  asio::steady_timer timer(executor);
  for (;;) {
    // Reconfigure: watch the two folders only while automatic passes are on (setting
    // up the watches walks the folders: on the blocking pool).
    auto reconfigure = [&watching, &events] {
      watching.reconfigure(wanted_folders(), events);
      const bool limited = watching.watcher && watching.watcher->truncated();
      if (limited && !watch_limit_flag().exchange(true))
        spdlog::warn("会话同步的目录监听已达上限，部分子目录的变化只在定时同步时发现");
      if (!limited) watch_limit_flag().store(false);
      return true;
    };
    co_await runtime::on_blocking_pool(std::move(reconfigure));

    bool run_pass = false;
    if (pending) {
      pending = false;
      run_pass = true;
    } else {
      const auto periodic = Clock::now() + timing.periodic;
      std::optional<Clock::time_point> burst;
      auto wake = periodic;
      for (;;) {
        timer.expires_at(wake);
        // Named first: g++ 12 may destroy temporaries inside a co_await twice.
        auto waiting =
            trigger->async_receive(kTuple) || events->async_receive(kTuple) || timer.async_wait(kTuple);
        auto woke = co_await std::move(waiting);
        if (woke.index() == 0) {
          if (std::get<0>(std::get<0>(woke))) co_return;  // the trigger channel closed
          pending = true;
          break;
        }
        if (woke.index() == 1) {
          if (std::get<0>(std::get<1>(woke))) co_return;  // the event channel closed
          const auto now = Clock::now();
          if (!burst) burst = now + timing.burst_limit;
          wake = std::min({periodic, *burst, now + timing.settle});
          continue;
        }
        run_pass = true;
        break;
      }
    }
    if (!run_pass) continue;

    std::optional<CodexSessionSyncReport> report;
    {
      auto taking = pass_lock().acquire();
      auto held = co_await std::move(taking);
      if (settings::get_codex_session_sync().auto_sync) {
        auto recorded = co_await run_recorded_pass();
        report = std::move(recorded);
      }
    }
    if (report) log_report(*report);
  }
}

bool start_sync_task(TaskTiming timing) {
  std::shared_ptr<WakeChannel> channel;
  {
    auto& held = guards();
    std::lock_guard lock(held.mutex);
    if (held.task_started) return false;
    held.task_started = true;
    channel = std::make_shared<WakeChannel>(runtime::executor(), 4);
    held.trigger = channel;
    release_at_stop(held);
  }
  asio::co_spawn(runtime::executor(), sync_task(channel, timing), asio::detached);
  return true;
}

void wake_sync_task() {
  std::shared_ptr<WakeChannel> sender;
  {
    auto& held = guards();
    std::lock_guard lock(held.mutex);
    sender = held.trigger;
  }
  if (sender) sender->try_send(boost::system::error_code{});
}

}  // namespace larkspan::sessions::sync
