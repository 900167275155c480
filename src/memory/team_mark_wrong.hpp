// Marking a team memory entry wrong (or unmarking it): the suppression file edit and the
// removal of the entry's bullet from the resource file this program wrote. Called by the
// mark-wrong command under the team memory lock; changes nothing for an invalid slug.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::memory::team {

/// Records the mark in "suppressed.json" and, when marking, drops the entry's bullet
/// lines from the managed resource file (deleting the file when no entry is left).
std::expected<void, std::string> mark_wrong(const std::filesystem::path& codex_home,
                                            const std::filesystem::path& data_dir, std::string_view slug,
                                            std::string_view entry_id, bool wrong);

}  // namespace larkspan::memory::team
