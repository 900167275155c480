// Codex's global state: the lenient readers and the merge of the inbox into it.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <set>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/support/guarded.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "codex/config/codex_config.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::receive {
namespace {

namespace fs = std::filesystem;
// 256 MiB, handed to the file reader as its bound for the state file.
constexpr std::uint64_t kMaxStateBytes = 256ull * 1024 * 1024;

// Wall-clock time since the Unix epoch, the unit in which the merge writes `createdAt` and
// `updatedAt`.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes integers only. An unsigned value above INT64_MAX gives nothing instead of wrapping to a
// negative one, and a number stored as a double gives nothing too; the merge then uses the current
// time for `createdAt`.
std::optional<std::int64_t> as_i64(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// Creates the member when it is missing and replaces a value of another type by an empty object.
// The reference lasts only until another key is added to `state`, which may move its elements.
boost::json::object& object_member(boost::json::object& state, std::string_view key) {
  auto& slot = state[key];
  if (!slot.is_object()) slot = boost::json::object();
  return slot.get_object();
}

boost::json::array& array_member(boost::json::object& state, std::string_view key) {
  auto& slot = state[key];
  if (!slot.is_array()) slot = boost::json::array();
  return slot.get_array();
}

}  // namespace

// The `source` mark tells the entries written by the merge from the user's own projects. An entry
// without it, or with a value that isn't a string, counts as the user's.
bool workspace_made(const boost::json::object& project) {
  const auto* source = project.if_contains("source");
  return source != nullptr && source->is_string() && source->get_string() == kProjectSource;
}

namespace {

// Appends to the whole name, so "state.json" becomes "state.json.lk-dev-tmp" in the same
// directory. Staying there lets the rename in write_state replace the file without crossing file
// systems.
fs::path side_file(const fs::path& state_file, std::string_view suffix) {
  return fs::path(state_file.string() + std::string(suffix));
}

// Writes the full text to a side file first and then renames it over the state. A failure before
// the rename leaves the present state file as it was.
AppResult<void> write_state(const fs::path& path, const boost::json::object& state) {
  const std::string bytes = json_text::compact(boost::json::value(state));
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    // Keeps one generation, the state just before this write. A failed backup is logged and
    // doesn't stop the write.
    fs::copy_file(path, side_file(path, ".lk-dev-bak"), fs::copy_options::overwrite_existing, ec);
    if (ec) spdlog::warn("Codex state backup failed: {}", ec.message());
  }
  const auto temporary = side_file(path, ".lk-dev-tmp");
  if (auto written = config::write_file_atomic(temporary, bytes); !written)
    return fail(AppError::msg("Codex state write failed: " + written.error().display()));
  fs::rename(temporary, path, ec);
  if (ec) return fail(AppError::msg("Codex state replace failed: " + ec.message()));
  return {};
}

}  // namespace

// The strict reader, used by the merge: a file that can't be read or parsed is an error, so the
// merge can't write a nearly empty state over it. Only a file that doesn't exist counts as an
// empty state.
AppResult<boost::json::object> parse_codex_state(const fs::path& path) {
  std::error_code ec;
  // When the existence check itself fails, `ec` is set and the read below goes ahead to report the
  // actual problem.
  if (!fs::exists(path, ec) && !ec) return boost::json::object();
  auto bytes = codex_config::read_file_bytes(path, kMaxStateBytes);
  if (!bytes) return fail(AppError::msg("Codex state could not be read: " + bytes.error().display()));
  boost::system::error_code parse_error;
  auto value = json_read::parse(*bytes, parse_error);
  if (parse_error) return fail(AppError::msg("Codex state is not valid JSON: " + parse_error.message()));
  if (!value.is_object()) return fail(AppError::msg("Codex state is not a JSON object"));
  return std::move(value.get_object());
}

// The lenient reader, for callers that only look things up. An unreadable state becomes an empty
// one with a warning, so its result must not be written back.
boost::json::object read_codex_state(const fs::path& path) {
  auto state = parse_codex_state(path);
  if (state) return std::move(*state);
  spdlog::warn("{}", state.error().display());
  return {};
}

// Project id to name. Entries without a string name are left out, so the merge treats their ids as
// not being in Codex when it files threads.
std::map<std::string, std::string> local_project_names(const boost::json::object& state) {
  std::map<std::string, std::string> names;
  const auto* local = state.if_contains("local-projects");
  if (!local || !local->is_object()) return names;
  for (const auto& [id, entry] : local->get_object()) {
    if (!entry.is_object()) continue;
    const auto* name = entry.get_object().if_contains("name");
    if (name && name->is_string()) names[std::string(id)] = std::string(name->get_string());
  }
  return names;
}

// Searches the map of each host in turn and returns the first string found for the id. The merge
// uses it to see whether a project still awaits import, the thread import to fill in `projectId`.
std::optional<std::string> app_server_project_id(const boost::json::object& state,
                                                 std::string_view project_id) {
  const auto* hosts = state.if_contains("app-server-project-id-by-legacy-project-id-by-host");
  if (!hosts || !hosts->is_object()) return std::nullopt;
  for (const auto& [host, ids] : hosts->get_object()) {
    if (!ids.is_object()) continue;
    const auto* id = ids.get_object().if_contains(project_id);
    if (id && id->is_string()) return std::string(id->get_string());
  }
  return std::nullopt;
}

// Moves the inbox into the state in two passes, projects first and then threads, because a thread
// may belong to a project added in the same merge. Both files are changed in memory and written at
// the end.
AppResult<ReceiveApplyReport> merge_projects_into_codex_state(const fs::path& data_dir,
                                                              const fs::path& codex_home) {
  const auto path = codex_home / kCodexStateFileName;
  auto parsed = parse_codex_state(path);
  if (!parsed) return fail(std::move(parsed.error()));
  boost::json::object state = std::move(*parsed);
  // Held until the return, so loading, changing and saving the inbox is one step for everyone else
  // who takes this lock.
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  // A copy to compare with at the end, so an unchanged inbox isn't saved.
  const Inbox before = inbox;
  ReceiveApplyReport report;
  const std::int64_t now = now_millis();

  // Taken before any project is added: a clash is reported against what Codex already had, not
  // against another project of this delivery.
  const auto names_before = local_project_names(state);
  std::set<std::string> refused;
  // One clash warning per merge is enough. A clash doesn't keep the project out, as projects are
  // told apart by id.
  bool clash_reported = false;
  for (const auto& [id, project] : inbox.projects) {
    if (!clash_reported) {
      const auto wanted = service::trim_unicode(project.name);
      for (const auto& [other_id, other_name] : names_before) {
        // The project's own id is passed over, so delivering the same project again is no clash
        // with itself.
        if (other_id != id && service::trim_unicode(other_name) == wanted) {
          report.warnings.push_back("A different project named \"" + project.name +
                                    "\" already exists in Codex");
          clash_reported = true;
          break;
        }
      }
    }
    auto& local = object_member(state, "local-projects");
    const boost::json::value* existing = local.if_contains(id);
    const boost::json::object* old = existing && existing->is_object() ? &existing->get_object() : nullptr;
    if (old != nullptr && !workspace_made(*old)) {
      // One of the user's own Codex projects has this id: it is never replaced, and the
      // delivered threads of that project stay outside it.
      report.warnings.push_back("\"" + project.name +
                                "\" was not added: a project of your own in Codex has the same id");
      refused.insert(id);
      continue;
    }
    // An update keeps the first creation time; a new entry, or one without a usable time, gets the
    // current one.
    const auto created = old ? as_i64(old->if_contains("createdAt")) : std::nullopt;
    boost::json::array roots;
    // Delivered folders win. When none came, those of the existing entry are kept, so an update
    // without paths doesn't empty the list.
    if (!project.root_paths.empty()) {
      for (const auto& root : project.root_paths) roots.emplace_back(root);
    } else if (old) {
      if (const auto* kept = old->if_contains("rootPaths"); kept && kept->is_array())
        roots = kept->get_array();
    }
    boost::json::object entry;
    entry["id"] = id;
    entry["name"] = project.name;
    entry["rootPaths"] = std::move(roots);
    entry["createdAt"] = created.value_or(now);
    entry["updatedAt"] = now;
    entry["source"] = kProjectSource;
    // Has to come before array_member below: adding "project-order" to `state` may move its
    // elements and leave `local` dangling. This also overwrites what `old` points to, so
    // everything needed from it was copied before.
    local[id] = std::move(entry);
    auto& order = array_member(state, "project-order");
    bool listed = false;
    for (const auto& element : order) listed = listed || (element.is_string() && element.get_string() == id);
    // Added at the end only when missing, so a project that was already listed keeps its place in
    // the order.
    if (!listed) order.emplace_back(id);
    // No app-server id is known for the project yet, so it is queued. It may be queued already
    // from an earlier merge, hence the sort and unique after the loop.
    if (!app_server_project_id(state, id)) inbox.awaiting_import.push_back(id);
    report.projects.push_back(project.name);
  }
  // Clears refused projects too: their warning is given once and they aren't tried again.
  inbox.projects.clear();
  std::sort(inbox.awaiting_import.begin(), inbox.awaiting_import.end());
  inbox.awaiting_import.erase(std::unique(inbox.awaiting_import.begin(), inbox.awaiting_import.end()),
                              inbox.awaiting_import.end());

  auto names_after = local_project_names(state);
  // A refused id does exist in Codex, but as the user's own project. Without this line the
  // delivered threads would be filed into it.
  for (const auto& id : refused) names_after.erase(id);
  std::vector<std::string> filed_now;
  for (const auto& [id, thread] : inbox.threads) {
    // Threads that aren't ready stay in the inbox for a later merge. The code below dereferences
    // `codex_thread_id`, so it relies on this check to let through only threads that have one.
    if (!ready_to_file(thread)) continue;
    const std::string name = display_name(thread);
    // The thread still counts as filed here and leaves the inbox; it just gets no assignment and
    // isn't listed in the report.
    if (thread.project_id && !names_after.contains(*thread.project_id)) {
      report.warnings.push_back("\"" + name + "\" stays outside a project: its project is not in Codex");
    } else if (thread.project_id) {
      auto& assignments = object_member(state, "thread-project-assignments");
      assignments[*thread.codex_thread_id] =
          boost::json::object{{"projectKind", "local"}, {"projectId", *thread.project_id}};
      report.threads.push_back(name);
    } else {
      report.threads.push_back(name);
    }
    // Only noted here and erased after the loop, since erasing the current element would break the
    // iteration.
    filed_now.push_back(id);
  }
  for (const auto& id : filed_now) {
    inbox.threads.erase(id);
    inbox.filed.push_back(id);
  }
  std::sort(inbox.filed.begin(), inbox.filed.end());
  inbox.filed.erase(std::unique(inbox.filed.begin(), inbox.filed.end()), inbox.filed.end());
  if (inbox.filed.size() > kFiledLimit) {
    // The list only keeps a delivery from being queued twice: past its bound the first ids
    // in sort order go, never one filed in this merge.
    std::vector<std::string> kept;
    // With two ids over the limit, surplus is 2 and the first two that weren't filed just now are
    // dropped. If fewer such ids exist than the surplus, the list stays above the limit this time.
    std::size_t surplus = inbox.filed.size() - kFiledLimit;
    for (auto& id : inbox.filed) {
      if (surplus > 0 && std::find(filed_now.begin(), filed_now.end(), id) == filed_now.end()) {
        --surplus;
        continue;
      }
      kept.push_back(std::move(id));
    }
    inbox.filed = std::move(kept);
  }

  // The state is written before the inbox. If that write fails, the inbox still holds everything
  // for the next try. If only the inbox save fails, the next merge repeats the same work under the
  // same ids, which replaces entries instead of doubling them.
  if (!report.projects.empty() || !report.threads.empty()) {
    if (auto written = write_state(path, state); !written) return fail(std::move(written.error()));
  }
  // Also true when the state wasn't written, for example when the only project was refused: the
  // inbox must still forget it.
  if (inbox != before) {
    if (auto saved = save_inbox(data_dir, inbox); !saved) return fail(std::move(saved.error()));
  }
  return report;
}

namespace {
struct ControlTag;
// The one slot that set_chatgpt_control fills and chatgpt_control reads.
auto& control_slot() { return process_wide<ControlTag, ChatGptControl>(); }
}  // namespace

void set_chatgpt_control(ChatGptControl control) { control_slot().set(std::move(control)); }

ChatGptControl chatgpt_control() {
  auto control = control_slot().get();
  // Without the desktop application's control, ChatGPT counts as not running.
  if (!control.is_running) control.is_running = [] { return false; };
  if (!control.quit) control.quit = []() -> AppResult<bool> { return false; };
  if (!control.launch)
    control.launch = []() -> AppResult<void> {
      return fail(AppError::msg("Could not launch the official ChatGPT app."));
    };
  return control;
}

// Quits ChatGPT, merges, and launches it again if it had been running. When quitting fails,
// nothing is merged and the error is returned.
AppResult<ReceiveApplyReport> apply_with_chatgpt_closed(const fs::path& data_dir,
                                                        const fs::path& codex_home) {
  const auto control = chatgpt_control();
  auto quit = control.quit();
  if (!quit) return fail(std::move(quit.error()));
  const bool was_running = *quit;
  auto merged = merge_projects_into_codex_state(data_dir, codex_home);
  AppResult<void> restarted;
  // Comes before the merge's error is looked at, so that a failed merge doesn't leave the user
  // with ChatGPT closed.
  if (was_running) restarted = control.launch();
  if (!merged) return fail(std::move(merged.error()));
  // The merge is already on disk at this point, so a failed launch is added as a warning and
  // doesn't turn the result into an error.
  if (!restarted) merged->warnings.push_back("ChatGPT could not be reopened: " + restarted.error().display());
  merged->restarted = was_running;
  return merged;
}

}  // namespace larkspan::workspace::receive
