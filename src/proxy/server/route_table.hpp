// The proxy's route table: every path with its /v1, /v1/v1 and /codex/v1
// aliases, the methods each row takes, and the handler behind it. Feature
// handlers plug in with `set_handler` before the server starts; a row without
// one answers a clear "not available" ProxyError. Features above the proxy
// hand a `RouteRegistration` to the proxy service instead, which applies it to
// the table of every server it starts: the server never knows who serves a row.
//
//   auto routes = server::RouteTable::standard();
//   routes.set_handler(server::RouteName::Responses, &my_responses_handler);
//   auto proxy = server::ProxyServer::create(config, store, token, std::move(routes));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::server {

struct ProxyState;

/// One row of the table.
enum class RouteName {
  Health,
  Status,
  ChatCompletions,
  ImageGenerations,
  ImageEdits,
  Models,
  Responses,
  ResponsesCompact,
  AlphaSearch,
  QuorvelMcp,
  LocalCliMcp,
  MissionMcp,
  SearchMcp,
  BackendApi,
};

/// A route handler. The request arrives with the route-token prefix removed
/// and its whole body read (still encoded: see server::read_json_body).
/// A handler answers every failure itself (error::into_response).
using Handler =
    std::function<boost::asio::awaitable<core::Reply>(std::shared_ptr<ProxyState>, core::Request&)>;

/// A handler that fails with a ProxyError (the MCP servers' form).
using ResultHandler = std::function<boost::asio::awaitable<ProxyResult<core::Reply>>(
    std::shared_ptr<ProxyState>, core::Request&)>;

/// The route adapter of such a handler: a reply passes unchanged, a
/// ProxyError is answered through error::into_response.
Handler adapt_result_handler(ResultHandler handler);

/// Which methods a row takes.
enum class Methods { Get, Post, PostMcp /* POST; GET answered by the MCP refusal */, Any };

struct Route {
  RouteName name;
  std::vector<std::string> paths;
  Methods methods;
  /// True for the proxy's own body-reading handlers, which answer a body over
  /// the limit with 400 (InvalidRequest); other rows get the framework's 413.
  bool reads_own_body = false;
  Handler handler;
  /// The most body bytes the row takes (the server's own limit when that is lower); a body
  /// over it is refused while it is read, not once it is whole.
  std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
  /// The reply to a body over `body_limit`, when the row has one of its own.
  std::function<core::Reply()> over_limit{};
};

/// The result of looking a request up.
struct RouteMatch {
  const Route* route = nullptr;  // null: no row has this path
  /// The method is one the row takes (HEAD counts for GET rows).
  bool method_allowed = false;
  /// GET on an MCP row: answered by the MCP refusal.
  bool mcp_get = false;
  /// The Allow header value of a 405.
  std::string allow;
};

class RouteTable {
 public:
  /// The full table with the built-in handlers (health, status, MCP GET
  /// refusal) and "not available" answers for every other row.
  static RouteTable standard();

  /// Replaces the handler of one row.
  void set_handler(RouteName name, Handler handler);

  /// Caps the body of one row below the server's own limit, with the row's reply to a body
  /// over it.
  void limit_body(RouteName name, std::uint64_t bytes, std::function<core::Reply()> over_limit);

  RouteMatch match(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  void add(Route route);
  void index();

  std::vector<Route> routes_;
  std::unordered_map<std::string, std::size_t> exact_;
};

/// Sets the handlers of the rows one feature serves (MCP, search, images).
using RouteRegistration = std::function<void(RouteTable&)>;

/// The registrations that start-up collected, applied in order to each new table.
class RouteRegistrations {
 public:
  void add(RouteRegistration registration);
  void apply(RouteTable& table) const;
  bool empty() const { return list_.empty(); }

 private:
  std::vector<RouteRegistration> list_;
};

/// The same path under "", "/v1", "/v1/v1" and "/codex/v1".
std::vector<std::string> with_aliases(std::string_view path);

}  // namespace larkspan::proxy::server
