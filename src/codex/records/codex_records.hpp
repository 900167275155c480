// JSON records of Codex compatibility (advisories, stale configuration keys, found
// installations) and of the feature-annotation feed's stage history. Read and written
// only through the record layer; the compatibility report and the capability scan
// fill them, the snapshot file and the user interface carry them.
#pragma once

#include "codex/records/compat_dataset.hpp"
#include "codex/records/compat_records.hpp"
#include "codex/records/feature_records.hpp"
