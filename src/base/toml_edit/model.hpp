// Internal lossless model of the TOML editor: sections, lines and value nodes keep every byte
// of the source (white space, comments, quoting) so that serialising gives the text back.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/toml_edit/packed_view.hpp"
#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit::detail {

/// A piece of a document's text: a view into the source text the document was parsed from
/// (which the document keeps, shared with its copies and never changed), or text of its own (an
/// edit's, a decoded escape's). A view copies as a view; text of its own copies as text of its
/// own. Eight bytes, so that a parsed document is a small multiple of its text and a copy of its
/// sections before an edit copies no characters: a view is packed as it stands; text of its own
/// is the marked address of a block that starts with its length. A view the packing refuses
/// (longer than 32,767 bytes, or at an address above 48 bits) is kept as text of its own.
class Text {
 public:
  Text() = default;
  Text(std::string_view text) { assign(text); }                    // NOLINT(google-explicit-constructor)
  Text(const char* text) : Text(std::string_view(text)) {}         // NOLINT(google-explicit-constructor)
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  /// A view of `source`, which must outlive the text and every copy of it.
  static Text in_source(std::string_view source) {
    Text t;
    if (PackedView::packs(source)) {
      t.packed_ = PackedView::of(source);
    } else {
      t.assign(source);
    }
    return t;
  }
  Text(const Text& other) { copy_from(other); }
  Text(Text&& other) noexcept : packed_(std::exchange(other.packed_, {})) {}
  Text& operator=(const Text& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      release();
      packed_ = std::exchange(other.packed_, {});
    }
    return *this;
  }
  Text& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  Text& operator=(const char* text) { return *this = std::string_view(text); }
  Text& operator=(const std::string& text) { return *this = std::string_view(text); }
  ~Text() { release(); }

  std::string_view view() const {
    const char* at = packed_.address();
    if (!owned()) return {at, packed_.size()};
    std::uint64_t size = 0;
    std::memcpy(&size, at, sizeof size);
    return {at + sizeof size, static_cast<std::size_t>(size)};
  }
  operator std::string_view() const { return view(); }          // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }  // NOLINT(google-explicit-constructor)
  bool owned() const { return packed_.is_marked(); }
  /// The same text, of its own (no longer a view into a source).
  Text detached() const {
    Text t;
    t.assign(view());
    return t;
  }

  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return packed_.empty(); }
  const char* begin() const { return data(); }
  const char* end() const {
    const std::string_view v = view();
    return v.data() + v.size();
  }
  char operator[](std::size_t i) const { return view()[i]; }
  char front() const { return view().front(); }
  char back() const { return view().back(); }
  std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
  std::size_t find_first_not_of(std::string_view chars, std::size_t from = 0) const {
    return view().find_first_not_of(chars, from);
  }
  std::string_view substr(std::size_t from, std::size_t n = std::string_view::npos) const {
    return view().substr(from, n);
  }
  int compare(std::size_t from, std::size_t n, std::string_view other) const {
    return view().compare(from, n, other);
  }
  void clear() {
    release();
    packed_ = {};
  }
  Text& operator+=(std::string_view more) {
    std::string joined(view());
    joined += more;
    assign(joined);
    return *this;
  }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::string operator+(std::string a, const Text& b) { return a += b.view(); }
  friend std::string operator+(const char* a, const Text& b) { return std::string(a) += b.view(); }
  friend std::string operator+(const Text& a, std::string_view b) { return std::string(a.view()) += b; }

 private:
  void assign(std::string_view text) {
    PackedView packed;
    if (!text.empty()) {
      const std::uint64_t size = text.size();
      char* block = new char[sizeof size + text.size()];
      if (!PackedView::addressable(block)) {
        delete[] block;
        throw std::bad_alloc();  // not addressable in the bits a text keeps
      }
      std::memcpy(block, &size, sizeof size);
      std::copy(text.begin(), text.end(), block + sizeof size);
      packed = PackedView::marked(block);
    }
    release();
    packed_ = packed;
  }
  void release() { free_own(packed_); }
  /// Frees the block of text of its own; by value, so that the call passes the bits alone.
  static void free_own(PackedView packed) {
    if (packed.is_marked()) delete[] packed.address();
  }
  void copy_from(const Text& other) {
    if (other.owned()) {
      assign(other.view());
      return;
    }
    release();
    packed_ = other.packed_;
  }
  PackedView packed_;
};
static_assert(sizeof(Text) == 8, "a document holds many texts: each is one packed view");

/// The parts of a key, decoded: most keys have one part, which it keeps in place; more than one
/// are kept in a block of their own.
class KeyParts {
 public:
  using value_type = Text;
  using iterator = Text*;
  using const_iterator = const Text*;

  KeyParts() noexcept { new (&one_) Text(); }
  KeyParts(const KeyParts& other) : KeyParts() { assign(other.begin(), other.end()); }
  KeyParts(KeyParts&& other) noexcept : KeyParts() { take_from(other); }
  KeyParts& operator=(const KeyParts& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  KeyParts& operator=(KeyParts&& other) noexcept {
    if (this != &other) {
      drop();
      take_from(other);
    }
    return *this;
  }
  ~KeyParts() { destroy(); }

  Text* begin() { return data(); }
  Text* end() { return data() + size_; }
  const Text* begin() const { return data(); }
  const Text* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Text& operator[](std::size_t i) { return data()[i]; }
  const Text& operator[](std::size_t i) const { return data()[i]; }
  Text& front() { return data()[0]; }
  const Text& front() const { return data()[0]; }
  Text& back() { return data()[size_ - 1]; }
  const Text& back() const { return data()[size_ - 1]; }

  void push_back(Text part) {
    if (size_ == capacity_) grow(2 * capacity_);
    data()[size_++] = std::move(part);
  }
  void clear() {
    for (Text& part : *this) part.clear();
    size_ = 0;
  }
  template <typename It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(Text(*first));
  }

 private:
  bool in_block() const { return capacity_ > 1; }
  Text* data() { return in_block() ? many_ : &one_; }
  const Text* data() const { return in_block() ? many_ : &one_; }
  void grow(std::uint32_t capacity) {
    auto* block = new Text[capacity];
    std::move(begin(), end(), block);
    destroy();
    many_ = block;
    capacity_ = capacity;
  }
  /// Frees the storage (the parts go with it); `one_` or `many_` is no longer alive.
  void destroy() noexcept {
    if (in_block()) {
      delete[] many_;
    } else {
      one_.~Text();
    }
  }
  /// Back to one empty part in place.
  void drop() noexcept {
    destroy();
    new (&one_) Text();
    size_ = 0;
    capacity_ = 1;
  }
  /// Takes the parts of `other` (this holds none, in place), leaving it empty.
  void take_from(KeyParts& other) noexcept {
    if (other.in_block()) {
      one_.~Text();
      many_ = other.many_;
      capacity_ = other.capacity_;
      new (&other.one_) Text();
      other.capacity_ = 1;
    } else {
      one_ = std::move(other.one_);
    }
    size_ = std::exchange(other.size_, 0);
  }

  union {
    Text one_;
    Text* many_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 1;
};

inline bool same_path(const KeyParts& parts, const Path& path) {
  return std::equal(parts.begin(), parts.end(), path.begin(), path.end());
}

/// A dotted key as written: decoded parts and the raw text.
struct Key {
  KeyParts parts;
  Text raw;
  /// A new key of these parts, written plainly.
  void set(const Path& path);
};

struct ArrayElem;
struct InlineEntry;

/// A value node. Scalars keep their raw text; containers keep the text between their parts, in
/// storage only a container has.
struct Value {
  ItemKind kind = ItemKind::None;
  bool boolean = false;
  Text raw;  // scalars: exact source text
  union {    // the one of the kind's
    std::int64_t integer = 0;
    double floating;
  };

  Value() = default;
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  std::vector<ArrayElem>& array();
  const std::vector<ArrayElem>& array() const;
  std::vector<InlineEntry>& table();
  const std::vector<InlineEntry>& table() const;
  /// Containers: the text before the closing bracket.
  Text& tail();
  const Text& tail() const;
  /// A string's characters, decoded from its text.
  std::string string() const;
  /// The same value with text of its own only (no views into a source).
  Value detached() const;

 private:
  struct Parts;
  Parts& parts();
  std::unique_ptr<Parts> parts_;
};

struct ArrayElem {
  Text pre;
  Value value;
  Text post;
  bool comma = false;
};

struct InlineEntry {
  Text pre;
  Key key;
  Text eq;
  Value value;
  Text post;
  bool comma = false;
};

struct Value::Parts {
  std::vector<ArrayElem> array;
  std::vector<InlineEntry> table;
  Text tail;
};

inline Value::Value(const Value& other)
    : kind(other.kind),
      boolean(other.boolean),
      raw(other.raw),
      parts_(other.parts_ ? std::make_unique<Parts>(*other.parts_) : nullptr) {
  if (kind == ItemKind::Float) {
    floating = other.floating;
  } else {
    integer = other.integer;
  }
}
inline Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}
inline Value::~Value() = default;
inline Value::Parts& Value::parts() {
  if (!parts_) parts_ = std::make_unique<Parts>();
  return *parts_;
}
inline std::vector<ArrayElem>& Value::array() { return parts().array; }
inline std::vector<InlineEntry>& Value::table() { return parts().table; }
inline Text& Value::tail() { return parts().tail; }
inline const std::vector<ArrayElem>& Value::array() const {
  static const std::vector<ArrayElem> none;
  return parts_ ? parts_->array : none;
}
inline const std::vector<InlineEntry>& Value::table() const {
  static const std::vector<InlineEntry> none;
  return parts_ ? parts_->table : none;
}
inline const Text& Value::tail() const {
  static const Text none;
  return parts_ ? parts_->tail : none;
}

/// One line of a section body: a key/value pair or trivia (blank line, comment).
struct Line {
  Text pre;  // leading white space, or the whole trivia text with its line break
  Key key;   // written as at least one character on a key/value line; none on trivia
  Text eq;
  Value value;
  Text post;  // white space, comment and line break after the value
  /// Whether the line is a key/value pair.
  bool kv() const { return !key.raw.empty(); }
};

/// A section: the root (no header) or a `[table]` / `[[array]]` header with its lines.
struct Section {
  bool header = false;
  bool aot = false;
  Text hpre;
  Text hin_pre;
  Key hkey;
  Text hin_post;
  Text hpost;
  std::vector<Line> lines;
};

/// Logical table built from the sections (rebuilt after every edit of the document's shape). Its
/// keys are views into the document's source text or into the index's own store, so that it
/// holds no string of its own per table and never points into the sections. Its nodes and their
/// children live in the index's own blocks: a table's children are a list through them, and only
/// a table of many children has a table of slots for look-ups.
struct LNode {
  enum class Origin : std::uint8_t { Root, Header, Implicit, Dotted, AotElem };
  /// The elements of an array of tables, in order (a list the index keeps).
  struct AotElems {
    std::vector<LNode*>* list = nullptr;
    LNode* const* begin() const { return list ? list->data() : nullptr; }
    LNode* const* end() const { return list ? list->data() + list->size() : nullptr; }
    bool empty() const { return !list || list->empty(); }
    LNode* back() const { return list->back(); }
  };
  struct Child {
    std::string_view key;
    LNode* table = nullptr;
    AotElems aot;
    Child* next = nullptr;  // the next child of the same table
    int sec = -1;
    int line = -1;
    int kind = 0;  // 0 value line, 1 table, 2 array of tables
  };
  /// A table's children in order.
  class Children {
   public:
    class iterator {
     public:
      explicit iterator(Child* at) : at_(at) {}
      Child& operator*() const { return *at_; }
      Child* operator->() const { return at_; }
      iterator& operator++() {
        at_ = at_->next;
        return *this;
      }
      bool operator==(const iterator& other) const { return at_ == other.at_; }

     private:
      Child* at_;
    };
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(nullptr); }
    bool empty() const { return first_ == nullptr; }

   private:
    friend struct LNode;
    Child* first_ = nullptr;
    Child* last_ = nullptr;
  };

  const LNode* parent = nullptr;  // the table it stands in; none for the root
  std::string_view key;           // its key there
  Children children;

 private:
  std::unique_ptr<std::vector<Child*>> slots_;  // a table of many children only
  std::uint32_t count_ = 0;

 public:
  int sec = -1;                    // Header / AotElem: defining section; Dotted: section of its keys
  std::uint32_t dotted_depth = 0;  // Dotted: how many of its last path keys are the key prefix
  Origin origin = Origin::Root;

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
    const std::size_t from = whole.size() - std::min<std::size_t>(dotted_depth, whole.size());
    return Path(std::make_move_iterator(whole.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(whole.end()));
  }

  /// The first child of the key: a look-up by key, so that a table of many entries (thousands
  /// of `[projects."..."]` tables) is indexed in time linear in its size. A table of a few
  /// entries (most of them) is searched in order, without a table of slots of its own.
  Child* find(std::string_view key) {
    if (!slots_) {
      for (Child& child : children)
        if (child.key == key) return &child;
      return nullptr;
    }
    const std::size_t mask = slots_->size() - 1;
    for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      Child* slot = (*slots_)[at];
      if (!slot || slot->key == key) return slot;
    }
  }
  /// Appends `child`, which lives in the index's blocks as long as this node.
  Child& add(Child& child) {
    if (children.last_) {
      children.last_->next = &child;
    } else {
      children.first_ = &child;
    }
    children.last_ = &child;
    ++count_;
    if (count_ > kFewChildren) {
      // At most half the slots taken, so that a look-up ends after a few of them.
      if (!slots_ || slots_->size() < 2 * std::size_t{count_}) {
        slots_ = std::make_unique<std::vector<Child*>>(
            std::max<std::size_t>(64, std::bit_ceil(2 * std::size_t{count_})));
        for (Child& each : children) place(each);
      } else {
        place(child);
      }
    }
    return child;
  }

 private:
  static constexpr std::size_t kFewChildren = 8;
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  /// Enters `child` unless an earlier child has its key (the first one is the one found).
  void place(Child& child) {
    const std::size_t mask = slots_->size() - 1;
    for (std::size_t at = hash(child.key) & mask;; at = (at + 1) & mask) {
      Child*& slot = (*slots_)[at];
      if (!slot) {
        slot = &child;
        return;
      }
      if (slot->key == child.key) return;
    }
  }
};

/// The index of a document's tables: its nodes, their children and the bytes of their keys, in
/// blocks.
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
  /// Appends a child to `table`.
  LNode::Child& add(LNode* table, const LNode::Child& child) {
    return table->add(children_.emplace_back(child));
  }
  /// Appends an element to an array of tables.
  void add_element(LNode::Child& aot, LNode* element) {
    if (!aot.aot.list) aot.aot.list = &element_lists_.emplace_back();
    aot.aot.list->push_back(element);
  }
  /// A key that lives as long as the index: a view into the source text (which the documents
  /// sharing the index keep), or a copy of text the sections own.
  std::string_view keep(const Text& key) { return key.owned() ? keep(key.view()) : key.view(); }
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
  std::deque<LNode::Child> children_;
  std::deque<std::vector<LNode*>> element_lists_;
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
/// Parses `text` into sections whose text is views into it: `text` must outlive them.
ParseOutcome parse_sections(std::string_view text, std::vector<Section>& sections);

/// The line break a text uses: that of its first line ("\n" when it has none).
inline std::string_view newline_of(std::string_view text) {
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}
/// Parses one value; its text is its own.
bool parse_value_text(std::string_view text, Value& out);

// Rendering (render.cpp)
void render_value(const Value& value, std::string& out);
std::string render_key(const Path& parts);
std::string render_key(const KeyParts& parts);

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
  static void set_nested(Item& table, const detail::KeyParts& parts, std::size_t from, Item value);
};
}  // namespace larkspan::toml_edit
