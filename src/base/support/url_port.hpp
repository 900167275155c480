// The one reading of a port out of a URL or a "host:port" text: decimal digits from
// 0 to 65535. Boost.URL's own `port_number()` keeps the low 16 bits of a larger
// number (":80800" reads 15264), so nothing in the program calls it: every caller
// reads the port here and refuses a URL whose port is past the range. Boost.URL also
// ends a port at the first character that is no digit and reads the rest as a path
// ("h:8a/v1" reads port "8" and path "a/v1"): such a port is no number, refused here.
#pragma once

#include <boost/url/url_view_base.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::url_port {

/// The port written as `digits`: one or more ASCII digits (leading zeros allowed) of
/// a value up to 65535; none for an empty text, any other character or a larger value.
std::optional<std::uint16_t> from_digits(std::string_view digits);

/// The port a parsed URL writes: none when it writes none (no ":" after the host, or
/// nothing after it); an error "port out of range: {digits}" past 65535, and "port is
/// not a number: {text}" when text other than digits follows the host (":8a", ":-1",
/// ":+80", ":80:80"; also text right after a bracketed address, "[::1]x").
AppResult<std::optional<std::uint16_t>> written(const boost::urls::url_view_base& url);

/// The written port, else `default_port`; the same error past 65535.
AppResult<std::uint16_t> written_or(const boost::urls::url_view_base& url, std::uint16_t default_port);

/// Whether the URL writes no port or a number in range.
bool in_range(const boost::urls::url_view_base& url);

}  // namespace larkspan::url_port
