// The temporary files a session copy writes beside its destination before it renames them
// into place: ".codexsync-tmp-{pid}.{uuid}". A pass killed in the middle of a copy leaves
// one behind (as large as the session file), in the shared sync root or in Codex's session
// folder; the next pass removes those whose run is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace larkspan::sessions::sync {

/// A new temporary name for a copy made by this process.
std::string copy_temporary_name();

/// A temporary without a pid in its name (made before names carried one) is left alone
/// for this long after its last change: its copy may still be running.
inline constexpr std::chrono::hours kUnownedTemporaryAge{1};

/// Removes, below `root` (links never followed), the copy temporaries whose process is gone,
/// and those without a pid that have not changed for `kUnownedTemporaryAge`. A temporary of
/// a process that runs is a copy in progress and stays. How many went; failures are skipped.
std::size_t remove_left_copy_temporaries(const std::filesystem::path& root);

}  // namespace larkspan::sessions::sync
