// The check operations this build carries, installed into the driver at start-up.
// Never runs a check itself.
#pragma once

#include <memory>

namespace larkspan::database {
class Database;
}

namespace larkspan::capability_scan {

/// Fills the driver's check operations that are not filled yet.
void install_checks(std::shared_ptr<database::Database> database);

}  // namespace larkspan::capability_scan
