// Thread titles: lists a Codex project's threads, asks a model for a clearer title and
// renames a thread, all through a private Codex app-server started for each command and
// stopped when it ends. Called by the doctor's title commands; writes nothing itself
// except the rename it is asked for, and never shares an app-server between commands.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/app_server/native_runtime.hpp"

namespace larkspan::doctor::titles {

/// A failure is the text the command answers: a "doctor.titles.errors." code or the
/// app-server client's own text.
template <typename T>
using TitleResult = std::expected<T, std::string>;

inline constexpr std::string_view kProjectError = "doctor.titles.errors.project";
inline constexpr std::string_view kProtocolError = "doctor.titles.errors.protocol";
inline constexpr std::string_view kRuntimeError = "doctor.titles.errors.runtime";
inline constexpr std::string_view kChangedError = "doctor.titles.errors.changed";
inline constexpr std::string_view kInvalidTitleError = "doctor.titles.errors.invalidTitle";
inline constexpr std::string_view kEmptyError = "doctor.titles.errors.empty";
inline constexpr std::string_view kModelError = "doctor.titles.errors.model";
inline constexpr std::string_view kTimeoutError = "doctor.titles.errors.timeout";
inline constexpr std::string_view kGenerationError = "doctor.titles.errors.generation";
inline constexpr std::string_view kGenerationDetailError = "doctor.titles.errors.generationDetail";
inline constexpr std::string_view kBusyError = "doctor.titles.errors.busy";

/// One thread as the title view shows it.
struct TitleThread {
  std::string id;
  std::string title;
  std::optional<std::string> name;  // exactly as Codex holds it
  std::int64_t updated_at = 0;

  static constexpr auto schema() {
    return record::define("TitleThread", record::field("id", &TitleThread::id),
                          record::field("title", &TitleThread::title),
                          record::field("name", &TitleThread::name).write_null(),
                          record::field("updatedAt", &TitleThread::updated_at));
  }
  bool operator==(const TitleThread&) const = default;
};

/// One project of the title view.
struct TitleProject {
  std::string id;
  std::string name;

  static constexpr auto schema() {
    return record::define("TitleProject", record::field("id", &TitleProject::id),
                          record::field("name", &TitleProject::name));
  }
  bool operator==(const TitleProject&) const = default;
};

/// One answer of the thread list.
struct TitlePage {
  std::vector<TitleThread> threads;
  std::optional<std::string> next_cursor;

  static constexpr auto schema() {
    return record::define("TitlePage", record::field("threads", &TitlePage::threads),
                          record::field("nextCursor", &TitlePage::next_cursor).write_null());
  }
};

/// A proposed title; `sampled` when the model saw less than the whole discussion.
struct GeneratedTitle {
  std::string title;
  bool sampled = false;

  static constexpr auto schema() {
    return record::define("GeneratedTitle", record::field("title", &GeneratedTitle::title),
                          record::field("sampled", &GeneratedTitle::sampled));
  }
  bool operator==(const GeneratedTitle&) const = default;
};

enum class TitleFormat : std::uint8_t { Concise, Action, Module, Outcome };

/// "concise", "action", "module" or "outcome" (exact case); nothing otherwise.
std::optional<TitleFormat> parse_title_format(std::string_view text);

// ---- records and checks ---------------------------------------------------------------

/// A thread of an app-server answer as the view shows it, or the protocol error.
TitleResult<TitleThread> title_thread_from_json(const boost::json::value& thread);

/// Nothing when `name` and `updatedAt` still match the snapshot, else the changed error.
TitleResult<void> ensure_unchanged(const TitleThread& current, const TitleThread& snapshot);

/// The trimmed title: 1 to 100 characters without control characters.
TitleResult<std::string> validate_title(std::string_view title);

/// Drops repeated ids; a later entry with a greater `updatedAt` takes the earlier one's place.
std::vector<TitleThread> dedupe_threads(std::vector<TitleThread> threads);

/// A non-empty text `nextCursor` of a page result.
std::optional<std::string> next_cursor(const boost::json::value& page);

// ---- the app-server -------------------------------------------------------------------

/// One running title app-server; stopping it (also by destruction) never fails.
class TitleRuntime {
 public:
  explicit TitleRuntime(std::unique_ptr<codex_app_server::NativeRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  ~TitleRuntime() { stop(); }
  TitleRuntime(TitleRuntime&&) = default;
  TitleRuntime& operator=(TitleRuntime&&) = delete;
  TitleRuntime(const TitleRuntime&) = delete;
  TitleRuntime& operator=(const TitleRuntime&) = delete;

  /// One request bounded to 30 seconds: its result, or the failure's text.
  TitleResult<boost::json::value> send(std::string_view method, boost::json::value params);
  codex_app_server::NotificationReceiver subscribe() { return runtime_->subscribe(); }
  /// Ends the child (bounded); later calls do nothing.
  void stop();

 private:
  std::unique_ptr<codex_app_server::NativeRuntime> runtime_;
};

/// The overrides every title app-server gets, isolation overrides first.
std::vector<codex_app_server::OverrideEntry> title_overrides();

/// Starts the app-server of `program` for the Codex home.
TitleResult<TitleRuntime> start_app_server_at(const std::filesystem::path& program,
                                              const std::filesystem::path& codex_home);

/// Finds the Codex command-line tool for the Codex home and starts its app-server;
/// without a usable tool the runtime error, a line feed and the tried locations.
TitleResult<TitleRuntime> start_app_server(const std::filesystem::path& codex_home);

// ---- projects and scope ---------------------------------------------------------------

/// `.codex-global-state.json` of the Codex home: null when missing, else its JSON.
TitleResult<boost::json::value> read_global_state(const std::filesystem::path& codex_home);

/// The legacy project map of this computer ("local:" + Codex home), or null.
boost::json::value legacy_project_map(const boost::json::value& state,
                                      const std::filesystem::path& codex_home);

/// Every app-server project, page by page, in answer order.
TitleResult<std::vector<boost::json::value>> list_projects(TitleRuntime& runtime);

/// Which threads count as one project's.
struct ProjectScope {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::filesystem::path>> roots;
  boost::json::value assignments;
};

TitleResult<ProjectScope> load_project_scope(TitleRuntime& runtime, const std::filesystem::path& codex_home,
                                             std::string_view project_id);

bool thread_in_scope(const ProjectScope& scope, const boost::json::value& thread);

/// The thread (with "thread/read", no turns) when it belongs to the project.
TitleResult<boost::json::value> read_project_thread(TitleRuntime& runtime,
                                                    const std::filesystem::path& codex_home,
                                                    std::string_view project_id, std::string_view thread_id);

TitleResult<TitleThread> read_title_thread(TitleRuntime& runtime, const std::filesystem::path& codex_home,
                                           std::string_view project_id, std::string_view thread_id);

// ---- the four operations --------------------------------------------------------------

/// The app-server's projects merged with the desktop application's local projects.
TitleResult<std::vector<TitleProject>> title_projects(TitleRuntime& runtime,
                                                      const std::filesystem::path& codex_home);

/// One page of the project's threads, starting at `cursor`.
TitleResult<TitlePage> title_threads(TitleRuntime& runtime, const std::filesystem::path& codex_home,
                                     std::string_view project_id, std::optional<std::string> cursor);

/// What a generation is asked for.
struct GenerationRequest {
  std::string project_id;
  TitleThread source;
  TitleFormat format = TitleFormat::Concise;
  std::string language;
  std::optional<std::string> model;
};

TitleResult<GeneratedTitle> generate_titles(TitleRuntime& runtime, const std::filesystem::path& codex_home,
                                            const GenerationRequest& request);

/// Renames the thread when it is still the snapshot; answers it as read back.
TitleResult<TitleThread> apply_title(TitleRuntime& runtime, const std::filesystem::path& codex_home,
                                     std::string_view project_id, const TitleThread& source,
                                     std::string_view title);

}  // namespace larkspan::doctor::titles
