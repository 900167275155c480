// Task routing of Responses requests: before the proxy picks an upstream, a
// request naming a judge model ("quorvel-auto"), the delegation picker or a
// sub-agent role may be moved to another execution model, and the decision is
// pinned per task so that its follow-up requests keep the model. Refusals are
// localized invalid-request errors. Called by the proxy's Responses and
// compaction endpoints through the hook start-up plugs in; database work runs
// on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database/database.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/endpoints/quorvel_routing_hooks.hpp"
#include "proxy/model_routing/task_routing.hpp"
#include "quorvel/records.hpp"
#include "quorvel/selection.hpp"

namespace larkspan::quorvel {

using proxy::task_routing::TaskRole;

/// The latest user task of a request.
struct TaskText {
  std::string text;
  std::string key;  // SHA-256 hex identifying that user message
  bool fresh = false;
};

struct PickerResolution {
  std::string model;
  std::string instructions;
};
struct RolePlanEntry {
  TaskRole role = TaskRole::Worker;
  std::string model;
  bool usable = false;
};

/// What routing asks of auto delegation. An empty member means auto delegation is
/// not part of this build: picker requests pass unchanged and sub-agent requests
/// are not recognised.
struct DelegationServices {
  std::function<std::optional<PickerResolution>(std::string_view model)> resolve_picker_model;
  std::function<void(boost::json::value& body, std::string_view instructions)> inject_delegation_instructions;
  std::function<std::optional<TaskRole>(const boost::json::value& body)> request_role;
  /// Blocking: the delegation plan of the offered models.
  std::function<std::vector<RolePlanEntry>(database::Database& db)> role_plan;
  /// Blocking: the delegation model list (model id, reasoning levels).
  std::function<std::vector<std::pair<std::string, std::vector<std::string>>>(database::Database& db)>
      delegation_models;
};

struct RoutingContext {
  std::shared_ptr<database::Database> db;
  DelegationServices delegation;
};

struct CandidatesMode {
  std::vector<std::string> candidates;
};
struct DelegationMode {
  DelegationTargets targets;
};
struct TaskRoutingMode {
  proxy::task_routing::TaskRouteRequest request;
};
using RoutingMode = std::variant<CandidatesMode, DelegationMode, TaskRoutingMode>;

/// The routing step of one request; the body may get a new "model" (and effort), and
/// then the answer is true.
boost::asio::awaitable<proxy::ProxyResult<bool>> route_request(const RoutingContext& context,
                                                               const proxy::endpoints::RoutingTurn& turn,
                                                               boost::json::value& body);
/// The decision of one request in a mode; refusals 2 and 3 are its only failures.
boost::asio::awaitable<proxy::ProxyResult<ModelSelection>> decide(const RoutingContext& context,
                                                                  const proxy::endpoints::RoutingTurn& turn,
                                                                  std::string request_model,
                                                                  boost::json::value& body, RoutingMode mode,
                                                                  bool task_routing);

std::optional<TaskText> latest_task_text(const boost::json::value& body);
std::string message_text(const boost::json::value& item);
std::string hash_text(std::string_view text);
/// Refusal 0 (unavailable), 1 (no candidates), 2 (pin lost), 3 (no identity) in the UI language.
proxy::ProxyError refusal(unsigned number);
std::string refusal_text(unsigned number, unsigned language);
/// Removes the explorer and worker targets that the plan does not offer as usable; returns them.
std::vector<std::string> drop_unavailable_role_targets(DelegationTargets& targets,
                                                       const std::vector<RolePlanEntry>& plan);
/// The pin key of a request, none without a thread id.
std::optional<std::string> pin_key_of(const proxy::endpoints::RoutingTurn& turn, std::string_view model);

/// The hook the endpoints call.
proxy::endpoints::QuorvelRoutingHooks routing_hooks(std::shared_ptr<const RoutingContext> context);

}  // namespace larkspan::quorvel
