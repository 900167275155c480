// WHATWG-style reading of URLs over Boost.URL: lower-case scheme and host, the
// IPv4 shorthands (127.1, 0x7f.0.0.1, 2130706433) written as dotted decimal, "/"
// for an empty path of a special scheme, and dot segments removed. A port past
// 65535 is refused.
#pragma once

#include <boost/url/ipv4_address.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::url_normalize {

/// The normalised URL, or the parser's error text.
AppResult<boost::urls::url> parse(std::string_view text);

/// A host name read as an IPv4 address the way a browser or a resolver reads it (127.1,
/// 0x7f.0.0.1, 0177.0.0.1, 2130706433, one trailing dot); none when it is no IPv4 form.
std::optional<boost::urls::ipv4_address> ipv4_shorthand(std::string_view host);

}  // namespace larkspan::url_normalize
