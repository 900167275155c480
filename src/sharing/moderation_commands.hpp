// The owner's moderation and invitation commands: reports, moderation data, hiding
// messages, blocking participants, branch messages, invitation rotation and the
// guidelines page. Each checks its input before anything is sent and answers one text on failure.
#pragma once

#include "sharing/commands.hpp"

namespace larkspan::sharing {

AppResult<void> register_moderation_commands(commands::CommandTable& table, DatabaseSource database);

/// The checks of a report's input; the report object, or "Invalid share ID" / "Invalid report".
std::expected<std::pair<std::string, boost::json::object>, std::string> report_request(
    const boost::json::value& input);
bool participant_id_form(std::string_view text);
/// "{scheme}://{host}[:port]/guidelines" of an origin, or "无法打开内容准则。".
std::expected<std::string, std::string> guidelines_url(std::string_view origin);

}  // namespace larkspan::sharing
