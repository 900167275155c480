// What a folder holds, for tests that check nothing in it was changed, added or deleted.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace larkspan::testing {

/// Every entry below `folder` (links not followed): its path relative to `folder` mapped to its
/// mode, and for a regular file the mode, ':' and its content.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder);

}  // namespace larkspan::testing
