// The refusal of the official-quota hard stop: status 403, "no-store", an
// error body in the user's language and the access-log texts. Nothing is sent
// upstream for such a request.
#pragma once

#include <string>

#include "proxy/core/http_types.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/relay/failed_forward.hpp"
#include "proxy/server/access_control.hpp"

namespace larkspan::proxy::relay {

/// The English short text of a reason ("official quota is used up", ...).
std::string quota_reading_state_text(const OfficialFirstReason& reason);

/// The 403 refusal with server::AccessRejection and ResponseErrorSummary extensions.
core::Reply hard_stop_reply(const OfficialFirstReason& reason);
core::Reply hard_stop_reply(const OfficialFirstReason& reason, core::LanguageIndex lang);

}  // namespace larkspan::proxy::relay
