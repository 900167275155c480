// The records of local CLI tasks: the start request, the task record with its file
// digests, the enabled agents, the task file and the per-agent status row. Plain
// structs with their readers and writers; used by the store, the drivers, the
// commands and the tool server glue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::local_cli_tasks {

enum class LocalCliKind : std::uint8_t { Claude, Kimi };
inline constexpr record::Spelling<LocalCliKind> kKindSpellings[] = {{LocalCliKind::Claude, "claude"},
                                                                    {LocalCliKind::Kimi, "kimi"}};
constexpr std::span<const record::Spelling<LocalCliKind>> record_spellings(LocalCliKind) {
  return kKindSpellings;
}
std::string_view kind_name(LocalCliKind kind);

enum class LocalCliTaskStatus : std::uint8_t { Running, Succeeded, Failed, Cancelled, TimedOut, Interrupted };
inline constexpr record::Spelling<LocalCliTaskStatus> kStatusSpellings[] = {
    {LocalCliTaskStatus::Running, "running"},    {LocalCliTaskStatus::Succeeded, "succeeded"},
    {LocalCliTaskStatus::Failed, "failed"},      {LocalCliTaskStatus::Cancelled, "cancelled"},
    {LocalCliTaskStatus::TimedOut, "timed_out"}, {LocalCliTaskStatus::Interrupted, "interrupted"},
};
constexpr std::span<const record::Spelling<LocalCliTaskStatus>> record_spellings(LocalCliTaskStatus) {
  return kStatusSpellings;
}

/// One file handed in with a request.
struct TaskFileSnapshot {
  std::string path;
  std::string content;

  static constexpr auto schema() {
    using namespace record;
    return define("TaskFileSnapshot", field("path", &TaskFileSnapshot::path),
                  field("content", &TaskFileSnapshot::content))
        .deny_unknown();
  }
};

/// The request that starts a task.
struct Start {
  std::string request_id;
  LocalCliKind cli = LocalCliKind::Claude;
  std::string objective;
  std::vector<TaskFileSnapshot> files;

  static constexpr auto schema() {
    using namespace record;
    return define("Start", field("requestId", &Start::request_id), field("cli", &Start::cli),
                  field("objective", &Start::objective), field("files", &Start::files).defaulted())
        .deny_unknown();
  }
};

/// One file as the task record keeps it (its content is not kept).
struct Evidence {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;

  static constexpr auto schema() {
    using namespace record;
    return define("Evidence", field("path", &Evidence::path), field("sha256", &Evidence::sha256),
                  field("bytes", &Evidence::bytes));
  }
};

struct LocalCliTask {
  std::string id;
  std::string request_id;
  LocalCliKind cli = LocalCliKind::Claude;
  LocalCliTaskStatus status = LocalCliTaskStatus::Running;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::vector<Evidence> files;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> binary;
  std::uint64_t output_bytes = 0;
  std::string fingerprint;

  static constexpr auto schema() {
    using namespace record;
    using S = LocalCliTask;
    return define("LocalCliTask", field("id", &S::id), field("requestId", &S::request_id),
                  field("cli", &S::cli), field("status", &S::status), field("startedAt", &S::started_at),
                  field("finishedAt", &S::finished_at).write_null(), field("files", &S::files),
                  field("result", &S::result).write_null(), field("error", &S::error).write_null(),
                  field("binary", &S::binary).write_null(), field("outputBytes", &S::output_bytes),
                  field("fingerprint", &S::fingerprint));
  }
};

/// The agents that may run tasks: sorted, no repeats; empty means off.
struct Settings {
  std::vector<LocalCliKind> enabled;

  static constexpr auto schema() {
    using namespace record;
    return define("Settings", field("enabled", &Settings::enabled)).deny_unknown();
  }
};

/// The task file: settings, then the tasks oldest first.
struct Store {
  Settings settings;
  std::vector<LocalCliTask> jobs;

  static constexpr auto schema() {
    using namespace record;
    return define("Store", field("settings", &Store::settings), field("jobs", &Store::jobs)).deny_unknown();
  }
};

/// What the program reports about one agent.
struct LocalCliStatus {
  LocalCliKind cli = LocalCliKind::Claude;
  bool enabled = false;
  std::optional<std::string> path;
  bool ready = false;
  std::optional<std::string> detail;
  std::uint64_t max_input_bytes = 0;

  static constexpr auto schema() {
    using namespace record;
    using S = LocalCliStatus;
    return define("LocalCliStatus", field("cli", &S::cli), field("enabled", &S::enabled),
                  field("path", &S::path).write_null(), field("ready", &S::ready),
                  field("detail", &S::detail).write_null(), field("maxInputBytes", &S::max_input_bytes));
  }
};

/// Sorted, without repeats.
std::vector<LocalCliKind> normalized_kinds(std::vector<LocalCliKind> kinds);

}  // namespace larkspan::local_cli_tasks
