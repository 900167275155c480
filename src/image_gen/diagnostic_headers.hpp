// The response headers kept with a failed answer of the ChatGPT back end to an
// image request, so the client sees why it failed. Pure function; called by
// the ChatGPT image request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/support/headers.hpp"

namespace larkspan::image_gen {

/// For a status outside 200-299: the "x-codex-*" headers (but the request id),
/// "cf-ray", "retry-after", "x-request-id", "x-error-json" and
/// "x-openai-authorization-error", one pair per value in order, each value of
/// tab and visible ASCII only. Empty for a 2xx status.
std::vector<std::pair<std::string, std::string>> diagnostic_headers(std::uint16_t status,
                                                                    const Headers& headers);

}  // namespace larkspan::image_gen
