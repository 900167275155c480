// Service origins the user may type into a setting: an https origin, or http only
// for a loopback host, with no user info, path, query or fragment. Shared by the
// settings that name a host and by the override of the maker's service origins.
// Never resolves a name and never accepts plain HTTP off this computer.
#pragma once

#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::settings {

/// "scheme://host[:port]" of a parsed URL, scheme and host lower-cased and the
/// scheme's default port dropped.
std::string origin_text(const boost::urls::url_view& url);

/// True for 127.0.0.0/8, ::1 and "localhost" (trailing dots ignored).
bool is_loopback_host(const boost::urls::url_view& url);

/// The normalised origin of `text` (surrounding blanks ignored) when it is an
/// accepted origin as above; none otherwise (also for blank text).
std::optional<std::string> accepted_origin(std::string_view text);

}  // namespace larkspan::settings
