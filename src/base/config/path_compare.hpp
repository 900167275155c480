// Two path comparisons used by safety checks: containment (lexical, no disk access)
// and "is this the home folder" (lexical and resolved forms).
#pragma once

#include <filesystem>
#include <string>

namespace larkspan::config {

/// The lexical comparison form: "." dropped, ".." resolved against the kept names,
/// "\" turned into "/", trailing "/" removed, ASCII lower-cased.
std::string normalize_for_compare(const std::filesystem::path& path);

/// True when `path` is `base` or lies inside it, by the lexical comparison form.
bool path_is_same_or_inside(const std::filesystem::path& base, const std::filesystem::path& path);

/// True when `path` names the home folder, as written or after following links.
/// Components are compared exactly (file names are case-sensitive here).
bool path_is_home_dir(const std::filesystem::path& path);

}  // namespace larkspan::config
