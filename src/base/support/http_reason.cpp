#include "base/support/http_reason.hpp"

#include <boost/beast/http/status.hpp>

namespace larkspan::http_reason {

std::string_view standard_phrase(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return {};
  const auto phrase = http::obsolete_reason(known);
  return std::string_view(phrase.data(), phrase.size());
}

}  // namespace larkspan::http_reason
