// The project list, the thread list and the apply of the title view.
#include <boost/json/object.hpp>
#include <mutex>
#include <set>

#include "doctor/titles/json_members.hpp"
#include "doctor/titles/titles.hpp"

namespace larkspan::doctor::titles {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr int kThreadPageLimit = 50;
// Bounds one call to 10 requests, so at 50 threads a page it looks through at most 500 threads
// before it answers.
constexpr int kThreadRequestsPerCall = 10;

/// Applies run one at a time, so two cannot pass the change check with one snapshot.
std::mutex& apply_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Joins two sources: the app-server's projects come first, then those under "local-projects" in
// the global state. A local project whose id is already listed only replaces the name, so the
// local name wins; otherwise it is added at the end. A server project without id or name fails the
// whole list, while a local one falls back to its key.
TitleResult<std::vector<TitleProject>> title_projects(TitleRuntime& runtime, const fs::path& codex_home) {
  auto listed = list_projects(runtime);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<TitleProject> projects;
  for (const auto& project : *listed) {
    auto id = text_member(project, "id");
    auto name = text_member(project, "name");
    if (!id || !name) return std::unexpected(std::string(kProtocolError));
    projects.push_back({std::move(*id), std::move(*name)});
  }
  auto state = read_global_state(codex_home);
  if (!state) return std::unexpected(std::move(state.error()));
  const json::value legacy = legacy_project_map(*state, codex_home);
  const auto* locals = member(*state, "local-projects");
  if (!locals || !locals->is_object()) return projects;
  for (const auto& entry : locals->get_object()) {
    const std::string legacy_id = text_member(entry.value(), "id").value_or(std::string(entry.key()));
    // Translates an old id into its present one where the legacy map knows it, else keeps it. If
    // the map turns "a" into "b" and the server lists "b", the local entry renames "b" and no
    // second project appears.
    const std::string id = text_member(legacy, legacy_id).value_or(legacy_id);
    std::string name = text_member(entry.value(), "name").value_or(legacy_id);
    auto known =
        std::find_if(projects.begin(), projects.end(), [&](const TitleProject& p) { return p.id == id; });
    if (known != projects.end()) {
      known->name = std::move(name);
    } else {
      projects.push_back({id, std::move(name)});
    }
  }
  return projects;
}

TitleResult<TitlePage> title_threads(TitleRuntime& runtime, const fs::path& codex_home,
                                     std::string_view project_id, std::optional<std::string> cursor) {
  auto scope = load_project_scope(runtime, codex_home, project_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::vector<TitleThread> collected;
  std::set<std::string> seen;
  std::optional<std::string> page_cursor;
  // Goes on past pages that hold no thread of the project, and stops at the first page with a
  // match, at the end of the list or after the tenth request. An empty result with a cursor
  // therefore means "continue from here", not "no threads".
  for (int requests = 0; requests < kThreadRequestsPerCall; ++requests) {
    json::object params;
    params["limit"] = kThreadPageLimit;
    params["cursor"] = cursor ? json::value(*cursor) : json::value(nullptr);
    params["modelProviders"] = json::array{};
    params["sortKey"] = "updated_at";
    params["archived"] = false;
    auto page = runtime.send("thread/list", std::move(params));
    if (!page) return std::unexpected(std::move(page.error()));
    const auto* data = member(*page, "data");
    if (!data || !data->is_array()) return std::unexpected(std::string(kProtocolError));
    for (const auto& thread : data->get_array()) {
      // The scope test comes before the conversion, so a malformed record outside the project is
      // passed over, while one inside it fails the call.
      if (!thread_in_scope(*scope, thread)) continue;
      auto title_thread = title_thread_from_json(thread);
      if (!title_thread) return std::unexpected(std::move(title_thread.error()));
      collected.push_back(std::move(*title_thread));
    }
    page_cursor = next_cursor(*page);
    // A cursor that comes back a second time would lead round the same pages again, so it is
    // reported as a protocol error.
    if (page_cursor && !seen.insert(*page_cursor).second) return std::unexpected(std::string(kProtocolError));
    if (!collected.empty() || !page_cursor) break;
    cursor = page_cursor;
  }
  TitlePage out;
  out.threads = dedupe_threads(std::move(collected));
  out.next_cursor = std::move(page_cursor);
  return out;
}

TitleResult<TitleThread> apply_title(TitleRuntime& runtime, const fs::path& codex_home,
                                     std::string_view project_id, const TitleThread& source,
                                     std::string_view title) {
  // Held until the function returns, so that the check, the rename and the reading back of one
  // apply can't mix with those of another.
  std::lock_guard hold(apply_lock());
  auto valid = validate_title(title);
  if (!valid) return std::unexpected(std::move(valid.error()));
  // Reads the thread afresh, as the caller's copy may be old. If its name or update time has
  // changed since, nothing is written.
  auto current = read_title_thread(runtime, codex_home, project_id, source.id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto unchanged = ensure_unchanged(*current, source); !unchanged)
    return std::unexpected(std::move(unchanged.error()));
  json::object params;
  params["threadId"] = source.id;
  // The trimmed form is sent, and the same form is compared below; the caller's raw text with
  // blanks around it would not match.
  params["name"] = *valid;
  auto renamed = runtime.send("thread/name/set", std::move(params));
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  auto after = read_title_thread(runtime, codex_home, project_id, source.id);
  if (!after) return std::unexpected(std::move(after.error()));
  // Success is judged by what the server now reports, not by its answer to the rename. Another
  // title at this point gives the changed error, although the rename request itself went through.
  if (after->title != *valid) return std::unexpected(std::string(kChangedError));
  return after;
}

}  // namespace larkspan::doctor::titles
