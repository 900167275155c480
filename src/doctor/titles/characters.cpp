/*
 * Cuts UTF-8 text between characters by listing the byte offset of each one and slicing at such an
 * offset; the results are views into the caller's text.
 */
#include "doctor/titles/characters.hpp"

#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::doctor::titles {

std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    i += text::utf8_sequence_length(static_cast<unsigned char>(text[i]));
  }
  return starts;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  const auto starts = character_starts(text);
  if (starts.size() <= count) return text;
  // For "aéz" the starts are 0, 1 and 3, so the first two characters end before byte 3.
  return text.substr(0, starts[count]);
}

std::string_view last_characters(std::string_view text, std::size_t count) {
  const auto starts = character_starts(text);
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

}  // namespace larkspan::doctor::titles
