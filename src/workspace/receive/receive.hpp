// Delivered work on its way into Codex: the workspace inbox ("workspace-inbox.json", one
// lock around every load-change-save), Codex's global state (".codex-global-state.json")
// read leniently, and the merge that writes projects and ready threads into it while the
// ChatGPT desktop application is closed. Called by the sync round, the status and the
// receive-apply command. Never removes a key of Codex's state it does not own.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::workspace::receive {

inline constexpr std::string_view kInboxFileName = "workspace-inbox.json";
inline constexpr std::string_view kCodexStateFileName = ".codex-global-state.json";
/// The `source` of a project entry the workspace wrote into Codex's state.
inline constexpr std::string_view kProjectSource = "lk-dev-workspace";
/// Ids the inbox's `filed` list keeps at most.
inline constexpr std::size_t kFiledLimit = 10'000;
/// Failed import attempts before a thread is given up.
inline constexpr std::uint32_t kAttemptsLimit = 3;

struct InboxProject {
  std::string id;
  std::string name;
  std::vector<std::string> root_paths;

  friend bool operator==(const InboxProject&, const InboxProject&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("InboxProject", field("id", &InboxProject::id), field("name", &InboxProject::name),
                  field("rootPaths", &InboxProject::root_paths).defaulted());
  }
};

struct InboxThread {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> text;
  std::optional<std::string> codex_thread_id;
  bool opening_turn_done = false;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::uint32_t retry_round = 0;

  friend bool operator==(const InboxThread&, const InboxThread&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = InboxThread;
    return define("InboxThread", field("id", &S::id), field("projectId", &S::project_id).write_null(),
                  field("title", &S::title).write_null(), field("text", &S::text).write_null(),
                  field("codexThreadId", &S::codex_thread_id).write_null(),
                  field("openingTurnDone", &S::opening_turn_done).defaulted(),
                  field("attempts", &S::attempts).defaulted(),
                  field("lastError", &S::last_error).write_null(),
                  field("retryRound", &S::retry_round).defaulted());
  }
};

struct Inbox {
  std::map<std::string, InboxProject> projects;
  std::map<std::string, InboxThread> threads;
  std::vector<std::string> awaiting_import;
  std::vector<std::string> filed;

  friend bool operator==(const Inbox&, const Inbox&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("Inbox", field("projects", &Inbox::projects), field("threads", &Inbox::threads),
                  field("awaitingImport", &Inbox::awaiting_import), field("filed", &Inbox::filed))
        .defaulted();
  }
};

/// The result of a merge.
struct ReceiveApplyReport {
  std::vector<std::string> projects;
  std::vector<std::string> threads;
  std::vector<std::string> warnings;
  bool restarted = false;

  static constexpr auto schema() {
    using namespace record;
    using S = ReceiveApplyReport;
    return define("ReceiveApplyReport", field("projects", &S::projects), field("threads", &S::threads),
                  field("warnings", &S::warnings), field("restarted", &S::restarted));
  }
};

/// The lock around every load-change-save of the inbox.
std::mutex& inbox_lock();
/// The inbox; empty when missing or unreadable. Takes no lock.
Inbox load_inbox(const std::filesystem::path& data_dir);
/// Writes the inbox pretty-printed, atomically. Takes no lock.
AppResult<void> save_inbox(const std::filesystem::path& data_dir, const Inbox& inbox);

bool pending_import(const InboxThread& thread);
bool ready_to_file(const InboxThread& thread);
bool failed(const InboxThread& thread);
bool preparing(const InboxThread& thread);
/// The title, else the id.
std::string display_name(const InboxThread& thread);
/// True when some thread is ready to file.
bool has_threads_to_file(const std::filesystem::path& data_dir);

/// Copies the import's fields of the thread into its stored entry (nothing when it is gone).
void update_inbox_thread(const std::filesystem::path& data_dir, const InboxThread& thread);
/// One more failed attempt, logged, with its error (in memory; store it afterwards).
void record_import_failure(InboxThread& thread, std::string_view error);
/// The threads to import, in id order, after giving entries without a retry round theirs.
std::vector<InboxThread> pending_imports(const std::filesystem::path& data_dir);
/// Stores the error on the threads still in the inbox (attempts unchanged).
void mark_import_errors(const std::filesystem::path& data_dir, const std::vector<InboxThread>& threads,
                        std::string_view error);

/// A delivered project as the inbox queues it.
struct DeliveredProject {
  std::string id;
  std::string name;
  std::vector<std::string> root_paths;
};
/// Queues the projects Codex does not list yet (with the same name, folders and times).
void queue_delivered_projects(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                              const std::vector<DeliveredProject>& projects);

/// Files a launch's Codex thread in the inbox under "launch-{launch id}", opened and
/// ready to file under its project.
AppResult<void> file_launch_thread(const std::filesystem::path& data_dir, std::string_view launch_id,
                                   std::string_view project_id, std::string_view title,
                                   std::string_view thread_id);
/// Removes a project from those awaiting the merge; true when one was removed.
AppResult<bool> drop_queued_project(const std::filesystem::path& data_dir, std::string_view project_id);

/// Codex's global state; a missing file is an empty object.
AppResult<boost::json::object> parse_codex_state(const std::filesystem::path& path);
/// The same, with every error logged and read as an empty object.
boost::json::object read_codex_state(const std::filesystem::path& path);
std::map<std::string, std::string> local_project_names(const boost::json::object& state);
/// A `local-projects` entry the workspace wrote (its `source`); any other is the user's.
bool workspace_made(const boost::json::object& project);
std::optional<std::string> app_server_project_id(const boost::json::object& state,
                                                 std::string_view project_id);
/// Writes the inbox's projects and ready threads into Codex's global state (ChatGPT closed).
AppResult<ReceiveApplyReport> merge_projects_into_codex_state(const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& codex_home);

/// The ChatGPT desktop application as the workspace needs it: is it running, quit it
/// (true when it was running), start it. Linux stand-in: never running.
struct ChatGptControl {
  std::function<bool()> is_running;
  std::function<AppResult<bool>()> quit;
  std::function<AppResult<void>()> launch;
};
void set_chatgpt_control(ChatGptControl control);
ChatGptControl chatgpt_control();

/// Quits ChatGPT, merges, starts it again when it was running. Blocking.
AppResult<ReceiveApplyReport> apply_with_chatgpt_closed(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& codex_home);

}  // namespace larkspan::workspace::receive
