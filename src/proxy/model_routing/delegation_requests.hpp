// Request rewriting for auto delegation: resolves the picker model id to the
// planner and its delegation instructions, adds those instructions as a
// developer message, recognises a sub-agent's role from its developer messages,
// and points a body at another model with a valid effort. Called on the proxy's
// request tasks (forwarder, Official first, task routing). Walks only the top
// level of a body and the content of developer messages; never sends anything.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/model_routing/auto_delegation.hpp"

namespace larkspan::proxy::delegation {

inline constexpr std::string_view kDelegationHeading = "## Delegation by role";
inline constexpr std::string_view kRoleMarkerStart = "[Larkspan role: ";
/// Used when no planner is stored.
inline constexpr std::string_view kDefaultPlanner = "gpt-6-astra";

/// The developer instructions a role file starts with (a sub-agent's first developer text).
std::string_view role_instructions(DelegationRoleKind role);

struct ResolvedPicker {
  std::string model;
  std::string instructions;  // may be empty
};

/// For the picker id (surrounding blanks ignored): the saved picker, else the planner
/// setting (or the default planner) without instructions. None for every other id.
std::optional<ResolvedPicker> resolve_picker_model(std::string_view model);
/// The same from given settings (pure).
std::optional<ResolvedPicker> resolve_picker_model_with(std::string_view model,
                                                        const settings::AutoDelegationSettings& settings);

/// Inserts the trimmed instructions as a developer message after the leading developer
/// messages, unless they are empty or already present. True when inserted.
bool inject_delegation_instructions(boost::json::value& body, std::string_view instructions);

/// The item's "role" is exactly "developer".
bool is_developer_message(const boost::json::value& item);
/// The role of the sub-agent that sent the body, from its developer messages.
std::optional<DelegationRoleKind> request_role(const boost::json::value& body);
/// The role marker (wins) or a role's instructions at the start of the text.
std::optional<DelegationRoleKind> role_from_text(std::string_view text);

/// A copy of the body on the given model, its effort kept valid for the model's levels.
boost::json::value set_reasoning_effort(const boost::json::value& body, std::string_view model,
                                        const std::vector<std::string>& levels);

}  // namespace larkspan::proxy::delegation
