// The trusted console origin of the maker's service and the console pages built
// on it. Called by the update check, the console links and the egress tunnel.
// Never hands out an origin that failed the origin check.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"

namespace larkspan::service_identity::provision {

/// The trusted console (control-plane) origins, a one-item list: the valid
/// override when one is set, else the built-in console origin when it passes the
/// allow list; else the coded error "lk_dev_console_untrusted".
AppResult<std::vector<std::string>> control_plane_origin();

/// The console URL of a page (already checked by the caller): the trusted
/// console origin without its trailing "/", then "/", then the page.
AppResult<std::string> console_page_url(std::string_view page);

}  // namespace larkspan::service_identity::provision
