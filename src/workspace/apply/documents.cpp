// Workspace documents as Markdown files in Codex's memory extension folder, the project
// list and each project's documents.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::apply {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstructions =
    "# Larkspan workspace memory\n\nCompany assets synced from the workspace. Include these resources when "
    "generating "
    "memories for matching projects.\n";

}  // namespace

fs::path workspace_resources_dir(const fs::path& codex_home) {
  return workspace_extension_dir(codex_home) / "resources";
}

std::string document_file_name(std::string_view id, protocol::DocumentKind kind) {
  std::string slug;
  for (char32_t c : service::decode_utf8(service::cut_chars(id, 48))) {
    if (c >= 'A' && c <= 'Z')
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug.push_back(static_cast<char>(c));
    else
      slug.push_back('-');
  }
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? "item" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return std::string(protocol::kind_name(kind)) + "-" + slug;
}

AppResult<void> write_workspace_document(const fs::path& codex_home, std::string_view id,
                                         protocol::DocumentKind kind, std::string_view content) {
  const auto resources = workspace_resources_dir(codex_home);
  if (auto made = config::ensure_dir(resources); !made)
    return fail(AppError::msg("workspace memory dir failed: " + made.error().source));
  std::error_code ec;
  const auto instructions = workspace_extension_dir(codex_home) / "instructions.md";
  if (!fs::exists(instructions, ec)) {
    if (auto written = config::write_file_atomic(instructions, kInstructions); !written)
      return fail(AppError::msg("workspace instructions write failed: " + written.error().display()));
  }
  std::string front_id(id);
  for (char& c : front_id)
    if (c == '\n') c = ' ';
  const std::string text = "---\nkind: " + std::string(protocol::kind_name(kind)) + "\nid: " + front_id +
                           "\n---\n\n" + std::string(service::trim_unicode(content)) + "\n";
  if (auto written = config::write_file_atomic(resources / (document_file_name(id, kind) + ".md"), text);
      !written)
    return fail(AppError::msg("workspace memory write failed: " + written.error().display()));
  return {};
}

void remove_withdrawn_documents(const fs::path& codex_home, const PersistedState& state,
                                const std::vector<std::string>& withdrawn) {
  std::set<std::string> used;
  for (const auto& [project, ids] : state.applied_project_assets)
    for (const auto& id : ids) used.insert(document_file_name(id, protocol::DocumentKind::Asset));
  std::vector<std::string> sorted = withdrawn;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& id : sorted) {
    const auto name = document_file_name(id, protocol::DocumentKind::Asset);
    if (used.contains(name)) continue;
    std::error_code ec;
    fs::remove(workspace_resources_dir(codex_home) / (name + ".md"), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      spdlog::warn("withdrawn workspace document not removed: {}", ec.message());
  }
}

AppResult<void> clear_removed_project_documents(const fs::path& data_dir, const fs::path& codex_home,
                                                const std::set<std::string>& listed) {
  auto state = workspace_state::load_state(data_dir);
  std::vector<std::string> withdrawn;
  bool changed = false;
  for (auto it = state.applied_project_assets.begin(); it != state.applied_project_assets.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    withdrawn.insert(withdrawn.end(), it->second.begin(), it->second.end());
    it = state.applied_project_assets.erase(it);
    changed = true;
  }
  if (!changed) return {};
  remove_withdrawn_documents(codex_home, state, withdrawn);
  return workspace_state::save_state(data_dir, state);
}

AppResult<std::size_t> apply_project_list(const fs::path& data_dir, const fs::path& codex_home,
                                          const std::vector<protocol::WorkspaceProject>& projects) {
  for (const auto& project : projects) {
    if (!project.memory) continue;
    if (auto written =
            write_workspace_document(codex_home, project.id, protocol::DocumentKind::Memory, *project.memory);
        !written)
      return fail(std::move(written.error()));
  }
  std::vector<receive::DeliveredProject> queued;
  for (const auto& project : projects) queued.push_back({project.id, project.name, project.root_paths});
  receive::queue_delivered_projects(data_dir, codex_home, queued);
  auto state = workspace_state::load_state(data_dir);
  state.project_count = projects.size();
  state.workspace = true;
  for (const auto& project : projects) workspace_state::insert_id(state.applied_project_ids, project.id);
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    return fail(std::move(saved.error()));
  return projects.size();
}

AppResult<std::size_t> apply_project_documents(const fs::path& data_dir, const fs::path& codex_home,
                                               std::string_view project_id,
                                               const std::vector<protocol::MemoryItem>& documents) {
  auto state = workspace_state::load_state(data_dir);
  std::vector<std::string> ids;
  for (const auto& document : documents) {
    if (auto written = write_workspace_document(codex_home, document.client_id, document.kind, document.body);
        !written)
      return fail(std::move(written.error()));
    workspace_state::insert_id(ids, document.client_id);
  }
  const std::string key(project_id);
  auto old = state.applied_project_assets.find(key);
  std::optional<std::vector<std::string>> previous;
  if (old != state.applied_project_assets.end()) previous = std::move(old->second);
  state.applied_project_assets[key] = ids;
  if (previous) remove_withdrawn_documents(codex_home, state, *previous);
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    return fail(std::move(saved.error()));
  return documents.size();
}

}  // namespace larkspan::workspace::apply
