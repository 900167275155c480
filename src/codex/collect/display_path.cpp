/*
 * Shortens a root folder to "~" wherever it appears in a text. display_path trims the root and
 * calls replace_root once for the plain form and, when the root holds a backslash, again for the
 * escaped form.
 */
#include <re2/re2.h>

#include <algorithm>

#include "base/support/text_utf8_sequence.hpp"
#include "codex/collect/codex_collect.hpp"

namespace larkspan::codex_collect {
namespace {

// Needs at < text.size(). The minimum keeps a sequence cut off by the end of the text within
// bounds.
std::size_t char_length(std::string_view text, std::size_t at) {
  const std::size_t len = text::utf8_sequence_length(static_cast<unsigned char>(text[at]));
  return std::min(len, text.size() - at);
}

/// True when the character can continue a file name: a letter or digit of any script,
/// or one of "+-._~".
bool continues_name(std::string_view character) {
  if (character.size() == 1) {
    const auto c = static_cast<unsigned char>(character[0]);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("+-._~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  static const RE2 letter_or_digit(R"([\pL\pN])");
  return RE2::FullMatch(character, letter_or_digit);
}

// The root must not be empty: find would match at the same place forever. display_path returns
// early for that case.
std::string replace_root(std::string_view text, std::string_view root) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(root, at);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + root.size();
    const bool boundary =
        after >= text.size() || !continues_name(text.substr(after, char_length(text, after)));
    out.append(text.substr(at, found - at));
    // With root "/home/u", "/home/u/x" becomes "~/x"; before a name character the root is copied
    // back unchanged.
    out.append(boundary ? std::string_view("~") : root);
    at = after;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string display_path(std::string_view text, std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  // A root of only separators, such as "/", ends up empty and leaves the text alone.
  if (root.empty()) return std::string(text);
  std::string out = replace_root(text, root);
  if (root.find('\\') != std::string_view::npos) {
    std::string doubled;
    for (const char c : root) {
      doubled += c;
      if (c == '\\') doubled += '\\';
    }
    out = replace_root(out, doubled);
  }
  return out;
}

}  // namespace larkspan::codex_collect
