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
  return text.substr(0, starts[count]);
}

std::string_view last_characters(std::string_view text, std::size_t count) {
  const auto starts = character_starts(text);
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace larkspan::doctor::titles
