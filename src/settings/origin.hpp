// Service origins the user may type into a setting, read by the WHATWG URL rules: an
// https origin, or http only for a loopback host, with no user info, path, query or
// fragment, written in its ASCII form. Shared by the settings that name a host, the
// override of the maker's service origins and the share service's origin. Never
// resolves a name and never accepts plain HTTP off this computer.
#pragma once

#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/web_url.hpp"

namespace larkspan::settings {

/// "scheme://host[:port]" of a parsed URL, scheme and host lower-cased and the
/// scheme's default port dropped; none for a port past 65535.
std::optional<std::string> origin_text(const boost::urls::url_view& url);

/// True for an address of this machine (this_machine::is_this_machine_host).
bool is_loopback_host(const WebUrl& url);

/// The origin of a URL that names exactly an origin: no credentials, the path "/" at
/// most, no query and no fragment; none otherwise.
std::optional<WebUrl> parse_bare_origin(std::string_view text);

/// The normalised origin of `text` (surrounding blanks ignored) when it is an
/// accepted origin as above (port 0 is refused); none otherwise (also for blank text).
std::optional<std::string> accepted_origin(std::string_view text);

}  // namespace larkspan::settings
