// The host-workspace lookup of the connect screen: which workspace serves a company's host
// name, asked of the service's control plane before any connection exists (no credential).
// Called by the `host_workspace_lookup` command. Keeps no state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/support/app_error.hpp"
#include "workspace/protocol/protocol.hpp"

namespace larkspan::workspace {

/// The workspace of the typed host name, or the error text ("error_hostname_invalid",
/// "error_host_workspace_unavailable", or the request's failure).
boost::asio::awaitable<AppResult<protocol::HostWorkspace>> host_workspace_lookup(std::string typed);

}  // namespace larkspan::workspace
