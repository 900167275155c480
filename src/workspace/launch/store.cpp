// The launch store file, its lock, the launch opening set, the folder rule, the state rule
// and the store operations of the launch run and the report delivery.
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>

#include "base/config/files.hpp"
#include "base/config/state_file.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/core/time_text.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/launch/store_update.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::record {

// Times are stored as text. Another kind of value and a text that does not parse are reported as
// separate errors, and out is left untouched in both cases.
bool Codec<workspace::launch::Time>::read(const Node& in, workspace::launch::Time& out, Reader& r) {
  if (in.kind != Node::Kind::String) return r.invalid_type(in, "an RFC 3339 date-time");
  auto at = proxy::core::parse_rfc3339(in.string);
  if (!at) return r.invalid_value(in, "an RFC 3339 date-time");
  out.at = std::chrono::time_point_cast<workspace::launch::Clock::duration>(*at);
  return true;
}

boost::json::value Codec<workspace::launch::Time>::write(const workspace::launch::Time& v) {
  return boost::json::string(proxy::core::rfc3339_utc_z(v.at));
}

}  // namespace larkspan::record

namespace larkspan::workspace::launch {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxStoreBytes = 64ull * 1024 * 1024;

// Allocated once and never destroyed, so a token released late in program exit still finds a live
// mutex. The set below and the store lock follow the same pattern.
std::mutex& opening_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}
// Ids of launches being opened by this process. Access it only under opening_lock. It lives in
// memory alone, so it is empty after a restart even if the file still says Opening.
std::set<std::string>& opening_ids() {
  static auto* ids = new std::set<std::string>();
  return *ids;
}

// The parser may hold an integer as signed or unsigned; an unsigned one counts only up to
// 9223372036854775807, the largest signed 64-bit value.
bool is_i64(const boost::json::value* v) {
  return v && (v->is_int64() || (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)));
}

const boost::json::object* local_project_entry(const boost::json::object& state,
                                               const std::string& project_id) {
  const auto* local = state.if_contains("local-projects");
  if (!local || !local->is_object()) return nullptr;
  const auto* entry = local->get_object().if_contains(project_id);
  return entry && entry->is_object() ? &entry->get_object() : nullptr;
}

// The error code form makes an unreachable or malformed path read as no directory where the other
// form would throw.
bool is_directory(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(fs::path(folder), ec);
}

PendingReport report(LaunchReportStatus status, std::string_view detail) {
  return PendingReport{status, clip(detail, kReportDetailChars)};
}

}  // namespace

// Cuts first and trims after, so a space left at the end by the cut goes too: "ab cd" cut to 3
// characters gives "ab".
std::string clip(std::string_view text, std::size_t chars) {
  return std::string(service::trim_unicode(service::cut_chars(text, chars)));
}

// The states a launch can still leave. Any other state is final for next_transition, cannot be
// opened by mark_launch_opening, and becomes open to pruning.
bool is_pending(LaunchState state) {
  return state == LaunchState::FolderMissing || state == LaunchState::Waiting ||
         state == LaunchState::Opening;
}

// Guards the store file across a whole read, change and write. It is not recursive, so code
// running inside an update_store callback must not call update_store, clear_launches,
// launch_thread_id or pending_reports. When both locks are needed, this one is taken before
// opening_lock, as mark_launch_opening does.
std::mutex& store_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

namespace {

/// The store file as read: its store, and why the file is there but holds none (too large, or a
/// text that does not read as a store).
struct StoreRead {
  LaunchStore store;
  std::optional<std::string> damaged;
};

StoreRead read_store(const fs::path& data_dir) {
  StoreRead out;
  auto text = config::read_state_file(data_dir / kLaunchesFileName, kMaxStoreBytes);
  if (!text) {
    if (text.error().fault == files::ReadFault::TooLarge) out.damaged = text.error().reason();
    return out;
  }
  // No text means there is no store yet, which is not damage, so nothing is set aside later.
  if (!*text) return out;
  auto store = record::from_text<LaunchStore>(**text);
  if (!store) {
    out.damaged = store.error().text();
    return out;
  }
  // Fills in the time of receipt for records stored without one. The next write for another change
  // saves it.
  const Time now{Clock::now()};
  for (auto& [id, launch] : store->launches)
    if (!launch.received_at) launch.received_at = now;
  out.store = std::move(*store);
  return out;
}

}  // namespace

// Takes no lock and drops the reason for damage. A caller that needs a view consistent with
// writers holds store_lock, as launch_thread_id and pending_reports do.
LaunchStore load_launches(const fs::path& data_dir) { return read_store(data_dir).store; }

// Replaces the whole file with the given store. Called alone it can overwrite a change made since
// the store was read; update_store avoids this by holding the lock from read to write.
LaunchResult<void> save_launches(const fs::path& data_dir, const LaunchStore& store) {
  auto written = config::write_state_file(data_dir / kLaunchesFileName, record::to_pretty(store));
  if (!written) return std::unexpected("workspace launch state write failed: " + written.error().display());
  return {};
}

void clear_launches(const fs::path& data_dir) {
  std::lock_guard lock(store_lock());
  std::error_code ec;
  fs::remove(data_dir / kLaunchesFileName, ec);
}

// The way to change the store: reads it under the lock, lets change edit it in memory, and writes
// it only if it differs. The callback has no way to report failure, so callers carry results out
// through captured variables, and those count only if this returns success.
LaunchResult<void> update_store(const fs::path& data_dir, const std::function<void(LaunchStore&)>& change) {
  std::lock_guard lock(store_lock());
  auto read = read_store(data_dir);
  // Taken after read_store has filled missing receipt times, so that filling alone does not cause
  // a write.
  const auto before = record::to_value(read.store);
  change(read.store);
  // An update that changes nothing leaves the disk alone, and a damaged file then stays in place
  // until there is something to save.
  if (record::to_value(read.store) == before) return {};
  // A file that reads as no store holds launches all the same: it goes aside, not under the
  // new file.
  if (read.damaged) {
    std::error_code ec;
    const auto aside = config::set_aside_damaged_state_file(data_dir / kLaunchesFileName, ec);
    // If the damaged file cannot be moved, the update stops here, since saving would overwrite the
    // launches it may still hold.
    if (ec) {
      return std::unexpected("workspace launch state write failed: " +
                             error::path_text(data_dir / kLaunchesFileName) + ": " + ec.message());
    }
    spdlog::warn(
        "Workspace launch file could not be read ({}); it was moved to {} and the launches start empty",
        *read.damaged, error::path_text(aside));
  }
  return save_launches(data_dir, read.store);
}

// Frees the launch for another opening. A token whose id was taken by a move holds none and
// releases nothing, so each id is erased by its last holder only.
OpeningToken::~OpeningToken() {
  if (!id_) return;
  std::lock_guard lock(opening_lock());
  opening_ids().erase(*id_);
}

std::optional<OpeningToken> enter_opening_set(const std::string& launch_id) {
  std::lock_guard lock(opening_lock());
  // The insert is both test and claim under one lock, so of two threads opening the same launch
  // just one gets a token.
  if (!opening_ids().insert(launch_id).second) return std::nullopt;
  return OpeningToken(launch_id);
}

bool launch_is_opening(const std::string& launch_id) {
  std::lock_guard lock(opening_lock());
  return opening_ids().contains(launch_id);
}

namespace {

// Finds the folder for a project. The folder chosen in the store wins as long as it still exists;
// otherwise the project's entry in the Codex state is used.
std::optional<std::string> resolve_in_state(const LaunchStore& store, const boost::json::object& state,
                                            const std::string& project_id) {
  if (auto chosen = store.folders.find(project_id);
      chosen != store.folders.end() && is_directory(chosen->second))
    return chosen->second;
  const auto* entry = local_project_entry(state, project_id);
  if (!entry) return std::nullopt;
  const auto* roots = entry->if_contains("rootPaths");
  if (!roots || !roots->is_array()) return std::nullopt;
  for (const auto& root : roots->get_array()) {
    if (!root.is_string()) continue;
    std::string folder(root.get_string());
    // The first text entry decides, and later roots are not tried. With roots 5, "/gone" and
    // "/here", the number is skipped and a missing "/gone" gives no folder, even if "/here"
    // exists.
    if (is_directory(folder)) return folder;
    return std::nullopt;
  }
  return std::nullopt;
}

// True when the state lists the project with an integer createdAt and this very folder among its
// roots. Paths are compared as text, so "/work/a/" does not match "/work/a".
bool known_at(const boost::json::object& state, const std::string& project_id, const std::string& folder) {
  const auto* entry = local_project_entry(state, project_id);
  if (!entry || !is_i64(entry->if_contains("createdAt"))) return false;
  const auto* roots = entry->if_contains("rootPaths");
  if (!roots || !roots->is_array()) return false;
  for (const auto& root : roots->get_array())
    if (root.is_string() && root.get_string() == folder) return true;
  return false;
}

}  // namespace

// Takes no store lock, which lets mark_launch_opening call it from inside update_store.
std::optional<std::string> resolve_launch_folder(const LaunchStore& store, const fs::path& codex_home,
                                                 const std::string& project_id) {
  const auto state = receive::read_codex_state(codex_home / receive::kCodexStateFileName);
  return resolve_in_state(store, state, project_id);
}

TransitionContext folder_status(const LaunchStore& store, const fs::path& codex_home,
                                const std::string& project_id, bool chatgpt_running, Clock::time_point now) {
  const auto state = receive::read_codex_state(codex_home / receive::kCodexStateFileName);
  return folder_status_in(store, state, project_id, chatgpt_running, now);
}

// Works on a state that is already read, so a sync round can check many launches with one file
// read. folder_status is the form for a single check.
TransitionContext folder_status_in(const LaunchStore& store, const boost::json::object& state,
                                   const std::string& project_id, bool chatgpt_running,
                                   Clock::time_point now) {
  TransitionContext context;
  context.folder = resolve_in_state(store, state, project_id);
  context.now = now;
  context.chatgpt_running = chatgpt_running;
  // Without a folder the project is never known, whatever the state says about it.
  context.known = context.folder && known_at(state, project_id, *context.folder);
  return context;
}

// Decides how a launch already in the store moves on; it changes nothing itself. Expiry is tested
// before the state, so any pending launch ends on time, and a launch expiring exactly now is
// expired.
Transition next_transition(const LaunchRecord& record, const TransitionContext& context) {
  if (!is_pending(record.state)) return Transition::Keep;
  if (record.request.expires_at.at <= context.now) return Transition::Expire;
  switch (record.state) {
    case LaunchState::Waiting:
      // ChatGPT is running and now knows the folder, so the restart being waited for is no longer
      // needed. A focus launch is thereby done, while a new thread still has to be opened, so it
      // goes back to a plain wait.
      if (record.needs_restart && context.chatgpt_running && context.known)
        return record.request.open_mode == LaunchOpenMode::Focus ? Transition::ShownAfterRestart
                                                                 : Transition::Wait;
      return Transition::Keep;
    case LaunchState::FolderMissing:
      if (!context.folder) return Transition::Keep;
      // Once a folder is found, a running ChatGPT that does not know it must restart first. With
      // ChatGPT closed there is nothing to restart, and a plain wait is enough.
      if (context.chatgpt_running) return context.known ? Transition::Wait : Transition::WaitForRestart;
      return Transition::Wait;
    default:
      return Transition::Keep;
  }
}

// Writes a transition into the record together with the report that goes with it. A new report
// replaces one not yet sent, so only the latest status goes out.
void apply_transition(LaunchRecord& record, Transition transition, Clock::time_point now) {
  const LaunchRecord before = record;
  switch (transition) {
    case Transition::Wait:
      record.state = LaunchState::Waiting;
      record.needs_restart = false;
      record.report = report(LaunchReportStatus::QueuedUntilRestart, "waiting for the member to open it");
      break;
    case Transition::WaitForRestart:
      record.state = LaunchState::Waiting;
      record.needs_restart = true;
      record.report =
          report(LaunchReportStatus::QueuedUntilRestart, "waiting for the member; opening restarts ChatGPT");
      break;
    case Transition::Expire:
      record.state = LaunchState::Expired;
      // Expiry sends nothing, and an unsent waiting report is dropped because it no longer holds.
      record.report.reset();
      break;
    case Transition::NeedFolder:
      record.state = LaunchState::FolderMissing;
      record.report = report(LaunchReportStatus::FolderMissing, "waiting for the member to choose a folder");
      break;
    // Only makes the launch ready: mark_launch_opening later sets Opening, and finish_launch
    // reports the result, so no waiting report is made here.
    case Transition::OpenNow:
      record.state = LaunchState::Waiting;
      record.needs_restart = false;
      break;
    case Transition::ShownAfterRestart:
      record.state = LaunchState::Opened;
      record.report = report(LaunchReportStatus::Opened, "shown after ChatGPT restarted");
      break;
    case Transition::Keep:
      break;
  }
  // The time moves only on a real change. Repeating the same wait each round leaves the record
  // equal, which spares a file write.
  if (!(record == before)) record.updated_at = Time{now};
}

LaunchView launch_view(const LaunchStore& store, const LaunchRecord& record) {
  const auto& request = record.request;
  LaunchView view;
  view.id = request.id;
  view.project_id = request.project_id;
  view.project_name = request.project_name;
  view.open_mode = request.open_mode;
  if (request.thread_template) {
    const auto& t = *request.thread_template;
    view.template_title = t.title;
    if (!t.prompt.empty()) view.prompt = t.prompt;
    if (!t.developer_instructions.empty()) view.developer_instructions = t.developer_instructions;
  }
  view.requested_by = request.requested_by;
  view.requested_by_self = request.requested_by_self;
  view.state = record.state;
  // A stored Opening that this process is not working on is shown as waiting, so a launch left
  // over from an ended run can be opened again. The file itself is not changed.
  if (record.state == LaunchState::Opening && !launch_is_opening(request.id))
    view.state = LaunchState::Waiting;
  view.needs_restart = record.needs_restart;
  // Shows only the folder chosen in the store, without checking that it exists; a folder found
  // through the Codex state is not shown.
  if (auto chosen = store.folders.find(request.project_id); chosen != store.folders.end())
    view.folder = chosen->second;
  view.detail = record.detail;
  view.expires_at = request.expires_at;
  return view;
}

// Claims a pending launch for opening and hands back its request, its folder and the token that
// holds the claim. The caller keeps the token for as long as the opening runs, since dropping it
// lets the launch be opened again.
LaunchResult<Opening> mark_launch_opening(const fs::path& data_dir, const std::string& launch_id,
                                          const fs::path& codex_home) {
  std::optional<LaunchResult<Opening>> result;
  auto updated = update_store(data_dir, [&](LaunchStore& store) {
    const auto now = Clock::now();
    auto found = store.launches.find(launch_id);
    if (found == store.launches.end() || !is_pending(found->second.state)) {
      result = std::unexpected(std::string("This launch is no longer waiting."));
      return;
    }
    auto& record = found->second;
    if (now >= record.request.expires_at.at) {
      result = std::unexpected(std::string("This launch has expired."));
      return;
    }
    auto folder = resolve_launch_folder(store, codex_home, record.request.project_id);
    if (!folder) {
      apply_transition(record, Transition::NeedFolder, now);
      // A missing folder is a success without folder and token, so callers must test the folder
      // before going on. The launch now waits in FolderMissing and is reported as such.
      result = Opening{record.request, std::nullopt, std::nullopt};
      return;
    }
    // Claimed before the record changes, so a second attempt is turned away with the stored state
    // intact.
    auto token = enter_opening_set(launch_id);
    if (!token) {
      result = std::unexpected(std::string("This launch is already opening."));
      return;
    }
    record.state = LaunchState::Opening;
    record.updated_at = Time{now};
    Opening opening{record.request, std::move(folder), std::nullopt};
    opening.token.emplace(std::move(*token));
    result = std::move(opening);
  });
  // On a failed write the result is destroyed on return, and its token with it, so the id leaves
  // the opening set and a later attempt is possible.
  if (!updated) return std::unexpected(std::move(updated.error()));
  return std::move(*result);
}

std::optional<std::string> launch_thread_id(const fs::path& data_dir, const std::string& launch_id) {
  std::lock_guard lock(store_lock());
  const auto store = load_launches(data_dir);
  auto found = store.launches.find(launch_id);
  if (found == store.launches.end()) return std::nullopt;
  return found->second.thread_id;
}

// An id no longer in the store changes nothing and still counts as success.
LaunchResult<void> record_thread_id(const fs::path& data_dir, const std::string& launch_id,
                                    const std::string& thread_id) {
  return update_store(data_dir, [&](LaunchStore& store) {
    if (auto found = store.launches.find(launch_id); found != store.launches.end())
      found->second.thread_id = thread_id;
  });
}

// Stores how an opening ended and returns the launch as it now looks, or nothing if the record has
// gone. An error starting with kRetryAfterQuit is not a failure: the launch waits again for a
// restart.
LaunchResult<std::optional<LaunchView>> finish_launch(const fs::path& data_dir, const std::string& launch_id,
                                                      const Outcome& outcome) {
  std::optional<LaunchView> view;
  auto updated = update_store(data_dir, [&](LaunchStore& store) {
    auto found = store.launches.find(launch_id);
    if (found == store.launches.end()) return;
    auto& record = found->second;
    if (outcome) {
      record.state = LaunchState::Opened;
      record.detail.reset();
      record.report = report(LaunchReportStatus::Opened, *outcome);
    } else if (outcome.error().starts_with(kRetryAfterQuit)) {
      record.state = LaunchState::Waiting;
      record.needs_restart = true;
      // The marker is cut off so that only the readable remainder is kept as detail. The report is
      // left as it was, because the launch is still waiting.
      record.detail = outcome.error().substr(kRetryAfterQuit.size());
    } else {
      record.state = LaunchState::Failed;
      record.detail = outcome.error();
      record.report = report(LaunchReportStatus::Failed, outcome.error());
    }
    record.updated_at = Time{Clock::now()};
    view = launch_view(store, record);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return view;
}

// Lists each unsent report as its launch id and exact body text. Send the body unchanged and pass
// the same text to mark_report_delivered, which uses it to recognize the report.
std::vector<std::pair<std::string, std::string>> pending_reports(const fs::path& data_dir) {
  std::lock_guard lock(store_lock());
  const auto store = load_launches(data_dir);
  std::vector<std::pair<std::string, std::string>> reports;
  for (const auto& [id, record] : store.launches)
    if (record.report) reports.emplace_back(id, record::to_compact(*record.report));
  return reports;
}

void mark_report_delivered(const fs::path& data_dir, const std::string& launch_id,
                           const std::string& sent_body) {
  auto updated = update_store(data_dir, [&](LaunchStore& store) {
    auto found = store.launches.find(launch_id);
    if (found == store.launches.end() || !found->second.report) return;
    // The status may change while a report is on its way. If the waiting report was sent and the
    // launch has since opened, the texts differ and the newer report stays for the next delivery.
    if (record::to_compact(*found->second.report) == sent_body) found->second.report.reset();
  });
  // A failed write is only logged: the report remains in the file, so pending_reports offers it
  // again.
  if (!updated) spdlog::warn("{}", updated.error());
}

}  // namespace larkspan::workspace::launch

namespace larkspan::workspace::launch {

OpeningToken& OpeningToken::operator=(OpeningToken&& other) noexcept {
  if (this != &other) {
    // Takes over the old id and releases it at the end of this block, so a launch held before the
    // assignment does not stay marked as opening.
    OpeningToken dropped(std::move(*this));
    id_ = std::exchange(other.id_, std::nullopt);
  }
  return *this;
}

// Builds the link that opens a new thread in a folder. Each byte other than an ASCII letter or
// digit is percent-encoded, including slashes, dots and each byte of a UTF-8 character: "/a b"
// ends the link as %2Fa%20b.
std::string new_thread_link(std::string_view folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = "codex://new?path=";
  for (const char c : folder) {
    // Made unsigned first, because a negative char would shift to a negative index into the hex
    // digits below.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
      link.push_back(c);
    } else {
      link.push_back('%');
      link.push_back(kHex[byte >> 4]);
      link.push_back(kHex[byte & 0xF]);
    }
  }
  return link;
}

}  // namespace larkspan::workspace::launch
