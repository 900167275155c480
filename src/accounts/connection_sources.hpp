// Hands the managed connection to the layers below that ask for it: the sign-in
// sync gets the "lk-dev-managed" provider's key from the database, the egress
// binding gets the connection (receipt, key, trusted origins, signer). Called once
// by start-up; reads only.
#pragma once

#include <memory>

#include "database/database.hpp"

namespace larkspan::accounts {

/// Installs both sources over the open database.
void install_connection_sources(std::shared_ptr<database::Database> db);

}  // namespace larkspan::accounts
