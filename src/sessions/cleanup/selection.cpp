/*
 * Turns a caller's id list into work entries, and reports refusals and progress. `select_items`
 * indexes every item of the plan by id, walks the requests in order and sends what it cannot use
 * through `push_failure` into the shared result. `emit_progress` stands apart and only publishes
 * an event.
 */
#include "sessions/cleanup/selection.hpp"

#include <unordered_map>
#include <unordered_set>

#include "base/support/event_bus.hpp"

namespace larkspan::sessions::cleanup {

void push_failure(CleanResult& result, std::string_view id, std::string_view label, std::string_view reason) {
  result.failures.push_back(CleanFailure{std::string(id), std::string(label), std::string(reason)});
}

std::vector<SelectionEntry> select_items(const std::vector<CleanGroup>& groups,
                                         const std::vector<std::string>& ids, CleanResult& result) {
  struct Found {
    const CleanGroup* group;
    const CleanItem* item;
  };
  // The keys are views into the item ids and the values point into `groups`, so neither may change
  // during the call. On a duplicate id the first item stays, because `emplace` does not replace.
  std::unordered_map<std::string_view, Found> index;
  for (const auto& group : groups) {
    for (const auto& item : group.items) index.emplace(item.id, Found{&group, &item});
  }
  std::vector<SelectionEntry> selection;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    // An unknown id requested twice therefore yields a single failure.
    if (!seen.insert(id).second) continue;
    const auto found = index.find(id);
    if (found == index.end() || found->second.group->action == CleanAction::None) {
      push_failure(result, id, id, "notFound");
      continue;
    }
    const CleanGroup& group = *found->second.group;
    // The item is copied, so the selection stays valid after `groups` is gone.
    selection.push_back(SelectionEntry{group.id, *found->second.item, group.requires_codex_stopped,
                                       group.exportable, group.action});
  }
  return selection;
}

void emit_progress(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                   std::string_view current) {
  CleanProgress progress{std::string(phase), done, total, bytes, std::string(current)};
  emit_event(std::string(kProgressEvent), record::to_value(progress));
}

}  // namespace larkspan::sessions::cleanup
