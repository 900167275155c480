#include "proxy/core/ui_language.hpp"

#include <cstdlib>

#include "base/support/text.hpp"
#include "settings/store.hpp"

namespace larkspan::proxy::core {
namespace {

std::optional<std::string> system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::string language_from_locale(std::optional<std::string> locale) {
  if (!locale) return "zh";
  std::string l = text::ascii_lower(*locale);
  for (auto& c : l) {
    if (c == '_') c = '-';
  }
  auto starts = [&](std::string_view p) { return l.rfind(p, 0) == 0; };
  if (starts("zh-tw") || starts("zh-hk") || starts("zh-mo") || starts("zh-hant")) return "zh-TW";
  if (starts("ja")) return "ja";
  if (starts("en")) return "en";
  return "zh";
}

std::string current_ui_language() {
  std::optional<std::string> language;
  settings::read_app_settings([&](const settings::AppSettings& s) { language = s.language; });
  if (language) return *language;
  return language_from_locale(system_locale());
}

LanguageIndex language_index_of(std::string_view tag) {
  if (tag == "en") return 0;
  if (tag == "zh-TW") return 2;
  if (tag == "ja") return 3;
  return 1;
}

LanguageIndex ui_language_index() { return language_index_of(current_ui_language()); }

}  // namespace larkspan::proxy::core
