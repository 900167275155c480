/*
 * Keeps the history of local agent tasks in memory and in one JSON file, and runs each accepted
 * task on the blocking pool. submit_task() saves a task before its worker starts; the worker calls
 * the runner and hands the outcome to record_end(), or to interrupt() if it ends without one. One
 * mutex guards the settings, the tasks, the running entries and the disconnected flag. Most
 * changes build a copy of the state, save it and then swap it in. Stopping is a request only: a
 * task leaves the running set when its worker reports back.
 */
#include "local_cli_tasks/store.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"
#include "codex/collect/codex_collect.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::local_cli_tasks {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxRequestId = 100;
constexpr std::size_t kMaxObjective = 16'000;
constexpr std::size_t kMaxFiles = 24;
constexpr std::size_t kMaxPath = 1'024;
constexpr std::size_t kMaxContent = 262'144;

// Sizes are bytes, and kMaxContent bounds all files together. With 24 files of 10,922 bytes the
// total is 262,128 and passes; with 10,923 each it is 262,152 and is refused.
bool valid_request(const Start& request) {
  if (request.request_id.empty() || request.request_id.size() > kMaxRequestId) return false;
  if (request.objective.size() > kMaxObjective || text::trim(request.objective).empty()) return false;
  if (request.files.size() > kMaxFiles) return false;
  std::size_t total = 0;
  for (const auto& f : request.files) {
    if (f.path.empty() || f.path.size() > kMaxPath) return false;
    total += f.content.size();
  }
  return total <= kMaxContent;
}

/// Reads the file; none when it does not exist.
TaskResult<std::optional<std::string>> read_file(const fs::path& path) {
  // The task list with its outputs; the store keeps each output short.
  constexpr std::uint64_t kMaxTaskFileBytes = 64 * 1024 * 1024;
  auto read = config::read_state_file(path, kMaxTaskFileBytes);
  if (!read) return std::unexpected(path.string() + ": " + read.error().reason());
  return std::move(*read);
}

bool has_kind(const std::vector<LocalCliKind>& kinds, LocalCliKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The pointer leads into state.jobs, so it must not be used after that vector grows or loses
// elements.
LocalCliTask* find_task(Store& state, const std::string& id) {
  for (auto& t : state.jobs) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace

// Wall-clock time, not a steady clock, because the values are stored and must still make sense
// after a restart.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tells a repeated request from a different one that reuses its id. Every field counts, and so
// does the order of the files. The hash is kept in the task file, so changing the keys or their
// order here would make a repeat of an older request look like a conflict.
std::string fingerprint(const Start& request) {
  json::array files;
  for (const auto& f : request.files) files.push_back(json::object{{"path", f.path}, {"content", f.content}});
  json::object start;
  start["requestId"] = request.request_id;
  start["cli"] = kind_name(request.cli);
  start["objective"] = request.objective;
  start["files"] = std::move(files);
  return crypto::sha256_hex(json::serialize(start));
}

LocalCliTaskStore::LocalCliTaskStore(fs::path file, Store state, TaskRunner runner)
    : file_(std::move(file)), runner_(std::move(runner)), state_(std::move(state)) {}

// A missing file gives an empty store and writes nothing.
TaskResult<std::shared_ptr<LocalCliTaskStore>> LocalCliTaskStore::open(fs::path file, TaskRunner runner) {
  if (!runner) runner = &driver::run;
  auto text = read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  Store state;
  bool changed = false;
  if (*text) {
    auto parsed = record::from_text<Store>(**text);
    if (parsed) {
      state = std::move(*parsed);
    } else {
      std::error_code ec;
      const auto aside = config::set_aside_damaged_state_file(file, ec);
      // If the damaged file cannot be moved away, opening fails; going on would let the next save
      // overwrite it.
      if (ec) return std::unexpected(file.string() + ": " + parsed.error().text());
      spdlog::warn(
          "Local CLI task file could not be read ({}); it was moved to {} and the history starts empty",
          parsed.error().text(), aside.string());
    }
  }
  // No worker exists yet at this point, so a task still marked running belongs to an earlier
  // start.
  for (auto& task : state.jobs) {
    if (task.status != LocalCliTaskStatus::Running) continue;
    task.status = LocalCliTaskStatus::Interrupted;
    task.finished_at = now_unix_ms();
    changed = true;
  }
  auto store = std::make_shared<LocalCliTaskStore>(std::move(file), std::move(state), std::move(runner));
  if (changed) {
    if (auto saved = store->save(store->state_); !saved) return std::unexpected(std::move(saved.error()));
  }
  return store;
}

// Takes no lock itself: callers hold mutex_, except open(), whose store nobody else has yet.
TaskResult<void> LocalCliTaskStore::save(const Store& state) const {
  if (auto made = config::ensure_dir(file_.parent_path()); !made) return std::unexpected(made.error().source);
  if (auto written = config::write_state_file(file_, record::to_compact(state)); !written) {
    return std::unexpected(written.error().display());
  }
  return {};
}

// Repeating a request is harmless: the same id with the same fingerprint returns the existing
// task, whatever its status, and starts nothing.
TaskResult<LocalCliTask> LocalCliTaskStore::submit_task(const Start& request) {
  if (!valid_request(request)) return std::unexpected(std::string(kInvalidTask));
  const auto print = fingerprint(request);
  std::lock_guard lock(mutex_);
  // Comes before the other refusals, so a repeat still finds its task after the agent was disabled
  // or the link was lost.
  for (const auto& task : state_.jobs) {
    if (task.request_id != request.request_id) continue;
    if (task.fingerprint == print) return task;
    return std::unexpected(std::string("request_id_conflict"));
  }
  if (disconnected_) return std::unexpected(std::string("local_cli_disconnected"));
  if (!has_kind(state_.settings.enabled, request.cli)) return std::unexpected(std::string("cli_disabled"));
  // A cancelled task holds its place until its worker has recorded the end.
  if (running_.size() >= kMaxRunning) return std::unexpected(std::string("two_tasks_already_running"));
  // Finished tasks count too, and none is dropped to make room.
  if (state_.jobs.size() >= kMaxTasks) {
    return std::unexpected(std::string("task_history_full: clear finished tasks in Doctor"));
  }
  LocalCliTask task;
  task.id = proxy::usage::new_uuid_v4();
  task.request_id = request.request_id;
  task.cli = request.cli;
  task.started_at = now_unix_ms();
  for (const auto& f : request.files)
    task.files.push_back({f.path, crypto::sha256_hex(f.content), f.content.size()});
  task.fingerprint = print;
  // Saved first, swapped in second: if the write fails, memory is unchanged and no agent starts.
  Store next = state_;
  next.jobs.push_back(task);
  if (auto saved = save(next); !saved) return std::unexpected(std::move(saved.error()));
  state_ = std::move(next);
  // The entry in running_ and the worker's copy share these two cells, which is how a stop reaches
  // the run and its byte count comes back.
  Running running{std::make_shared<StopSignal>(), std::make_shared<std::atomic<std::uint64_t>>(0)};
  // Entered before the worker is posted. record_end() needs mutex_, held here, so even a very
  // quick run finds its entry.
  running_.emplace(task.id, running);
  start_worker(task.id, request, running);
  return task;
}

void LocalCliTaskStore::start_worker(const std::string& id, const Start& request, const Running& running) {
  // Keeps the store alive until the worker is done. The store must therefore be owned by a
  // shared_ptr, as open() makes it.
  auto self = shared_from_this();
  boost::asio::post(runtime::blocking_pool(), [self, id, request, running] {
    // The guard marks the task interrupted when the worker ends without recording.
    struct InterruptGuard {
      std::shared_ptr<LocalCliTaskStore> store;
      std::string id;
      bool armed = true;
      ~InterruptGuard() {
        if (armed) store->interrupt(id);
      }
    } guard{self, id};
    driver::Outcome outcome = std::unexpected(std::string("worker_interrupted"));
    try {
      outcome = self->runner_(request, running.stop, running.counter);
    } catch (...) {
      return;  // the guard records the interruption
    }
    self->record_end(id, outcome);
    // Disarmed only after record_end() returns, so an exception thrown there still leads to
    // interrupt().
    guard.armed = false;
  });
}

// Turns the outcome into the final status. An error text of "cancelled" or "timed_out" picks its
// own status, and any other text means Failed.
void LocalCliTaskStore::record_end(const std::string& id, const driver::Outcome& outcome) {
  std::lock_guard lock(mutex_);
  const auto entry = running_.find(id);
  // A run that failed or was stopped once the program's exit had begun was cut by it (ended,
  // or stopped when the proxy went): no end of the task. It stays "running" in the file, and
  // the next start marks it interrupted.
  const bool stopped = entry != running_.end() && entry->second.stop->is_set();
  if ((!outcome || stopped) && runtime::exit_begun()) {
    running_.erase(id);
    return;
  }
  Store next = state_;
  auto* task = find_task(next, id);
  if (task != nullptr) {
    task->finished_at = now_unix_ms();
    task->output_bytes = entry != running_.end() ? entry->second.counter->load() : task->output_bytes;
    if (!outcome) {
      const auto& text = outcome.error();
      task->status = text == "cancelled"   ? LocalCliTaskStatus::Cancelled
                     : text == "timed_out" ? LocalCliTaskStatus::TimedOut
                                           : LocalCliTaskStatus::Failed;
      task->error = text;
    } else if (stopped) {
      // The agent finished, but a stop had been sent before its end was recorded: the stop wins
      // and the text is not kept.
      task->status = LocalCliTaskStatus::Cancelled;
    } else {
      task->status = LocalCliTaskStatus::Succeeded;
      task->result = outcome->text;
      task->binary = outcome->binary;
    }
    // Unlike elsewhere, a failed save does not keep the old state, or the task would look running
    // with no worker behind it. The file still says "running", so the next open() marks it
    // interrupted.
    if (auto saved = save(next); !saved) {
      task->status = LocalCliTaskStatus::Failed;
      task->error = "persistence_failed: " + saved.error();
    }
    state_ = std::move(next);
  }
  if (entry != running_.end()) running_.erase(entry);
}

void LocalCliTaskStore::interrupt(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (runtime::exit_begun()) {  // as in record_end: the next start marks it interrupted
    running_.erase(id);
    return;
  }
  Store next = state_;
  // The status check keeps an end that was already recorded from being overwritten.
  if (auto* task = find_task(next, id); task != nullptr && task->status == LocalCliTaskStatus::Running) {
    task->status = LocalCliTaskStatus::Interrupted;
    task->finished_at = now_unix_ms();
    task->error = "worker_interrupted";
    if (auto saved = save(next); !saved) spdlog::error("Local CLI interrupted-state save: {}", saved.error());
    state_ = std::move(next);
  }
  running_.erase(id);
}

// Only sends the stop, so the returned copy usually still says running. A finished task has no
// running entry and comes back unchanged.
TaskResult<LocalCliTask> LocalCliTaskStore::cancel_task(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto* task = find_task(state_, id);
  if (task == nullptr) return std::unexpected(std::string("unknown_task"));
  if (auto entry = running_.find(id); entry != running_.end()) entry->second.stop->send();
  return *task;
}

// For running tasks the live counter replaces the stored byte count, which is written only at the
// end.
std::vector<LocalCliTask> LocalCliTaskStore::list_tasks() {
  std::lock_guard lock(mutex_);
  auto tasks = state_.jobs;
  for (auto& t : tasks) {
    if (auto entry = running_.find(t.id); entry != running_.end())
      t.output_bytes = entry->second.counter->load();
  }
  return tasks;
}

std::vector<LocalCliKind> LocalCliTaskStore::enabled_clis() {
  std::lock_guard lock(mutex_);
  return state_.settings.enabled;
}

TaskResult<void> LocalCliTaskStore::set_enabled(std::vector<LocalCliKind> kinds) {
  kinds = normalized_kinds(std::move(kinds));
  std::lock_guard lock(mutex_);
  Store next = state_;
  next.settings.enabled = kinds;
  if (auto saved = save(next); !saved) return saved;
  // Runs after the save, so a failed save stops nothing. Going from Claude and Kimi to Claude
  // alone stops the running Kimi tasks and leaves the Claude ones.
  for (const auto& task : state_.jobs) {
    if (has_kind(kinds, task.cli)) continue;
    if (auto entry = running_.find(task.id); entry != running_.end()) entry->second.stop->send();
  }
  state_ = std::move(next);
  return {};
}

TaskResult<void> LocalCliTaskStore::clear_finished() {
  std::lock_guard lock(mutex_);
  Store next = state_;
  // Running tasks stay, since record_end() must still find them by id.
  std::erase_if(next.jobs, [](const LocalCliTask& t) { return t.status != LocalCliTaskStatus::Running; });
  if (auto saved = save(next); !saved) return saved;
  state_ = std::move(next);
  return {};
}

// Probes both agents at once, one on its own thread. The enabled list is copied first, so mutex_
// is not held while the probes run.
std::vector<LocalCliStatus> LocalCliTaskStore::settings_with_status() {
  const auto enabled = enabled_clis();
  auto claude = std::async(std::launch::async, [] { return driver::probe_cli(LocalCliKind::Claude); });
  auto kimi = driver::probe_cli(LocalCliKind::Kimi);
  return codex_collect::mark_enabled_clis(std::vector<LocalCliStatus>{claude.get(), std::move(kimi)},
                                          enabled);
}

void LocalCliTaskStore::mark_connected() {
  std::lock_guard lock(mutex_);
  disconnected_ = false;
}

// Refuses new tasks until mark_connected() and asks every running one to stop. The entries stay
// for their workers to remove.
void LocalCliTaskStore::mark_disconnected() {
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  for (auto& [id, entry] : running_) entry.stop->send();
}

std::size_t LocalCliTaskStore::running_count() {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// ---- the process-wide store ---------------------------------------------------------------

namespace {

struct Shared {
  std::once_flag once;
  // Set after result is written, so whoever reads true may read result without going through once.
  std::atomic<bool> created{false};
  TaskResult<std::shared_ptr<LocalCliTaskStore>> result = std::unexpected(std::string());
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

// Opens the store on first use. An error it returns is kept as well: later calls get the same
// error and do not try again.
TaskResult<std::shared_ptr<LocalCliTaskStore>> store() {
  auto& s = shared();
  std::call_once(s.once, [&s] {
    s.result = LocalCliTaskStore::open(config::get_app_config_dir() / "local-cli-tasks.json");
    s.created.store(true);
  });
  return s.result;
}

// A store that could not be opened counts as no agent enabled.
bool any_cli_enabled() {
  auto opened = store();
  return opened && !(*opened)->enabled_clis().empty();
}

void mark_connected() {
  if (auto opened = store()) (*opened)->mark_connected();
}

void mark_disconnected() {
  auto& s = shared();
  // A store that was never opened has no tasks to stop, so it is not opened just for this.
  if (!s.created.load()) return;
  if (s.result) (*s.result)->mark_disconnected();
}

}  // namespace larkspan::local_cli_tasks
