/*
 * Walks UTF-8 text one character at a time and builds splitting, collapsing and trimming on that
 * walk. char_length sets the step for char_count and split_white, is_space decides where a piece
 * ends, and collapse joins the pieces. The functions that return views point into the caller's
 * text, which must outlive them.
 */
#include "memory/unicode_text.hpp"

#include <re2/re2.h>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::memory::unicode {

std::size_t char_length(std::string_view text, std::size_t at) {
  const std::size_t len = larkspan::text::utf8_sequence_length(static_cast<unsigned char>(text[at]));
  // A sequence cut off at the end of the text is shortened to the bytes left, so a walk never
  // steps past the end. The position must be below the text's size.
  return std::min(len, text.size() - at);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += char_length(text, at)) ++count;
  return count;
}

bool is_space(std::string_view character) {
  return !character.empty() && larkspan::text::trim(character).empty();
}

bool is_letter_or_digit(std::string_view character) {
  if (character.size() == 1) {
    const auto c = static_cast<unsigned char>(character[0]);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // Compiled once, on the first character longer than one byte; ASCII is answered above without
  // the regular expression.
  static const RE2 letter_or_digit(R"([\pL\pN])");
  return RE2::FullMatch(character, letter_or_digit);
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; otherwise this is the byte where the current piece began.
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = char_length(text, at);
    const bool white = is_space(text.substr(at, len));
    if (white && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
    at += len;
  }
  // A piece that runs to the end of the text meets no white space to close it.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string collapse(std::string_view text) {
  std::string out;
  for (const auto piece : split_white(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  const auto trimmed = larkspan::text::trim(text);
  if (trimmed.empty()) return {};
  // The trimmed view lies inside the text, so the pointer difference is the number of leading
  // bytes: for "  ab " it is 2, plus size 2, which keeps "  ab".
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string_view trim_start(std::string_view text) {
  const auto trimmed = larkspan::text::trim(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}  // namespace larkspan::memory::unicode
