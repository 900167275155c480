#include <string>

#include "base/support/text.hpp"
#include "base/toml_edit/tomlpp.hpp"

namespace larkspan::toml_edit {
namespace {

// toml++ 3.3's white-space table falls through to an unreachable branch for these.
bool mishandled(char32_t cp) {
  return (cp >= 0xA1 && cp <= 0x499) || (cp >= 0x2C5E && cp <= 0x3057 && cp != 0x3000) ||
         (cp >= 0xFB26 && cp <= 0xFEFE);
}

// The stand-in lies in a private-use plane that the white-space table answers safely.
constexpr char32_t kStandInBase = 0xF0000;

// Decodes the well-formed 2-, 3- or 4-byte sequence at `i`; 0 when it is not one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Rewrites every character the predicate picks with `map`; other bytes are copied.
template <typename Pick, typename Map>
bool rewrite(std::string_view in, std::string& out, Pick pick, Map map) {
  bool changed = false;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    const std::size_t len = static_cast<unsigned char>(in[i]) >= 0x80 ? decode(in, i, cp) : 0;
    if (len != 0 && pick(cp)) {
      text::append_utf8(out, map(cp));
      changed = true;
      i += len;
    } else {
      out += in[i];
      ++i;
    }
  }
  return changed;
}

bool is_stand_in(char32_t cp) { return cp >= kStandInBase && mishandled(cp - kStandInBase); }

std::string restore(std::string_view text) {
  std::string out;
  rewrite(text, out, is_stand_in, [](char32_t cp) { return cp - kStandInBase; });
  return out;
}

void restore_node(toml::node& node);

void restore_table(toml::table& table) {
  std::vector<std::pair<std::string, std::string>> renamed;
  for (auto&& [key, value] : table) {
    restore_node(value);
    std::string original = restore(key.str());
    if (original != key.str()) renamed.emplace_back(std::string(key.str()), std::move(original));
  }
  for (auto& [stand_in, original] : renamed) {
    auto it = table.find(stand_in);
    if (it == table.end()) continue;
    table.insert_or_assign(original, std::move(it->second));
    table.erase(stand_in);
  }
}

void restore_node(toml::node& node) {
  if (auto* t = node.as_table()) {
    restore_table(*t);
  } else if (auto* a = node.as_array()) {
    for (auto& element : *a) restore_node(element);
  } else if (auto* s = node.as_string()) {
    std::string original = restore(s->get());
    if (original != s->get()) *s = std::move(original);
  }
}

}  // namespace

toml::parse_result parse_tomlpp(std::string_view text) {
  std::string safe;
  if (!rewrite(text, safe, mishandled, [](char32_t cp) { return cp + kStandInBase; })) {
    return toml::parse(text);
  }
  toml::parse_result result = toml::parse(safe);
  if (result) restore_table(result.table());
  return result;
}

}  // namespace larkspan::toml_edit
