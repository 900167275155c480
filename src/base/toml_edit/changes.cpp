// The changes between two versions of a TOML text, made in place in a third: a three-way edit
// on the editor's lossless units (table headers, key/value lines, lines of comment or blank).
// Units are matched by identity (a header by its table, a key/value line by its path, whatever
// its value; trivia by its text), aligned as a patience diff: units unique on both sides anchor
// the alignment, the gaps between them are aligned the same way or, when small, by a longest
// common subsequence that counts tables and keys over comment and blank lines. So the cost grows
// with the size of the texts, not its square. Tables and keys the alignment leaves apart are then
// paired by their path: moved, not removed and added.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/toml_edit/model.hpp"
#include "base/toml_edit/packed_view.hpp"

namespace larkspan::toml_edit {

namespace {

using detail::Line;
using detail::newline_of;
using detail::Section;

constexpr char kSeparator = '\x1f';
constexpr std::string_view kBom = "\xEF\xBB\xBF";

/// A view of a text that outlives the edit in eight bytes, as units hold their texts (they are
/// hundreds of thousands near the size limit): the view packed as it stands, or, where the
/// packing refuses it (longer than 32,767 bytes, or at an address above 48 bits), the marked
/// address of a view the store keeps.
class Slice {
 public:
  Slice() = default;

  std::string_view view() const {
    const char* at = packed_.address();
    if (packed_.is_marked()) return *reinterpret_cast<const std::string_view*>(at);
    return {at, packed_.size()};
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

  bool empty() const { return packed_.empty(); }
  std::size_t size() const { return view().size(); }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  bool starts_with(char c) const { return view().starts_with(c); }
  std::size_t find_first_not_of(std::string_view chars) const { return view().find_first_not_of(chars); }

  friend bool operator==(Slice a, Slice b) { return a.packed_ == b.packed_ || a.view() == b.view(); }
  friend bool operator==(Slice a, std::string_view b) { return a.view() == b; }

 private:
  friend class Store;
  explicit Slice(detail::PackedView packed) : packed_(packed) {}
  detail::PackedView packed_;
};
static_assert(sizeof(Slice) == 8, "units hold many slices");

/// Text the edit composes (ids, table names, parts a text does not hold as they stand), kept for
/// the call in blocks that never move, so that units view it as they view the input texts; and
/// the views of texts too long for a slice of their own.
class Store {
 public:
  /// A slice of `text`, which outlives the edit.
  Slice view(std::string_view text) {
    if (detail::PackedView::packs(text)) return Slice(detail::PackedView::of(text));
    const std::string_view* kept = &long_views_.emplace_back(text);
    // Not addressable in the bits a slice keeps.
    if (!detail::PackedView::addressable(kept)) throw std::bad_alloc();
    return Slice(detail::PackedView::marked(kept));
  }
  /// The pieces one after the other, kept.
  Slice keep(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    if (size == 0) return {};
    std::string& block = block_for(size);
    const std::size_t at = block.size();
    for (const auto piece : pieces) block += piece;
    return view(std::string_view(block).substr(at, size));
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 16;
  /// A block with room for `size` more characters: a text of a quarter block or more gets one of
  /// its own, kept in front of the block being filled.
  std::string& block_for(std::size_t size) {
    if (size >= kBlockSize / 4) {
      blocks_.emplace_front().reserve(size);
      return blocks_.front();
    }
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < size)
      blocks_.emplace_back().reserve(kBlockSize);
    return blocks_.back();
  }
  std::deque<std::string> blocks_;  // a block never grows past its capacity, so its text stays put
  std::deque<std::string_view> long_views_;
};

/// Hashes a key of a map of texts by its characters, so that a view finds it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

/// The separator as a text of its own.
constexpr std::string_view kSeparatorText{&kSeparator, 1};

/// A unit's texts are slices of the input texts, which outlive the edit, or of its `Store`.
struct Unit {
  enum class Kind : std::uint8_t { Header, KeyValue, Trivia };
  Kind kind = Kind::Trivia;
  /// A unit of a table the edit renamed, read under its old name.
  bool renamed = false;
  /// Header and key/value lines: "h"/"k" with the table (and the key); trivia: "t" and its text.
  Slice id;
  /// Trivia: its id and the id of the table or key under it (the line above that unit).
  Slice block_id;
  /// The table the unit stands in (a header: its own table); the root is the empty text.
  Slice table;
  /// A key/value line's key, its parts joined.
  Slice key;
  /// The unit's text in parts. A header: before the bracket, the opening with its blank, the
  /// key, the closing with its blank, the rest of the line. A key/value line: the blank before
  /// it, the key, the equals sign with its blanks, the value, the rest of the line. Trivia: the
  /// whole text in the first part.
  std::array<Slice, 5> parts;
  /// A dotted key of the root (`a.b.k`): the table it stands for ("[a" + separator + "b").
  Slice dotted_table;
};

template <typename Parts>
std::string joined(const Parts& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += kSeparator;
    out += part;
  }
  return out;
}

struct Units {
  std::string bom;
  std::string newline = "\n";
  bool final_line_feed = false;
  std::vector<Unit> units;
};

/// A run of comment and blank lines belongs to the table or key under it: in the edit a line of
/// it is that line above that unit, so that it is matched where it stands, moves with its unit
/// and goes when the unit goes, also where the same line stands above many tables.
void link_blocks(std::vector<Unit>& units, Store& store) {
  std::string_view under;  // the id of the table or key below, none at the end of the text
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit) {
    if (unit->kind != Unit::Kind::Trivia) {
      under = unit->id;
      continue;
    }
    unit->block_id = store.keep({unit->id, kSeparatorText, under});
  }
}

/// The parts of a text's lines as units hold them: where a part stands in the text as it is, a
/// view of the text; else (text the parser made its own, a value written anew) the store's copy.
class PartsOf {
 public:
  PartsOf(std::string_view text, Store& store) : text_(text), store_(store) {}
  /// A part as the parser gives it.
  Slice of(std::string_view part) const { return holds(part) ? store_.view(part) : store_.keep({part}); }
  /// `first` and then `second`, where the text has them one after the other.
  Slice of(std::string_view first, std::string_view second) const {
    if (first.empty()) return of(second);
    if (second.empty()) return of(first);
    if (holds(first) && holds(second) && first.data() + first.size() == second.data())
      return store_.view({first.data(), first.size() + second.size()});
    if (holds(first) && starts_with(first.data() + first.size(), second))
      return store_.view({first.data(), first.size() + second.size()});
    if (holds(second) && static_cast<std::size_t>(second.data() - text_.data()) >= first.size() &&
        starts_with(second.data() - first.size(), first))
      return store_.view({second.data() - first.size(), first.size() + second.size()});
    return store_.keep({first, second});
  }
  /// A part written anew that the text may hold right after `before` (a part of its own).
  Slice after(std::string_view before, std::string_view part) const {
    if (part.empty()) return {};
    if (holds(before) && starts_with(before.data() + before.size(), part))
      return store_.view({before.data() + before.size(), part.size()});
    return store_.keep({part});
  }

 private:
  bool holds(std::string_view part) const {
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    const auto start = reinterpret_cast<std::uintptr_t>(text_.data());
    return !part.empty() && at >= start && at - start <= text_.size() &&
           part.size() <= text_.size() - (at - start);
  }
  /// Whether the text holds `part` from `at`, a place in it.
  bool starts_with(const char* at, std::string_view part) const {
    return text_.substr(static_cast<std::size_t>(at - text_.data())).starts_with(part);
  }
  std::string_view text_;
  Store& store_;
};

/// The units of a text the check found valid.
std::optional<ParseError> units_of(std::string_view text, Units& out, Store& store) {
  std::string_view body = text;
  if (body.starts_with(kBom)) {
    out.bom = std::string(kBom);
    body.remove_prefix(kBom.size());
  }
  out.newline = newline_of(body);
  out.final_line_feed = body.ends_with('\n');
  std::vector<Section> sections;
  if (const auto parsed = detail::parse_sections(body, sections); !parsed.ok) {
    return ParseError{1, 1, "the editor cannot model this text: " + parsed.message};
  }
  // Sized once: near the size limit the units are hundreds of thousands, and a vector that grows
  // to them holds half as many again for a while.
  std::size_t count = out.units.size();
  for (const Section& s : sections) count += (s.header ? 1 : 0) + s.lines.size();
  out.units.reserve(count);
  const PartsOf parts_of(text, store);
  std::string value;
  std::unordered_map<std::string, std::size_t> elements_seen;
  for (const Section& s : sections) {
    std::string table;
    // Where the table's keys stand by path: a key under [a] and the dotted key a.k of the root
    // are one key.
    std::string scope;
    // The table as the section's units hold it, kept once for all of them.
    Slice table_view;
    if (s.header) {
      table = std::string(s.aot ? "[[" : "[") + joined(s.hkey.parts);
      if (s.aot) table += kSeparator + std::to_string(elements_seen[table]++);
      scope = s.aot ? table : "[" + joined(s.hkey.parts);
      Unit header;
      header.kind = Unit::Kind::Header;
      header.id = store.keep({"h", table});
      header.table = table_view = store.view(std::string_view(header.id).substr(1));
      const std::string_view opening = s.aot ? "[[" : "[";
      const std::string_view closing = s.aot ? "]]" : "]";
      header.parts = {
          parts_of.of(s.hpre), s.hin_pre.empty() ? store.view(opening) : parts_of.of(opening, s.hin_pre),
          parts_of.of(s.hkey.raw),
          s.hin_post.empty() ? store.view(closing) : parts_of.of(s.hin_post, closing), parts_of.of(s.hpost)};
      out.units.push_back(header);
    }
    for (const Line& l : s.lines) {
      Unit unit;
      unit.table = table_view;
      if (!l.kv()) {
        unit.id = store.keep({"t", l.pre});
        unit.parts[0] = parts_of.of(l.pre);
      } else {
        unit.kind = Unit::Kind::KeyValue;
        const std::string key = joined(l.key.parts);
        unit.id = scope.empty() ? store.keep({"k[", key}) : store.keep({"k", scope, kSeparatorText, key});
        unit.key = store.view(std::string_view(unit.id).substr(unit.id.size() - key.size()));
        if (!s.header && l.key.parts.size() > 1) {
          unit.dotted_table =
              store.keep({"[", joined(std::vector(l.key.parts.begin(), l.key.parts.end() - 1))});
        }
        value.clear();
        detail::render_value(l.value, value);
        unit.parts = {parts_of.of(l.pre), parts_of.of(l.key.raw), parts_of.of(l.eq),
                      parts_of.after(l.eq, value), parts_of.of(l.post)};
      }
      out.units.push_back(unit);
    }
  }
  link_blocks(out.units, store);
  return std::nullopt;
}

/// The tables of the units with a header of their own (not arrays of tables).
std::unordered_set<std::string_view> tables_of(const std::vector<Unit>& units) {
  std::unordered_set<std::string_view> tables;
  for (const Unit& unit : units) {
    if (unit.kind == Unit::Kind::Header && unit.table.starts_with('[') && !unit.table.starts_with("[["))
      tables.insert(unit.table);
  }
  return tables;
}

/// Pairs of tables a rename is looked for among at most (tables gone times tables new).
constexpr std::size_t kMostRenamePairs = 1U << 12;

/// Reads the tables the edit renamed under their old names: a table of the base and the program's
/// text that the edited text no longer has, and one only the edited text has, where the keys of
/// one are all keys of the other, each the other's only such table. So a table renamed stays the
/// base's table, where it stands or wherever it moved, with the base's values where the edit left
/// the program's; only its header takes the new name.
void read_renames_back(const Units& base, const Units& before, Units& after, Store& store) {
  const auto in_before = tables_of(before.units);
  const auto in_after = tables_of(after.units);
  std::unordered_map<std::string_view, std::vector<std::string_view>> gone_keys;
  std::unordered_map<std::string_view, std::vector<std::string_view>> fresh_keys;
  for (const auto table : in_before) {
    if (!in_after.contains(table)) gone_keys[table];
  }
  for (const auto table : in_after) {
    if (!in_before.contains(table)) fresh_keys[table];
  }
  if (gone_keys.empty() || fresh_keys.empty() || gone_keys.size() * fresh_keys.size() > kMostRenamePairs)
    return;
  const auto in_base = tables_of(base.units);
  std::erase_if(gone_keys, [&](const auto& table) { return !in_base.contains(table.first); });
  std::erase_if(fresh_keys, [&](const auto& table) { return in_base.contains(table.first); });
  // Each table's keys, sorted; a table of no keys is never read as renamed.
  const auto fill = [](const std::vector<Unit>& units, auto& tables) {
    for (const Unit& unit : units) {
      if (unit.kind != Unit::Kind::KeyValue) continue;
      if (auto it = tables.find(unit.table); it != tables.end()) it->second.push_back(unit.key);
    }
    std::erase_if(tables, [](const auto& table) { return table.second.empty(); });
    for (auto& [table, keys] : tables) std::sort(keys.begin(), keys.end());
  };
  fill(before.units, gone_keys);
  fill(after.units, fresh_keys);
  using Table = std::pair<std::string_view, const std::vector<std::string_view>*>;
  std::vector<Table> gone;
  std::vector<Table> fresh;
  for (const auto& [table, keys] : gone_keys) gone.emplace_back(table, &keys);
  for (const auto& [table, keys] : fresh_keys) fresh.emplace_back(table, &keys);
  const auto kin = [](const Table& x, const Table& y) {
    return std::includes(x.second->begin(), x.second->end(), y.second->begin(), y.second->end()) ||
           std::includes(y.second->begin(), y.second->end(), x.second->begin(), x.second->end());
  };
  const auto only_kin = [&](const Table& table, const std::vector<Table>& others) -> const Table* {
    const Table* found = nullptr;
    for (const auto& other : others) {
      if (!kin(table, other)) continue;
      if (found) return nullptr;
      found = &other;
    }
    return found;
  };
  std::unordered_map<std::string_view, Slice> renamed;  // the new name to the old
  for (const auto& table : gone) {
    const Table* to = only_kin(table, fresh);
    if (to && only_kin(*to, gone) == &table) renamed.emplace(to->first, store.view(table.first));
  }
  if (renamed.empty()) return;
  for (Unit& unit : after.units) {
    const auto it = renamed.find(unit.table);
    if (it == renamed.end()) continue;
    unit.table = it->second;
    unit.renamed = true;
    if (unit.kind == Unit::Kind::Header) unit.id = store.keep({"h", unit.table});
    if (unit.kind == Unit::Kind::KeyValue) unit.id = store.keep({"k", unit.table, kSeparatorText, unit.key});
  }
  link_blocks(after.units, store);
}

// ---- Alignment ---------------------------------------------------------------------------------

/// Gaps at most this large (units on one side times units on the other) are aligned by a longest
/// common subsequence; larger ones by their unique units.
constexpr std::size_t kSmallGap = 1U << 16;
/// Nested gaps followed before the rest of a gap is left unaligned.
constexpr int kMostGapDepth = 24;

using Match = std::vector<std::ptrdiff_t>;  // a's unit -> b's unit, or -1

/// What units are matched by: their ids, or (`block`) comment and blank lines also by the unit
/// under them.
struct IdOf {
  bool block = false;
  std::string_view operator()(const Unit& unit) const {
    return block && unit.kind == Unit::Kind::Trivia ? unit.block_id : unit.id;
  }
};

/// What a match counts for in the alignment of a gap: a table or a key more than any number of
/// comment and blank lines around it (a blank line matches many others).
std::uint32_t weight(const Unit& unit) { return unit.kind == Unit::Kind::Trivia ? 1 : 64; }

void align_small(const std::vector<Unit>& a, std::size_t a0, std::size_t a1, const std::vector<Unit>& b,
                 std::size_t b0, std::size_t b1, Match& match, IdOf id) {
  const std::size_t n = a1 - a0;
  const std::size_t m = b1 - b0;
  std::vector<std::uint32_t> length((n + 1) * (m + 1), 0);
  const auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      const std::uint32_t skip = std::max(length[at(i + 1, j)], length[at(i, j + 1)]);
      length[at(i, j)] = id(a[a0 + i]) == id(b[b0 + j])
                             ? std::max(skip, length[at(i + 1, j + 1)] + weight(a[a0 + i]))
                             : skip;
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (id(a[a0 + i]) == id(b[b0 + j]) && length[at(i, j)] == length[at(i + 1, j + 1)] + weight(a[a0 + i])) {
      match[a0 + i] = static_cast<std::ptrdiff_t>(b0 + j);
      ++i;
      ++j;
    } else if (length[at(i + 1, j)] >= length[at(i, j + 1)]) {
      ++i;
    } else {
      ++j;
    }
  }
}

/// The longest run of pairs whose second members rise (pairs come sorted by their first).
std::vector<std::pair<std::size_t, std::size_t>> rising_run(
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  std::vector<std::size_t> tails;  // index into pairs of the smallest tail of each length
  std::vector<std::ptrdiff_t> before(pairs.size(), -1);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    auto it = std::lower_bound(tails.begin(), tails.end(), pairs[p].second,
                               [&](std::size_t t, std::size_t value) { return pairs[t].second < value; });
    if (it != tails.begin()) before[p] = static_cast<std::ptrdiff_t>(*(it - 1));
    if (it == tails.end())
      tails.push_back(p);
    else
      *it = p;
  }
  std::vector<std::pair<std::size_t, std::size_t>> run;
  for (auto p = tails.empty() ? std::ptrdiff_t{-1} : static_cast<std::ptrdiff_t>(tails.back()); p >= 0;
       p = before[static_cast<std::size_t>(p)]) {
    run.push_back(pairs[static_cast<std::size_t>(p)]);
  }
  std::reverse(run.begin(), run.end());
  return run;
}

void align_range(const std::vector<Unit>& a, std::size_t a0, std::size_t a1, const std::vector<Unit>& b,
                 std::size_t b0, std::size_t b1, Match& match, IdOf id, int depth) {
  while (a0 < a1 && b0 < b1 && id(a[a0]) == id(b[b0])) match[a0++] = static_cast<std::ptrdiff_t>(b0++);
  while (a0 < a1 && b0 < b1 && id(a[a1 - 1]) == id(b[b1 - 1]))
    match[--a1] = static_cast<std::ptrdiff_t>(--b1);
  if (a0 == a1 || b0 == b1) return;
  if ((a1 - a0) * (b1 - b0) <= kSmallGap) {
    align_small(a, a0, a1, b, b0, b1, match, id);
    return;
  }
  if (depth >= kMostGapDepth) return;
  struct Seen {
    std::size_t in_a = 0;
    std::size_t in_b = 0;
    std::size_t at_a = 0;
    std::size_t at_b = 0;
  };
  std::unordered_map<std::string_view, Seen> seen;
  seen.reserve(a1 - a0);
  for (std::size_t i = a0; i < a1; ++i) {
    auto& s = seen[id(a[i])];
    ++s.in_a;
    s.at_a = i;
  }
  for (std::size_t j = b0; j < b1; ++j) {
    if (auto it = seen.find(id(b[j])); it != seen.end()) {
      ++it->second.in_b;
      it->second.at_b = j;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> unique;
  for (std::size_t i = a0; i < a1; ++i) {
    const auto& s = seen[id(a[i])];
    if (s.in_a == 1 && s.in_b == 1) unique.emplace_back(i, s.at_b);
  }
  std::size_t ai = a0;
  std::size_t bj = b0;
  for (const auto& [i, j] : rising_run(unique)) {
    align_range(a, ai, i, b, bj, j, match, id, depth + 1);
    match[i] = static_cast<std::ptrdiff_t>(j);
    ai = i + 1;
    bj = j + 1;
  }
  if (ai != a0 || bj != b0) align_range(a, ai, a1, b, bj, b1, match, id, depth + 1);
}

bool is_blank(const Unit& unit) {
  return unit.kind == Unit::Kind::Trivia && unit.parts[0].find_first_not_of(" \t\r\n") == std::string::npos;
}

/// Moves each run of units only one side has up while the unit before it is a blank line that
/// ends the run too: of two equal alignments, the one that keeps blank lines before the tables
/// after them (a table removed or added takes the blank line before it along).
void slide_blank_lines_up(const std::vector<Unit>& units, std::vector<std::ptrdiff_t>& match, IdOf id) {
  for (std::size_t e = 0; e < units.size(); ++e) {
    if (match[e] >= 0 || (e + 1 < units.size() && match[e + 1] < 0)) continue;
    std::size_t end = e + 1;  // the run ends here
    std::size_t start = e;
    while (start > 0 && match[start - 1] < 0) --start;
    while (start > 0 && is_blank(units[start - 1]) && id(units[start - 1]) == id(units[end - 1])) {
      match[end - 1] = match[start - 1];
      match[start - 1] = -1;
      --start;
      --end;
    }
  }
}

/// A pair of units the alignment holds matched, aligning what stands above them and what stands
/// below them apart.
using Anchor = std::pair<std::size_t, std::size_t>;

Match align(const std::vector<Unit>& a, const std::vector<Unit>& b, IdOf id,
            std::optional<Anchor> anchor = std::nullopt) {
  Match match(a.size(), -1);
  if (anchor) {
    const auto [i, j] = *anchor;
    align_range(a, 0, i, b, 0, j, match, id, 0);
    match[i] = static_cast<std::ptrdiff_t>(j);
    align_range(a, i + 1, a.size(), b, j + 1, b.size(), match, id, 0);
  } else {
    align_range(a, 0, a.size(), b, 0, b.size(), match, id, 0);
  }
  slide_blank_lines_up(a, match, id);
  Match back(b.size(), -1);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (match[i] >= 0) back[static_cast<std::size_t>(match[i])] = static_cast<std::ptrdiff_t>(i);
  }
  slide_blank_lines_up(b, back, id);
  std::fill(match.begin(), match.end(), -1);
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (back[j] >= 0) match[static_cast<std::size_t>(back[j])] = static_cast<std::ptrdiff_t>(j);
  }
  return match;
}

/// Moves the match of each run of comment and blank lines right above a matched unit down to
/// that unit's match, where the other side has more of the same lines above it: the run is the
/// lines right above the unit, and the same lines further up stood above another unit (one that
/// moved away), to be found where they stood.
void slide_lines_down_to_their_unit(const std::vector<Unit>& a, const std::vector<Unit>& b, Match& match) {
  std::vector<char> taken(b.size(), 0);
  for (const auto j : match) {
    if (j >= 0) taken[static_cast<std::size_t>(j)] = 1;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind == Unit::Kind::Trivia || match[i] < 0) continue;
    const auto under = static_cast<std::size_t>(match[i]);
    std::size_t start = i;
    while (start > 0 && a[start - 1].kind == Unit::Kind::Trivia && match[start - 1] >= 0 &&
           (start == i || match[start - 1] + 1 == match[start]))
      --start;
    if (start == i || (start > 0 && a[start - 1].kind == Unit::Kind::Trivia)) continue;
    const auto end = static_cast<std::size_t>(match[i - 1]) + 1;
    if (end >= under) continue;
    const std::size_t by = under - end;
    bool free = true;
    for (std::size_t j = end; j < under && free; ++j) free = b[j].kind == Unit::Kind::Trivia && !taken[j];
    for (std::size_t t = start; t < i && free; ++t)
      free = b[static_cast<std::size_t>(match[t]) + by].block_id == a[t].block_id;
    if (!free) continue;
    for (std::size_t t = start; t < i; ++t) {
      taken[static_cast<std::size_t>(match[t])] = 0;
      match[t] += static_cast<std::ptrdiff_t>(by);
    }
    for (std::size_t t = start; t < i; ++t) taken[static_cast<std::size_t>(match[t])] = 1;
  }
}

std::size_t longest_blank_run(const std::vector<Unit>& units) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const auto& unit : units) {
    run = is_blank(unit) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string text_of(const Unit& unit) {
  std::string out;
  for (const auto& part : unit.parts) out += part;
  return out;
}

/// Pairs of tables and keys the alignment left apart that stand at the same path on both sides.
std::vector<std::pair<std::size_t, std::size_t>> matched_by_path(const std::vector<Unit>& a,
                                                                 const std::vector<Unit>& b,
                                                                 const Match& aligned) {
  std::vector<char> taken(b.size(), 0);
  for (const auto j : aligned) {
    if (j >= 0) taken[static_cast<std::size_t>(j)] = 1;
  }
  std::unordered_map<std::string_view, std::size_t> free_in_b;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!taken[j] && b[j].kind != Unit::Kind::Trivia) free_in_b.try_emplace(b[j].id, j);
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (free_in_b.empty()) return pairs;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (aligned[i] >= 0 || a[i].kind == Unit::Kind::Trivia) continue;
    if (auto it = free_in_b.find(a[i].id); it != free_in_b.end()) {
      pairs.emplace_back(i, it->second);
      free_in_b.erase(it);
    }
  }
  return pairs;
}

/// Where the comment and blank lines that end the text start (past its last table or key).
std::size_t end_lines_from(const std::vector<Unit>& units) {
  const auto last_unit = std::find_if(units.rbegin(), units.rend(),
                                      [](const Unit& unit) { return unit.kind != Unit::Kind::Trivia; });
  return static_cast<std::size_t>(units.rend() - last_unit);
}

/// The program's own tables that end its text (no table or key of the base from the first
/// header of them on) stand at the end of what the user sees. Where the edited text has them
/// above tables of the base that stood above them, those tables were moved to the end, below
/// them, one after the other; the program's tables did not move up past them, whichever side
/// holds more lines. The anchor holds the first header of them where it stands in the edited
/// text; none when the alignment kept it in place already.
std::optional<Anchor> programs_tables_moved_past(const std::vector<Unit>& w, const std::vector<Unit>& l,
                                                 const Match& w_to_b, const Match& w_to_l) {
  std::optional<std::size_t> first;
  for (std::size_t i = w.size(); i-- > 0;) {
    if (w[i].kind == Unit::Kind::Trivia) continue;
    if (w_to_b[i] >= 0) break;
    if (w[i].kind == Unit::Kind::Header) first = i;
  }
  if (!first || w_to_l[*first] >= 0) return std::nullopt;
  const auto header =
      std::find_if(l.begin(), l.end(), [&](const Unit& unit) { return unit.id == w[*first].id; });
  if (header == l.end()) return std::nullopt;
  const auto at = header - l.begin();
  for (std::size_t i = 0; i < *first; ++i) {
    if (w[i].kind != Unit::Kind::Trivia && w_to_b[i] >= 0 && w_to_l[i] > at)
      return Anchor{*first, static_cast<std::size_t>(at)};
  }
  return std::nullopt;
}

/// The units outside [from, to), with the place of each in `units`.
std::pair<std::vector<Unit>, std::vector<std::size_t>> units_outside(const std::vector<Unit>& units,
                                                                     std::size_t from, std::size_t to) {
  std::pair<std::vector<Unit>, std::vector<std::size_t>> rest;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i >= from && i < to) continue;
    rest.first.push_back(units[i]);
    rest.second.push_back(i);
  }
  return rest;
}

/// The table the edit put at the end of its text, read as moved there when that alone explains
/// the order the edit left: the alignment kept that table in place (it holds more lines) and
/// read the tables it moved past as moved up above it, where with it left out every other table
/// and key stands in order; or, the last table of the program's text, read the comments after
/// its last key as gone where they stand above it now. The alignment without it, or none when
/// that does not hold.
std::optional<Match> table_moved_to_the_end(const std::vector<Unit>& w, const std::vector<Unit>& l,
                                            const Match& w_to_l, IdOf id) {
  const auto last_header =
      std::find_if(l.rbegin(), l.rend(), [](const Unit& unit) { return unit.kind == Unit::Kind::Header; });
  if (last_header == l.rend()) return std::nullopt;
  const auto l_from = static_cast<std::size_t>(l.rend() - last_header) - 1;
  const std::size_t l_to = end_lines_from(l);
  const auto header =
      std::find_if(w.begin(), w.end(), [&](const Unit& unit) { return unit.id == l[l_from].id; });
  if (header == w.end()) return std::nullopt;
  const auto w_from = static_cast<std::size_t>(header - w.begin());
  if (w_to_l[w_from] != static_cast<std::ptrdiff_t>(l_from)) return std::nullopt;
  std::size_t w_to = w_from + 1;
  while (w_to < w.size() && w[w_to].kind != Unit::Kind::Header) ++w_to;
  const bool last_table = w_to == w.size();
  while (w[w_to - 1].kind == Unit::Kind::Trivia) --w_to;
  std::unordered_set<std::string_view> in_l;
  for (const auto& unit : l) {
    if (unit.kind != Unit::Kind::Trivia) in_l.insert(unit.id);
  }
  if (last_table) {
    // It ended the program's text but for the comments after its last key: it moved past them
    // where the alignment read them as gone and every one of them, in its order, stands in the
    // run of lines right above the table's new place. (Lines the program's text has above the
    // table the alignment finds above its new place, and it reads the move through them.)
    if (w_from > 0 && w[w_from - 1].kind == Unit::Kind::Trivia) return std::nullopt;
    std::size_t j = l_from;
    while (j > 0 && l[j - 1].kind == Unit::Kind::Trivia) --j;
    bool moved_past = false;
    for (std::size_t i = w_to; i < w.size(); ++i) {
      if (is_blank(w[i])) continue;
      if (w_to_l[i] >= 0) return std::nullopt;
      while (j < l_from && l[j].parts[0] != w[i].parts[0]) ++j;
      if (j++ == l_from) return std::nullopt;
      moved_past = true;
    }
    if (!moved_past) return std::nullopt;
  } else {
    // Only where the alignment read another table or key as moved past it (one the edit kept).
    bool other_moved = false;
    for (std::size_t i = w_to; i < w.size() && !other_moved; ++i)
      other_moved = w[i].kind != Unit::Kind::Trivia && w_to_l[i] < 0 && in_l.contains(w[i].id);
    if (!other_moved) return std::nullopt;
  }
  const auto [w_rest, w_at] = units_outside(w, w_from, w_to);
  const auto [l_rest, l_at] = units_outside(l, l_from, l_to);
  const Match rest = align(w_rest, l_rest, id);
  for (std::size_t i = 0; i < w_rest.size(); ++i) {
    if (w_rest[i].kind != Unit::Kind::Trivia && rest[i] < 0 && in_l.contains(w_rest[i].id))
      return std::nullopt;
  }
  Match match(w.size(), -1);
  for (std::size_t i = 0; i < w_rest.size(); ++i) {
    if (rest[i] >= 0) match[w_at[i]] = static_cast<std::ptrdiff_t>(l_at[static_cast<std::size_t>(rest[i])]);
  }
  return match;
}

/// For each unit of the edited text, whether the table or key below it (it included) is one the
/// program's text does not have (`l_to_w` -1).
std::vector<char> above_an_added_unit(const std::vector<Unit>& l, const std::vector<std::ptrdiff_t>& l_to_w) {
  std::vector<char> above_added(l.size(), 0);
  bool below_added = false;
  for (std::size_t j = l.size(); j-- > 0;) {
    if (l[j].kind != Unit::Kind::Trivia) below_added = l_to_w[j] < 0;
    above_added[j] = below_added ? 1 : 0;
  }
  return above_added;
}

/// The user's comment and blank lines the edit left where they stood (after the same table or
/// key, the run of lines below it the same up to them) while the table or key under them moved
/// away: they stayed, they did not move with it, and so did the program's lines between them.
/// Also after a table the edit removed or moved away between them and that unit. Never above a
/// unit the edit added (they are its lines), unless they ended the program's text: they stood
/// above nothing there, and a table appended after them (Codex trusting a project) does not take
/// them as its own.
void pair_lines_left_in_place(const std::vector<Unit>& w, const std::vector<Unit>& l, const Match& w_to_b,
                              Match& w_to_l, const Match& moved_to) {
  std::vector<std::ptrdiff_t> l_to_w(l.size(), -1);    // the units that stand where they stood
  std::vector<std::ptrdiff_t> l_from_w(l.size(), -1);  // and those that moved
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_l[i] >= 0) l_to_w[static_cast<std::size_t>(w_to_l[i])] = static_cast<std::ptrdiff_t>(i);
    const std::ptrdiff_t j = w_to_l[i] >= 0 ? w_to_l[i] : moved_to[i];
    if (j >= 0) l_from_w[static_cast<std::size_t>(j)] = static_cast<std::ptrdiff_t>(i);
  }
  const auto above_added = above_an_added_unit(l, l_from_w);
  const std::size_t text_ends_from = end_lines_from(w);
  // A table the edit removed takes the lines above it along; those after its last key stay where
  // they stood. Where `i` is that table's header or a line above it: the first line after it.
  const auto past_a_removed_table = [&](std::size_t i) {
    std::size_t header = i;
    while (header < w.size() && w[header].kind == Unit::Kind::Trivia && w_to_l[header] < 0) ++header;
    if (header == w.size() || w[header].kind != Unit::Kind::Header) return i;
    std::size_t past = header + 1;
    for (std::size_t k = header; k < w.size() && (k == header || w[k].kind != Unit::Kind::Header); ++k) {
      if (w_to_l[k] >= 0 || moved_to[k] >= 0) return i;
      if (w[k].kind != Unit::Kind::Trivia) past = k + 1;
    }
    return past < w.size() && w[past].kind == Unit::Kind::Trivia ? past : i;
  };
  // A table the edit moved away leaves the lines after its last key where they stood, as a table
  // removed does; the lines above it are read where they stand. Where `i` is that table's
  // header: the first line after its last key.
  const auto past_a_moved_table = [&](std::size_t i) {
    if (w[i].kind != Unit::Kind::Header || moved_to[i] < 0) return i;
    std::size_t past = i + 1;
    for (std::size_t k = i + 1; k < w.size() && w[k].kind != Unit::Kind::Header; ++k) {
      if (w_to_l[k] >= 0) return i;
      if (w[k].kind != Unit::Kind::Trivia) past = k + 1;
    }
    return past < w.size() && w[past].kind == Unit::Kind::Trivia ? past : i;
  };
  // Lines only the program wrote, the same here, stand where they stood when a line of the
  // user's below them does (else they are left to be found as the program's).
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  for (std::size_t start = 0; start < l.size(); ++start) {
    // A run of lines after a unit that stands where it stood (or at the start of both texts).
    if (l[start].kind != Unit::Kind::Trivia) continue;
    if (start > 0 && l[start - 1].kind == Unit::Kind::Trivia) continue;
    std::size_t i = 0;
    if (start > 0) {
      if (l_to_w[start - 1] < 0) continue;
      i = static_cast<std::size_t>(l_to_w[start - 1]) + 1;
    }
    pending.clear();
    for (std::size_t j = start; i < w.size() && j < l.size(); ++i, ++j) {
      i = past_a_moved_table(past_a_removed_table(i));
      if (w[i].kind != Unit::Kind::Trivia || l[j].kind != Unit::Kind::Trivia) break;
      if (w_to_l[i] == static_cast<std::ptrdiff_t>(j)) continue;
      if (w_to_l[i] >= 0 || l_to_w[j] >= 0 || (above_added[j] && i < text_ends_from) ||
          w[i].parts[0] != l[j].parts[0])
        break;
      pending.emplace_back(i, j);
      if (w_to_b[i] < 0) continue;
      for (const auto& [pi, pj] : pending) {
        w_to_l[pi] = static_cast<std::ptrdiff_t>(pj);
        l_to_w[pj] = static_cast<std::ptrdiff_t>(pi);
      }
      pending.clear();
    }
  }
}

/// The comment and blank lines right above a table or key the edit moved, found right above it
/// at its new place: they are its lines and moved with it (the alignment kept the unit it moved
/// past in place, and its lines with it). Paired from the unit up while the lines are the same;
/// only a run that holds a line of the base's moves (a blank line the program alone put above a
/// table is read where the table stands now).
void pair_lines_moved_with_their_unit(const std::vector<Unit>& w, const std::vector<Unit>& l,
                                      const Match& w_to_b, const Match& w_to_l, Match& moved_to) {
  std::vector<char> taken(l.size(), 0);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_l[i] >= 0) taken[static_cast<std::size_t>(w_to_l[i])] = 1;
    if (moved_to[i] >= 0) taken[static_cast<std::size_t>(moved_to[i])] = 1;
  }
  const auto free_in_w = [&](std::size_t i) {
    return w[i].kind == Unit::Kind::Trivia && w_to_l[i] < 0 && moved_to[i] < 0;
  };
  for (std::size_t u = 0; u < w.size(); ++u) {
    if (w[u].kind == Unit::Kind::Trivia || moved_to[u] < 0) continue;
    std::size_t i = u;
    auto j = static_cast<std::size_t>(moved_to[u]);
    bool of_base = false;
    while (i > 0 && j > 0 && free_in_w(i - 1) && l[j - 1].kind == Unit::Kind::Trivia && !taken[j - 1] &&
           w[i - 1].parts[0] == l[j - 1].parts[0]) {
      --i;
      --j;
      of_base = of_base || w_to_b[i] >= 0;
    }
    if (!of_base) continue;
    for (; i < u; ++i, ++j) {
      moved_to[i] = static_cast<std::ptrdiff_t>(j);
      taken[j] = 1;
    }
  }
}

/// Comment and blank lines only the program wrote that the edit left apart from their place in
/// the program's text, found again in the edited one: they are the program's lines still, never
/// the user's additions. A line is found again moved along with the unit under it, moved along
/// with the comment under it, or still where it stood (after the same table or key, at the same
/// place in its run) with another unit under it now; never as the line above a unit the edit
/// added (that line is the new unit's), unless it ended the program's text: a table appended
/// after it finds it there. (A claim puts the program's table in place of the user's, and the
/// user's comment after its keys ends the program's text with no table of the user's under it.)
void pair_program_lines(const std::vector<Unit>& w, const std::vector<Unit>& l, const Match& w_to_b,
                        Match& w_to_l, const Match& moved_to) {
  std::vector<char> taken(l.size(), 0);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_l[i] >= 0) taken[static_cast<std::size_t>(w_to_l[i])] = 1;
    if (moved_to[i] >= 0) taken[static_cast<std::size_t>(moved_to[i])] = 1;
  }
  const auto program_line = [&](std::size_t i) {
    return w[i].kind == Unit::Kind::Trivia && w_to_b[i] < 0 && w_to_l[i] < 0 && moved_to[i] < 0;
  };
  const auto free_line = [&](std::size_t j) { return l[j].kind == Unit::Kind::Trivia && !taken[j]; };
  const auto pair = [&](std::size_t i, std::size_t j) {
    w_to_l[i] = static_cast<std::ptrdiff_t>(j);
    taken[j] = 1;
  };
  // Found by a key, each line once, in the order they were put in, the last first.
  using Lines = std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>>;
  const auto pair_by = [&](Lines& lines, std::size_t j, std::string_view key) {
    auto it = lines.find(key);
    while (it != lines.end() && !it->second.empty()) {
      const std::size_t i = it->second.back();
      it->second.pop_back();
      if (program_line(i)) {
        pair(i, j);
        return;
      }
    }
  };
  const auto above_a_comment = [](const std::vector<Unit>& units, std::size_t at) {
    return at + 1 < units.size() && units[at + 1].kind == Unit::Kind::Trivia && !is_blank(units[at + 1]);
  };
  const auto with_the_one_below = [](const std::vector<Unit>& units, std::size_t at) {
    return std::string(units[at].parts[0]) + kSeparator + std::string(units[at + 1].parts[0]);
  };
  // A line moved with the comment under it first: the comment, not the unit further down, is
  // what it stood by. Then lines moved with the unit under them, paired from the unit up: the
  // line next to it is the one that moved with it.
  Lines by_comment_below;
  Lines by_id;
  for (std::size_t i = w.size(); i-- > 0;) {
    if (program_line(i) && above_a_comment(w, i) && w_to_l[i + 1] < 0)
      by_comment_below[with_the_one_below(w, i)].push_back(i);
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (program_line(i)) by_id[std::string(w[i].block_id)].push_back(i);
  }
  if (by_id.empty()) return;
  for (std::size_t j = 0; j < l.size(); ++j) {
    if (free_line(j) && above_a_comment(l, j) && free_line(j + 1))
      pair_by(by_comment_below, j, with_the_one_below(l, j));
  }
  for (std::size_t j = l.size(); j-- > 0;) {
    if (free_line(j)) pair_by(by_id, j, l[j].block_id);
  }
  // Where a line stands: the program's text's unit above it (the start: none), its place in the
  // run of lines below that unit, and its text.
  const auto place = [](std::ptrdiff_t above, std::size_t offset, const Unit& unit) {
    return std::to_string(above) + kSeparator + std::to_string(offset) + kSeparator +
           std::string(unit.parts[0]);
  };
  // The lines that end the program's text (no table or key under them) stood above nothing: a
  // table the edit put after them does not take them as its own.
  Lines by_place;
  Lines by_place_at_the_end;
  const std::size_t text_ends_from = end_lines_from(w);
  std::ptrdiff_t above = -1;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i].kind != Unit::Kind::Trivia) {
      above = static_cast<std::ptrdiff_t>(i);
      offset = 0;
      continue;
    }
    if (program_line(i)) {
      by_place[place(above, offset, w[i])].push_back(i);
      if (i >= text_ends_from) by_place_at_the_end[place(above, offset, w[i])].push_back(i);
    }
    ++offset;
  }
  std::vector<std::ptrdiff_t> l_to_w(l.size(), -1);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::ptrdiff_t j = w_to_l[i] >= 0 ? w_to_l[i] : moved_to[i];
    if (j >= 0) l_to_w[static_cast<std::size_t>(j)] = static_cast<std::ptrdiff_t>(i);
  }
  const auto above_added = above_an_added_unit(l, l_to_w);
  above = -1;
  offset = 0;
  for (std::size_t j = 0; j < l.size(); ++j) {
    if (l[j].kind != Unit::Kind::Trivia) {
      above = l_to_w[j] >= 0 ? l_to_w[j] : -2;  // -2: a unit the program's text does not have
      offset = 0;
      continue;
    }
    const std::size_t at = offset++;
    if (free_line(j) && above != -2)
      pair_by(above_added[j] ? by_place_at_the_end : by_place, j, place(above, at, l[j]));
  }
}

/// The text with every line break made `newline`.
std::string with_line_ends(std::string_view text, std::string_view newline) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
    if (text[at] == '\n')
      out += newline;
    else
      out += text[at];
  }
  return out;
}

/// The text without the line break at its end.
std::string_view without_line_break(std::string_view text) {
  if (!text.ends_with('\n')) return text;
  text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

/// Takes away the line break at the end of the text, if it has one.
void drop_final_line_break(std::string& text) {
  if (!text.ends_with('\n')) return;
  text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
}

/// Whether `unit`, a line only the edited text has, is the base's last line in a table the edit
/// renamed in place: the same key (or the header) in a table only the edited text has, whose
/// header follows what the removed table's header followed, where the base's table is gone
/// with that line. (A table removed and another appended at the end is no rename.)
bool renamed_last_line(const std::vector<Unit>& b, const std::vector<char>& gone, const std::vector<Unit>& w,
                       const std::vector<Unit>& l, const std::vector<std::ptrdiff_t>& l_to_w,
                       const std::vector<std::ptrdiff_t>& moved_from, const Unit* unit) {
  if (b.empty() || l.empty() || unit < l.data() || unit >= l.data() + l.size()) return false;
  const Unit& last = b.back();
  if (!gone[b.size() - 1] || last.table.empty() || last.kind != unit->kind || last.table == unit->table)
    return false;
  if (last.kind == Unit::Kind::Trivia || (last.kind == Unit::Kind::KeyValue && last.key != unit->key))
    return false;
  const auto header_of = [](const std::vector<Unit>& units, std::string_view table) -> std::ptrdiff_t {
    const auto it = std::find_if(units.begin(), units.end(), [&](const Unit& u) {
      return u.kind == Unit::Kind::Header && u.table == table;
    });
    return it == units.end() ? -1 : it - units.begin();
  };
  const std::ptrdiff_t in_base = header_of(b, last.table);
  const std::ptrdiff_t before_edit = header_of(w, last.table);
  const std::ptrdiff_t renamed = header_of(l, unit->table);
  if (in_base < 0 || !gone[static_cast<std::size_t>(in_base)] || before_edit < 0 || renamed < 0 ||
      header_of(l, last.table) >= 0)
    return false;
  const auto at = static_cast<std::size_t>(renamed);
  if (l_to_w[at] >= 0 || moved_from[at] >= 0) return false;
  // The comment and blank lines above a renamed header go with it, so the place is the table or
  // key before them.
  const auto unit_before = [](const std::vector<Unit>& units, std::size_t from) -> std::ptrdiff_t {
    while (from > 0 && units[from - 1].kind == Unit::Kind::Trivia) --from;
    return static_cast<std::ptrdiff_t>(from) - 1;
  };
  const std::ptrdiff_t edited_before = unit_before(l, at);
  const std::ptrdiff_t written_before = unit_before(w, static_cast<std::size_t>(before_edit));
  if (edited_before < 0) return written_before < 0;
  return l_to_w[static_cast<std::size_t>(edited_before)] == written_before && written_before >= 0;
}

/// The edited text, not yet checked, into `edited`.
std::optional<ParseError> edited_text(std::string_view base, std::string_view before, std::string_view after,
                                      std::span<const std::string_view> base_root_keys, std::string& edited) {
  Store store;
  Units B;
  Units W;
  Units L;
  // Line ends the edit changed all over are compared as they were, and made the edit's at the end.
  std::string after_in_old_line_ends;
  const std::string_view edited_newline = newline_of(after);
  if (newline_of(before) != edited_newline) {
    after_in_old_line_ends = with_line_ends(after, newline_of(before));
    after = after_in_old_line_ends;
  }
  // The texts are checked before any is modelled, so that the check of one and the units of the
  // others are never held at once; the error is the first the texts give in their order.
  const std::array texts{std::pair{base, &B}, std::pair{before, &W}, std::pair{after, &L}};
  std::optional<ParseError> check_error;
  std::size_t checked = 0;
  while (checked < texts.size() && !(check_error = check(texts[checked].first))) ++checked;
  for (std::size_t t = 0; t < checked; ++t) {
    if (auto error = units_of(texts[t].first, *texts[t].second, store)) return error;
  }
  if (check_error) return check_error;
  if (!after_in_old_line_ends.empty()) L.newline = edited_newline;
  read_renames_back(B, W, L, store);
  const auto& b = B.units;
  const auto& w = W.units;
  const auto& l = L.units;
  const auto kept_as_base = [&](const Unit& unit) {
    return unit.kind == Unit::Kind::KeyValue && unit.table.empty() &&
           std::find(base_root_keys.begin(), base_root_keys.end(), unit.key) != base_root_keys.end();
  };
  // Units are aligned by place first; a table or key that moved is then found by its path. In
  // the base that is where it stands; in the edited text, it is a move the result makes too.
  // The edit is read with each comment and blank line above its unit: a line that stands above
  // another unit now moved. The program's text keeps the base's lines where they stood, whatever
  // tables of its own it put below them.
  Match w_to_b = align(w, b, IdOf{false});
  for (const auto& [i, k] : matched_by_path(w, b, w_to_b)) w_to_b[i] = static_cast<std::ptrdiff_t>(k);
  Match w_to_l = align(w, l, IdOf{true});
  if (const auto anchor = programs_tables_moved_past(w, l, w_to_b, w_to_l))
    w_to_l = align(w, l, IdOf{true}, anchor);
  else if (auto moved = table_moved_to_the_end(w, l, w_to_l, IdOf{true}))
    w_to_l = std::move(*moved);
  slide_lines_down_to_their_unit(w, l, w_to_l);
  Match moved_to(w.size(), -1);
  for (const auto& [i, j] : matched_by_path(w, l, w_to_l)) {
    // A key the base holds in another shape (a dotted key of the root under a header of the
    // program's) cannot follow it: its change is made where the base has it.
    const bool reshaped = w[i].kind == Unit::Kind::KeyValue && w_to_b[i] >= 0 &&
                          b[static_cast<std::size_t>(w_to_b[i])].table != l[j].table;
    (reshaped || kept_as_base(w[i]) ? w_to_l : moved_to)[i] = static_cast<std::ptrdiff_t>(j);
  }
  pair_lines_left_in_place(w, l, w_to_b, w_to_l, moved_to);
  pair_lines_moved_with_their_unit(w, l, w_to_b, w_to_l, moved_to);
  pair_program_lines(w, l, w_to_b, w_to_l, moved_to);
  std::vector<std::ptrdiff_t> l_to_w(l.size(), -1);
  std::vector<std::ptrdiff_t> moved_from(l.size(), -1);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_l[i] >= 0) l_to_w[static_cast<std::size_t>(w_to_l[i])] = static_cast<std::ptrdiff_t>(i);
    if (moved_to[i] >= 0) moved_from[static_cast<std::size_t>(moved_to[i])] = static_cast<std::ptrdiff_t>(i);
  }
  // A blank line the program's text has above a table of the base (the program put a table of
  // its own between the table and the lines above it), moved along with that table: at the
  // table's new place it parts it from what stands before it, as the user's line.
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!is_blank(w[i]) || w_to_b[i] >= 0 || w_to_l[i] < 0) continue;
    std::size_t under = i + 1;
    while (under < w.size() && w[under].kind == Unit::Kind::Trivia) ++under;
    if (under == w.size() || w[under].kind != Unit::Kind::Header || w_to_b[under] < 0 || moved_to[under] < 0)
      continue;
    auto below = static_cast<std::size_t>(w_to_l[i]) + 1;
    while (below < l.size() && l[below].kind == Unit::Kind::Trivia) ++below;
    if (static_cast<std::ptrdiff_t>(below) == moved_to[under])
      l_to_w[static_cast<std::size_t>(w_to_l[i])] = -1;
  }
  // A line only the program wrote that the user typed over is the user's now: it goes in as
  // an addition.
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_b[i] >= 0 || w_to_l[i] < 0 || w[i].kind != Unit::Kind::KeyValue || kept_as_base(w[i])) continue;
    const auto j = static_cast<std::size_t>(w_to_l[i]);
    if (w[i].parts[3] != l[j].parts[3]) l_to_w[j] = -1;
  }
  const auto program_only_unchanged = [&](std::size_t i, std::size_t j) {
    return w_to_b[i] < 0 && (w[i].kind != Unit::Kind::KeyValue || w[i].parts[3] == l[j].parts[3]);
  };
  // A table the program rewrote (a value of its own in it) and the user deleted held the
  // program's values, not the user's: the base's table stays.
  // The lines above it that went with it stay too.
  std::vector<char> kept(w.size(), 0);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i].kind != Unit::Kind::Header || w_to_l[i] >= 0 || moved_to[i] >= 0 || w_to_b[i] < 0) continue;
    bool rewritten = false;
    std::size_t m = i + 1;
    for (; m < w.size() && w[m].kind != Unit::Kind::Header; ++m) {
      rewritten =
          rewritten || (w[m].kind == Unit::Kind::KeyValue &&
                        (w_to_b[m] < 0 || w[m].parts[3] != b[static_cast<std::size_t>(w_to_b[m])].parts[3]));
    }
    if (!rewritten) continue;
    std::fill(kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(m),
              1);
    for (std::size_t t = i; t-- > 0 && w[t].kind == Unit::Kind::Trivia && w_to_l[t] < 0;) kept[t] = 1;
  }

  // Removed and changed units, made in the base's own units: each the base's, or a copy of it
  // with the parts the edit changed.
  std::vector<const Unit*> out(b.size());
  for (std::size_t k = 0; k < b.size(); ++k) out[k] = &b[k];
  std::deque<Unit> changed;
  std::vector<char> gone(b.size(), 0);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_b[i] < 0 || kept_as_base(w[i]) || kept[i]) continue;
    const auto k = static_cast<std::size_t>(w_to_b[i]);
    const std::ptrdiff_t to = w_to_l[i] >= 0 ? w_to_l[i] : moved_to[i];
    if (to < 0) {
      gone[k] = 1;
      continue;
    }
    const Unit& now = l[static_cast<std::size_t>(to)];
    Unit* edited = nullptr;
    for (std::size_t p = 0; p < now.parts.size(); ++p) {
      // A line that only gained or lost its line break (something put after it, or the end
      // moved) keeps the base's text: what follows it gives it a break where it needs one.
      if (w[i].parts[p] != now.parts[p] &&
          without_line_break(w[i].parts[p]) != without_line_break(now.parts[p]))
        (edited ? *edited : *(edited = &changed.emplace_back(b[k]))).parts[p] = now.parts[p];
    }
    if (edited) out[k] = edited;
  }
  // A table removed takes its keys along, also those only the base has, and the lines between
  // them; the lines after its last key stay (they are the user's, not the table's). A table
  // moved takes them along to its new place: its keys stand where the edit put them, and the
  // lines only the base has (the program's text of it may have none of its comments and blank
  // lines) after the base's unit before them.
  std::deque<Unit> pool;
  std::vector<const Unit*> moved_unit(w.size(), nullptr);
  std::unordered_map<std::size_t, std::vector<const Unit*>> followers;  // a moved unit's base index
  std::vector<std::ptrdiff_t> b_to_w(b.size(), -1);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w_to_b[i] >= 0) b_to_w[static_cast<std::size_t>(w_to_b[i])] = static_cast<std::ptrdiff_t>(i);
  }
  const auto moved_in_edit = [&](std::size_t k) {
    return b_to_w[k] >= 0 && moved_to[static_cast<std::size_t>(b_to_w[k])] >= 0;
  };
  for (std::size_t k = 0; k < b.size(); ++k) {
    const bool moved = moved_in_edit(k);
    if (moved && !gone[k]) {
      gone[k] = 1;
      pool.push_back(*out[k]);
      moved_unit[static_cast<std::size_t>(b_to_w[k])] = &pool.back();
    }
    if (b[k].kind != Unit::Kind::Header || !gone[k]) continue;
    // The comment and blank lines right above a table removed belong to it: those only the base
    // has (the program's text showed none of them) leave with it too.
    for (std::size_t t = k; !moved && t-- > 0 && b[t].kind == Unit::Kind::Trivia && b_to_w[t] < 0;)
      gone[t] = 1;
    // The blank lines right above a table moved, only the base has, went with it where the
    // edited text has a blank line above it at its new place.
    if (moved) {
      const std::ptrdiff_t to = moved_to[static_cast<std::size_t>(b_to_w[k])];
      if (to > 0 && is_blank(l[static_cast<std::size_t>(to) - 1])) {
        for (std::size_t t = k; t-- > 0 && is_blank(b[t]) && b_to_w[t] < 0;) gone[t] = 1;
      }
    }
    std::size_t last_key = k;
    for (std::size_t j = k + 1; j < b.size() && b[j].kind != Unit::Kind::Header; ++j) {
      if (b[j].kind == Unit::Kind::KeyValue) last_key = j;
    }
    std::size_t anchor = k;
    for (std::size_t j = k + 1; j <= last_key; ++j) {
      if (moved && moved_in_edit(j) && !gone[j]) {
        anchor = j;
        continue;
      }
      if (moved && !gone[j]) {
        pool.push_back(*out[j]);
        followers[anchor].push_back(&pool.back());
      }
      gone[j] = 1;
    }
  }
  // Where each table of the base ends (after its last unit), for a key that has to find its table;
  // and where the dotted keys of the root that stand for a table end.
  std::unordered_map<std::string_view, std::size_t> table_end;
  struct DottedEnd {
    std::size_t slot = 0;
    std::string prefix;  // the table's keys as they stand before the key: "a.b."
  };
  std::unordered_map<std::string_view, DottedEnd> dotted_end;
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (gone[k] || b[k].kind == Unit::Kind::Trivia) continue;
    table_end[b[k].table] = k + 1;
    if (!b[k].dotted_table.empty()) {
      std::string prefix;
      for (std::string_view rest = std::string_view(b[k].dotted_table).substr(1);;) {
        const auto cut = rest.find(kSeparator);
        prefix += key_text(rest.substr(0, cut)) + ".";
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
      dotted_end[b[k].dotted_table] = {k + 1, std::move(prefix)};
    }
  }
  // Added units, in runs: after the base's unit of the unit that comes before the run in the
  // edited text, when that unit is one all three share; else before the base's unit of the one
  // after it, when that is shared (or at the end, when nothing follows); else after the nearest
  // shared unit before it. Slot 0 is the start of the text, slot k+1 the place after unit k.
  // Only units the base has in the same table anchor what is added (not a key the base holds
  // elsewhere in another shape); a comment or blank line the edit kept stands above the same
  // unit, whichever table's keys end before it.
  const auto shared = [&](std::size_t j) -> std::ptrdiff_t {
    if (l_to_w[j] < 0) return -1;
    const std::ptrdiff_t k = w_to_b[static_cast<std::size_t>(l_to_w[j])];
    if (k < 0) return -1;
    const Unit& in_base = b[static_cast<std::size_t>(k)];
    return in_base.kind == Unit::Kind::Trivia || in_base.table == l[j].table ? k : -1;
  };
  std::vector<std::ptrdiff_t> next_shared(l.size() + 1, -1);  // the base's unit of the next shared one
  for (std::size_t j = l.size(); j-- > 0;) next_shared[j] = shared(j) >= 0 ? shared(j) : next_shared[j + 1];
  // Whether a unit all three share, other than a blank line, stands at or after each place: the
  // user's text goes on there.
  std::vector<char> users_text_follows(l.size() + 1, 0);
  for (std::size_t j = l.size(); j-- > 0;)
    users_text_follows[j] = users_text_follows[j + 1] || (shared(j) >= 0 && !is_blank(l[j]));
  // The base's header of the table that stood at the place of the edited text's unit `j` in the
  // program's text (right after the unit before it, past the lines that moved along with it) and
  // that the edit moved away; -1 if none did.
  const auto header_moved_away_at = [&](std::size_t j) -> std::ptrdiff_t {
    if (j > 0 && l_to_w[j - 1] < 0) return -1;
    std::size_t i = j == 0 ? 0 : static_cast<std::size_t>(l_to_w[j - 1]) + 1;
    while (i < w.size() && w[i].kind == Unit::Kind::Trivia && moved_to[i] >= 0) ++i;
    if (i == w.size() || w[i].kind != Unit::Kind::Header || moved_to[i] < 0) return -1;
    return w_to_b[i];
  };
  // The base's header of the table that stood right after the edited text's unit `j - 1` in the
  // program's text and that the edit removed, where the base has a blank line of its own above
  // it; -1 if none.
  const auto header_removed_at = [&](std::size_t j) -> std::ptrdiff_t {
    if (j == 0 || l_to_w[j - 1] < 0) return -1;
    const auto i = static_cast<std::size_t>(l_to_w[j - 1]) + 1;
    if (i < w.size() && w[i].kind == Unit::Kind::Header && w_to_l[i] < 0 && moved_to[i] < 0 &&
        w_to_b[i] > 0 && gone[static_cast<std::size_t>(w_to_b[i])] &&
        is_blank(b[static_cast<std::size_t>(w_to_b[i]) - 1]) &&
        b_to_w[static_cast<std::size_t>(w_to_b[i]) - 1] < 0)
      return w_to_b[i];
    return -1;
  };
  // The base's unit of the header all three share that ends the edited text's run of units `j`
  // to `end`, where the run is comment lines with blank lines of the edit's own under them and
  // the base has only lines the program's text does not show between the shared unit before the
  // run and that header (keys of that unit's table, blank lines): the comments stand above the
  // header in both texts, the blank lines under them part them from it in the edited text only.
  // -1 otherwise.
  const auto header_below_lines_only_the_base_has = [&](std::size_t j, std::size_t end) -> std::ptrdiff_t {
    if (j == 0 || end == l.size() || l[end].kind != Unit::Kind::Header || shared(j - 1) < 0 ||
        shared(end) < 0 || l[j].kind != Unit::Kind::Trivia || is_blank(l[j]) || !is_blank(l[end - 1]))
      return -1;
    if (!std::all_of(l.begin() + static_cast<std::ptrdiff_t>(j), l.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Unit& u) { return u.kind == Unit::Kind::Trivia; }))
      return -1;
    const auto before = static_cast<std::size_t>(shared(j - 1));
    const auto header = static_cast<std::size_t>(shared(end));
    if (header <= before) return -1;
    for (std::size_t k = before + 1; k < header; ++k) {
      if (gone[k]) continue;
      if (b_to_w[k] >= 0 ||
          !(is_blank(b[k]) || (b[k].kind == Unit::Kind::KeyValue && b[k].table == b[before].table)))
        return -1;
    }
    return static_cast<std::ptrdiff_t>(header);
  };
  std::vector<std::vector<const Unit*>> added(b.size() + 1);
  std::ptrdiff_t last_shared = -1;
  for (std::size_t j = 0; j < l.size();) {
    if (l_to_w[j] >= 0) {
      if (shared(j) >= 0) last_shared = shared(j);
      ++j;
      continue;
    }
    std::size_t end = j;
    while (end < l.size() && l_to_w[end] < 0) ++end;
    const bool shared_before = j == 0 || shared(j - 1) >= 0;
    const bool shared_after = end < l.size() && shared(end) >= 0;
    const bool only_comments =
        std::all_of(l.begin() + static_cast<std::ptrdiff_t>(j), l.begin() + static_cast<std::ptrdiff_t>(end),
                    [](const Unit& u) { return u.kind == Unit::Kind::Trivia && !is_blank(u); });
    // Comment lines right above a unit all three share head it: they go right above it, past
    // what the base has before it that the program's text does not show; so do the blank lines
    // put above them (where the base has blank lines there too, they make one run). Not above a
    // blank line: what the blank line parts them from they do not head (the table the user put
    // them above moved away), and they stay where they stood, after the unit before them.
    const auto run_end = l.begin() + static_cast<std::ptrdiff_t>(end);
    const auto first_comment =
        std::find_if_not(l.begin() + static_cast<std::ptrdiff_t>(j), run_end, is_blank);
    const bool heading_the_next = shared_after && !is_blank(l[end]) && first_comment != run_end &&
                                  std::all_of(first_comment, run_end, [](const Unit& u) {
                                    return u.kind == Unit::Kind::Trivia && !is_blank(u);
                                  });
    // Comment lines that stand where a table of the base stood in the program's text, the table
    // moved away or removed (put above it, then left behind or deleted): they stay where it
    // stood in the base, right above its header, whatever the program's text shows around it.
    const bool left_behind = only_comments && (!shared_after || is_blank(l[end]));
    std::ptrdiff_t left_by_a_table = left_behind ? header_moved_away_at(j) : -1;
    if (left_by_a_table < 0 && left_behind) left_by_a_table = header_removed_at(j);
    const std::ptrdiff_t parted_from_the_header =
        heading_the_next || left_by_a_table >= 0 ? -1 : header_below_lines_only_the_base_has(j, end);
    std::size_t slot = static_cast<std::size_t>(last_shared + 1);
    std::size_t to_the_end_from = end;  // the units from here on go at the end of the base
    if (left_by_a_table >= 0) {
      slot = static_cast<std::size_t>(left_by_a_table);
      // The blank lines above the header stay above the comments too.
      for (std::size_t t = slot; t-- > 0 && is_blank(b[t]) && gone[t] && b_to_w[t] < 0;) gone[t] = 0;
    } else if (heading_the_next) {
      slot = static_cast<std::size_t>(shared(end));
    } else if (parted_from_the_header >= 0) {
      slot = static_cast<std::size_t>(parted_from_the_header);
    } else if (!shared_before && (shared_after || next_shared[end] < 0)) {
      slot = next_shared[end] < 0 ? b.size() : static_cast<std::size_t>(next_shared[end]);
    } else if (last_shared >= 0 &&
               std::any_of(l.begin() + static_cast<std::ptrdiff_t>(j),
                           l.begin() + static_cast<std::ptrdiff_t>(end),
                           [](const Unit& u) { return u.kind != Unit::Kind::KeyValue; })) {
      // Keys of that table the program's text does not show (a value it left out) stand where
      // the user saw nothing: a table or comment put after the unit goes after them, so that
      // they stay in their table and above what the user put below it.
      const std::string_view table = b[static_cast<std::size_t>(last_shared)].table;
      while (slot < b.size() && b_to_w[slot] < 0 && !gone[slot] && b[slot].kind == Unit::Kind::KeyValue &&
             b[slot].table == table)
        ++slot;
      // Tables and comments put at the end of the user's text (no key of its last table first;
      // only the program's own tables and blank lines after them) go at the end of the base,
      // past what the user does not see after that unit: a table the program put in the user's
      // file alone, or one the program's text shows further up, stood above the end they wrote
      // at. The lines that stood after that unit in the program's text already, the same ones,
      // stay where they stand.
      bool appended = !users_text_follows[end] && j > 0 && l_to_w[j - 1] >= 0;
      if (appended) {
        const auto first_unit = std::find_if(l.begin() + static_cast<std::ptrdiff_t>(j),
                                             l.begin() + static_cast<std::ptrdiff_t>(end),
                                             [](const Unit& u) { return u.kind != Unit::Kind::Trivia; });
        appended = first_unit == l.begin() + static_cast<std::ptrdiff_t>(end) ||
                   first_unit->kind == Unit::Kind::Header;
      }
      for (std::size_t k = slot; k < b.size() && appended; ++k) {
        const std::ptrdiff_t i = b_to_w[k];
        appended = gone[k] || i < 0 || is_blank(b[k]) ||
                   (w_to_l[static_cast<std::size_t>(i)] >= 0 &&
                    w_to_l[static_cast<std::size_t>(i)] < static_cast<std::ptrdiff_t>(j));
      }
      if (appended) {
        to_the_end_from = j;
        for (auto i = static_cast<std::size_t>(l_to_w[j - 1]) + 1;
             to_the_end_from < end && i < w.size() && l[to_the_end_from].kind == Unit::Kind::Trivia &&
             w[i].kind == Unit::Kind::Trivia && w_to_l[i] < 0 && moved_to[i] < 0 &&
             w[i].parts[0] == l[to_the_end_from].parts[0];
             ++i)
          ++to_the_end_from;
      }
    }
    std::string_view slot_table = slot == 0 ? std::string_view() : std::string_view(b[slot - 1].table);
    // A table that goes to the end past lines only the base has (a table the program's text left
    // out) keeps the blank line the edited text has above it; that blank line itself stays where
    // it stood, between the units it parts there.
    if (to_the_end_from < end && l[to_the_end_from].kind == Unit::Kind::Header && to_the_end_from > 0 &&
        is_blank(l[to_the_end_from - 1])) {
      std::size_t last = b.size();
      while (last > 0 && gone[last - 1]) --last;
      if (last > 0 && !is_blank(b[last - 1]) && b_to_w[last - 1] < 0)
        added[b.size()].push_back(&l[to_the_end_from - 1]);
    }
    for (; j < end; ++j) {
      if (j == to_the_end_from) slot = b.size();
      if (kept_as_base(l[j])) continue;
      const Unit* unit = &l[j];
      const std::vector<const Unit*>* along = nullptr;
      if (const std::ptrdiff_t from = moved_from[j]; from >= 0) {
        const auto i = static_cast<std::size_t>(from);
        if (program_only_unchanged(i, j)) continue;
        if (moved_unit[i]) unit = moved_unit[i];
        if (auto it = followers.find(static_cast<std::size_t>(w_to_b[i]));
            moved_unit[i] && it != followers.end())
          along = &it->second;
      }
      const auto put_at = [&](std::size_t at) {
        added[at].push_back(unit);
        if (along) added[at].insert(added[at].end(), along->begin(), along->end());
      };
      if (l[j].kind == Unit::Kind::Header) slot_table = l[j].table;
      if (l[j].kind == Unit::Kind::KeyValue && l[j].table != slot_table) {
        // A key whose table does not stand here in the base: at the end of its table, if the
        // base has it (as a table or as dotted keys of the root); a key of a table only the
        // program wrote goes with that table.
        if (auto at = table_end.find(l[j].table); at != table_end.end()) {
          put_at(at->second);
        } else if (auto dotted = dotted_end.find(l[j].table); dotted != dotted_end.end()) {
          Unit as_dotted = *unit;
          as_dotted.table = {};
          as_dotted.parts[1] = store.keep({dotted->second.prefix, as_dotted.parts[1]});
          pool.push_back(std::move(as_dotted));
          added[dotted->second.slot].push_back(&pool.back());
        }
        continue;
      }
      put_at(slot);
    }
  }
  // A table added where keys of the base's table still follow would take them in: it goes before
  // the base's next header instead.
  std::vector<std::size_t> next_header(b.size() + 1, b.size());
  std::vector<char> key_follows(b.size() + 1, 0);
  for (std::size_t k = b.size(); k-- > 0;) {
    const bool header = b[k].kind == Unit::Kind::Header;
    next_header[k] = header ? k : next_header[k + 1];
    key_follows[k] = !header && ((!gone[k] && b[k].kind == Unit::Kind::KeyValue) || key_follows[k + 1]);
  }
  std::vector<std::vector<const Unit*>> moved(b.size() + 1);  // put before what was added there
  for (std::size_t s = 0; s < b.size(); ++s) {
    if (!key_follows[s]) continue;
    auto first_header = std::find_if(added[s].begin(), added[s].end(),
                                     [&](const Unit* unit) { return unit->kind == Unit::Kind::Header; });
    if (first_header == added[s].end()) continue;
    auto& target = moved[next_header[s]];
    target.insert(target.end(), first_header, added[s].end());
    added[s].erase(first_header, added[s].end());
  }

  // The byte order mark and the line ends are the edited text's where the edit changed them,
  // the base's otherwise.
  const std::string& bom = W.bom != L.bom ? L.bom : B.bom;
  std::string text = bom;
  // About the base with the edit's growth: a text near the size limit that grows to its size a
  // step at a time holds half as much again while the last step copies it.
  text.reserve(base.size() + (after.size() > before.size() ? after.size() - before.size() : 0) + 4096);
  // Blank lines that stood around tables moved or removed do not pile up: no run of them grows
  // longer than the longest either file has.
  const std::size_t most_blank_lines = std::max({std::size_t{1}, longest_blank_run(b), longest_blank_run(l)});
  std::size_t blank_run = 0;
  const auto put_text = [&](const std::string& unit_text) {
    if (text.size() > bom.size() && !text.ends_with('\n')) text += B.newline;
    text += unit_text;
  };
  const Unit* last_put = nullptr;
  const auto put = [&](const Unit& unit) {
    blank_run = is_blank(unit) ? blank_run + 1 : 0;
    if (blank_run > most_blank_lines) return;
    put_text(text_of(unit));
    last_put = &unit;
  };
  for (std::size_t s = 0; s <= b.size(); ++s) {
    if (s > 0 && !gone[s - 1]) put(*out[s - 1]);
    if (!moved[s].empty()) added[s].insert(added[s].begin(), moved[s].begin(), moved[s].end());
    // A table added after a blank line of the base needs no second one (the blank line that
    // stood before a table removed meanwhile).
    std::size_t from = 0;
    if (std::any_of(added[s].begin(), added[s].end(),
                    [&](const Unit* unit) { return unit->kind == Unit::Kind::Header; })) {
      const bool after_blank =
          text.size() == bom.size() || text.ends_with("\n\n") || text.ends_with("\n\r\n");
      while (after_blank && from < added[s].size() && is_blank(*added[s][from])) ++from;
    }
    for (std::size_t a = from; a < added[s].size(); ++a) put(*added[s][a]);
  }
  if (W.newline != L.newline) text = with_line_ends(text, L.newline);
  // So is the line feed at the end of the text. The base's last line keeps going without one
  // when it ends the text under another name: its table renamed in place, the line is still the
  // base's.
  if (W.final_line_feed == L.final_line_feed && !B.final_line_feed && last_put &&
      renamed_last_line(b, gone, w, l, l_to_w, moved_from, last_put)) {
    drop_final_line_break(text);
  }
  // A table renamed and moved to the end reads as well as a table removed and another appended
  // there (Codex trusting a project): when it ends the edited text, the line feed is the edited
  // text's.
  if (!l.empty() && l.back().renamed && L.final_line_feed && text.size() > bom.size() &&
      !text.ends_with('\n'))
    text += L.newline;
  // Where the edit changed it, the line feed at the end is the edited text's, whatever line ends
  // the text now: a table moved to the end brings its line break along as the edited text shows.
  if (W.final_line_feed != L.final_line_feed) {
    if (L.final_line_feed && text.size() > bom.size() && !text.ends_with('\n')) text += L.newline;
    if (!L.final_line_feed) drop_final_line_break(text);
  }
  edited = std::move(text);
  return std::nullopt;
}

}  // namespace

std::expected<std::string, ParseError> apply_changes(std::string_view base, std::string_view before,
                                                     std::string_view after,
                                                     std::span<const std::string_view> base_root_keys) {
  // Checked once the edit's units and their texts are gone: near the size limit they hold more
  // than the check does.
  std::string text;
  if (auto error = edited_text(base, before, after, base_root_keys, text))
    return std::unexpected(std::move(*error));
  if (auto error = check(text)) return std::unexpected(std::move(*error));
  return text;
}

}  // namespace larkspan::toml_edit
