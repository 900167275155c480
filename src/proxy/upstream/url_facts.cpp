#include "proxy/upstream/url_facts.hpp"

#include "proxy/upstream/endpoint.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::proxy::upstream {

UrlFacts read_url_facts(std::string_view url) {
  UrlFacts facts;
  facts.url = std::string(url);
  facts.host_text = upstream_host_text(url);
  facts.loggable_target = loggable_target(url);
  facts.managed_auth_service = is_managed_auth_service(url);
  facts.route = net::egress::route_for(url);
  facts.origin = service_identity::origins::origin_of(url);
  return facts;
}

std::shared_ptr<const UrlFacts> UrlFactsMemo::facts_of(std::string_view url) const {
  if (auto kept = last_.get(); kept && kept->url == url) return kept;
  auto fresh = std::make_shared<const UrlFacts>(read_url_facts(url));
  last_.set(fresh);
  return fresh;
}

}  // namespace larkspan::proxy::upstream
