#include "proxy/server/route_table.hpp"

#include "proxy/server/builtin_handlers.hpp"

namespace larkspan::proxy::server {

std::vector<std::string> with_aliases(std::string_view path) {
  const std::string p(path);
  return {p, "/v1" + p, "/v1/v1" + p, "/codex/v1" + p};
}

void RouteTable::add(Route route) { routes_.push_back(std::move(route)); }

void RouteTable::index() {
  exact_.clear();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    for (const auto& p : routes_[i].paths) exact_.emplace(p, i);
  }
}

RouteTable RouteTable::standard() {
  RouteTable t;
  auto add = [&](RouteName name, std::vector<std::string> paths, Methods methods, bool own_body) {
    t.add(Route{.name = name,
                .paths = std::move(paths),
                .methods = methods,
                .reads_own_body = own_body,
                .handler = not_available_handler(name, own_body)});
  };
  t.add(Route{
      .name = RouteName::Health, .paths = {"/health"}, .methods = Methods::Get, .handler = health_handler});
  t.add(Route{
      .name = RouteName::Status, .paths = {"/status"}, .methods = Methods::Get, .handler = status_handler});
  add(RouteName::ChatCompletions, with_aliases("/chat/completions"), Methods::Post, true);
  add(RouteName::ImageGenerations, with_aliases("/images/generations"), Methods::Post, true);
  add(RouteName::ImageEdits, with_aliases("/images/edits"), Methods::Post, true);
  add(RouteName::Models, {"/models", "/v1/models"}, Methods::Get, false);
  add(RouteName::Responses, with_aliases("/responses"), Methods::Post, true);
  add(RouteName::ResponsesCompact, with_aliases("/responses/compact"), Methods::Post, true);
  add(RouteName::AlphaSearch, with_aliases("/alpha/search"), Methods::Post, true);
  add(RouteName::QuorvelMcp, {"/quorvel/mcp", "/v1/quorvel/mcp"}, Methods::PostMcp, false);
  add(RouteName::LocalCliMcp, {"/local-cli/mcp", "/v1/local-cli/mcp"}, Methods::PostMcp, false);
  add(RouteName::MissionMcp, {"/mission/mcp", "/v1/mission/mcp"}, Methods::PostMcp, false);
  add(RouteName::SearchMcp, {"/mcp", "/v1/mcp"}, Methods::PostMcp, false);
  // "/backend-api/{*rest}" is matched by prefix, not through the exact index.
  add(RouteName::BackendApi, {}, Methods::Any, false);
  t.index();
  return t;
}

void RouteTable::set_handler(RouteName name, Handler handler) {
  for (auto& r : routes_) {
    if (r.name == name) r.handler = std::move(handler);
  }
}

void RouteTable::limit_body(RouteName name, std::uint64_t bytes, std::function<core::Reply()> over_limit) {
  for (auto& r : routes_) {
    if (r.name == name) {
      r.body_limit = bytes;
      r.over_limit = over_limit;
    }
  }
}

void RouteRegistrations::add(RouteRegistration registration) {
  if (registration) list_.push_back(std::move(registration));
}

void RouteRegistrations::apply(RouteTable& table) const {
  for (const auto& registration : list_) registration(table);
}

RouteMatch RouteTable::match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  const Route* route = nullptr;
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) {
    route = &routes_[it->second];
  } else if (path.starts_with("/backend-api/") && path.size() > std::string_view("/backend-api/").size()) {
    for (const auto& r : routes_) {
      if (r.name == RouteName::BackendApi) route = &r;
    }
  }
  if (route == nullptr) return m;
  m.route = route;
  switch (route->methods) {
    case Methods::Get:
      m.method_allowed = method == "GET" || method == "HEAD";
      m.allow = "GET,HEAD";
      break;
    case Methods::Post:
      m.method_allowed = method == "POST";
      m.allow = "POST";
      break;
    case Methods::PostMcp:
      m.method_allowed = method == "POST";
      m.mcp_get = method == "GET";
      m.allow = "GET,POST";
      break;
    case Methods::Any:
      m.method_allowed = true;
      break;
  }
  return m;
}

}  // namespace larkspan::proxy::server
