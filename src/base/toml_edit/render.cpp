// Rendering of value nodes, keys and strings back to TOML text.
#include <fmt/format.h>

#include "base/support/text.hpp"
#include "base/toml_edit/model.hpp"

namespace larkspan::toml_edit {

std::string ParseError::display() const {
  return fmt::format("TOML parse error at line {}, column {}\n{}", line, column, message);
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    if (const auto escape = text::backslash_escape(c); !escape.empty())
      out += escape;
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    else
      out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  // An empty key can't be bare, so it is written as a pair of quotes.
  bool bare = !key.empty();
  for (char c : key) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(key) : quote_string(key);
}

namespace detail {

namespace {
// Each part is quoted on its own, so a dot inside a key isn't taken for a separator: the parts a
// and b.c give a."b.c".
template <typename Parts>
std::string rendered_key(const Parts& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += key_text(parts[i]);
  }
  return out;
}
}  // namespace

std::string render_key(const Path& parts) { return rendered_key(parts); }
std::string render_key(const KeyParts& parts) { return rendered_key(parts); }

// Both forms change together because render_value writes an inline table's key from raw alone; the
// spacing and quoting of the old raw are lost.
void Key::set(const Path& path) {
  parts.assign(path.begin(), path.end());
  raw = render_key(path);
}

// Copies the whole tree, recursing through array elements and inline table entries and detaching
// each text on the way.
Value Value::detached() const {
  Value out;
  out.kind = kind;
  out.boolean = boolean;
  out.raw = raw.detached();
  if (kind == ItemKind::Float) {
    out.floating = floating;
  } else {
    out.integer = integer;
  }
  if (parts_) {
    for (const ArrayElem& e : parts_->array)
      out.array().push_back({e.pre.detached(), e.value.detached(), e.post.detached(), e.comma});
    for (const InlineEntry& e : parts_->table) {
      InlineEntry copy;
      copy.pre = e.pre.detached();
      for (const Text& part : e.key.parts) copy.key.parts.push_back(part.detached());
      copy.key.raw = e.key.raw.detached();
      copy.eq = e.eq.detached();
      copy.value = e.value.detached();
      copy.post = e.post.detached();
      copy.comma = e.comma;
      out.table().push_back(std::move(copy));
    }
    out.tail() = parts_->tail.detached();
  }
  return out;
}

// Arrays and inline tables are rebuilt from their children, so an edit to a nested value shows
// without touching the container's raw.
void render_value(const Value& v, std::string& out) {
  switch (v.kind) {
    case ItemKind::Array:
      out += '[';
      for (const auto& e : v.array()) {
        out += e.pre;
        render_value(e.value, out);
        out += e.post;
        // The comma is stored per element, so a trailing one, as in [1, 2,], survives.
        if (e.comma) out += ',';
      }
      out += v.tail();
      out += ']';
      return;
    case ItemKind::InlineTable:
      out += '{';
      for (const auto& e : v.table()) {
        out += e.pre;
        out += e.key.raw;
        out += e.eq;
        render_value(e.value, out);
        out += e.post;
        if (e.comma) out += ',';
      }
      out += v.tail();
      out += '}';
      return;
    default:
      // Scalars are written from raw; changing only integer, floating or boolean leaves the output
      // as it was.
      out += v.raw;
  }
}

}  // namespace detail
}  // namespace larkspan::toml_edit
