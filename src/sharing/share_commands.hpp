// The owner's share management commands: creating a share, reading a thread as it would
// be published, the share picker's thread listing, listing the shares (merged with the
// local links, ended shares pruned), revoking, pausing and resuming, and the handoff
// state of a guest branch.
#pragma once

#include "sharing/commands.hpp"
#include "sharing/connection.hpp"
#include "sharing/service_client.hpp"

namespace larkspan::sharing {

AppResult<void> register_share_commands(commands::CommandTable& table, DatabaseSource database);

}  // namespace larkspan::sharing

namespace larkspan::sharing {

/// The thread ids of the share's branches; "Sharing link was not found" when the owner's list lacks it.
boost::asio::awaitable<SharingResult<std::vector<std::string>>> share_branch_threads(
    const ServiceContext& context, std::string share_id);
/// {"paused", "ready"} of one guest branch.
boost::asio::awaitable<SharingResult<boost::json::value>> handoff(SharingConfig connection,
                                                                  std::string share_id,
                                                                  std::string thread_id);

}  // namespace larkspan::sharing
