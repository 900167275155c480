// Internal lossless model of the TOML editor: sections, lines and value nodes keep every byte
// of the source (white space, comments, quoting) so that serialising gives the text back.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

/// Logical table built from the sections (rebuilt after every edit of the document's shape). Its
/// keys are views into the index's own store, so that it holds no string of its own per table
/// and never points into the sections.
struct LNode {
  enum class Origin { Root, Header, Implicit, Dotted, AotElem };
  struct Child {
    std::string_view key;
    int kind = 0;  // 0 value line, 1 table, 2 array of tables
    int sec = -1;
    int line = -1;
    LNode* table = nullptr;
    std::vector<LNode*> aot;
  };
  Origin origin = Origin::Root;
  const LNode* parent = nullptr;  // the table it stands in; none for the root
  std::string_view key;           // its key there
  int sec = -1;                   // Header / AotElem: defining section; Dotted: section of its keys
  std::size_t dotted_depth = 0;   // Dotted: how many of its last path keys are the key prefix
  std::vector<Child> children;

  /// The path from the root.
  Path path() const {
    std::size_t depth = 0;
    for (const LNode* n = this; n->parent; n = n->parent) ++depth;
    Path out(depth);
    for (const LNode* n = this; n->parent; n = n->parent) out[--depth] = std::string(n->key);
    return out;
  }
  /// Dotted: the key prefix of its lines inside its section.
  Path dotted_prefix() const {
    Path whole = path();
    const std::size_t from = whole.size() - std::min(dotted_depth, whole.size());
    return Path(std::make_move_iterator(whole.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(whole.end()));
  }

  /// The first child of the key: a look-up by key, so that a table of many entries (thousands
  /// of `[projects."..."]` tables) is indexed in time linear in its size. A table of a few
  /// entries (most of them) is searched in order, without a table of slots of its own.
  Child* find(std::string_view key) {
    if (slots_.empty()) {
      for (Child& child : children)
        if (child.key == key) return &child;
      return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return nullptr;
      if (children[slot - 1].key == key) return &children[slot - 1];
    }
  }
  Child& add(Child child) {
    children.push_back(std::move(child));
    if (children.size() > kFewChildren) {
      if (slots_.size() < 2 * children.size()) {
        slots_.assign(std::max<std::size_t>(64, std::bit_ceil(4 * children.size())), 0);
        for (std::size_t i = 0; i < children.size(); ++i) place(i);
      } else {
        place(children.size() - 1);
      }
    }
    return children.back();
  }

 private:
  static constexpr std::size_t kFewChildren = 8;
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  /// Enters child `i` unless an earlier child has its key (the first one is the one found).
  void place(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(children[i].key) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = static_cast<std::uint32_t>(i + 1);
        return;
      }
      if (children[slot - 1].key == children[i].key) return;
    }
  }
  std::vector<std::uint32_t> slots_;  // child position + 1; 0 is free
};

/// The index of a document's tables: its nodes and the bytes of their keys, in blocks.
class Index {
 public:
  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  LNode* root = nullptr;
  LNode* make(LNode::Origin origin, const LNode* parent, std::string_view key) {
    LNode& node = nodes_.emplace_back();
    node.origin = origin;
    node.parent = parent;
    node.key = key;
    return &node;
  }
  /// A copy of `key` that lives as long as the index.
  std::string_view keep(std::string_view key) {
    if (key.size() > left_) {
      const std::size_t size = std::max(kBlockBytes, key.size());
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    std::copy(key.begin(), key.end(), next_);
    const std::string_view kept(next_, key.size());
    next_ += key.size();
    left_ -= key.size();
    return kept;
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::deque<LNode> nodes_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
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
