// The standard reason phrase of an HTTP status code, for failure texts that show a reply's
// status as "404 Not Found".
#pragma once

#include <string_view>

namespace larkspan::http_reason {

/// The standard reason phrase of the status code ("Not Found" for 404); empty for a code
/// that has none.
std::string_view standard_phrase(unsigned status);

}  // namespace larkspan::http_reason
