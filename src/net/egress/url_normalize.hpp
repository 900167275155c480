// WHATWG-style reading of URLs over Boost.URL: lower-case scheme and host, the
// IPv4 shorthands (127.1, 0x7f.0.0.1, 2130706433) written as dotted decimal, "/"
// for an empty path of a special scheme, and dot segments removed. A port past
// 65535 is refused.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::net::egress {

/// The normalised URL, or the parser's error text.
AppResult<boost::urls::url> parse_url(std::string_view text);

}  // namespace larkspan::net::egress
