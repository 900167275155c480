// Explanations of upstream failures in the user's language: HTTP 413, HTML
// error pages with a 4xx status, "no available channel" 5xx replies and every
// other 5xx. Says where the request failed (at ChatGPT or the AI gateway,
// never in the local proxy) and what to do. Pure: no settings, no logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::relay {

std::optional<std::string> explain_upstream_error(core::LanguageIndex lang, std::uint16_t status,
                                                  std::string_view provider_name, std::string_view model,
                                                  std::optional<std::string_view> endpoint, bool html,
                                                  std::string_view message, bool payload_still_too_large,
                                                  std::uint64_t images_replaced, bool official);

}  // namespace larkspan::proxy::relay
