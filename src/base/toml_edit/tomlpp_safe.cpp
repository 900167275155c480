#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/support/text.hpp"
#include "base/toml_edit/string_scan.hpp"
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

/// Whether the text holds a character toml++ mishandles: most texts hold none, and are then
/// handed to it as they are, without a copy.
bool holds_mishandled(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    char32_t cp = 0;
    if (const std::size_t len = decode(text, i, cp); len != 0) {
      if (mishandled(cp)) return true;
      i += len - 1;
    }
  }
  return false;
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

// Each key of a table header or dotted key is one level deeper, below the table or inline table
// (or array element) it is written in. toml++ builds and destroys those tables
// recursively (its stack runs out at some ten thousand levels) and the editor keeps the path of
// each, so a key deeper than arrays and inline tables may nest (toml++'s own limit) is refused
// before either reads the text.
constexpr std::size_t kMaxKeyDepth = TOML_MAX_NESTED_VALUES;

/// Where the first key deeper than the limit begins. Keys are chains of bare or quoted parts
/// joined by dots (blanks allowed around them) in a table header, at the start of a line or in
/// an inline table; strings and comments are stepped over, and other text only opens and closes
/// arrays and inline tables.
std::optional<toml::source_position> first_key_past_depth_limit(std::string_view text) {
  struct Open {
    char bracket;       // '[' an array, '{' an inline table
    std::size_t depth;  // of the array or inline table itself
  };
  std::vector<Open> open;
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0, line = 1, line_start = i;
  std::size_t header_depth = 0;  // the table the lines below a header belong to
  bool line_begins = true;       // nothing but blanks yet on this line, outside brackets
  bool in_header = false;
  bool at_key = true;           // a key may be written here
  std::size_t parts = 0;        // parts of the key at hand
  bool joined = false;          // a dot follows its last part
  std::size_t value_depth = 0;  // of the value after the key's '=', or of an array's next element
  const auto newline = [&](std::size_t at) {
    ++line;
    line_start = at + 1;
  };
  const auto position = [&](std::size_t at) {
    std::size_t column = 1;
    for (std::size_t k = line_start; k < at; ++k)
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
    return toml::source_position{static_cast<toml::source_index>(line),
                                 static_cast<toml::source_index>(column)};
  };
  const auto table_depth = [&] {
    if (in_header) return std::size_t{0};
    return open.empty() ? header_depth : open.back().depth;
  };
  // A key part: true when it lies past the limit.
  const auto part = [&] {
    parts = joined ? parts + 1 : 1;
    joined = false;
    return table_depth() + parts > kMaxKeyDepth;
  };
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t start = i;
    const bool keyed = at_key || in_header;
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    const bool first_on_line = line_begins;
    line_begins = false;
    if (c == '.' && keyed && parts > 0 && !joined) {
      joined = true;
      ++i;
      continue;
    }
    if (detail::is_bare_key_char(c)) {
      while (i < text.size() && detail::is_bare_key_char(text[i])) ++i;
      if (keyed && part()) return position(start);
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool multi = detail::opens_multi_line_string(text, i);
      i = detail::skip_string(text, i, newline);
      if (keyed && !multi && part()) return position(start);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    ++i;
    switch (c) {
      case '\n':
        newline(start);
        if (open.empty()) {
          line_begins = true;
          in_header = false;
          at_key = true;
        }
        break;
      case '=':
        if (at_key) value_depth = table_depth() + parts;
        at_key = false;
        break;
      case '[':
        if (open.empty() && first_on_line) {
          in_header = true;
          if (i < text.size() && text[i] == '[') ++i;
        } else if (!in_header) {
          open.push_back({'[', value_depth});
          value_depth = open.back().depth + 1;
        }
        break;
      case ']':
        if (in_header) {
          header_depth = parts;
          in_header = false;
          at_key = false;
        } else if (!open.empty() && open.back().bracket == '[') {
          open.pop_back();
        }
        break;
      case '{':
        open.push_back({'{', value_depth});
        at_key = true;
        break;
      case '}':
        if (!open.empty() && open.back().bracket == '{') open.pop_back();
        at_key = false;
        break;
      case ',':
        if (!open.empty() && open.back().bracket == '{') at_key = true;
        if (!open.empty() && open.back().bracket == '[') value_depth = open.back().depth + 1;
        break;
      default:
        break;
    }
    parts = 0;
    joined = false;
  }
  return std::nullopt;
}

}  // namespace

toml::parse_result parse_tomlpp(std::string_view text) {
  if (auto at = first_key_past_depth_limit(text)) {
    return toml::parse_result(toml::parse_error(
        fmt::format("exceeded maximum nested key depth of {} (each key of a table header or dotted key is "
                    "one level deeper)",
                    kMaxKeyDepth),
        *at));
  }
  if (!holds_mishandled(text)) return toml::parse(text);
  std::string safe;
  rewrite(text, safe, mishandled, [](char32_t cp) { return cp + kStandInBase; });
  toml::parse_result result = toml::parse(safe);
  if (result) restore_table(result.table());
  return result;
}

}  // namespace larkspan::toml_edit
