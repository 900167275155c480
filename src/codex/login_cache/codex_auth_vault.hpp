// Codex's login cache and the login vault: the one reader of `auth.json`, the
// managed login's install and restore, crash recovery, and the vault receipt.
// Called by the proxy, the quota monitor, the takeover, the service sign-in and
// provisioning. Never logs a token or key; never overwrites a login it did not compare.
#pragma once

#include "codex/login_cache/login_cache.hpp"
#include "codex/login_cache/login_checks.hpp"
#include "codex/login_cache/login_records.hpp"
#include "codex/login_cache/managed_install.hpp"
#include "codex/login_cache/no_clobber.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "codex/login_cache/vault_records.hpp"
