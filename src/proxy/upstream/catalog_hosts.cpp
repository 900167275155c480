#include "proxy/upstream/catalog_hosts.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>

#include "base/support/text.hpp"

namespace larkspan::proxy::upstream {

namespace {

/// An https origin, or http on this computer's loopback; never with credentials.
bool usable_origin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->encoded_host().empty() || parsed->has_userinfo()) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme == "https") return true;
  const std::string host = text::ascii_lower(parsed->encoded_host());
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

/// The defaults, with the public catalogue's origin taken from
/// LARKSPAN_MODELS_DEV_ORIGIN when that holds a usable origin (the test suite
/// points the program it starts at loopback with it).
CatalogHosts initial_hosts() {
  CatalogHosts hosts;
  if (const char* origin = std::getenv("LARKSPAN_MODELS_DEV_ORIGIN"); origin != nullptr) {
    const std::string_view text = text::trim(origin);
    if (usable_origin(text)) hosts.models_dev_origin = std::string(text);
  }
  return hosts;
}

struct CatalogHostsSlot {
  std::mutex mutex;
  CatalogHosts hosts = initial_hosts();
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
