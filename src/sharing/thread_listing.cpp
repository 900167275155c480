#include "sharing/thread_listing.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/config/paths.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "codex/app_server/thread_readers.hpp"
#include "sharing/json_fields.hpp"
#include "sharing/links.hpp"
#include "sharing/projection.hpp"
#include "sharing/state_files.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;

const json::object* object_member(const json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found != nullptr ? found->if_object() : nullptr;
}

/// Pages through a listing method while its "nextCursor" is truthy; every "data" element.
SharingResult<std::vector<json::value>> list_all(
    codex_app_server::NativeRuntime& runtime, std::string_view method,
    const std::function<json::object(const json::value&)>& params_for) {
  std::vector<json::value> all;
  json::value cursor = nullptr;
  while (true) {
    auto reply = request(runtime, method, params_for(cursor));
    if (!reply) return std::unexpected(reply.error());
    if (const auto* data = member(*reply, "data"); data != nullptr && data->is_array()) {
      for (const auto& element : data->get_array()) all.push_back(element);
    }
    const auto* next = member(*reply, "nextCursor");
    cursor = next != nullptr ? *next : json::value(nullptr);
    if (!json_truthy(cursor)) return all;
  }
}

/// The root key of an app-server project: the "path" of each object of its "roots".
std::string app_project_key(const json::value& project) {
  const auto* roots = member(project, "roots");
  if (roots == nullptr || !roots->is_array()) return {};
  json::array paths;
  for (const auto& root : roots->get_array()) {
    if (const auto* path = member(root, "path")) paths.push_back(*path);
  }
  const json::value list(std::move(paths));
  return joined_roots(&list);
}

/// The last component of a folder ("" for a root).
std::string folder_name(std::string_view cwd) {
  std::string text(cwd);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  const auto cut = text.find_last_of("/\\");
  if (cut == std::string::npos) return text;
  return text.substr(cut + 1);
}

constexpr std::string_view kSourceKinds[] = {"cli",
                                             "vscode",
                                             "exec",
                                             "appServer",
                                             "subAgent",
                                             "subAgentReview",
                                             "subAgentCompact",
                                             "subAgentThreadSpawn",
                                             "subAgentOther",
                                             "unknown"};

}  // namespace

std::string value_text(const json::value& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return json_text::compact(value);
}

std::string normalize_folder_text(std::string_view folder) {
  std::string normal =
      text::lossy_utf8(sharing::normalize_path(std::filesystem::path(std::string(folder))).string());
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string joined_roots(const json::value* roots) {
  if (roots == nullptr || !roots->is_array()) return {};
  std::vector<std::string> normal;
  for (const auto& root : roots->get_array()) {
    if (const auto* text = root.if_string()) normal.push_back(normalize_folder_text(*text));
  }
  std::sort(normal.begin(), normal.end());
  std::string joined;
  for (std::size_t i = 0; i < normal.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += normal[i];
  }
  return joined;
}

std::filesystem::path codex_global_state_file() {
  return larkspan::config::get_home_dir() / ".codex" / ".codex-global-state.json";
}

SharingResult<ProjectIndex> list_projects(codex_app_server::NativeRuntime& runtime) {
  json::value state = json::object{};
  if (auto read = read_json_file(codex_global_state_file(), json::object{})) {
    state = std::move(*read);
  } else {
    spdlog::warn("[sharing] the Codex global state file is unusable, skipping project grouping");
  }
  ProjectIndex index;
  if (const auto* by_host = object_member(state, "app-server-project-id-by-legacy-project-id-by-host")) {
    if (const auto* local = by_host->if_contains("local"); local != nullptr && local->is_object()) {
      index.id_map = local->get_object();
    }
  }
  auto projects = list_all(runtime, "project/list", [](const json::value& cursor) {
    return json::object{{"cursor", cursor}, {"limit", 100}};
  });
  if (!projects) return std::unexpected(projects.error());

  if (const auto* locals = object_member(state, "local-projects")) {
    for (const auto& entry : *locals) {
      const json::value& local = entry.value();
      const json::value* local_id = member(local, "id");
      const std::string key = local_id != nullptr ? value_text(*local_id) : std::string("null");
      const std::string roots = joined_roots(member(local, "rootPaths"));
      std::vector<const json::value*> matches;
      if (!roots.empty()) {
        for (const auto& project : *projects) {
          if (app_project_key(project) == roots) matches.push_back(&project);
        }
      }
      if (matches.size() == 1) {
        if (const auto* id = member(*matches.front(), "id")) index.id_map[key] = *id;
      } else if (const auto* mapped = index.id_map.if_contains(key)) {
        const bool still_known =
            std::any_of(projects->begin(), projects->end(), [&](const json::value& project) {
              const auto* id = member(project, "id");
              return id != nullptr && *id == *mapped;
            });
        if (!still_known) index.id_map.erase(key);
      }
      json::object group;
      if (const auto* mapped = index.id_map.if_contains(key)) {
        group["id"] = *mapped;
      } else {
        group["id"] = local_id != nullptr ? *local_id : json::value(nullptr);
      }
      if (local.is_object()) {
        if (const auto* name = member(local, "name")) group["name"] = *name;
        const auto* root_paths = member(local, "rootPaths");
        if (root_paths != nullptr && root_paths->is_array() && !root_paths->get_array().empty() &&
            json_truthy(root_paths->get_array().front())) {
          group["cwd"] = root_paths->get_array().front();
        }
        if (root_paths != nullptr && root_paths->is_array()) {
          for (const auto& root : root_paths->get_array()) {
            const auto* text = root.if_string();
            if (text == nullptr || text->empty()) continue;
            auto& ids = index.paths[normalize_folder_text(*text)];
            if (std::find(ids.begin(), ids.end(), group["id"]) == ids.end()) ids.push_back(group["id"]);
          }
        }
      }
      index.groups.push_back(std::move(group));
    }
  }
  for (const auto& project : *projects) {
    if (const auto* id = member(project, "id"); id != nullptr && project.is_object())
      index.known_ids.insert(value_text(*id));
  }
  if (const auto* assignments = member(state, "thread-project-assignments")) index.assignments = *assignments;
  return index;
}

std::optional<json::value> project_for_thread(const ProjectIndex& index, std::string_view thread_id,
                                              const std::optional<std::string>& cwd) {
  if (const auto* all = index.assignments.if_object()) {
    if (const auto* assigned = all->if_contains(thread_id)) {
      const auto* kind = member(*assigned, "projectKind");
      const auto* project = member(*assigned, "projectId");
      if (kind != nullptr && kind->is_string() && kind->get_string() == "local" && project != nullptr) {
        if (const auto* mapped = index.id_map.if_contains(value_text(*project))) return *mapped;
        return *project;
      }
      return std::nullopt;
    }
  }
  if (cwd && !cwd->empty()) {
    auto found = index.paths.find(normalize_folder_text(*cwd));
    if (found != index.paths.end() && found->second.size() == 1) return found->second.front();
  }
  return std::nullopt;
}

SharingResult<json::object> list_threads(codex_app_server::NativeRuntime& runtime) {
  auto index = list_projects(runtime);
  if (!index) return std::unexpected(index.error());
  json::array kinds;
  for (auto kind : kSourceKinds) kinds.emplace_back(kind);
  std::vector<json::object> entries;
  for (bool archived : {false, true}) {
    auto threads = list_all(runtime, "thread/list", [&](const json::value& cursor) {
      return json::object{{"cursor", cursor},        {"archived", archived},
                          {"sourceKinds", kinds},    {"limit", 100},
                          {"sortKey", "updated_at"}, {"modelProviders", json::array{}},
                          {"useStateDbOnly", true}};
    });
    if (!threads) return std::unexpected(threads.error());
    for (const auto& thread : *threads) {
      const json::value* id = member(thread, "id");
      const json::value* cwd = member(thread, "cwd");
      json::object entry;
      entry["id"] = id != nullptr ? *id : json::value(nullptr);
      entry["title"] = codex_app_server::thread_preview(thread);
      entry["archived"] = archived;
      std::optional<json::value> project;
      if (const auto* own = member(thread, "projectId"); own != nullptr && !own->is_null()) {
        project = *own;
      } else {
        std::optional<std::string> folder;
        if (cwd != nullptr && cwd->is_string()) folder = std::string(cwd->get_string());
        project = project_for_thread(*index, value_text(id != nullptr ? *id : json::value(nullptr)), folder);
      }
      if (project && json_truthy(*project)) entry["projectId"] = *project;
      if (cwd != nullptr) entry["cwd"] = *cwd;
      if (const auto* updated = member(thread, "updatedAt")) entry["updatedAt"] = *updated;
      entries.push_back(std::move(entry));
    }
  }
  auto updated_of = [](const json::object& entry) {
    const auto* updated = entry.if_contains("updatedAt");
    if (updated == nullptr || !updated->is_number()) return 0.0;
    boost::system::error_code ec;
    const double value = updated->to_number<double>(ec);
    return ec ? 0.0 : value;
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const json::object& a, const json::object& b) {
    return updated_of(a) > updated_of(b);
  });
  json::array groups;
  std::set<std::string> seen;
  for (const auto& group : index->groups) {
    const auto* id = group.if_contains("id");
    seen.insert(value_text(id != nullptr ? *id : json::value(nullptr)));
    groups.push_back(group);
  }
  json::array threads;
  for (auto& entry : entries) {
    if (const auto* project = entry.if_contains("projectId")) {
      if (seen.insert(value_text(*project)).second) {
        json::object group{{"id", *project}};
        const auto* cwd = entry.if_contains("cwd");
        if (cwd != nullptr && cwd->is_string() && !cwd->get_string().empty()) {
          group["name"] = folder_name(cwd->get_string());
        } else {
          group["name"] = "项目";
        }
        if (cwd != nullptr) group["cwd"] = *cwd;
        groups.push_back(std::move(group));
      }
    }
    threads.push_back(std::move(entry));
  }
  return json::object{{"projects", std::move(groups)}, {"threads", std::move(threads)}};
}

}  // namespace larkspan::sharing
