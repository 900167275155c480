// Project launches the workspace asks this device to open: the store
// ("workspace-launches.json", one lock around every load-change-save), the states and the
// rule that moves them, the reports owed to the service, the member's actions, the
// launch commands of a sync round and the launch run that shows a project in ChatGPT.
// Called by the sync round and the launch commands. Never holds the store lock across a
// wait on the service, the app-server or ChatGPT.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/record.hpp"
#include "workspace/protocol/protocol.hpp"

namespace larkspan::workspace::launch {

using Clock = std::chrono::system_clock;
/// An error or refusal text of a launch operation.
template <typename T>
using LaunchResult = std::expected<T, std::string>;

inline constexpr std::string_view kLaunchesFileName = "workspace-launches.json";
/// Put in front of an outcome's error text: the launch waits for the next ChatGPT restart.
inline constexpr std::string_view kRetryAfterQuit{"\0retry-after-quit\0", 18};

/// A moment, written as RFC 3339 in UTC with "Z".
struct Time {
  Clock::time_point at{};
  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace larkspan::workspace::launch

namespace larkspan::record {
template <>
struct Codec<workspace::launch::Time> {
  static bool read(const Node& in, workspace::launch::Time& out, Reader& r);
  static boost::json::value write(const workspace::launch::Time& v);
};
}  // namespace larkspan::record

namespace larkspan::workspace::launch {

enum class LaunchState : std::uint8_t {
  FolderMissing,
  Waiting,
  Opening,
  Opened,
  Declined,
  Failed,
  Expired,
  HandledElsewhere
};
inline constexpr record::Spelling<LaunchState> kLaunchStateSpellings[] = {
    {LaunchState::FolderMissing, "folder_missing"},
    {LaunchState::Waiting, "waiting"},
    {LaunchState::Opening, "opening"},
    {LaunchState::Opened, "opened"},
    {LaunchState::Declined, "declined"},
    {LaunchState::Failed, "failed"},
    {LaunchState::Expired, "expired"},
    {LaunchState::HandledElsewhere, "handled_elsewhere"}};
constexpr std::span<const record::Spelling<LaunchState>> record_spellings(LaunchState) {
  return kLaunchStateSpellings;
}

enum class LaunchReportStatus : std::uint8_t { Opened, QueuedUntilRestart, FolderMissing, Declined, Failed };
inline constexpr record::Spelling<LaunchReportStatus> kLaunchReportStatusSpellings[] = {
    {LaunchReportStatus::Opened, "opened"},
    {LaunchReportStatus::QueuedUntilRestart, "queued_until_restart"},
    {LaunchReportStatus::FolderMissing, "folder_missing"},
    {LaunchReportStatus::Declined, "declined"},
    {LaunchReportStatus::Failed, "failed"}};
constexpr std::span<const record::Spelling<LaunchReportStatus>> record_spellings(LaunchReportStatus) {
  return kLaunchReportStatusSpellings;
}

enum class LaunchOpenMode : std::uint8_t { Focus, NewThread };
inline constexpr record::Spelling<LaunchOpenMode> kLaunchOpenModeSpellings[] = {
    {LaunchOpenMode::Focus, "focus"}, {LaunchOpenMode::NewThread, "new_thread"}};
constexpr std::span<const record::Spelling<LaunchOpenMode>> record_spellings(LaunchOpenMode) {
  return kLaunchOpenModeSpellings;
}

/// folder_missing, waiting, opening.
bool is_pending(LaunchState state);

struct ThreadTemplate {
  std::string title;
  std::string prompt;
  std::string developer_instructions;

  friend bool operator==(const ThreadTemplate&, const ThreadTemplate&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = ThreadTemplate;
    return define("ThreadTemplate", field("title", &S::title), field("prompt", &S::prompt).defaulted(),
                  field("developerInstructions", &S::developer_instructions).defaulted());
  }
};

struct PendingReport {
  LaunchReportStatus status = LaunchReportStatus::QueuedUntilRestart;
  std::string detail;

  friend bool operator==(const PendingReport&, const PendingReport&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("PendingReport", field("status", &PendingReport::status),
                  field("detail", &PendingReport::detail));
  }
};

struct LaunchRequest {
  std::string id;
  std::string project_id;
  std::string project_name;
  LaunchOpenMode open_mode = LaunchOpenMode::Focus;
  std::optional<ThreadTemplate> thread_template;
  std::optional<std::string> requested_by;
  bool requested_by_self = false;
  Time requested_at;
  Time expires_at;

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = LaunchRequest;
    return define("LaunchRequest", field("id", &S::id), field("projectId", &S::project_id),
                  field("projectName", &S::project_name), field("openMode", &S::open_mode),
                  field("template", &S::thread_template).write_null(),
                  field("requestedBy", &S::requested_by).write_null(),
                  field("requestedBySelf", &S::requested_by_self).defaulted(),
                  field("requestedAt", &S::requested_at), field("expiresAt", &S::expires_at));
  }
};

struct LaunchRecord {
  LaunchRequest request;
  LaunchState state = LaunchState::Waiting;
  bool needs_restart = false;
  std::optional<std::string> detail;
  std::optional<PendingReport> report;
  bool dismissed = false;
  std::optional<std::string> thread_id;
  /// Absent on reading: the time of reading (filled by `load_launches`).
  std::optional<Time> received_at;
  Time updated_at;

  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = LaunchRecord;
    return define("LaunchRecord", field("request", &S::request), field("state", &S::state),
                  field("needsRestart", &S::needs_restart).defaulted(),
                  field("detail", &S::detail).write_null(), field("report", &S::report).write_null(),
                  field("dismissed", &S::dismissed).defaulted(), field("threadId", &S::thread_id),
                  field("receivedAt", &S::received_at), field("updatedAt", &S::updated_at));
  }
};

struct LaunchStore {
  std::map<std::string, LaunchRecord> launches;
  std::map<std::string, std::string> folders;

  static constexpr auto schema() {
    using namespace record;
    return define("LaunchStore", field("launches", &LaunchStore::launches),
                  field("folders", &LaunchStore::folders))
        .defaulted();
  }
};

/// What the user interface sees of one launch.
struct LaunchView {
  std::string id;
  std::string project_id;
  std::string project_name;
  LaunchOpenMode open_mode = LaunchOpenMode::Focus;
  std::optional<std::string> template_title;
  std::optional<std::string> prompt;
  std::optional<std::string> developer_instructions;
  std::optional<std::string> requested_by;
  bool requested_by_self = false;
  LaunchState state = LaunchState::Waiting;
  bool needs_restart = false;
  std::optional<std::string> folder;
  std::optional<std::string> detail;
  Time expires_at;

  static constexpr auto schema() {
    using namespace record;
    using S = LaunchView;
    return define("LaunchView", field("id", &S::id), field("projectId", &S::project_id),
                  field("projectName", &S::project_name), field("openMode", &S::open_mode),
                  field("templateTitle", &S::template_title), field("prompt", &S::prompt),
                  field("developerInstructions", &S::developer_instructions),
                  field("requestedBy", &S::requested_by), field("requestedBySelf", &S::requested_by_self),
                  field("state", &S::state), field("needsRestart", &S::needs_restart),
                  field("folder", &S::folder), field("detail", &S::detail),
                  field("expiresAt", &S::expires_at));
  }
};

// ---- the store -------------------------------------------------------------------------

/// The store; empty when missing or unreadable. Takes no lock.
LaunchStore load_launches(const std::filesystem::path& data_dir);
/// Writes the store pretty-printed, atomically. Takes no lock.
LaunchResult<void> save_launches(const std::filesystem::path& data_dir, const LaunchStore& store);
/// Deletes the store file under the lock; failures are ignored.
void clear_launches(const std::filesystem::path& data_dir);

/// Removes its launch id from the launch opening set when dropped.
class OpeningToken {
 public:
  explicit OpeningToken(std::string id) : id_(std::move(id)) {}
  OpeningToken(OpeningToken&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  OpeningToken& operator=(OpeningToken&& other) noexcept;
  OpeningToken(const OpeningToken&) = delete;
  ~OpeningToken();

 private:
  std::optional<std::string> id_;
};
/// Adds the id to the launch opening set; nothing when it is already there.
std::optional<OpeningToken> enter_opening_set(const std::string& launch_id);
bool launch_is_opening(const std::string& launch_id);

/// The project's folder on this device: the member's choice, else Codex's first root folder.
std::optional<std::string> resolve_launch_folder(const LaunchStore& store,
                                                 const std::filesystem::path& codex_home,
                                                 const std::string& project_id);

struct TransitionContext {
  std::optional<std::string> folder;
  Clock::time_point now;
  bool chatgpt_running = false;
  /// Codex lists the project at that folder.
  bool known = false;
};
TransitionContext folder_status(const LaunchStore& store, const std::filesystem::path& codex_home,
                                const std::string& project_id, bool chatgpt_running, Clock::time_point now);

enum class Transition { Wait, WaitForRestart, Expire, NeedFolder, OpenNow, ShownAfterRestart, Keep };
Transition next_transition(const LaunchRecord& record, const TransitionContext& context);
/// Sets the transition's columns; `updatedAt` moves only when the record changed.
void apply_transition(LaunchRecord& record, Transition transition, Clock::time_point now);

LaunchView launch_view(const LaunchStore& store, const LaunchRecord& record);

/// What the launch run needs once a launch is opening.
struct Opening {
  LaunchRequest request;
  std::optional<std::string> folder;
  std::optional<OpeningToken> token;
};
LaunchResult<Opening> mark_launch_opening(const std::filesystem::path& data_dir, const std::string& launch_id,
                                          const std::filesystem::path& codex_home);
std::optional<std::string> launch_thread_id(const std::filesystem::path& data_dir,
                                            const std::string& launch_id);
LaunchResult<void> record_thread_id(const std::filesystem::path& data_dir, const std::string& launch_id,
                                    const std::string& thread_id);
/// A success detail, or an error text (possibly behind the retry-after-quit mark).
using Outcome = std::expected<std::string, std::string>;
LaunchResult<std::optional<LaunchView>> finish_launch(const std::filesystem::path& data_dir,
                                                      const std::string& launch_id, const Outcome& outcome);
/// (launch id, compact report body) for every record with a report, in key order.
std::vector<std::pair<std::string, std::string>> pending_reports(const std::filesystem::path& data_dir);
/// Clears the report when it still is the one sent.
void mark_report_delivered(const std::filesystem::path& data_dir, const std::string& launch_id,
                           const std::string& sent_body);

// ---- the member's actions ----------------------------------------------------------------

/// The listed launches (pending and not expired, or failed and not dismissed), in id order.
std::vector<LaunchView> list_launches(const std::filesystem::path& data_dir);
/// Declines a pending launch or dismisses a failed one; its project id when it did.
LaunchResult<std::optional<std::string>> dismiss_launch(const std::filesystem::path& data_dir,
                                                        const std::string& launch_id);
LaunchResult<LaunchView> choose_launch_folder(const std::filesystem::path& data_dir,
                                              const std::string& launch_id, const std::string& folder,
                                              const std::filesystem::path& codex_home, bool chatgpt_running);

// ---- launch commands of a sync round -------------------------------------------------------

/// Reads one launch command; the refusal text when it cannot be followed.
LaunchResult<LaunchRequest> accept_launch_request(const protocol::WorkspaceCommand& command,
                                                  Clock::time_point now);
/// Records new launches, re-checks pending ones, prunes old final ones; the ids to open now.
LaunchResult<std::vector<std::string>> record_launch_commands(
    const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
    const std::vector<protocol::WorkspaceCommand>& commands, bool chatgpt_running, Clock::time_point now,
    bool complete);

/// "codex://new?path=" and the folder with every byte but ASCII letters and digits percent-encoded.
std::string new_thread_link(std::string_view folder);

}  // namespace larkspan::workspace::launch
