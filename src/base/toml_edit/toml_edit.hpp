// Format-preserving TOML editor: a lossless line/token model of a TOML text.
// Used by every edit of Codex's config.toml; `to_string(parse(t)) == t` for any valid t, and
// edits touch only the edited items. toml++ judges validity, so the two never disagree.
// Never throws; never reformats text outside an edited item.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::toml_edit {

namespace detail {
struct Value;
struct Section;
struct Index;
struct Loc;
struct Scope;
}  // namespace detail

enum class ItemKind {
  None,
  String,
  Integer,
  Float,
  Boolean,
  DateTime,
  Array,
  Table,
  InlineTable,
  ArrayOfTables
};

/// A key path from the root: each element is one (decoded) key.
using Path = std::vector<std::string>;

/// A parse error: position (1-based) and the bare message.
struct ParseError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
  /// "TOML parse error at line L, column C" followed by a line break and the message.
  std::string display() const;
};

/// A detached item: a value, a table or an array of tables, independent of any document.
/// Items read from a document keep their original text; built items are written in a plain style.
class Item {
 public:
  Item() = default;
  static Item string(std::string_view text);
  static Item integer(std::int64_t value);
  static Item floating(double value);
  static Item boolean(bool value);
  static Item array();
  static Item table();
  static Item inline_table();
  static Item array_of_tables();

  ItemKind kind() const { return kind_; }
  bool is_none() const { return kind_ == ItemKind::None; }
  bool is_table_like() const { return kind_ == ItemKind::Table || kind_ == ItemKind::InlineTable; }
  bool is_value() const;

  std::optional<std::string> as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;

  /// Entries of a table or inline table, in order.
  const std::vector<std::pair<std::string, Item>>& entries() const { return entries_; }
  std::vector<std::string> keys() const;
  const Item* get(std::string_view key) const;
  /// Elements of an array (values) or of an array of tables (tables).
  const std::vector<Item>& elements() const { return elements_; }

  /// Sets an entry of a table or inline table (replacing one of the same key in place).
  Item& set(std::string key, Item value);
  bool remove(std::string_view key);
  /// Appends an element to an array or array of tables.
  Item& push(Item value);

  /// The decoration after a value on its line (blank and comment, without the line break).
  const std::string& suffix() const { return suffix_; }
  void set_suffix(std::string suffix) { suffix_ = std::move(suffix); }

  /// The item as an inline TOML value text (tables become inline tables).
  std::string to_value_text() const;

 private:
  friend class Document;
  friend struct ItemAccess;
  ItemKind kind_ = ItemKind::None;
  std::shared_ptr<const detail::Value> raw_;  // original or built value node (values only)
  std::string suffix_;
  std::vector<std::pair<std::string, Item>> entries_;
  std::vector<Item> elements_;
  bool dotted_ = false;    // a table defined by dotted keys
  bool implicit_ = false;  // a table without a header of its own
};

/// How `Document::set` treats the decoration of a value it replaces.
enum class Decor { Keep, FromItem };

/// A parsed TOML document. Every path-based operation treats tables and inline tables alike.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  /// Parses a whole text. An empty or blank text is an empty document.
  static std::expected<Document, ParseError> parse(std::string_view text);
  /// The same as `parse`, for callers that cannot hold a std::expected (the clang-built fuzzer).
  static bool parse_into(std::string_view text, Document& out, ParseError& error);

  /// The whole text again: exactly the parsed text when nothing was edited.
  std::string to_string() const;

  ItemKind kind(const Path& path) const;
  bool contains(const Path& path) const { return kind(path) != ItemKind::None; }
  bool is_table_like(const Path& path) const;
  std::optional<std::string> get_string(const Path& path) const;
  std::optional<std::int64_t> get_integer(const Path& path) const;
  std::optional<double> get_float(const Path& path) const;
  std::optional<bool> get_bool(const Path& path) const;
  /// Keys of a table or inline table, in document order; empty for anything else.
  std::vector<std::string> keys(const Path& path) const;
  /// A detached copy of the item at the path.
  std::optional<Item> get(const Path& path) const;
  /// The decoration after a value on its line (blank and comment), without the line break.
  std::optional<std::string> value_suffix(const Path& path) const;

  /// Sets the item at the path. Missing tables on the way are created; an item on the way that
  /// is neither a table nor an inline table makes the edit fail (false). A value replacing a
  /// value keeps its place and, with Decor::Keep, the comments around it.
  bool set(const Path& path, const Item& item, Decor decor = Decor::Keep);
  /// Sets a value the table does not hold yet on the line after its key `after`, when that key is
  /// a line of its own there; as `set` otherwise.
  bool set_after(const Path& path, const Item& item, std::string_view after);
  /// Removes the item at the path (with every sub-table); false when there was none.
  bool remove(const Path& path);
  /// Removes a table the program wrote, as `remove` does, but for the comments right after its
  /// keys that a blank line parts from what follows: wherever the table stands, they follow the
  /// lines above it directly, and the blank lines that parted the table from those lines go with
  /// it, as the file that never had the table shows them.
  bool remove_own_table(const Path& path);
  /// Gives the table at the path another last key, where it stands: its headers, those of its
  /// sub-tables and the dotted keys into it are renamed, every other byte stays. False when there
  /// is no such table or the new key is taken.
  bool rename_table(const Path& path, std::string_view new_key);
  /// Replaces the decoration after a value on its line.
  bool set_value_suffix(const Path& path, std::string_view suffix);

 private:
  friend struct DocumentAccess;
  friend class JudgedTextsScope;
  std::string bom_;
  // The text the document was parsed from (after the byte order mark): its sections' untouched
  // text is views into it. Never changed, and shared by copies of the document.
  std::shared_ptr<const std::string> source_;
  // Shared by copies of a document until one of them is edited: the steps of one write parse
  // the same large text many times, and each gets the first parse's sections and index.
  std::shared_ptr<std::vector<detail::Section>> store_;
  std::string newline_ = "\n";
  mutable std::shared_ptr<detail::Index> index_;

  std::vector<detail::Section>& sections() const { return *store_; }
  /// Makes the sections this document's own before an edit.
  void own();
  const detail::Index& index() const;
  void touch();
  detail::Loc locate(const Path& path) const;
};

/// Whether two items hold the same data, however each is written: a table and an inline table
/// with the same entries (in any order) are the same, and so are an array of inline tables and
/// an array of tables. Comments and white space do not count.
bool same_data(const Item& a, const Item& b);

/// The changes that turned `before` into `after` (tables, keys, comments and blank lines added,
/// changed, moved or removed), made in place in `base`: every byte of `base` they do not touch
/// stays as it is. A key is the same key in the three texts when it has the same path, whatever
/// its value and wherever it stands (a dotted key of the root and the same key under its table's
/// header are one); a changed key takes the parts of its line that changed (the value, the comment
/// after it), and a table or key moved in `after` moves in `base` with `base`'s text. What only
/// `before` has reaches the result only where `after` changed its value. A table `before` wrote
/// differently from `base` and `after` removed stays as `base` has it; a table `after` renamed (the
/// one table gone from `before` and the one new, where the keys of one are all keys of the other)
/// is `base`'s table under its new name. An addition goes after the
/// unit of `base` that the nearest unit before it stands for; a table or comment put at the end of
/// `after` goes at the end of `base`, past what only `base` has there; so do tables of `base`
/// that `after` has below the tables only `before` has at its end (moved past them to the end).
/// A comment `after` parts by a blank line from what follows it stays after the unit before it.
/// The byte order mark, the line ends and the final line feed are `after`'s where it changed
/// them, also where a table moved to the end brought its line break along, `base`'s otherwise (a
/// table renamed where it stands keeps `base`'s last line as it ends there).
/// Keys of the root table named in `base_root_keys` keep what `base` has. Fails when one of the
/// texts does not parse, or when the result would not.
std::expected<std::string, ParseError> apply_changes(std::string_view base, std::string_view before,
                                                     std::string_view after,
                                                     std::span<const std::string_view> base_root_keys = {});

/// Checks a text with the validity judge (toml++); nothing when it is valid TOML.
std::optional<ParseError> check(std::string_view text);

/// A text whose judgement or parse builds and frees tens of MiB (some ten times its size): the
/// work over it gives that back to the system when done, and is not run beside other such work.
inline constexpr std::size_t kLargeText = 1024 * 1024;

/// One piece of work over a text of Codex's configuration (a takeover, a save): every step of it
/// takes a text and gives one back, and parses its input, so the same large text is judged and
/// parsed over and over. While a scope lives, the judgements of the texts the judge found valid
/// on the scope's thread are kept (the last few, each as the text's size and SHA-256) and the
/// same text again is not judged again; the last few large documents parsed are kept too, and a
/// parse of the same text gives a copy that shares their sections until it is edited. Scopes
/// nest; each belongs to the thread that made it.
class JudgedTextsScope {
 public:
  JudgedTextsScope();
  ~JudgedTextsScope();
  JudgedTextsScope(const JudgedTextsScope&) = delete;
  JudgedTextsScope& operator=(const JudgedTextsScope&) = delete;

  /// Whether this exact text was judged valid within the scope.
  bool judged_valid(std::string_view text) const;
  /// Keeps the judgement of a text judged valid (the oldest ones give way past the bound).
  void remember(std::string_view text);
  /// The copy of this exact text a kept document holds, or none: a document modelled from it
  /// holds that copy as its source instead of one more.
  std::shared_ptr<const std::string> known_text(std::string_view text) const;
  /// A document parsed from this exact text within the scope, or none.
  const Document* parsed(std::string_view text) const;
  /// Keeps a large document just parsed from `text` (the oldest ones give way past the bounds).
  void keep_parsed(std::string_view text, const Document& doc);
  /// Lets a document about to be edited take the sections it shares with a kept one instead of
  /// copying them: the kept one is forgotten when it is the only other holder (a step edits the
  /// document the step before gave, and nothing parses that step's text again). Whether it was.
  bool give_sections_to(const Document& doc);
  /// Forgets every text and document kept but those of `text`: once a step writes the text it
  /// built, nothing after it reads the texts it was built from, and near the size limit each kept
  /// document of them is tens of MB held beside the write.
  void keep_only(std::string_view text);
  /// Forgets every document kept; the texts judged stay judged. A step about to build large
  /// documents of other texts in a scope of its own would hold the kept ones beside them, tens of
  /// MB each near the size limit; a later parse of a text judged here models it again, unjudged.
  void forget_documents();
  /// `check` of a text whose document is kept (an edit gave it) with no document kept beside the
  /// judgement, which builds several times the text: the kept documents go first (what they held
  /// goes back to the system with the judge's own memory). The step after it parses again what it
  /// reads.
  std::optional<ParseError> check_parsed(std::string_view text);
  /// The innermost scope of the calling thread, or none.
  static JudgedTextsScope* current();

 private:
  /// What recognises a text judged valid: its size and SHA-256, never a copy of it (near the
  /// size limit each text is some 8 MB, and a step's documents hold their own texts anyway).
  struct Judged {
    std::size_t size;
    std::array<std::uint8_t, 32> digest;
  };
  /// A document kept with what recognises its text: its own source when parsed from the text,
  /// else (an edit gave it, or the text has a byte order mark) the text's size and SHA-256, as
  /// the caller holds the text itself.
  struct Kept {
    std::optional<Judged> text;
    Document doc;
  };
  /// Whether the judgement is of this text, whose digest `digest` computes (once) on demand.
  static bool recognises(const Judged& judged, std::string_view text,
                         std::optional<std::array<std::uint8_t, 32>>& digest);
  /// The size of the kept document's text.
  static std::size_t size_of(const Kept& kept);
  /// Whether the kept document is of this text, whose digest `digest` computes (once) on demand.
  static bool holds(const Kept& kept, std::string_view text,
                    std::optional<std::array<std::uint8_t, 32>>& digest);

  std::vector<Judged> texts_;
  std::vector<Kept> parsed_;
  JudgedTextsScope* outer_;
};

/// A key as TOML text: bare when possible, else a basic string.
std::string key_text(std::string_view key);
/// A string as a TOML basic string literal.
std::string quote_string(std::string_view text);

}  // namespace larkspan::toml_edit
