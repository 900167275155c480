#include "proxy/upstream/catalog_hosts.hpp"

#include "base/support/url_read.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::upstream {

AppResult<std::string> official_codex_base_url() {
  auto hosts = settings::get_catalog_hosts();
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  return hosts->chatgpt_origin + "/backend-api/codex";
}

std::string models_dev_name() {
  auto hosts = settings::get_catalog_hosts();
  const std::string origin = hosts ? hosts->models_dev_origin : settings::default_models_dev_origin();
  auto parsed = url_read::absolute_uri(origin);
  if (!parsed || parsed->host().empty()) return origin;
  return std::string(parsed->host());
}

}  // namespace larkspan::proxy::upstream
