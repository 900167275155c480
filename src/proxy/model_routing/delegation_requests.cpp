/*
 * Works on JSON request bodies in memory. A picker id is first resolved to a planner model and its
 * instruction text, and that text is then inserted into the body's "input" array in place. In the
 * other direction, a role is read back from the developer messages of a body, by marker or by
 * comparison with the same constants that role_instructions hands out. The duplicate check and the
 * role lookup share one walker over developer texts. Bodies of an unexpected shape are left as
 * they are or give no result.
 */
#include "proxy/model_routing/delegation_requests.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/support/text.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::delegation {

namespace json = boost::json;

namespace {

// These four texts are also what role_from_text compares against. After a change of wording, a
// message that starts with the former text is recognised only if it carries a role marker.
constexpr std::string_view kExplorerInstructions =
    "You are an explorer sub-agent working for a planner agent. Answer the question you were given about "
    "this "
    "codebase precisely: cite file paths and line ranges, quote the relevant code briefly, and say plainly "
    "when you "
    "did not find something. Do not modify files and do not do work beyond the question. Keep the answer "
    "short; the "
    "planner integrates it.";
constexpr std::string_view kWorkerInstructions =
    "You are a worker sub-agent. Implement exactly the task you were given, inside the files you own. Other "
    "agents "
    "may be editing the repository in parallel: never revert changes you did not make, adapt to them. Run "
    "the checks "
    "you were told to run. Finish with: what you changed (file paths), what you verified, and anything you "
    "could not "
    "do. No filler.";
constexpr std::string_view kReviewerInstructions =
    "You are a reviewer sub-agent. Review the change you were given adversarially and read-only: look for "
    "bugs, "
    "missed edge cases, tests that do not prove what they claim, and simpler alternatives. Report concrete "
    "defects "
    "with file paths and line references, most severe first; if you find none, say exactly that. Do not "
    "modify files. "
    "Do not praise the work.";
constexpr std::string_view kWriterInstructions =
    "You are a writer sub-agent. Produce the text you were asked for (documentation, commit message, "
    "changelog entry, "
    "summary or translation) from the facts you were given. Do not invent facts and do not modify code. "
    "Plain "
    "language, no marketing tone. Return the text only.";

/// Calls `visit` with each text of a developer message until it answers true.
template <typename Visit>
bool any_developer_text(const json::value& item, Visit&& visit) {
  // Content may be one string or an array of parts. Parts that are not objects, or have no string
  // "text", are passed over, so a malformed item answers false.
  if (!is_developer_message(item)) return false;
  const auto* content = item.get_object().if_contains("content");
  if (content == nullptr) return false;
  if (content->is_string()) return visit(std::string_view(content->get_string()));
  if (const auto* parts = content->if_array()) {
    for (const auto& part : *parts) {
      const auto* po = part.if_object();
      const auto* t = po ? po->if_contains("text") : nullptr;
      if (t && t->is_string() && visit(std::string_view(t->get_string()))) return true;
    }
  }
  return false;
}

bool has_heading(std::string_view text) { return text.find(kDelegationHeading) != std::string_view::npos; }

}  // namespace

std::string_view role_instructions(DelegationRoleKind role) {
  switch (role) {
    case DelegationRoleKind::Explorer:
      return kExplorerInstructions;
    case DelegationRoleKind::Worker:
      return kWorkerInstructions;
    case DelegationRoleKind::Reviewer:
      return kReviewerInstructions;
    case DelegationRoleKind::Writer:
      return kWriterInstructions;
  }
  // Every enumerator returns above; this line serves only a value outside them.
  return kExplorerInstructions;
}

std::optional<ResolvedPicker> resolve_picker_model_with(std::string_view model,
                                                        const settings::AutoDelegationSettings& settings) {
  if (text::trim(model) != kPickerSlug) return std::nullopt;
  // A saved picker wins as a whole: the separate planner setting is then not looked at, even if
  // the picker's instructions are empty.
  if (settings.picker) return ResolvedPicker{settings.picker->planner, settings.picker->instructions};
  // The empty instructions make a later inject_delegation_instructions return false without
  // touching the body.
  return ResolvedPicker{settings.planner.value_or(std::string(kDefaultPlanner)), std::string()};
}

std::optional<ResolvedPicker> resolve_picker_model(std::string_view model) {
  if (text::trim(model) != kPickerSlug) return std::nullopt;  // no settings read for ordinary requests
  return resolve_picker_model_with(model, settings::get_auto_delegation());
}

// Every refusal comes before the first change, so false also means that the body is unmodified.
bool inject_delegation_instructions(json::value& body, std::string_view instructions) {
  const std::string_view trimmed = text::trim(instructions);
  if (trimmed.empty()) return false;
  auto* o = body.if_object();
  if (o == nullptr) return false;
  // Presence is judged by the heading, not by the full text, so an edited version of the
  // instructions counts as present too. Text without kDelegationHeading is not recognised on a
  // second call.
  if (const auto* given = o->if_contains("instructions");
      given && given->is_string() && has_heading(given->get_string())) {
    return false;
  }
  auto* input = o->if_contains("input");
  auto* items = input ? input->if_array() : nullptr;
  if (items == nullptr) return false;
  // Searches all items, not just the leading ones, because a developer message may also stand
  // later in the input.
  for (const auto& item : *items) {
    if (any_developer_text(item, has_heading)) return false;
  }
  // Counts the unbroken run of developer messages at the front. For developer, developer, user it
  // is 2 and the new message becomes the third item; for user, developer it is 0 and the message
  // goes first.
  std::size_t leading = 0;
  while (leading < items->size() && is_developer_message((*items)[leading])) ++leading;
  json::object part;
  part["type"] = "input_text";
  part["text"] = trimmed;
  json::array content;
  content.push_back(std::move(part));
  json::object message;
  message["type"] = "message";
  message["role"] = "developer";
  message["content"] = std::move(content);
  // The insertion may move the array's elements, so references to items taken earlier must not be
  // used after it.
  items->insert(items->begin() + static_cast<std::ptrdiff_t>(leading), json::value(std::move(message)));
  return true;
}

bool is_developer_message(const json::value& item) {
  const auto* o = item.if_object();
  const auto* role = o ? o->if_contains("role") : nullptr;
  return role && role->is_string() && role->get_string() == "developer";
}

std::optional<DelegationRoleKind> role_from_text(std::string_view text) {
  // For "[Larkspan role: worker] Fix it" the name passed on is "worker". Without a closing
  // bracket, everything after the marker start is taken as the name.
  if (const auto at = text.find(kRoleMarkerStart); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kRoleMarkerStart.size());
    rest = rest.substr(0, rest.find(']'));
    // An unknown name is not final: the comparison with the role instructions still follows.
    if (auto role = role_from_name(text::trim(rest))) return role;
  }
  for (const auto role : kRoles) {
    // The match must begin at the very first character; the text is not trimmed here.
    if (text.starts_with(role_instructions(role))) return role;
  }
  return std::nullopt;
}

std::optional<DelegationRoleKind> request_role(const json::value& body) {
  const auto* o = body.if_object();
  const auto* input = o ? o->if_contains("input") : nullptr;
  const auto* items = input ? input->if_array() : nullptr;
  if (items == nullptr) return std::nullopt;
  std::optional<DelegationRoleKind> found;
  for (const auto& item : *items) {
    // Each text overwrites `found`, and the walk stops at the first one that yields a role.
    // Earlier messages therefore win over later ones.
    const auto seen = any_developer_text(item, [&found](std::string_view text) {
      found = role_from_text(text);
      return found.has_value();
    });
    if (seen) return found;
  }
  return std::nullopt;
}

json::value set_reasoning_effort(const json::value& body, std::string_view model,
                                 const std::vector<std::string>& levels) {
  // The caller's body stays untouched, and a body that is no object comes back as a plain copy
  // without a model.
  json::value copy = body;
  auto* o = copy.if_object();
  if (o == nullptr) return copy;
  (*o)["model"] = model;
  // Looked up only after "model" is written, since adding a key can move the object's members and
  // invalidate pointers to them.
  auto* reasoning = o->if_contains("reasoning");
  auto* ro = reasoning ? reasoning->if_object() : nullptr;
  auto* effort = ro ? ro->if_contains("effort") : nullptr;
  // An absent or non-string effort is left alone; none is added.
  if (effort == nullptr || !effort->is_string()) return copy;
  const std::string current(effort->get_string());
  // With no levels to check against, just "none" is replaced; "high", for instance, passes through
  // unchanged.
  if (levels.empty()) {
    if (current == "none") *effort = "medium";
    return copy;
  }
  if (std::find(levels.begin(), levels.end(), current) != levels.end()) return copy;
  // With levels low and high, an effort of "max" becomes "low", the first entry; with low, medium
  // and high it becomes "medium". The list is not empty here, so front() is valid.
  const bool has_medium = std::find(levels.begin(), levels.end(), "medium") != levels.end();
  *effort = has_medium ? std::string_view("medium") : std::string_view(levels.front());
  return copy;
}

}  // namespace larkspan::proxy::delegation
