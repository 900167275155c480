// Codex's AGENTS.md and the managed blocks the program keeps in it: the file's
// path, reading an optional text file and cutting a managed block out of a text.
// Used by the built-in skills and by auto delegation. Never writes a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::codex_agents_md {

/// The text of every managed-marker failure.
inline constexpr std::string_view kMarkerMismatch = "托管标记不匹配（缺失、重复或顺序错误）";

/// `AGENTS.md` in the current Codex home folder (computed on every call).
std::filesystem::path codex_agents_md_path();

/// The whole file as UTF-8 text; none when its information cannot be read (it does
/// not exist or is inaccessible); a read failure or text that is not UTF-8 is the
/// file-read error naming the path.
AppResult<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path);

/// The text without the block fenced by `begin` and `end`: unchanged when neither
/// occurs; when each occurs once and in order, the text before (trailing white
/// space removed) and after (leading line feeds removed) joined by one empty line
/// (the after-part alone when the before-part is empty; the before-part and a line
/// feed when the after-part is blank). Anything else fails with `kMarkerMismatch`.
std::expected<std::string, std::string> find_managed_block(std::string_view text, std::string_view begin,
                                                           std::string_view end);

/// Same as `find_managed_block` (the name the built-in skills use).
inline std::expected<std::string, std::string> remove_managed_block(std::string_view text,
                                                                    std::string_view begin,
                                                                    std::string_view end) {
  return find_managed_block(text, begin, end);
}

/// Number of non-overlapping occurrences of `needle` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace larkspan::codex_agents_md
