// Writes of a provider's configuration into Codex's live files: the model catalogue, the
// live provider write, the takeover form and the removal of its traces. Called by the proxy
// and provider services on the blocking pool; writes only through the guarded writer and
// never replaces an entry of the user's that has the same name as one of the program's.
#pragma once

#include "codex/live/live_provider.hpp"
#include "codex/live/model_catalog.hpp"
#include "codex/live/takeover_config.hpp"
