// Where the workspace features get the managed service connection: the stored one
// (the vault receipt and the managed provider's key), or one a test put in its place.
// Called by the sync worker and the administration commands. Reads only.
#pragma once

#include <functional>
#include <optional>

#include "base/support/app_error.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::workspace::service {

/// The managed connection; none when not connected; the loader's error when unreadable.
AppResult<std::optional<service_identity::auth_sync::ManagedConnection>> load_connection();

namespace testing {
/// Replaces the stored connection (tests that run without a claim); empty puts it back.
void set_connection_source(
    std::function<AppResult<std::optional<service_identity::auth_sync::ManagedConnection>>()> source);
}  // namespace testing

}  // namespace larkspan::workspace::service
