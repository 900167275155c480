// The one reading of a URL. Boost.URL 1.81 reads a host name that begins with an IPv4
// address as that address and the rest of the name as the path: "http://127.0.0.1.evil.example/"
// reads host "127.0.0.1" and path ".evil.example/", so a check of the host would see a
// loopback address where curl connects to a remote name. Every URL in the program is read
// here: such a name is read whole, as RFC 3986 does (a registered name), with its port and
// the real path; an authority that cannot be read so is refused.
#pragma once

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

namespace larkspan::url_read {

/// `text` read as a URI (scheme required; a fragment allowed).
boost::system::result<boost::urls::url> uri(std::string_view text);

/// `text` read as an absolute URI (scheme required, no fragment).
boost::system::result<boost::urls::url> absolute_uri(std::string_view text);

/// `text` read as a URI or a relative reference.
boost::system::result<boost::urls::url> uri_reference(std::string_view text);

/// `text` read as a relative reference (no scheme).
boost::system::result<boost::urls::url> relative_ref(std::string_view text);

}  // namespace larkspan::url_read
