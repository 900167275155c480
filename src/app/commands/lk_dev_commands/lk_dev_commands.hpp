// Commands of the service sign-in: the debugging override of the service
// origins, and the sign-in commands, which answer that this device is not
// connected to the service. Called by the command table; never stores an
// origin that failed its check.
#pragma once

#include <boost/json/value.hpp>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::commands::lk_dev_commands {

/// The answer of the sign-in commands while this build cannot connect to the service.
inline constexpr std::string_view kNotConnected = "not connected to the service";

/// The origin view: the stored override (empty texts when none) and the built-in origins.
boost::json::value origin_override_view();

/// Checks both origins, stores them (or clears the override when both are empty)
/// and returns the origin view; an invalid origin fails with its text, a failed
/// store with "save_failed".
AppResult<boost::json::value> set_origin_override(std::string_view control_plane,
                                                  std::string_view data_plane);

/// Binds `get_lk_dev_origin_override`, `set_lk_dev_origin_override`, `sign_in_lk_dev` and
/// `cancel_lk_dev_sign_in` (`claim_lk_dev_config` is the login vault feature's).
AppResult<void> register_commands(CommandTable& table);

}  // namespace larkspan::commands::lk_dev_commands
