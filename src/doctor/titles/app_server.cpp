// Starting the title app-server, its requests, the global state and the project scope.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <set>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "doctor/titles/json_members.hpp"
#include "doctor/titles/titles.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::doctor::titles {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

/// The desktop application's state file is small; anything beyond this is not read.
constexpr std::uint64_t kGlobalStateLimit = 64ull * 1024 * 1024;
constexpr std::string_view kGlobalStateFile = ".codex-global-state.json";

std::string error_text(std::string_view code) { return std::string(code); }

/// The legacy map's text for an id, when there is one.
std::optional<std::string> mapped_id(const json::value& legacy, std::string_view id) {
  return text_member(legacy, id);
}

/// The path's components, without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// Compares whole components, not characters: /w/app leads /w/app/src but not /w/apple. An empty
// root leads every path.
bool leads(const std::vector<std::string>& root, const std::vector<std::string>& path) {
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// Resolves links and needs an existing path; one that cannot be resolved gives nothing instead of
// an error.
std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

// ---- the runtime --------------------------------------------------------------------

TitleResult<json::value> TitleRuntime::send(std::string_view method, json::value params) {
  if (!runtime_) return std::unexpected(std::string("Native runtime disconnected"));
  auto result = runtime_->request(method, std::move(params), codex_app_server::kBoxedRequestLimit);
  if (!result) return std::unexpected(result.error().message);
  return std::move(*result);
}

void TitleRuntime::stop() {
  if (runtime_) codex_app_server::shutdown_runtime(std::move(runtime_));
}

// Builds on the isolation overrides and adds to them: no web search, no MCP servers and the listed
// features off, so the app-server started for titles runs without those tools.
std::vector<codex_app_server::OverrideEntry> title_overrides() {
  auto overrides = codex_app_server::isolation_overrides();
  overrides.push_back({"web_search", "disabled"});
  overrides.push_back({"mcp_servers", json::object{}});
  for (const char* feature : {"features.shell_tool", "features.unified_exec", "features.apps",
                              "features.remote_control", "features.memories", "features.multi_agent"}) {
    overrides.push_back({feature, false});
  }
  return overrides;
}

TitleResult<TitleRuntime> start_app_server_at(const fs::path& program, const fs::path& codex_home) {
  auto started = codex_app_server::start_runtime(
      program, title_overrides(), {{"CODEX_HOME", codex_home.string()}}, proxy::upstream::codex_child_env());
  if (!started) return std::unexpected(started.error().message);
  return TitleRuntime(std::move(*started));
}

TitleResult<TitleRuntime> start_app_server(const fs::path& codex_home) {
  const auto discovery = codex_cli::discover_codex_cli(codex_home);
  if (!discovery.found) {
    // The error carries the code on its first line and the tried locations after it, so the whole
    // text does not equal the bare code.
    return std::unexpected(error_text(kRuntimeError) + "\n" +
                           codex_cli::format_tried_locations(discovery.tried));
  }
  return start_app_server_at(discovery.found->path, codex_home);
}

// ---- global state and projects ------------------------------------------------------

TitleResult<json::value> read_global_state(const fs::path& codex_home) {
  const fs::path path = codex_home / kGlobalStateFile;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing file also sets the error code, so that one error is let through and answered with
  // null below: the state file is optional. Other errors, such as a denied directory, fail.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(error_text(kProjectError));
  if (!fs::exists(status)) return json::value(nullptr);
  auto bytes = codex_config::read_file_bytes(path, kGlobalStateLimit);
  if (!bytes) return std::unexpected(error_text(kProjectError));
  boost::system::error_code parse_error;
  auto state = json_read::parse(*bytes, parse_error);
  if (parse_error) return std::unexpected(error_text(kProjectError));
  return state;
}

// Picks the map of legacy ids to app-server ids for this home. Its key is "local:" plus the home
// path, so /srv/codex is looked up as local:/srv/codex and must match character for character.
// Null when either level is absent.
json::value legacy_project_map(const json::value& state, const fs::path& codex_home) {
  const auto* by_host = member(state, "app-server-project-id-by-legacy-project-id-by-host");
  if (!by_host) return nullptr;
  const std::string host = "local:" + text::lossy_utf8(codex_home.string());
  const auto* map = member(*by_host, host);
  return map ? *map : json::value(nullptr);
}

// Follows the cursor page by page, asking for 100 projects at a time and starting with a null
// cursor. An error on any page discards what was collected, so callers do not mistake a part for
// the whole list.
TitleResult<std::vector<json::value>> list_projects(TitleRuntime& runtime) {
  std::vector<json::value> projects;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    json::object params;
    params["limit"] = 100;
    params["cursor"] = cursor ? json::value(*cursor) : json::value(nullptr);
    auto page = runtime.send("project/list", std::move(params));
    if (!page) return std::unexpected(std::move(page.error()));
    const auto* data = member(*page, "data");
    if (!data || !data->is_array()) return std::unexpected(error_text(kProtocolError));
    for (const auto& project : data->get_array()) projects.push_back(project);
    cursor = next_cursor(*page);
    if (!cursor) return projects;
    // A cursor seen before would lead round the same pages without end, so it counts as a protocol
    // error.
    if (!seen.insert(*cursor).second) return std::unexpected(error_text(kProtocolError));
  }
}

// Collects the ids that stand for one project, and the roots of all projects, not just this one:
// thread_in_scope needs the others to see that a nested folder belongs elsewhere. Roots come from
// the state file first, then from the app-server, then their canonical forms.
TitleResult<ProjectScope> load_project_scope(TitleRuntime& runtime, const fs::path& codex_home,
                                             std::string_view project_id) {
  if (project_id.empty()) return std::unexpected(error_text(kProjectError));
  auto state = read_global_state(codex_home);
  if (!state) return std::unexpected(std::move(state.error()));
  const json::value legacy = legacy_project_map(*state, codex_home);
  ProjectScope scope;
  // An id without an entry in the map stands for itself. With a and b both mapped to p1, asking
  // for a gives the ids a, p1, a, b; the duplicate is harmless because ids are only tested for
  // membership.
  const std::string mapped = mapped_id(legacy, project_id).value_or(std::string(project_id));
  scope.ids = {std::string(project_id), mapped};
  if (const auto* map = legacy.if_object()) {
    for (const auto& entry : *map) {
      if (entry.value().is_string() && entry.value().get_string() == mapped)
        scope.ids.emplace_back(entry.key());
    }
  }

  std::set<std::string> local_ids;
  if (const auto* locals = member(*state, "local-projects"); locals && locals->is_object()) {
    for (const auto& entry : locals->get_object()) {
      const std::string local_id = text_member(entry.value(), "id").value_or(std::string(entry.key()));
      if (const auto* roots = member(entry.value(), "rootPaths"); roots && roots->is_array()) {
        for (const auto& root : roots->get_array()) {
          if (root.is_string() && !root.get_string().empty())
            scope.roots.emplace_back(local_id, fs::path(std::string(root.get_string())));
        }
      }
      // Roots are stored under the unmapped local id, but this set holds the mapped one, for
      // comparison with the ids in the app-server's list. A project found there again is skipped,
      // so its local roots win.
      local_ids.insert(mapped_id(legacy, local_id).value_or(local_id));
    }
  }

  auto projects = list_projects(runtime);
  if (!projects) return std::unexpected(std::move(projects.error()));
  for (const auto& project : *projects) {
    const auto id = text_member(project, "id");
    if (!id) return std::unexpected(error_text(kProtocolError));
    if (local_ids.contains(*id)) continue;
    if (const auto* roots = member(project, "roots"); roots && roots->is_array()) {
      for (const auto& root : roots->get_array()) {
        const auto path = text_member(root, "path");
        if (path && !path->empty()) scope.roots.emplace_back(*id, fs::path(*path));
      }
    }
  }

  // Gathered apart because adding to the roots while looping over them would invalidate the loop.
  // Paths that do not resolve or are already canonical add nothing.
  std::vector<std::pair<std::string, fs::path>> canonical_roots;
  for (const auto& [id, path] : scope.roots) {
    auto canonical = canonical_form(path);
    if (canonical && *canonical != path) canonical_roots.emplace_back(id, std::move(*canonical));
  }
  scope.roots.insert(scope.roots.end(), canonical_roots.begin(), canonical_roots.end());

  if (const auto* assignments = member(*state, "thread-project-assignments"))
    scope.assignments = *assignments;
  return scope;
}

// Decides by the first source that names a project: the assignment, the thread's own project id,
// then its folder. An earlier answer is final, even when it is no and the folder would match.
bool thread_in_scope(const ProjectScope& scope, const json::value& thread) {
  const auto in_ids = [&](std::string_view id) {
    return std::find(scope.ids.begin(), scope.ids.end(), id) != scope.ids.end();
  };
  const std::string id = text_member(thread, "id").value_or(std::string());
  if (const auto* assignment = member(scope.assignments, id)) {
    if (auto assigned = text_member(*assignment, "projectId")) return in_ids(*assigned);
  }
  if (auto project = text_member(thread, "projectId")) return in_ids(*project);
  const auto cwd = text_member(thread, "cwd");
  if (!cwd) return false;
  const auto given = components(fs::path(*cwd));
  const auto canonical_path = canonical_form(fs::path(*cwd));
  const auto canonical = canonical_path ? components(*canonical_path) : std::vector<std::string>{};
  const std::pair<std::string, fs::path>* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& root : scope.roots) {
    const auto parts = components(root.second);
    if (!leads(parts, given) && !(canonical_path && leads(parts, canonical))) continue;
    // The root with the most components wins, and the later one on a tie. With /w for p1 and
    // /w/app for p2, a thread in /w/app/src belongs to p2, so it is out of scope for p1.
    if (!best || parts.size() >= best_count) {
      best = &root;
      best_count = parts.size();
    }
  }
  return best && in_ids(best->first);
}

TitleResult<json::value> read_project_thread(TitleRuntime& runtime, const fs::path& codex_home,
                                             std::string_view project_id, std::string_view thread_id) {
  json::object params;
  params["threadId"] = thread_id;
  params["includeTurns"] = false;
  auto read = runtime.send("thread/read", std::move(params));
  if (!read) return std::unexpected(std::move(read.error()));
  const auto* found = member(*read, "thread");
  json::value thread = found ? *found : json::value(nullptr);
  // The scope is loaded anew for each thread, which costs a read of the state file and a full
  // project listing.
  auto scope = load_project_scope(runtime, codex_home, project_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Checked before anything is handed back, so a thread of another project gives an error and not
  // its contents.
  if (!thread_in_scope(*scope, thread)) return std::unexpected(error_text(kProjectError));
  return thread;
}

TitleResult<TitleThread> read_title_thread(TitleRuntime& runtime, const fs::path& codex_home,
                                           std::string_view project_id, std::string_view thread_id) {
  auto thread = read_project_thread(runtime, codex_home, project_id, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  return title_thread_from_json(*thread);
}

}  // namespace larkspan::doctor::titles
