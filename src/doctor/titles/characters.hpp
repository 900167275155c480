// Counting and cutting UTF-8 text by characters (Unicode scalar values) for the title
// rules. Texts here come from JSON and are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::doctor::titles {

/// The byte offset where each character starts.
std::vector<std::size_t> character_starts(std::string_view text);

/// The first `count` characters.
std::string_view first_characters(std::string_view text, std::size_t count);

/// The last `count` characters.
std::string_view last_characters(std::string_view text, std::size_t count);

}  // namespace larkspan::doctor::titles
