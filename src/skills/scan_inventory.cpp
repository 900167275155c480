/*
 * Gathers candidate folders from the arguments, the project list and the thread list, asks Codex
 * for the skills of all of them in one request, and merges the answers into one skill list keyed
 * by path. It then reads each skill's files and, given a capture store, runs context probes and
 * marks the skills found in them. One index selects a folder's entry in cwds, inventory.workspaces
 * and signatures, so these must stay in step. A failed project or thread listing merely shortens
 * the candidate list.
 */
#include "skills/scan_inventory.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/time_text.hpp"
#include "skills/scan_runtime.hpp"
#include "skills/scan_turn_follower.hpp"

namespace larkspan::skills::scan {
namespace inventory_detail {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kMaxListPages = 3;
// Applies to each probe on its own, so eight probes can use up to 240 seconds of turn time.
constexpr std::chrono::seconds kProbeLimit{30};

// Accepts null and non-objects, so lookups can be nested with a single check at the end. The
// result points into the given value and is valid only while that value lives.
const json::value* member(const json::value* value, std::string_view key) {
  const auto* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> text_of(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

const json::array* list_of(const json::value* value) { return value ? value->if_array() : nullptr; }

/// Pages through "project/list" or "thread/list" (at most three pages), handing
/// each element of `data` to `take`; a failed request ends the listing.
template <typename Take>
void list_pages(codex_app_server::NativeRuntime& runtime, std::string_view method, const json::object& extra,
                Take&& take) {
  json::value cursor(nullptr);
  for (int page = 0; page < kMaxListPages; ++page) {
    json::object params;
    params["limit"] = 100;
    params["cursor"] = cursor;
    for (const auto& entry : extra) params[entry.key()] = entry.value();
    auto reply = runtime.boxed_request(std::string(method), std::move(params)).get();
    if (!reply) return;
    if (const auto* data = list_of(member(&*reply, "data"))) {
      for (const auto& element : *data) take(element);
    }
    const auto* next = member(&*reply, "nextCursor");
    if (next == nullptr || !next->is_string()) return;
    // A copy is needed because next points into reply, which ends with this pass of the loop.
    cursor = *next;
  }
}

/// One context probe of a workspace folder.
std::expected<rules::SkillsContext, std::string> probe_context(codex_app_server::NativeRuntime& runtime,
                                                               capture::CaptureStore& store,
                                                               const fs::path& cwd) {
  (void)capture::take_captured(store);
  json::object params;
  params["cwd"] = cwd.string();
  params["ephemeral"] = true;
  params["approvalPolicy"] = "never";
  params["sandbox"] = "read-only";
  auto started = runtime.boxed_request("thread/start", std::move(params)).get();
  if (!started) return std::unexpected(started.error().display());
  const auto* provider = member(&*started, "modelProvider");
  // Checked before the turn starts: a thread on another provider would send the probe text there
  // instead of to the capture store.
  if (provider == nullptr || !provider->is_string() || provider->get_string() != kCaptureProviderId) {
    return std::unexpected("Codex kept model provider " + text_of(provider).value_or("") +
                           " for the capture");
  }
  const auto thread_id = text_of(member(member(&*started, "thread"), "id"));
  if (!thread_id) return std::unexpected(std::string(kProtocolError));
  auto turn = follow_turn(runtime, *thread_id, rules::kProbeText, std::nullopt,
                          std::chrono::steady_clock::now() + kProbeLimit);
  // There are two layers: an empty outer value is reported as a timeout, while an inner error is
  // passed on as it is.
  if (!turn) return std::unexpected(std::string("capture timed out"));
  if (!*turn) return std::unexpected(std::move(turn->error()));
  const auto captured = capture::take_captured(store);
  // Goes backwards, so the last request holding the probe text is measured. Searching the
  // serialized JSON works because kProbeText has no character that JSON escapes.
  for (auto request = captured.rbegin(); request != captured.rend(); ++request) {
    if (json_text::compact(*request).find(rules::kProbeText) == std::string::npos) continue;
    auto context = rules::best_skills_context(*request);
    context.fixed_chars = rules::measure_request_chars(*request);
    return context;
  }
  return std::unexpected(std::string("Codex sent no request to the capture provider"));
}

/// A plain YAML 1.2 boolean (a tag in front is looked through; quoted text is not one).
std::optional<bool> yaml_boolean(const YAML::Node& node) {
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "false" yields no value. The spellings
  // yes, no, on and off yield none either.
  if (!node || !node.IsScalar() || node.Tag() == "!") return std::nullopt;
  const std::string& value = node.Scalar();
  if (value == "true" || value == "True" || value == "TRUE") return true;
  if (value == "false" || value == "False" || value == "FALSE") return false;
  return std::nullopt;
}

/// The path's last component, else the whole path.
std::string folder_name(const fs::path& path) {
  // A trailing slash makes filename() empty: "/work/app/" then takes "app" from its parent path.
  // The root "/" has no relative part and is returned whole.
  fs::path last = path.filename();
  if (last.empty() && path.has_relative_path()) last = path.parent_path().filename();
  return last.empty() ? path.string() : last.string();
}

}  // namespace
}  // namespace inventory_detail

void add_workspace_candidate(std::vector<std::filesystem::path>& seen, const std::optional<std::string>& name,
                             std::string_view path_text, std::vector<WorkspaceCandidate>& candidates) {
  namespace fs = std::filesystem;
  const fs::path path(path_text);
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_directory(path, ec)) return;
  // Paths are compared component by component without touching the disk, so "/a//b" matches
  // "/a/b". Whoever adds a folder first decides its name.
  if (std::find(seen.begin(), seen.end(), path) != seen.end()) return;
  seen.push_back(path);
  std::string chosen;
  if (name && !text::trim(*name).empty()) {
    chosen = *name;
  } else {
    chosen = inventory_detail::folder_name(path);
  }
  candidates.push_back(WorkspaceCandidate{path, std::move(chosen)});
}

bool allows_implicit_invocation(const std::filesystem::path& skill_file) {
  if (!skill_file.has_parent_path()) return true;
  const auto file = skill_file.parent_path() / "agents" / "openai.yaml";
  auto text = read_skill_file(file);
  if (!text) return true;
  try {
    const YAML::Node root = YAML::Load(*text);
    if (!root.IsMap()) return true;
    // The nodes are const, so looking up a missing key gives an undefined node, which tests false,
    // and adds nothing to the tree.
    const YAML::Node policy = root["policy"];
    if (!policy || !policy.IsMap()) return true;
    return inventory_detail::yaml_boolean(policy["allow_implicit_invocation"]).value_or(true);
  } catch (const YAML::Exception&) {
    // YAML::Load throws on malformed text; such a file counts like an absent one.
    return true;
  }
}

void mark_in_context(const std::vector<InventoryWorkspace>& workspaces, std::vector<InventorySkill>& skills) {
  const auto find = [&](std::string_view id) -> const InventoryWorkspace* {
    for (const auto& workspace : workspaces) {
      if (workspace.id == id) return &workspace;
    }
    return nullptr;
  };
  // in_context has three states: unset when none of the skill's workspaces was measured, false
  // when the measured ones do not list it, true when one does.
  for (auto& skill : skills) {
    for (const auto& id : skill.workspaces) {
      const InventoryWorkspace* used = find(id);
      // One hop is enough: context_from names the first workspace with the same signature, which
      // has no context_from itself.
      if (used != nullptr && used->context_from) used = find(*used->context_from);
      if (used == nullptr || !used->context) continue;
      const auto& listed = used->context->listed;
      const auto entry = std::find_if(listed.begin(), listed.end(),
                                      [&](const rules::ListedSkill& l) { return l.name == skill.name; });
      if (entry == listed.end()) {
        // Not final: a later workspace may still list the skill, so the search goes on, whereas a
        // hit below ends it.
        skill.in_context = false;
        continue;
      }
      skill.in_context = true;
      skill.context_chars = entry->line_chars;
      // A description of 300 characters that is listed with 120 counts as truncated, so
      // description_chars must be filled in before this runs.
      skill.truncated = entry->description_chars < skill.description_chars;
      break;
    }
  }
}

std::expected<SkillsInventory, std::string> run_inventory(const std::filesystem::path& new_chat_folder,
                                                          const std::vector<std::string>& extra_folders,
                                                          codex_app_server::NativeRuntime& runtime,
                                                          capture::CaptureStore* capture) {
  namespace fs = std::filesystem;
  namespace json = boost::json;
  using namespace inventory_detail;
  (void)runtime.boxed_request("plugin/list", json::object{}).get();

  // Seeding the list with the new chat folder and the root keeps both from becoming candidates.
  std::vector<fs::path> seen{new_chat_folder, fs::path("/")};
  std::vector<WorkspaceCandidate> candidates;
  // The order of the three sources sets the priority: extra folders come first and so are the last
  // to go when the list is cut below.
  for (const auto& extra : extra_folders)
    add_workspace_candidate(seen, std::nullopt, text::trim(extra), candidates);
  list_pages(runtime, "project/list", json::object{}, [&](const json::value& project) {
    const auto name = text_of(member(&project, "name"));
    const auto* roots = list_of(member(&project, "roots"));
    if (roots == nullptr) return;
    for (const auto& root : *roots) {
      if (auto path = text_of(member(&root, "path"))) add_workspace_candidate(seen, name, *path, candidates);
    }
  });
  const json::object thread_filters{
      {"modelProviders", json::array{}}, {"sortKey", "updated_at"}, {"useStateDbOnly", true}};
  list_pages(runtime, "thread/list", thread_filters, [&](const json::value& thread) {
    if (auto cwd = text_of(member(&thread, "cwd")))
      add_workspace_candidate(seen, std::nullopt, *cwd, candidates);
  });

  SkillsInventory inventory;
  // 45 candidates give 5 skipped projects; the count has to be taken before the resize.
  if (candidates.size() > kMaxProjectWorkspaces) {
    inventory.skipped_projects = candidates.size() - kMaxProjectWorkspaces;
    candidates.resize(kMaxProjectWorkspaces);
  }
  // Index 0 is the new chat, so candidates[0] gets the id "p0" but sits at index 1.
  std::vector<fs::path> cwds{new_chat_folder};
  inventory.workspaces.push_back(
      InventoryWorkspace{"new", "new", "", std::nullopt, 0, 0, std::nullopt, std::nullopt});
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    inventory.workspaces.push_back(InventoryWorkspace{"p" + std::to_string(i), "project", candidates[i].name,
                                                      candidates[i].path.string(), 0, 0, std::nullopt,
                                                      std::nullopt});
    cwds.push_back(candidates[i].path);
  }

  json::array cwd_texts;
  for (const auto& cwd : cwds) cwd_texts.emplace_back(cwd.string());
  auto listed = runtime.boxed_request("skills/list", json::object{{"cwds", std::move(cwd_texts)}}).get();
  if (!listed) return std::unexpected(std::string(kProtocolError) + "\n" + listed.error().display());
  const auto* data = list_of(member(&*listed, "data"));
  if (data == nullptr) return std::unexpected(std::string(kProtocolError));

  std::vector<std::vector<std::pair<std::string, bool>>> signatures(inventory.workspaces.size());
  // Holds indexes, not pointers, because inventory.skills may move its elements as it grows.
  std::map<std::string, std::size_t> by_path;
  for (std::size_t k = 0; k < data->size(); ++k) {
    const json::value& entry = (*data)[k];
    // The position in the reply is the fallback when an entry has no cwd or one that was not asked
    // for.
    std::size_t w = k;
    if (auto cwd = text_of(member(&entry, "cwd"))) {
      const auto at = std::find(cwds.begin(), cwds.end(), fs::path(*cwd));
      if (at != cwds.end()) w = static_cast<std::size_t>(at - cwds.begin());
    }
    if (w >= inventory.workspaces.size()) continue;
    if (const auto* errors = list_of(member(&entry, "errors"))) {
      for (const auto& error : *errors) {
        inventory.issues.push_back(InventoryIssue{text_of(member(&error, "path")).value_or(""),
                                                  text_of(member(&error, "message")).value_or("")});
      }
    }
    const auto* skills = list_of(member(&entry, "skills"));
    if (skills == nullptr) return std::unexpected(std::string(kProtocolError));
    auto& workspace = inventory.workspaces[w];
    workspace.skill_count = skills->size();
    workspace.repo_skill_count =
        static_cast<std::uint64_t>(std::count_if(skills->begin(), skills->end(), [](const json::value& s) {
          return text_of(member(&s, "scope")) == "repo";
        }));
    for (const auto& element : *skills) {
      const auto name = text_of(member(&element, "name"));
      const auto path = text_of(member(&element, "path"));
      if (!name || !path) return std::unexpected(std::string(kProtocolError));
      const auto* enabled_member = member(&element, "enabled");
      const bool enabled =
          enabled_member == nullptr || !enabled_member->is_bool() || enabled_member->get_bool();
      const std::string display = fs::path(*path).string();
      signatures[w].emplace_back(display, enabled);
      // The size is read before the push_back below, so it is the index the new skill gets: with
      // two skills stored, the third goes to 2. A path met again keeps the name, description and
      // enabled flag from its first workspace.
      auto [found, inserted] = by_path.try_emplace(*path, inventory.skills.size());
      if (inserted) {
        InventorySkill skill;
        skill.id = display;
        skill.name = *name;
        skill.description = text_of(member(&element, "description")).value_or("");
        skill.scope = text_of(member(&element, "scope")).value_or("user");
        skill.plugin_id = text_of(member(&element, "pluginId"));
        skill.path = *path;
        skill.enabled = enabled;
        inventory.skills.push_back(std::move(skill));
      }
      auto& skill = inventory.skills[found->second];
      if (std::find(skill.workspaces.begin(), skill.workspaces.end(), workspace.id) ==
          skill.workspaces.end()) {
        skill.workspaces.push_back(workspace.id);
      }
      if (w == 0) skill.everywhere = true;
    }
  }

  for (auto& skill : inventory.skills) {
    auto file = read_skill_file(skill.path);
    if (!file) {
      // An unreadable file is an issue, not a failure; the empty text lets the counts and the
      // marker scan go on.
      inventory.issues.push_back(InventoryIssue{skill.path, std::move(file.error())});
      file = std::string();
    }
    skill.implicit = allows_implicit_invocation(skill.path);
    skill.description_chars = rules::count_chars(skill.description);
    skill.body_chars = rules::count_chars(rules::strip_front_matter(*file));
    skill.markers = rules::scan_markers(skill.description, *file);
  }

  if (capture != nullptr) {
    std::vector<std::size_t> planned;
    // Sorted so that the same skills listed in a different order compare equal.
    for (auto& signature : signatures) std::sort(signature.begin(), signature.end());
    for (std::size_t w = 0; w < inventory.workspaces.size(); ++w) {
      // Searches the workspaces before w; no match gives the end of that range. With signatures A,
      // B, A the third workspace refers to the first, and planned holds 0 and 1.
      const auto earlier =
          std::find(signatures.begin(), signatures.begin() + static_cast<std::ptrdiff_t>(w), signatures[w]);
      if (earlier != signatures.begin() + static_cast<std::ptrdiff_t>(w)) {
        inventory.workspaces[w].context_from =
            inventory.workspaces[static_cast<std::size_t>(earlier - signatures.begin())].id;
      } else {
        planned.push_back(w);
      }
    }
    // Lower indexes win, and the new chat is among them. Workspaces cut off here get no context,
    // so mark_in_context skips them and those that refer to them.
    if (planned.size() > kMaxProbes) planned.resize(kMaxProbes);
    for (const std::size_t w : planned) {
      auto context = probe_context(runtime, *capture, cwds[w]);
      if (context) {
        inventory.workspaces[w].context = std::move(*context);
      } else if (!inventory.capture_error) {
        // Just the first probe error is kept; the remaining probes still run.
        inventory.capture_error = std::move(context.error());
      }
    }
    mark_in_context(inventory.workspaces, inventory.skills);
  }

  inventory.generated_at = proxy::core::rfc3339_utc_now();
  // Reordering invalidates the indexes in by_path, so this must come after their last use. Skills
  // that compare equal keep the order in which they were first listed.
  std::stable_sort(inventory.skills.begin(), inventory.skills.end(),
                   [](const InventorySkill& a, const InventorySkill& b) {
                     if (a.everywhere != b.everywhere) return a.everywhere;
                     return a.name < b.name;
                   });
  return inventory;
}

}  // namespace larkspan::skills::scan
