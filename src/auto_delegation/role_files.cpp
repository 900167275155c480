/*
 * Renders one TOML file per sub-agent role and brings the files on disk in step with the
 * delegation plan. Ownership rests on a marker at the start of the text: a file without it is
 * neither overwritten nor removed. `write_managed_block` looks at the files of all planned roles
 * before it changes the first, records each change and tries to take them back when a later step
 * fails. `role_file_states` compares the same rendered text with the disk, and
 * `picker_instructions` builds the planner's prompt from the same plan.
 */
#include "auto_delegation/role_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/support/version.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/agents_md/agents_md.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/model_routing/delegation_requests.hpp"

namespace larkspan::auto_delegation {

namespace ad = proxy::delegation;
namespace fs = std::filesystem;

namespace {

// This long text goes into the role file, the short one below into the planner's prompt. The
// switches have no default, so a compiler with enum warnings on can point at a role added later;
// its text would be empty.
std::string_view role_description(DelegationRoleKind role) {
  switch (role) {
    case DelegationRoleKind::Explorer:
      return "Use `explorer` for specific, well-scoped questions about the codebase: where something is "
             "defined, how a "
             "flow works, which files touch a feature. Explorers are fast and read-only; trust their answers "
             "instead of "
             "redoing the search yourself. Spawn several in parallel when you have independent questions, "
             "and reuse an "
             "existing explorer for follow-up questions on the same topic.";
    case DelegationRoleKind::Worker:
      return "Use `worker` for execution: implement part of a feature, fix a bug or failing tests, carry out "
             "one chunk "
             "of a refactor. Give each worker explicit ownership (which files or module it owns) and tell it "
             "that other "
             "workers may be editing the repository in parallel: never revert edits it did not make, adapt "
             "to them.";
    case DelegationRoleKind::Reviewer:
      return "Use `reviewer` to check a worker's result before you report it: correctness, missed edge "
             "cases, tests "
             "that do not prove what they claim, simpler alternatives. Reviewers are read-only and "
             "adversarial. Hand "
             "them the changed files or diff plus the original task; expect a list of concrete defects, or "
             "an explicit "
             "\"no defects found\".";
    case DelegationRoleKind::Writer:
      return "Use `writer` for text work: documentation, README sections, commit messages, changelog "
             "entries, "
             "summaries and translations. Give it the facts and the audience; it does not touch code.";
  }
  return {};
}

// The texts carry no final full stop because `picker_instructions` adds it.
std::string_view role_short_description(DelegationRoleKind role) {
  switch (role) {
    case DelegationRoleKind::Explorer:
      return "read-only codebase questions; spawn several in parallel for independent questions";
    case DelegationRoleKind::Worker:
      return "implementation; give each worker exclusive ownership of its files";
    case DelegationRoleKind::Reviewer:
      return "adversarial, read-only review of a worker's result before you report it";
    case DelegationRoleKind::Writer:
      return "documentation, commit messages, changelog entries, summaries, translation";
  }
  return {};
}

// A role the plan does not list counts as unusable.
bool usable(const DelegationPlan& plan, DelegationRoleKind role) {
  const auto* r = plan.find(role);
  return r != nullptr && r->usable;
}

/// One remembered change: the old text, or none when the file was created.
struct Change {
  fs::path path;
  std::optional<std::string> old_text;
};

// Goes from the newest change to the oldest. A step that fails is only logged and the others still
// run, so the caller can return the error that started the undo.
void undo(const std::vector<Change>& changes) {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->old_text) {
      if (auto written = config::write_file_atomic_follow_links(it->path, *it->old_text); !written) {
        spdlog::warn("[AutoDelegation] 撤销本次对 {} 的改动失败: {}", it->path.string(),
                     written.error().display());
      }
      continue;
    }
    // No old text means this save created the file, so taking the change back means removing it.
    std::error_code ec;
    fs::remove(it->path, ec);
    if (ec) spdlog::warn("[AutoDelegation] 撤销本次对 {} 的改动失败: {}", it->path.string(), ec.message());
  }
}

/// The AGENTS.md text without the old managed block, when it changes.
std::optional<std::string> cleaned_agents_md() {
  const auto path = codex_agents_md::codex_agents_md_path();
  auto current = codex_agents_md::read_text_if_exists(path);
  if (!current) {
    spdlog::warn("[AutoDelegation] 读取 {} 失败，跳过清理旧托管块: {}", path.string(),
                 current.error().display());
    return std::nullopt;
  }
  // The outer result tells whether reading worked, the inner optional whether there was a text.
  // Without one there is nothing to clean.
  if (!*current) return std::nullopt;
  // When the block cannot be determined, the user's file stays as it is and the save continues
  // without the clean-up.
  auto cleaned = codex_agents_md::find_managed_block(**current, kAgentsBlockBegin, kAgentsBlockEnd);
  if (!cleaned) {
    spdlog::warn("[AutoDelegation] {} 里的{}，旧托管块保持原样", path.string(), cleaned.error());
    return std::nullopt;
  }
  // An equal text means there was no block to take out, so the file need not be written again.
  if (*cleaned == **current) return std::nullopt;
  return std::move(*cleaned);
}

}  // namespace

fs::path roles_dir() { return codex_config::get_codex_config_dir() / "agents" / "larkspan"; }

fs::path role_file_path(DelegationRoleKind role) {
  return roles_dir() / fmt::format("{}.toml", ad::role_name(role));
}

// Only blanks may stand before the marker; one further down does not count. A file of nothing but
// blanks is not managed either, so a save that needs its path refuses to overwrite it.
bool is_managed_text(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n\f\v");
  return start != std::string_view::npos && text.substr(start).starts_with(kManagedMarker);
}

// The same role and program version must give the same bytes: both the outdated flag and the
// skipping of unchanged files compare this whole text with the file.
std::string render_role_file(const DelegationRole& role) {
  const auto name = ad::role_name(role.role);
  std::string out;
  // Because the version is part of the text, files written by another version differ. They are
  // reported as outdated and rewritten on the next save.
  out += fmt::format("{} v{}\n", kManagedMarker, version::current());
  out += "# Written by Larkspan (模型 → 智能分工). Hand edits are overwritten on the next save;\n";
  out += "# turn auto delegation off in Larkspan to remove this file.\n";
  out += fmt::format("name = {}\n", toml_edit::quote_string(name));
  out += fmt::format("description = {}\n", toml_edit::quote_string(role_description(role.role)));
  out += fmt::format("model = {}\n", toml_edit::quote_string(role.model));
  // Without an effort the key is left out instead of being written with an empty value.
  if (role.reasoning_effort) {
    out += fmt::format("model_reasoning_effort = {}\n", toml_edit::quote_string(*role.reasoning_effort));
  }
  // The instructions end with a marker that names the role, built from `kRoleMarkerStart`, the
  // name and "]". It is added before quoting, so it becomes part of the TOML string.
  const auto instructions =
      fmt::format("{}\n\n{}{}]", ad::role_instructions(role.role), ad::kRoleMarkerStart, name);
  out += fmt::format("developer_instructions = {}\n", toml_edit::quote_string(instructions));
  return out;
}

std::vector<DelegationRoleFile> role_file_states(const DelegationPlan& plan) {
  std::vector<DelegationRoleFile> states;
  for (const auto& role : plan.roles) {
    DelegationRoleFile state;
    state.role = role.role;
    const auto path = role_file_path(role.role);
    state.path = path.string();
    auto text = codex_agents_md::read_text_if_exists(path);
    // A missing file and one that cannot be read both keep the default state here; the read error
    // is not passed on.
    if (text && *text) {
      state.present = true;
      state.managed = is_managed_text(**text);
      // Only a managed file of a usable role can be outdated. For an unusable role a save would
      // remove the file, not refresh it.
      state.outdated = state.managed && role.usable && render_role_file(role) != **text;
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::optional<settings::DelegationPicker> picker_instructions(
    const settings::AutoDelegationSettings& settings, const DelegationPlan& plan) {
  // Only the switch decides whether there is a text; which roles are usable changes just its
  // contents.
  if (!settings.enabled) return std::nullopt;
  std::string text;
  text += "## Delegation by role (Larkspan · 智能分工)\n\n";
  text +=
      "The user selected the \"智能分工 · Auto delegation\" entry in the model picker: you are the planner, "
      "running on ";
  text += plan.planner;
  text +=
      ". When a task has two or more independent parts, or needs codebase exploration or a review, split it "
      "and "
      "delegate with `spawn_agent`, setting `agent_type` to one of the roles below; keep planning, "
      "integration and the "
      "final answer for yourself. Small single-step tasks: just do them. Never set the `model` field: each "
      "role "
      "already carries its model.\n\nCost rules. Your own context is the expensive part: everything you read "
      "stays in "
      "it and is billed again on every later turn, while a sub-agent's context is discarded when it "
      "finishes.\n";
  std::vector<std::string_view> bullets;
  // Advice about a role is given only when that role can be used. With both explorer and reviewer
  // usable the list has four rules, with neither it has two.
  if (usable(plan, DelegationRoleKind::Explorer)) {
    bullets.push_back(
        "- Do not read files or search the codebase yourself when an `explorer` can: give it paths and "
        "precise "
        "questions, ask for a compact answer, and trust that answer instead of re-reading what it reported.");
  }
  bullets.push_back("- Give sub-agents file paths and exact tasks, never pasted file contents.");
  if (usable(plan, DelegationRoleKind::Reviewer)) {
    bullets.push_back(
        "- Run a `reviewer` when a worker changed logic across files or the result is hard to verify "
        "yourself; skip it "
        "for small mechanical edits you can check directly.");
  }
  bullets.push_back(
      "- Reuse an existing sub-agent for follow-ups on the same topic instead of spawning a new one.");
  text += fmt::format("{}", fmt::join(bullets, "\n"));
  text += "\n\n";
  std::vector<std::string> lines;
  for (const auto& role : plan.roles) {
    // A save writes no file for an unusable role, so the prompt must not offer it.
    if (!role.usable) continue;
    // For the model "m1" with effort "high" the role's name is followed by "(m1, high): ", without
    // an effort by "(m1): ".
    std::string line = fmt::format("- `{}` ({}", ad::role_name(role.role), role.model);
    if (role.reasoning_effort) line += fmt::format(", {}", *role.reasoning_effort);
    line += fmt::format("): {}.", role_short_description(role.role));
    lines.push_back(std::move(line));
  }
  text += fmt::format("{}", fmt::join(lines, "\n"));
  text +=
      "\n\nIf a role's model is unavailable, Larkspan retries that request on the planner model; you do not "
      "need to "
      "handle it. Tell the user which roles ran. Per-role cost: Larkspan → 日志 → 用量记录.\n";
  return settings::DelegationPicker{plan.planner, std::move(text)};
}

AppResult<void> write_managed_block(const settings::AutoDelegationSettings& settings,
                                    const DelegationPlan& plan) {
  // What the first pass learned about one role. `role` points into the caller's plan, which
  // outlives this call; no `current` means there is no file yet.
  struct Planned {
    const DelegationRole* role;
    fs::path path;
    std::optional<std::string> current;
    bool write;
  };
  std::vector<Planned> planned;
  bool any_write = false;
  // This pass only reads, so an unreadable file or one from another source ends the save before
  // anything on disk has changed.
  for (const auto& role : plan.roles) {
    const auto path = role_file_path(role.role);
    auto current = codex_agents_md::read_text_if_exists(path);
    if (!current) return fail(std::move(current.error()));
    // False when delegation is off or the role is unusable; the second pass then removes the
    // role's managed file.
    const bool write = settings.enabled && role.usable;
    // A foreign file is an obstacle only where a role has to be written. When delegation is
    // switched off it is simply passed over.
    if (write && *current && !is_managed_text(**current)) {
      return fail(AppError::config(
          fmt::format("已有其他来源的角色文件，无法覆盖。\n请先手动移走文件：{}", path.string())));
    }
    any_write = any_write || write;
    planned.push_back({&role, path, std::move(*current), write});
  }
  const auto agents_md = cleaned_agents_md();
  // The folder is made only when a file will go into it, so switching delegation off does not
  // create it.
  if (any_write) {
    if (auto made = config::ensure_dir(roles_dir()); !made) return fail(std::move(made.error()));
  }
  std::vector<Change> changes;
  // Creates, rewrites or removes per role. If explorer and worker are usable and a managed
  // reviewer file remains although that role no longer is, the first two are written and the third
  // is removed.
  for (const auto& p : planned) {
    if (!p.current) {
      if (!p.write) continue;
      if (auto written = config::write_file_atomic_follow_links(p.path, render_role_file(*p.role));
          !written) {
        // A change is recorded only after it succeeded, so the undo covers the earlier roles and
        // not the write that just failed.
        undo(changes);
        return written;
      }
      changes.push_back({p.path, std::nullopt});
      continue;
    }
    // Files of other origin that get this far belong to roles not being written, and they stay.
    if (!is_managed_text(*p.current)) continue;
    if (p.write) {
      const auto rendered = render_role_file(*p.role);
      // An identical file is not touched and leaves nothing to undo.
      if (rendered == *p.current) continue;
      if (auto written = config::write_file_atomic_follow_links(p.path, rendered); !written) {
        undo(changes);
        return written;
      }
      changes.push_back({p.path, p.current});
      continue;
    }
    std::error_code ec;
    fs::remove(p.path, ec);
    if (ec) {
      undo(changes);
      return fail(AppError::io(p.path.string(), ec.message()));
    }
    changes.push_back({p.path, p.current});
  }
  if (!settings.enabled) {
    std::error_code ec;
    // A folder that still holds something, such as a foreign file, is kept. If it does not exist,
    // `is_empty` sets the error code and the removal is skipped.
    if (fs::is_empty(roles_dir(), ec) && !ec) fs::remove(roles_dir(), ec);
  }
  // Comes last, with the text worked out before the first change. An unreadable AGENTS.md has no
  // text here and does not stop the save, but a failed write does, after the undo of the role
  // files.
  if (agents_md) {
    if (auto written =
            config::write_file_atomic_follow_links(codex_agents_md::codex_agents_md_path(), *agents_md);
        !written) {
      undo(changes);
      return written;
    }
  }
  return {};
}

}  // namespace larkspan::auto_delegation
