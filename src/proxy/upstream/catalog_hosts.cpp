#include "proxy/upstream/catalog_hosts.hpp"

#include <mutex>

#include <boost/url/parse.hpp>

#include "base/support/text.hpp"

namespace larkspan::proxy::upstream {

namespace {

struct CatalogHostsSlot {
  std::mutex mutex;
  CatalogHosts hosts;
};

CatalogHostsSlot& hosts_slot() {
  static CatalogHostsSlot slot;
  return slot;
}

std::string without_trailing_slashes_of(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

CatalogHosts catalog_hosts() {
  auto& slot = hosts_slot();
  std::lock_guard guard(slot.mutex);
  return slot.hosts;
}

void set_catalog_hosts(CatalogHosts hosts) {
  auto& slot = hosts_slot();
  std::lock_guard guard(slot.mutex);
  slot.hosts = std::move(hosts);
}

std::string official_codex_base_url() {
  return without_trailing_slashes_of(catalog_hosts().chatgpt_origin) + "/backend-api/codex";
}

std::string models_dev_name() {
  const auto origin = catalog_hosts().models_dev_origin;
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || parsed->host().empty()) return origin;
  return std::string(parsed->host());
}

}  // namespace larkspan::proxy::upstream
