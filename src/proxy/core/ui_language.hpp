// The user-interface language as the proxy's texts see it: the language tag
// and its index (0 English, 1 Simplified Chinese, 2 Traditional Chinese,
// 3 Japanese). Read fresh for every message; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspan::proxy::core {

/// The language index: 0 English, 1 Simplified Chinese, 2 Traditional
/// Chinese, 3 Japanese.
using LanguageIndex = std::uint8_t;

/// The user-interface language tag: the settings' `language` when set,
/// otherwise derived from the system locale ("zh-TW", "ja", "en" or "zh").
std::string current_ui_language();

/// Maps a language tag to its index ("en" 0, "zh-TW" 2, "ja" 3, any other 1).
LanguageIndex language_index_of(std::string_view tag);

/// The index of the current user-interface language.
LanguageIndex ui_language_index();

/// The tag derived from a system locale name (e.g. "ja_JP.UTF-8" gives "ja").
std::string language_from_locale(std::optional<std::string> locale);

}  // namespace larkspan::proxy::core
