// Internal lossless model of the TOML editor: sections, lines and value nodes keep every byte
// of the source (white space, comments, quoting) so that serialising gives the text back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit::detail {

/// A dotted key as written: decoded parts and the raw text.
struct Key {
  std::vector<std::string> parts;
  std::string raw;
};

struct ArrayElem;
struct InlineEntry;

/// A value node. Scalars keep their raw text; containers keep the text between their parts.
struct Value {
  ItemKind kind = ItemKind::None;
  std::string raw;  // scalars: exact source text
  std::string str;  // decoded string
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<ArrayElem> array;
  std::vector<InlineEntry> table;
  std::string tail;  // containers: text before the closing bracket
};

struct ArrayElem {
  std::string pre;
  Value value;
  std::string post;
  bool comma = false;
};

struct InlineEntry {
  std::string pre;
  Key key;
  std::string eq;
  Value value;
  std::string post;
  bool comma = false;
};

/// One line of a section body: a key/value pair or trivia (blank line, comment).
struct Line {
  bool kv = false;
  std::string pre;  // leading white space, or the whole trivia text with its line break
  Key key;
  std::string eq;
  Value value;
  std::string post;  // white space, comment and line break after the value
};

/// A section: the root (no header) or a `[table]` / `[[array]]` header with its lines.
struct Section {
  bool header = false;
  bool aot = false;
  std::string hpre;
  std::string hin_pre;
  Key hkey;
  std::string hin_post;
  std::string hpost;
  std::vector<Line> lines;
};

/// Logical table built from the sections (rebuilt after every edit).
struct LNode {
  enum class Origin { Root, Header, Implicit, Dotted, AotElem };
  struct Child {
    std::string key;
    int kind = 0;  // 0 value line, 1 table, 2 array of tables
    int sec = -1;
    int line = -1;
    LNode* table = nullptr;
    std::vector<LNode*> aot;
  };
  Origin origin = Origin::Root;
  Path path;
  int sec = -1;        // Header / AotElem: defining section; Dotted: section of its keys
  Path dotted_prefix;  // Dotted: key prefix inside that section
  std::vector<Child> children;

  /// The first child of the key: a look-up by key, so that a table of many entries (thousands
  /// of `[projects."..."]` tables) is indexed in time linear in its size. A table of a few
  /// entries (most of them) is searched in order, without a map of its own.
  Child* find(std::string_view key) {
    if (children.size() <= kFewChildren) {
      for (Child& child : children)
        if (child.key == key) return &child;
      return nullptr;
    }
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &children[it->second];
  }
  Child& add(Child child) {
    children.push_back(std::move(child));
    if (children.size() == kFewChildren + 1) {
      for (std::size_t i = 0; i < children.size(); ++i) by_key_.try_emplace(children[i].key, i);
    } else if (children.size() > kFewChildren + 1) {
      by_key_.try_emplace(children.back().key, children.size() - 1);
    }
    return children.back();
  }

 private:
  static constexpr std::size_t kFewChildren = 8;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> by_key_;
};

struct Index {
  std::vector<std::unique_ptr<LNode>> arena;
  LNode* root = nullptr;
  LNode* make(LNode::Origin origin, Path path) {
    arena.push_back(std::make_unique<LNode>());
    arena.back()->origin = origin;
    arena.back()->path = std::move(path);
    return arena.back().get();
  }
};

/// A table-like place: a logical table, or a (dotted) scope inside an inline table.
struct Scope {
  LNode* node = nullptr;
  Value* inl = nullptr;
  Path prefix;
  bool valid() const { return node != nullptr || inl != nullptr; }
};

/// Where an item lives.
struct Loc {
  enum class K { None, KvLine, InlineEntry, InlineScope, Table, Aot };
  K k = K::None;
  int sec = -1;
  int line = -1;
  Value* inl = nullptr;  // InlineEntry / InlineScope: the containing inline table
  int entry = -1;
  Path prefix;  // InlineScope: key prefix inside `inl`
  LNode* node = nullptr;
  LNode::Child* child = nullptr;
};

// Parser (parser.cpp)
struct ParseOutcome {
  bool ok = false;
  std::size_t offset = 0;
  std::string message;
};
ParseOutcome parse_sections(std::string_view text, std::vector<Section>& sections);

/// The line break a text uses: that of its first line ("\n" when it has none).
inline std::string_view newline_of(std::string_view text) {
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}
bool parse_value_text(std::string_view text, Value& out);

// Rendering (render.cpp)
void render_value(const Value& value, std::string& out);
std::string render_key(const std::vector<std::string>& parts);

}  // namespace larkspan::toml_edit::detail

namespace larkspan::toml_edit {
/// Access to the internals of Item for the document code.
struct ItemAccess {
  static Item from_value(const detail::Value& value, std::string suffix);
  static detail::Value to_node(const Item& item);
  static bool dotted(const Item& item) { return item.dotted_; }
  static bool implicit(const Item& item) { return item.implicit_; }
  static void set_flags(Item& item, bool dotted, bool implicit) {
    item.dotted_ = dotted;
    item.implicit_ = implicit;
  }
  static std::vector<std::pair<std::string, Item>>& entries(Item& item) { return item.entries_; }
  static std::vector<Item>& elements(Item& item) { return item.elements_; }
  /// Sets `value` at a dotted path below `table`, creating dotted tables on the way.
  static void set_nested(Item& table, const std::vector<std::string>& parts, std::size_t from, Item value);
};
}  // namespace larkspan::toml_edit
