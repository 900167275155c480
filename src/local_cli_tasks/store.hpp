// The local CLI task store: admits at most two running tasks and keeps at most
// 100 task records in local-cli-tasks.json, stops running tasks on request, and
// records how each task ended. One process-wide store, created on first use;
// called by the tool server, the commands and the takeover's link marks. Never
// holds its lock while an agent runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_cli_tasks/driver.hpp"
#include "local_cli_tasks/process.hpp"
#include "local_cli_tasks/records.hpp"

namespace larkspan::local_cli_tasks {

inline constexpr std::size_t kMaxTasks = 100;
inline constexpr std::size_t kMaxRunning = 2;
inline constexpr std::string_view kInvalidTask =
    "invalid_task: objective <= 16000 bytes, 24 files <= 256 KiB total, requestId required";

template <typename T>
using TaskResult = std::expected<T, std::string>;

/// Runs one task from start to outcome (blocking); the store starts it on the blocking pool.
using TaskRunner = std::function<driver::Outcome(const Start&, const std::shared_ptr<StopSignal>&,
                                                 const std::shared_ptr<std::atomic<std::uint64_t>>&)>;

class LocalCliTaskStore : public std::enable_shared_from_this<LocalCliTaskStore> {
 public:
  /// Loads the task file (a damaged one is set aside; tasks left running become interrupted).
  static TaskResult<std::shared_ptr<LocalCliTaskStore>> open(std::filesystem::path file,
                                                             TaskRunner runner = {});

  TaskResult<LocalCliTask> submit_task(const Start& request);
  TaskResult<LocalCliTask> cancel_task(const std::string& id);
  /// Oldest first; running tasks carry their live output byte count.
  std::vector<LocalCliTask> list_tasks();
  std::vector<LocalCliKind> enabled_clis();
  TaskResult<void> set_enabled(std::vector<LocalCliKind> kinds);
  TaskResult<void> clear_finished();
  /// Blocking: the two status rows, "claude" first, probed at the same time.
  std::vector<LocalCliStatus> settings_with_status();
  void mark_connected();
  void mark_disconnected();
  std::size_t running_count();

  /// Records a task's end (called by its worker).
  void record_end(const std::string& id, const driver::Outcome& outcome);
  /// Marks a worker's task interrupted when it ended without recording.
  void interrupt(const std::string& id);

  LocalCliTaskStore(std::filesystem::path file, Store state, TaskRunner runner);

 private:
  struct Running {
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
  };

  TaskResult<void> save(const Store& state) const;
  void start_worker(const std::string& id, const Start& request, const Running& running);

  std::filesystem::path file_;
  TaskRunner runner_;
  std::mutex mutex_;
  Store state_;
  bool disconnected_ = false;
  std::map<std::string, Running> running_;
};

/// The process-wide store, or the failure met when it was created (kept for the process).
TaskResult<std::shared_ptr<LocalCliTaskStore>> store();
/// Whether any agent is enabled (false when the store cannot be created).
bool any_cli_enabled();
/// Creates the store when needed and clears the disconnected mark.
void mark_connected();
/// Stops running tasks and refuses new ones; never creates the store.
void mark_disconnected();
/// Unix milliseconds now.
std::int64_t now_unix_ms();
/// Lower-case hexadecimal SHA-256 of the request's compact JSON.
std::string fingerprint(const Start& request);

}  // namespace larkspan::local_cli_tasks
