// Codex's AGENTS.md and the managed blocks the program keeps in text files: the
// file's path, reading a text file that may be missing, and taking a managed block
// out of a text. Called by the built-in skills and auto delegation on the blocking
// pool. Never writes anything.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::builtin_skills {

inline constexpr std::string_view kManagedMarkersMismatch = "托管标记不匹配（缺失、重复或顺序错误）";

/// `AGENTS.md` in the Codex home.
std::filesystem::path codex_agents_md_path();
/// The file's text; none when it does not exist; a file error naming the path otherwise.
AppResult<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path);
/// The text without the managed block between the markers (unchanged without either
/// marker); the mismatch text when the markers are missing, repeated or out of order.
std::expected<std::string, std::string> find_managed_block(std::string_view text, std::string_view begin,
                                                           std::string_view end);

}  // namespace larkspan::builtin_skills
