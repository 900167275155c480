// Lets the thread holding a database's lock run code that takes the same lock again, so
// the write queue runs many writes, each taking the lock as usual, inside one transaction.
// Used by the request write queue only; it never lets another thread past the lock.
#pragma once

#include "database/database.hpp"

namespace larkspan::database {

/// While alive, locks of `db` taken on this thread (which holds `held`) reuse the held lock.
class LockReentry {
 public:
  LockReentry(Database::Lock& held, const Database& db);
  ~LockReentry();
  LockReentry(const LockReentry&) = delete;
  LockReentry& operator=(const LockReentry&) = delete;

 private:
  const Database* previous_;
};

}  // namespace larkspan::database
