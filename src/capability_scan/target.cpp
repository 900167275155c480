#include "capability_scan/target.hpp"

#include <boost/url/url.hpp>

#include "base/support/url_read.hpp"

namespace larkspan::capability_scan {

std::string redacted_endpoint(std::string_view url) {
  auto parsed = url_read::absolute_uri(url);
  if (!parsed) return {};
  boost::urls::url clean(*parsed);
  clean.remove_userinfo();
  clean.remove_query();
  clean.remove_fragment();
  return std::string(clean.buffer());
}

}  // namespace larkspan::capability_scan
