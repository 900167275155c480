// Detached items: values and tables copied out of a document or built by callers.
#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "base/toml_edit/model.hpp"

namespace larkspan::toml_edit {
namespace {

// Builds, edits, compares and renders items that stand apart from a document. An item carries its
// content as a raw node holding its text, as child entries or elements, or as both when it is
// copied from a parsed value. The raw node wins whenever text is needed, so edits to the children
// drop it and the text is then built from them recursively. Comparison looks at the data rather
// than the notation. The way back into a document's model copies the raw node, or renders the
// children and parses that text.
std::shared_ptr<const detail::Value> scalar_node(ItemKind kind, std::string raw) {
  auto v = std::make_shared<detail::Value>();
  v->kind = kind;
  v->raw = std::move(raw);
  return v;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", value);
  // A whole number can be formatted without point or exponent, and TOML would read that as an
  // integer: "3" becomes "3.0", while "1e+30" stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Item Item::string(std::string_view text) {
  Item i;
  i.kind_ = ItemKind::String;
  auto v = std::make_shared<detail::Value>();
  v->kind = ItemKind::String;
  v->raw = quote_string(text);
  i.raw_ = std::move(v);
  return i;
}

Item Item::integer(std::int64_t value) {
  Item i;
  i.kind_ = ItemKind::Integer;
  auto v = std::make_shared<detail::Value>();
  v->kind = ItemKind::Integer;
  v->raw = std::to_string(value);
  v->integer = value;
  i.raw_ = std::move(v);
  return i;
}

Item Item::floating(double value) {
  Item i;
  i.kind_ = ItemKind::Float;
  auto v = std::make_shared<detail::Value>();
  v->kind = ItemKind::Float;
  v->raw = float_text(value);
  v->floating = value;
  i.raw_ = std::move(v);
  return i;
}

Item Item::boolean(bool value) {
  Item i;
  i.kind_ = ItemKind::Boolean;
  i.raw_ = scalar_node(ItemKind::Boolean, value ? "true" : "false");
  // The node was created non-const and has no other owner yet, so writing through the cast is well
  // defined.
  const_cast<detail::Value&>(*i.raw_).boolean = value;
  return i;
}

Item Item::array() {
  Item i;
  i.kind_ = ItemKind::Array;
  return i;
}
Item Item::table() {
  Item i;
  i.kind_ = ItemKind::Table;
  return i;
}
Item Item::inline_table() {
  Item i;
  i.kind_ = ItemKind::InlineTable;
  return i;
}
Item Item::array_of_tables() {
  Item i;
  i.kind_ = ItemKind::ArrayOfTables;
  return i;
}

bool Item::is_value() const {
  switch (kind_) {
    case ItemKind::String:
    case ItemKind::Integer:
    case ItemKind::Float:
    case ItemKind::Boolean:
    case ItemKind::DateTime:
    case ItemKind::Array:
    case ItemKind::InlineTable:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> Item::as_string() const {
  if (kind_ != ItemKind::String || !raw_) return std::nullopt;
  return raw_->string();
}
// There is no conversion between kinds: a float item gives nothing here, even when its value is
// whole.
std::optional<std::int64_t> Item::as_integer() const {
  if (kind_ != ItemKind::Integer || !raw_) return std::nullopt;
  return raw_->integer;
}
std::optional<double> Item::as_float() const {
  if (kind_ != ItemKind::Float || !raw_) return std::nullopt;
  return raw_->floating;
}
std::optional<bool> Item::as_bool() const {
  if (kind_ != ItemKind::Boolean || !raw_) return std::nullopt;
  return raw_->boolean;
}

std::vector<std::string> Item::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

// The pointer leads into the entry list, so a later set or remove on this item can invalidate it.
const Item* Item::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

// An existing key keeps its position and gets the new value; a new key goes to the end.
Item& Item::set(std::string key, Item value) {
  raw_.reset();
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

bool Item::remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // Dropped only when an entry went away: a key that is not found leaves the original text in
      // use.
      raw_.reset();
      return true;
    }
  }
  return false;
}

Item& Item::push(Item value) {
  raw_.reset();
  elements_.push_back(std::move(value));
  return *this;
}

std::string Item::to_value_text() const {
  if (raw_) {
    std::string out;
    detail::render_value(*raw_, out);
    return out;
  }
  std::string out;
  switch (kind_) {
    case ItemKind::Array:
    // An array of tables has no header form inside a value, so it is written as an array of inline
    // tables, such as [{ a = 1 }, { a = 2 }].
    case ItemKind::ArrayOfTables:
      out += '[';
      for (std::size_t i = 0; i < elements_.size(); ++i) {
        if (i) out += ", ";
        out += elements_[i].to_value_text();
      }
      out += ']';
      return out;
    case ItemKind::Table:
    case ItemKind::InlineTable:
      if (entries_.empty()) return "{}";
      out += "{ ";
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) out += ", ";
        out += key_text(entries_[i].first);
        out += " = ";
        out += entries_[i].second.to_value_text();
      }
      out += " }";
      return out;
    default:
      // A scalar kind without a raw node has no text to give, so it is written as an empty string.
      return "\"\"";
  }
}

// Table kinds compare equal to one another, as do the two array kinds. Key order is ignored,
// element order counts. Scalars must share a kind, so integer 1 and float 1.0 differ.
bool same_data(const Item& a, const Item& b) {
  const auto listed = [](ItemKind k) { return k == ItemKind::Array || k == ItemKind::ArrayOfTables; };
  if (a.is_table_like() && b.is_table_like()) {
    const auto& mine = a.entries();
    const auto& theirs = b.entries();
    // With equal sizes and unique keys, finding each key of one table in the other also proves
    // that the other has no extra key.
    if (mine.size() != theirs.size()) return false;
    // Entries mostly stand in the same order; the others are looked up by key, so that tables
    // of thousands of entries compare in linear time.
    std::unordered_map<std::string_view, const Item*> by_key;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const auto& [key, value] = mine[i];
      const Item* other = nullptr;
      if (theirs[i].first == key) {
        other = &theirs[i].second;
      } else {
        // Filled at the first key out of place and reused after that. For x, y against y, x, the
        // first step builds the map and the second only looks up. Its keys are views into the
        // other table's entries.
        if (by_key.empty())
          for (const auto& [k, v] : theirs) by_key.try_emplace(k, &v);
        if (auto it = by_key.find(key); it != by_key.end()) other = it->second;
      }
      if (other == nullptr || !same_data(value, *other)) return false;
    }
    return true;
  }
  if (listed(a.kind()) && listed(b.kind())) {
    if (a.elements().size() != b.elements().size()) return false;
    for (std::size_t i = 0; i < a.elements().size(); ++i)
      if (!same_data(a.elements()[i], b.elements()[i])) return false;
    return true;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ItemKind::String:
      return a.as_string() == b.as_string();
    case ItemKind::Integer:
      return a.as_integer() == b.as_integer();
    case ItemKind::Boolean:
      return a.as_bool() == b.as_bool();
    case ItemKind::Float: {
      const double x = a.as_float().value_or(0), y = b.as_float().value_or(0);
      // NaN never equals itself, so two NaNs are matched explicitly.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    default:  // a date or time: the same text
      return a.to_value_text() == b.to_value_text();
  }
}

// Files a value under a dotted key, one part per call. For a.b.c, the first call finds or creates
// a, the second b, and the third appends c to b. The last part is appended without looking for an
// existing entry of that name.
void ItemAccess::set_nested(Item& table, const detail::KeyParts& parts, std::size_t from, Item value) {
  if (from + 1 >= parts.size()) {
    table.entries_.emplace_back(parts.empty() ? std::string() : std::string(parts.back()), std::move(value));
    return;
  }
  Item* sub = nullptr;
  for (auto& [k, v] : table.entries_)
    if (k == parts[from] && v.is_table_like()) sub = &v;
  if (!sub) {
    Item t = Item::table();
    t.dotted_ = true;
    table.entries_.emplace_back(std::string(parts[from]), std::move(t));
    // Taken after the append, which may move the entries. The recursion below adds only to the
    // subtable's own list, so the pointer stays good.
    sub = &table.entries_.back().second;
  }
  set_nested(*sub, parts, from + 1, std::move(value));
}

Item ItemAccess::from_value(const detail::Value& v, std::string suffix) {
  Item i;
  i.kind_ = v.kind;
  // An item outlives the document it came from: its text is its own.
  i.raw_ = std::make_shared<detail::Value>(v.detached());
  i.suffix_ = std::move(suffix);
  if (v.kind == ItemKind::Array) {
    // Children are built beside the raw node so that they can be read and edited; the suffix
    // belongs to the outermost item alone.
    for (const auto& e : v.array()) i.elements_.push_back(from_value(e.value, {}));
  } else if (v.kind == ItemKind::InlineTable) {
    for (const auto& e : v.table()) set_nested(i, e.key.parts, 0, from_value(e.value, {}));
  }
  return i;
}

detail::Value ItemAccess::to_node(const Item& item) {
  if (item.raw_) return *item.raw_;
  detail::Value v;
  if (!detail::parse_value_text(item.to_value_text(), v)) {
    // Whatever the failed parse left in the node is discarded, and the caller gets an empty string
    // value instead of an error.
    v = detail::Value{};
    v.kind = ItemKind::String;
    v.raw = "\"\"";
  }
  return v;
}

}  // namespace larkspan::toml_edit
