// The document: parsing into the lossless model, the logical index of tables, look-ups and edits.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/toml_edit/judge.hpp"
#include "base/toml_edit/model.hpp"
#include "base/toml_edit/table_arrays.hpp"

namespace larkspan::toml_edit {

using detail::Index;
using detail::InlineEntry;
using detail::Line;
using detail::LNode;
using detail::Loc;
using detail::Scope;
using detail::Section;
using detail::Value;

namespace {

using detail::KeyParts;
using detail::same_path;
using detail::Text;

/// Whether a key path (decoded key parts or a path) begins with another.
template <typename Whole, typename Prefix>
bool starts_with(const Whole& whole, const Prefix& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

Path concat(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool ends_with_newline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

/// A section header as one text, for look-ups: its kind and each key with its length before it.
template <typename Parts>
std::string header_key(bool aot, const Parts& parts) {
  std::string out = aot ? "[[" : "[";
  for (const auto& part : parts) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
  }
  return out;
}

/// Splits the text after a value into its decoration and its line break.
std::pair<std::string, std::string> split_newline(std::string_view post) {
  if (post.ends_with("\r\n")) return {std::string(post.substr(0, post.size() - 2)), "\r\n"};
  if (post.ends_with('\n')) return {std::string(post.substr(0, post.size() - 1)), "\n"};
  return {std::string(post), ""};
}

bool is_blank_trivia(const Line& line) {
  if (line.kv()) return false;
  return line.pre.find_first_not_of(" \t\r\n") == std::string::npos && ends_with_newline(line.pre);
}

bool is_comment_trivia(const Line& line) {
  if (line.kv()) return false;
  auto p = line.pre.find_first_not_of(" \t");
  return p != std::string::npos && line.pre[p] == '#';
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

}  // namespace

struct DocumentAccess {
  static void build(const std::vector<Section>& sections, Index& ix) {
    ix.root = ix.make(LNode::Origin::Root, nullptr, {});
    for (std::size_t si = 0; si < sections.size(); ++si) {
      const Section& sec = sections[si];
      LNode* cur = ix.root;
      if (sec.header && !sec.hkey.parts.empty()) {
        const auto& parts = sec.hkey.parts;
        LNode* t = ix.root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
          LNode::Child* c = t->find(parts[i]);
          if (!c) {
            LNode::Child ch;
            ch.key = ix.keep(parts[i]);
            LNode* n = ix.make(LNode::Origin::Implicit, t, ch.key);
            ch.kind = 1;
            ch.table = n;
            ix.add(t, ch);
            t = n;
          } else if (c->kind == 1) {
            t = c->table;
          } else if (c->kind == 2 && !c->aot.empty()) {
            t = c->aot.back();
          } else {
            t = ix.make(LNode::Origin::Implicit, t, ix.keep(parts[i]));  // not reachable
          }
        }
        const Text& last = parts.back();
        LNode::Child* c = t->find(last);
        if (sec.aot) {
          if (!c) {
            LNode::Child ch;
            ch.key = ix.keep(last);
            ch.kind = 2;
            c = &ix.add(t, ch);
          }
          LNode* n = ix.make(LNode::Origin::AotElem, t, c->key);
          n->sec = static_cast<int>(si);
          if (c->kind == 2) ix.add_element(*c, n);
          cur = n;
        } else {
          if (!c) {
            LNode::Child ch;
            ch.key = ix.keep(last);
            LNode* n = ix.make(LNode::Origin::Header, t, ch.key);
            n->sec = static_cast<int>(si);
            ch.kind = 1;
            ch.table = n;
            ix.add(t, ch);
            cur = n;
          } else if (c->kind == 1) {
            c->table->origin = LNode::Origin::Header;
            c->table->sec = static_cast<int>(si);
            cur = c->table;
          } else {
            cur = ix.make(LNode::Origin::Header, t, c->key);  // not reachable
            cur->sec = static_cast<int>(si);
          }
        }
      } else {
        ix.root->sec = 0;
      }
      for (std::size_t li = 0; li < sec.lines.size(); ++li) {
        const Line& line = sec.lines[li];
        if (!line.kv() || line.key.parts.empty()) continue;
        const auto& parts = line.key.parts;
        LNode* t = cur;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
          LNode::Child* c = t->find(parts[i]);
          if (!c) {
            LNode::Child ch;
            ch.key = ix.keep(parts[i]);
            LNode* n = ix.make(LNode::Origin::Dotted, t, ch.key);
            n->sec = static_cast<int>(si);
            n->dotted_depth = static_cast<std::uint32_t>(i + 1);
            ch.kind = 1;
            ch.table = n;
            ix.add(t, ch);
            t = n;
          } else if (c->kind == 1) {
            t = c->table;
          } else {
            t = ix.make(LNode::Origin::Dotted, t, c->key);  // not reachable
          }
        }
        LNode::Child ch;
        ch.key = ix.keep(parts.back());
        ch.kind = 0;
        ch.sec = static_cast<int>(si);
        ch.line = static_cast<int>(li);
        ix.add(t, ch);
      }
    }
  }

  static Loc locate_inline(Value* inl, const Path& path, std::size_t i) {
    Path rem(path.begin() + static_cast<long>(i), path.end());
    for (std::size_t j = 0; j < inl->table().size(); ++j) {
      InlineEntry& e = inl->table()[j];
      const auto& rel = e.key.parts;
      if (rel.size() <= rem.size() && starts_with(rem, rel)) {
        if (rel.size() == rem.size()) {
          Loc l;
          l.k = Loc::K::InlineEntry;
          l.inl = inl;
          l.entry = static_cast<int>(j);
          return l;
        }
        if (e.value.kind == ItemKind::InlineTable) return locate_inline(&e.value, path, i + rel.size());
        return {};
      }
      if (rel.size() > rem.size() && starts_with(rel, rem)) {
        Loc l;
        l.k = Loc::K::InlineScope;
        l.inl = inl;
        l.prefix = rem;
        return l;
      }
    }
    return {};
  }

  static Scope scope_of(Document& d, const Loc& l) {
    Scope s;
    switch (l.k) {
      case Loc::K::Table:
        s.node = l.node;
        break;
      case Loc::K::KvLine: {
        Value& v =
            d.sections()[static_cast<std::size_t>(l.sec)].lines[static_cast<std::size_t>(l.line)].value;
        if (v.kind == ItemKind::InlineTable) s.inl = &v;
        break;
      }
      case Loc::K::InlineEntry: {
        Value& v = l.inl->table()[static_cast<std::size_t>(l.entry)].value;
        if (v.kind == ItemKind::InlineTable) s.inl = &v;
        break;
      }
      case Loc::K::InlineScope:
        s.inl = l.inl;
        s.prefix = l.prefix;
        break;
      default:
        break;
    }
    return s;
  }

  static Item detach_node(Document& d, LNode* n) {
    Item t = Item::table();
    ItemAccess::set_flags(t, n->origin == LNode::Origin::Dotted, n->origin == LNode::Origin::Implicit);
    for (auto& c : n->children) {
      if (c.kind == 0) {
        Line& line = d.sections()[static_cast<std::size_t>(c.sec)].lines[static_cast<std::size_t>(c.line)];
        ItemAccess::entries(t).emplace_back(
            std::string(c.key), ItemAccess::from_value(line.value, split_newline(line.post).first));
      } else if (c.kind == 1) {
        ItemAccess::entries(t).emplace_back(std::string(c.key), detach_node(d, c.table));
      } else {
        Item a = Item::array_of_tables();
        for (LNode* e : c.aot) ItemAccess::elements(a).push_back(detach_node(d, e));
        ItemAccess::entries(t).emplace_back(std::string(c.key), std::move(a));
      }
    }
    return t;
  }

  // ---- rendering of new sections ----

  static void add_lines(Document& d, Section& s, const Path& key_prefix, const Item& table) {
    for (const auto& [k, v] : table.entries()) {
      if (v.is_value()) {
        Line line;
        line.key.set(concat(key_prefix, {k}));
        line.eq = " = ";
        line.value = ItemAccess::to_node(v);
        line.post = v.suffix() + d.newline_;
        s.lines.push_back(std::move(line));
      } else if (v.kind() == ItemKind::Table && ItemAccess::dotted(v)) {
        add_lines(d, s, concat(key_prefix, {k}), v);
      }
    }
  }

  static void emit_sections(Document& d, const Path& path, const Item& item, std::vector<Section>& out) {
    auto header = [&](bool aot) {
      Section s;
      s.header = true;
      s.aot = aot;
      s.hkey.set(path);
      s.hpost = d.newline_;
      if (!out.empty()) s.hpre = d.newline_;
      return s;
    };
    if (item.kind() == ItemKind::ArrayOfTables) {
      for (const Item& el : item.elements()) {
        Section s = header(true);
        add_lines(d, s, {}, el);
        out.push_back(std::move(s));
        emit_subtables(d, path, el, out);
      }
      return;
    }
    bool has_values = false;
    for (const auto& [k, v] : item.entries())
      if (v.is_value() || (v.kind() == ItemKind::Table && ItemAccess::dotted(v))) has_values = true;
    if (has_values || !ItemAccess::implicit(item) || item.entries().empty()) {
      Section s = header(false);
      add_lines(d, s, {}, item);
      out.push_back(std::move(s));
    }
    emit_subtables(d, path, item, out);
  }

  static void emit_subtables(Document& d, const Path& path, const Item& item, std::vector<Section>& out) {
    for (const auto& [k, v] : item.entries()) {
      if ((v.kind() == ItemKind::Table && !ItemAccess::dotted(v)) || v.kind() == ItemKind::ArrayOfTables)
        emit_sections(d, concat(path, {k}), v, out);
    }
  }

  /// Makes the text before section `si`, line `li` end with a line break.
  static void ensure_newline_before(Document& d, std::size_t si, std::size_t li) {
    if (li > 0) {
      Line& prev = d.sections()[si].lines[li - 1];
      Text& tail = prev.kv() ? prev.post : prev.pre;
      if (!ends_with_newline(tail)) tail += d.newline_;
      return;
    }
    Section& s = d.sections()[si];
    if (s.header) {
      if (!ends_with_newline(s.hpost)) s.hpost += d.newline_;
      return;
    }
    // Start of the root: nothing before.
  }

  static void ensure_section_ends_with_newline(Document& d, std::size_t si) {
    ensure_newline_before(d, si, d.sections()[si].lines.size());
  }

  static bool section_ends_blank(const Document& d, std::size_t si) {
    const Section& s = d.sections()[si];
    if (s.lines.empty()) return !s.header;  // an empty root needs no separation
    return is_blank_trivia(s.lines.back());
  }

  /// Whether the white space before section `si`'s header holds a line break. A parsed text
  /// keeps the blank lines between tables in the lines above a header; a section the editor
  /// wrote carries its blank line above its header instead, and a section put in before it needs
  /// no blank line of its own.
  static bool opens_with_blank(const Document& d, std::size_t si) {
    return si < d.sections().size() && d.sections()[si].hpre.view().find('\n') != std::string_view::npos;
  }

  static void insert_sections(Document& d, std::size_t pos, std::vector<Section> secs) {
    if (secs.empty()) return;
    pos = std::clamp<std::size_t>(pos, 1, d.sections().size());
    ensure_section_ends_with_newline(d, pos - 1);
    bool prev_empty_root = pos - 1 == 0 && d.sections()[0].lines.empty();
    // The comment lines right above the next header head that table: the new sections go above
    // them, not between them and their table (a file's opening comment stays where it is).
    std::vector<Line> heading;
    if (pos < d.sections().size()) {
      auto& prev = d.sections()[pos - 1].lines;
      auto first = prev.end();
      while (first != prev.begin() && is_comment_trivia(*(first - 1))) --first;
      if (pos - 1 > 0 || first != prev.begin()) {
        heading.assign(std::make_move_iterator(first), std::make_move_iterator(prev.end()));
        prev.erase(first, prev.end());
      }
    }
    if (!prev_empty_root && !section_ends_blank(d, pos - 1))
      secs.front().hpre = d.newline_ + secs.front().hpre;
    if (pos < d.sections().size()) {
      if (!heading.empty() || !opens_with_blank(d, pos)) {
        Line blank;
        blank.pre = d.newline_;
        secs.back().lines.push_back(std::move(blank));
      }
      secs.back().lines.insert(secs.back().lines.end(), std::make_move_iterator(heading.begin()),
                               std::make_move_iterator(heading.end()));
    }
    d.sections().insert(d.sections().begin() + static_cast<long>(pos), std::make_move_iterator(secs.begin()),
                        std::make_move_iterator(secs.end()));
  }

  static std::size_t after_subtree(const Document& d, const LNode* n) {
    if (n->origin == LNode::Origin::Root) return d.sections().size();
    std::size_t last = 0;
    bool found = false;
    const Path path = n->path();
    for (std::size_t i = 1; i < d.sections().size(); ++i) {
      if (starts_with(d.sections()[i].hkey.parts, path)) {
        last = i;
        found = true;
      }
    }
    return found ? last + 1 : d.sections().size();
  }

  static std::size_t first_of_subtree(const Document& d, const LNode* n) {
    const Path path = n->path();
    for (std::size_t i = 1; i < d.sections().size(); ++i)
      if (starts_with(d.sections()[i].hkey.parts, path)) return i;
    return d.sections().size();
  }

  static void insert_kv(Document& d, std::size_t si, Line line, const Path& dotted_prefix, int hint_line) {
    auto& lines = d.sections()[si].lines;
    std::size_t pos = lines.size();
    if (hint_line >= 0 && static_cast<std::size_t>(hint_line) <= lines.size()) {
      pos = static_cast<std::size_t>(hint_line);
    } else {
      bool found = false;
      for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].kv() && starts_with(lines[i].key.parts, dotted_prefix)) {
          pos = i + 1;
          found = true;
          break;
        }
      }
      if (!found) {
        if (d.sections()[si].header) {
          pos = 0;
        } else if (d.sections().size() > 1) {
          pos = lines.size();
          while (pos > 0 && is_comment_trivia(lines[pos - 1])) --pos;
        }
      }
    }
    ensure_newline_before(d, si, pos);
    if (!ends_with_newline(line.post) && pos < lines.size()) line.post += d.newline_;
    lines.insert(lines.begin() + static_cast<long>(pos), std::move(line));
  }

  /// A removed section as the table that replaces it takes its place: its header, the white
  /// space before it and the user's lines after its last key.
  struct Removed {
    KeyParts path;
    bool aot = false;
    Text hpre;
    std::vector<Line> trailer;
  };

  struct Hint {
    int sec = -1;
    int line = -1;
    std::optional<std::vector<Removed>> place;  // the sections of the first removed run
  };

  /// Where the lines after a section's last key begin: blank lines and comments that belong
  /// to the user, not to the table.
  static std::size_t trailer_start(const Section& s) {
    std::size_t from = 0;
    for (std::size_t k = 0; k < s.lines.size(); ++k)
      if (s.lines[k].kv()) from = k + 1;
    return from;
  }

  /// Leaves the user's lines that followed a removed table where the table stood, at the end
  /// of section `prev`: its comments with the blank lines among and after them, one blank line
  /// ahead when one set them apart from the table's keys. Blank lines alone go with the table
  /// (at the end of the file, with the ones that separated it from `prev`). At the end of the
  /// file, comments right after the table's keys follow `prev`'s lines right after them: the
  /// blank lines that parted the table from `prev` go with it, as they go without comments. So
  /// they do in the middle of the file for a table the program wrote (`own`), where the comments
  /// end in a blank line: put right below that table, they stand below `prev` in the file that
  /// never had it; comments right above the next header head that table and keep their place.
  static void settle_trailer(Document& d, std::size_t prev, std::vector<Line> trailer, bool at_end,
                             bool own = false) {
    auto& dest = d.sections()[prev].lines;
    const auto drop_blank_end = [&dest] {
      while (!dest.empty() && is_blank_trivia(dest.back())) dest.pop_back();
    };
    auto first = std::find_if(trailer.begin(), trailer.end(), is_comment_trivia);
    if (first == trailer.end()) {
      if (at_end) drop_blank_end();
      return;
    }
    auto gap = std::find_if(trailer.begin(), first, is_blank_trivia);
    const bool below_the_table = at_end || (own && is_blank_trivia(trailer.back()));
    if (below_the_table && gap == first) drop_blank_end();
    ensure_section_ends_with_newline(d, prev);
    bool separated = dest.empty() ? d.sections()[prev].header : !is_blank_trivia(dest.back());
    if (gap != first && separated) dest.push_back(std::move(*gap));
    dest.insert(dest.end(), std::make_move_iterator(first), std::make_move_iterator(trailer.end()));
  }

  /// Appends `lines` to `out`, without a second blank line where the two meet.
  static void append_lines(std::vector<Line>& out, std::vector<Line>::iterator from,
                           std::vector<Line>::iterator to) {
    if (!out.empty() && is_blank_trivia(out.back()))
      while (from != to && is_blank_trivia(*from)) ++from;
    out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(to));
  }

  /// The user's lines after the keys of each section of a removed run, in order. Between sections
  /// the program wrote (`own`), blank lines alone are its own spacing and go with them.
  static std::vector<Line> joined_trailers(std::vector<Removed>& run, bool own = false) {
    std::vector<Line> out;
    for (auto& r : run) {
      if (own && &r != &run.back() && std::none_of(r.trailer.begin(), r.trailer.end(), is_comment_trivia))
        continue;
      append_lines(out, r.trailer.begin(), r.trailer.end());
    }
    return out;
  }

  /// The lines a replacement did not take back go where a removal leaves them.
  static void settle_place(Document& d, Hint& hint) {
    if (!hint.place) return;
    const auto sec = static_cast<std::size_t>(hint.sec);
    settle_trailer(d, sec - 1, joined_trailers(*hint.place), sec >= d.sections().size());
    hint.place.reset();
  }

  static void erase_inline_entry(Value& inl, std::size_t j) {
    auto& es = inl.table();
    if (j >= es.size()) return;
    if (j + 1 == es.size() && j > 0) {
      es[j - 1].comma = es[j].comma;
      es[j - 1].post = es[j].post;
    }
    es.erase(es.begin() + static_cast<long>(j));
    if (es.empty() && inl.tail().find('\n') == std::string::npos) inl.tail().clear();
  }

  static void append_inline_entry(Value& inl, InlineEntry e) {
    auto& es = inl.table();
    if (es.empty()) {
      e.pre = " ";
      e.post = " ";
      if (inl.tail().find('\n') == std::string::npos) inl.tail().clear();
    } else {
      InlineEntry& last = es.back();
      e.pre = last.pre.empty() ? Text(" ") : last.pre;
      e.post = last.post;
      e.comma = last.comma;
      last.post.clear();
      last.comma = true;
    }
    es.push_back(std::move(e));
  }

  /// Removes sections whose header path starts with `path`; the user's lines after the
  /// removed tables stay (see `remove_marked`).
  static Hint remove_sections(Document& d, const Path& path, bool keep_place, bool own = false) {
    std::vector<bool> gone(d.sections().size(), false);
    bool any = false;
    for (std::size_t i = 1; i < d.sections().size(); ++i) {
      if (d.sections()[i].header && starts_with(d.sections()[i].hkey.parts, path)) {
        gone[i] = true;
        any = true;
      }
    }
    if (!any) return {};
    return remove_marked(d, gone, keep_place, own);
  }

  /// The sections [first, last) of element `index` of the array of tables `path`, looked
  /// for among the sections [begin, end): its [[path]] header and the sub-tables after it.
  static std::optional<std::pair<std::size_t, std::size_t>> element_span(const Document& d, const Path& path,
                                                                         std::size_t index, std::size_t begin,
                                                                         std::size_t end) {
    std::size_t seen = 0;
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
      const Section& s = d.sections()[i];
      if (!s.header || !s.aot || !same_path(s.hkey.parts, path) || seen++ != index) continue;
      std::size_t j = i + 1;
      while (j < end) {
        const Section& t = d.sections()[j];
        if (t.header && (same_path(t.hkey.parts, path) || !starts_with(t.hkey.parts, path))) break;
        ++j;
      }
      return std::make_pair(i, j);
    }
    return std::nullopt;
  }

  /// The section range of the element a chain of (array path, index) pairs names.
  static std::optional<std::pair<std::size_t, std::size_t>> chain_span(const Document& d,
                                                                       const TableArrayChain& chain) {
    std::pair<std::size_t, std::size_t> range{1, d.sections().size()};
    for (const auto& [path, index] : chain) {
      auto span = element_span(d, path, index, range.first, range.second);
      if (!span) return std::nullopt;
      range = *span;
    }
    return range;
  }

  static std::optional<std::size_t> count_elements(const Document& d, const TableArrayChain& parent,
                                                   const Path& path) {
    std::pair<std::size_t, std::size_t> range{1, d.sections().size()};
    if (!parent.empty()) {
      auto span = chain_span(d, parent);
      if (!span) return std::nullopt;
      range = *span;
    }
    std::size_t count = 0;
    for (std::size_t i = range.first; i < range.second; ++i) {
      const Section& s = d.sections()[i];
      if (s.header && s.aot && same_path(s.hkey.parts, path)) ++count;
    }
    return count;
  }

  static bool remove_element(Document& d, const TableArrayChain& chain, bool own = false) {
    if (chain.empty()) return false;
    d.own();
    auto span = chain_span(d, chain);
    if (!span) return false;
    std::vector<bool> gone(d.sections().size(), false);
    for (std::size_t i = span->first; i < span->second; ++i) gone[i] = true;
    remove_marked(d, gone, false, own);
    d.touch();
    return true;
  }

  /// Drops the marked sections. The user's lines after the keys of the sections of each removed
  /// run stay where the run was (`settle_trailer`); with `keep_place` the first run's sections
  /// go into the hint instead, for the table that takes their place. `own`: the program wrote
  /// the sections.
  static Hint remove_marked(Document& d, const std::vector<bool>& gone, bool keep_place, bool own = false) {
    Hint hint;
    for (std::size_t i = 1; i < d.sections().size(); ++i) {
      if (!gone[i] || gone[i - 1]) continue;
      std::size_t end = i;
      while (end + 1 < d.sections().size() && gone[end + 1]) ++end;
      std::vector<Removed> run;
      for (std::size_t k = i; k <= end; ++k) {
        Section& sec = d.sections()[k];
        auto from = sec.lines.begin() + static_cast<long>(trailer_start(sec));
        run.push_back(
            {sec.hkey.parts, sec.aot, sec.hpre,
             std::vector<Line>(std::make_move_iterator(from), std::make_move_iterator(sec.lines.end()))});
      }
      if (hint.sec < 0) {
        hint.sec = static_cast<int>(i);
        if (keep_place) {
          hint.place = std::move(run);
          continue;
        }
      }
      settle_trailer(d, i - 1, joined_trailers(run, own), end + 1 >= d.sections().size(), own);
    }
    std::vector<Section> kept;
    kept.reserve(d.sections().size());
    for (std::size_t i = 0; i < d.sections().size(); ++i)
      if (!gone[i]) kept.push_back(std::move(d.sections()[i]));
    d.sections() = std::move(kept);
    return hint;
  }

  static Hint remove_loc(Document& d, const Loc& l, bool keep_place = false, bool own = false) {
    Hint hint;
    switch (l.k) {
      case Loc::K::KvLine: {
        auto& lines = d.sections()[static_cast<std::size_t>(l.sec)].lines;
        lines.erase(lines.begin() + l.line);
        hint.sec = l.sec;
        hint.line = l.line;
        break;
      }
      case Loc::K::InlineEntry:
        erase_inline_entry(*l.inl, static_cast<std::size_t>(l.entry));
        break;
      case Loc::K::InlineScope: {
        for (std::size_t j = l.inl->table().size(); j-- > 0;)
          if (starts_with(l.inl->table()[j].key.parts, l.prefix) &&
              l.inl->table()[j].key.parts.size() > l.prefix.size())
            erase_inline_entry(*l.inl, j);
        break;
      }
      case Loc::K::Table: {
        LNode* n = l.node;
        if (n->origin == LNode::Origin::Root) break;
        if (n->origin == LNode::Origin::Dotted) {
          auto& lines = d.sections()[static_cast<std::size_t>(n->sec)].lines;
          const Path prefix = n->dotted_prefix();
          for (std::size_t j = lines.size(); j-- > 0;) {
            if (lines[j].kv() && starts_with(lines[j].key.parts, prefix) &&
                lines[j].key.parts.size() > prefix.size()) {
              lines.erase(lines.begin() + static_cast<long>(j));
              hint.sec = n->sec;
              hint.line = static_cast<int>(j);
            }
          }
          break;
        }
        hint = remove_sections(d, n->path(), keep_place, own);
        break;
      }
      case Loc::K::Aot:
        hint = remove_sections(d, concat(l.node->path(), {std::string(l.child->key)}), keep_place);
        break;
      default:
        break;
    }
    d.touch();
    return hint;
  }

  static void insert(Document& d, const Scope& scope, const std::string& key, const Item& item, Hint hint) {
    // A new table under dotted keys or in an element of an array of tables joins their lines; one
    // that replaces a table written under a header of its own keeps that form.
    const bool as_line =
        scope.inl || item.is_value() ||
        ((scope.node->origin == LNode::Origin::Dotted || scope.node->origin == LNode::Origin::AotElem) &&
         !hint.place);
    // Only sections take a removed table's place; any other item leaves its lines behind.
    if (as_line) settle_place(d, hint);
    if (scope.inl) {
      InlineEntry e;
      e.key.set(concat(scope.prefix, {key}));
      e.eq = " = ";
      e.value = ItemAccess::to_node(item);
      append_inline_entry(*scope.inl, std::move(e));
      d.touch();
      return;
    }
    LNode* n = scope.node;
    if (as_line) {
      Line line;
      Path prefix = n->origin == LNode::Origin::Dotted ? n->dotted_prefix() : Path{};
      line.key.set(concat(prefix, {key}));
      line.eq = " = ";
      line.value = ItemAccess::to_node(item);
      line.post = item.suffix() + d.newline_;
      if (n->origin == LNode::Origin::Implicit) {
        Section s;
        s.header = true;
        s.hkey.set(n->path());
        s.hpost = d.newline_;
        s.lines.push_back(std::move(line));
        std::vector<Section> secs;
        secs.push_back(std::move(s));
        insert_sections(d, first_of_subtree(d, n), std::move(secs));
      } else {
        std::size_t si = n->origin == LNode::Origin::Root ? 0 : static_cast<std::size_t>(n->sec);
        int hl = hint.sec == static_cast<int>(si) ? hint.line : -1;
        insert_kv(d, si, std::move(line), prefix, hl);
      }
      d.touch();
      return;
    }
    std::vector<Section> secs;
    emit_sections(d, concat(n->path(), {key}), item, secs);
    std::size_t pos =
        hint.sec > 0 && hint.line < 0 ? static_cast<std::size_t>(hint.sec) : after_subtree(d, n);
    if (hint.place && !secs.empty()) {
      take_place(d, pos, std::move(secs), std::move(*hint.place));
    } else {
      settle_place(d, hint);
      insert_sections(d, pos, std::move(secs));
    }
    d.touch();
  }

  /// Puts the sections of a replacing table where the removed ones stood. A new section with
  /// the header of a removed one (the same element of an array of tables) gets its white space
  /// before the header and the user's lines after its keys; the comments of a removed section
  /// without a successor follow the section before it.
  static void take_place(Document& d, std::size_t pos, std::vector<Section> secs,
                         std::vector<Removed> removed) {
    std::vector<bool> matched(secs.size(), false);
    std::vector<std::vector<Line>> tails(secs.size());
    std::size_t target = secs.size() - 1;
    bool any_target = false;
    // The n-th removed section of a header is followed by the n-th new section of that header
    // (the same element of an array of tables), looked up by header: a table of thousands of
    // sub-tables is replaced in time linear in their number.
    std::unordered_map<std::string, std::vector<std::size_t>> new_by_header;
    for (std::size_t j = 0; j < secs.size(); ++j)
      new_by_header[header_key(secs[j].aot, secs[j].hkey.parts)].push_back(j);
    std::unordered_map<std::string, std::size_t> removed_so_far;
    for (Removed& r : removed) {
      const std::string key = header_key(r.aot, r.path);
      const std::size_t occurrence = removed_so_far[key]++;
      std::optional<std::size_t> successor;
      if (auto it = new_by_header.find(key); it != new_by_header.end() && occurrence < it->second.size())
        successor = it->second[occurrence];
      if (successor) {
        target = *successor;
        any_target = true;
        matched[target] = true;
        secs[target].hpre = std::move(r.hpre);
        append_lines(tails[target], r.trailer.begin(), r.trailer.end());
      } else {
        auto comment = std::find_if(r.trailer.begin(), r.trailer.end(), is_comment_trivia);
        append_lines(tails[any_target ? target : secs.size() - 1], comment, r.trailer.end());
      }
    }
    if (!matched.front()) secs.front().hpre = removed.front().hpre;
    for (std::size_t j = 0; j < secs.size(); ++j) {
      auto& lines = secs[j].lines;
      append_lines(lines, tails[j].begin(), tails[j].end());
      // The file's last comment may lack its line break; here another header follows it.
      if (j + 1 < secs.size() && !lines.empty()) {
        Text& tail = lines.back().kv() ? lines.back().post : lines.back().pre;
        if (!ends_with_newline(tail)) tail += d.newline_;
      }
      // A new section after lines that end blank needs no blank line of its own.
      if (j + 1 < secs.size() && !matched[j + 1] && !lines.empty() && is_blank_trivia(lines.back()))
        secs[j + 1].hpre.clear();
    }
    // A new last section keeps the next table one blank line away, as an insertion does.
    if (pos < d.sections().size() && !matched.back() && tails.back().empty() && !opens_with_blank(d, pos)) {
      Line blank;
      blank.pre = d.newline_;
      secs.back().lines.push_back(std::move(blank));
    }
    ensure_section_ends_with_newline(d, pos - 1);
    d.sections().insert(d.sections().begin() + static_cast<long>(pos), std::make_move_iterator(secs.begin()),
                        std::make_move_iterator(secs.end()));
  }

  static bool model(std::string_view text, Document& d, ParseError& error,
                    std::shared_ptr<const std::string> known) {
    std::string_view body = text;
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
      d.bom_ = std::string(body.substr(0, 3));
      body.remove_prefix(3);
    }
    // The sections' text is views into the document's own copy of the text it was parsed from
    // (one the caller knows of already where it has one, never changed either).
    d.source_ = known && *known == body ? std::move(known) : std::make_shared<const std::string>(body);
    detail::ParseOutcome out = detail::parse_sections(*d.source_, d.sections());
    if (!out.ok) {
      auto [line, col] = line_column(text, out.offset + d.bom_.size());
      error = ParseError{line, col, "the editor cannot model this text: " + out.message};
      return false;
    }
    d.newline_ = detail::newline_of(body);
    if (d.to_string() != text) {
      error = ParseError{1, 1, "the editor cannot reproduce this text exactly"};
      return false;
    }
    return true;
  }

  /// The deepest existing table-like place along `parent`, and how many keys of it exist.
  static std::optional<std::pair<Scope, std::size_t>> deepest_scope(Document& d, const Path& parent) {
    Scope scope;
    scope.node = d.index().root;
    std::size_t depth = 0;
    for (; depth < parent.size(); ++depth) {
      Loc l = d.locate(Path(parent.begin(), parent.begin() + static_cast<long>(depth) + 1));
      if (l.k == Loc::K::None) break;
      Scope s = scope_of(d, l);
      if (!s.valid()) return std::nullopt;
      scope = s;
    }
    return std::make_pair(scope, depth);
  }
};

// ---------------------------------------------------------------------------------------------

Document::Document() : store_(std::make_shared<std::vector<Section>>(1)) {}
Document::~Document() = default;
void Document::touch() { index_.reset(); }
// A copy shares the sections and their index until one of the two is edited (`own`).
Document::Document(const Document& other)
    : bom_(other.bom_),
      source_(other.source_),
      store_(other.store_),
      newline_(other.newline_),
      index_(other.index_) {}
Document& Document::operator=(const Document& other) {
  if (this != &other) {
    bom_ = other.bom_;
    source_ = other.source_;
    store_ = other.store_;
    newline_ = other.newline_;
    index_ = other.index_;
  }
  return *this;
}

void Document::own() {
  // The index holds positions, not pointers into the sections: it stays true of the copy.
  if (store_.use_count() == 2) {
    if (JudgedTextsScope* scope = JudgedTextsScope::current()) scope->give_sections_to(*this);
  }
  if (store_.use_count() > 1) store_ = std::make_shared<std::vector<Section>>(*store_);
}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  Document d;
  ParseError error;
  if (!parse_into(text, d, error)) return std::unexpected(std::move(error));
  return d;
}

namespace {

// From this size on, the judge takes a text on a thread of its own while the editor models it:
// the two take about as long, and a write's steps wait for both.
constexpr std::size_t kJudgedAsideBytes = 128 * 1024;

/// The editor's own model of a text the judge takes (or is taking) as valid; `known`, when set,
/// is a copy of the text the document may hold as its source.
bool model_text(std::string_view text, Document& d, ParseError& error,
                std::shared_ptr<const std::string> known);

}  // namespace

bool Document::parse_into(std::string_view text, Document& d, ParseError& error) {
  JudgedTextsScope* scope = JudgedTextsScope::current();
  if (const Document* kept = scope ? scope->parsed(text) : nullptr) {
    d = *kept;
    return true;
  }
  // A large text is judged on one of the judge's threads while the editor models it; with no
  // judge's thread to spare, the judge runs first, here.
  std::optional<detail::JudgementAside> judge;
  if (text.size() >= kJudgedAsideBytes && !(scope && scope->judged_valid(text))) judge.emplace(text);
  if (!judge || !judge->started()) {
    if (auto err = check(text)) {
      error = std::move(*err);
      return false;
    }
  }
  Document parsed;
  ParseError modelled;
  const bool ok = model_text(text, parsed, modelled, scope ? scope->known_text(text) : nullptr);
  const bool judged_aside = judge && judge->started();
  if (judged_aside) {
    if (ok) parsed.index();  // wanted by nearly every parse, built while the judge still reads
    if (auto verdict = judge->verdict()) {
      error = std::move(*verdict);
      return false;
    }
  }
  d = std::move(parsed);
  // The document kept holds the one copy of the text it was parsed from; the judgement keeps
  // only what recognises the text.
  if (ok && scope) scope->keep_parsed(text, d);
  if (judged_aside && scope) scope->remember(text);
  if (!ok) {
    error = std::move(modelled);
    return false;
  }
  return true;
}

namespace {

bool model_text(std::string_view text, Document& d, ParseError& error,
                std::shared_ptr<const std::string> known) {
  return DocumentAccess::model(text, d, error, std::move(known));
}

}  // namespace

std::string Document::to_string() const {
  std::string out = bom_;
  // About the size of the text it was parsed from: a large text grows without copying itself.
  if (source_) out.reserve(bom_.size() + source_->size() + source_->size() / 16);
  for (const Section& s : sections()) {
    if (s.header) {
      out += s.hpre;
      out += s.aot ? "[[" : "[";
      out += s.hin_pre;
      out += s.hkey.raw;
      out += s.hin_post;
      out += s.aot ? "]]" : "]";
      out += s.hpost;
    }
    for (const Line& l : s.lines) {
      out += l.pre;
      if (!l.kv()) continue;
      out += l.key.raw;
      out += l.eq;
      detail::render_value(l.value, out);
      out += l.post;
    }
  }
  return out;
}

const Index& Document::index() const {
  if (!index_) {
    auto built = std::make_shared<Index>();
    DocumentAccess::build(sections(), *built);
    index_ = std::move(built);
  }
  return *index_;
}

Loc Document::locate(const Path& path) const {
  const Index& ix = index();
  Loc none;
  if (path.empty()) {
    Loc l;
    l.k = Loc::K::Table;
    l.node = ix.root;
    return l;
  }
  LNode* t = ix.root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    LNode::Child* c = t->find(path[i]);
    if (!c) return none;
    bool last = i + 1 == path.size();
    if (c->kind == 1) {
      if (last) {
        Loc l;
        l.k = Loc::K::Table;
        l.node = c->table;
        return l;
      }
      t = c->table;
      continue;
    }
    if (c->kind == 2) {
      if (!last) return none;
      Loc l;
      l.k = Loc::K::Aot;
      l.node = t;
      l.child = c;
      return l;
    }
    Line& line = sections()[static_cast<std::size_t>(c->sec)].lines[static_cast<std::size_t>(c->line)];
    if (last) {
      Loc l;
      l.k = Loc::K::KvLine;
      l.sec = c->sec;
      l.line = c->line;
      return l;
    }
    if (line.value.kind != ItemKind::InlineTable) return none;
    return DocumentAccess::locate_inline(&line.value, path, i + 1);
  }
  return none;
}

ItemKind Document::kind(const Path& path) const {
  Loc l = locate(path);
  switch (l.k) {
    case Loc::K::KvLine:
      return sections()[static_cast<std::size_t>(l.sec)].lines[static_cast<std::size_t>(l.line)].value.kind;
    case Loc::K::InlineEntry:
      return l.inl->table()[static_cast<std::size_t>(l.entry)].value.kind;
    case Loc::K::InlineScope:
      return ItemKind::InlineTable;
    case Loc::K::Table:
      return ItemKind::Table;
    case Loc::K::Aot:
      return ItemKind::ArrayOfTables;
    default:
      return ItemKind::None;
  }
}

bool Document::is_table_like(const Path& path) const {
  ItemKind k = kind(path);
  return k == ItemKind::Table || k == ItemKind::InlineTable;
}

namespace {
const Value* value_at(const std::vector<Section>& sections, const Loc& l) {
  if (l.k == Loc::K::KvLine)
    return &sections[static_cast<std::size_t>(l.sec)].lines[static_cast<std::size_t>(l.line)].value;
  if (l.k == Loc::K::InlineEntry) return &l.inl->table()[static_cast<std::size_t>(l.entry)].value;
  return nullptr;
}
}  // namespace

std::optional<std::string> Document::get_string(const Path& path) const {
  const Value* v = value_at(sections(), locate(path));
  if (!v || v->kind != ItemKind::String) return std::nullopt;
  return v->string();
}
std::optional<std::int64_t> Document::get_integer(const Path& path) const {
  const Value* v = value_at(sections(), locate(path));
  if (!v || v->kind != ItemKind::Integer) return std::nullopt;
  return v->integer;
}
std::optional<double> Document::get_float(const Path& path) const {
  const Value* v = value_at(sections(), locate(path));
  if (!v || v->kind != ItemKind::Float) return std::nullopt;
  return v->floating;
}
std::optional<bool> Document::get_bool(const Path& path) const {
  const Value* v = value_at(sections(), locate(path));
  if (!v || v->kind != ItemKind::Boolean) return std::nullopt;
  return v->boolean;
}

std::vector<std::string> Document::keys(const Path& path) const {
  std::vector<std::string> out;
  Loc l = locate(path);
  Scope s = DocumentAccess::scope_of(const_cast<Document&>(*this), l);
  if (s.node) {
    for (const auto& c : s.node->children) out.emplace_back(c.key);
  } else if (s.inl) {
    for (const auto& e : s.inl->table()) {
      if (e.key.parts.size() > s.prefix.size() && starts_with(e.key.parts, s.prefix)) {
        const std::string_view k = e.key.parts[s.prefix.size()];
        if (std::find(out.begin(), out.end(), k) == out.end()) out.emplace_back(k);
      }
    }
  }
  return out;
}

std::optional<Item> Document::get(const Path& path) const {
  Loc l = locate(path);
  auto& self = const_cast<Document&>(*this);
  switch (l.k) {
    case Loc::K::KvLine: {
      const Line& line = sections()[static_cast<std::size_t>(l.sec)].lines[static_cast<std::size_t>(l.line)];
      return ItemAccess::from_value(line.value, split_newline(line.post).first);
    }
    case Loc::K::InlineEntry:
      return ItemAccess::from_value(l.inl->table()[static_cast<std::size_t>(l.entry)].value, {});
    case Loc::K::InlineScope: {
      Item t = Item::inline_table();
      for (const auto& e : l.inl->table())
        if (e.key.parts.size() > l.prefix.size() && starts_with(e.key.parts, l.prefix))
          ItemAccess::set_nested(t, e.key.parts, l.prefix.size(), ItemAccess::from_value(e.value, {}));
      return t;
    }
    case Loc::K::Table:
      return DocumentAccess::detach_node(self, l.node);
    case Loc::K::Aot: {
      Item a = Item::array_of_tables();
      for (LNode* e : l.child->aot) ItemAccess::elements(a).push_back(DocumentAccess::detach_node(self, e));
      return a;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Document::value_suffix(const Path& path) const {
  Loc l = locate(path);
  if (l.k != Loc::K::KvLine) return std::nullopt;
  return split_newline(
             sections()[static_cast<std::size_t>(l.sec)].lines[static_cast<std::size_t>(l.line)].post)
      .first;
}

bool Document::set_value_suffix(const Path& path, std::string_view suffix) {
  own();
  Loc l = locate(path);
  if (l.k != Loc::K::KvLine) return false;
  Line& line = sections()[static_cast<std::size_t>(l.sec)].lines[static_cast<std::size_t>(l.line)];
  line.post = std::string(suffix) + split_newline(line.post).second;
  return true;  // the index holds no decoration: it stays true
}

bool Document::set(const Path& path, const Item& item, Decor decor) {
  if (path.empty() || item.is_none()) return false;
  own();
  Path parent(path.begin(), path.end() - 1);
  const std::string& key = path.back();

  Loc existing = locate(path);
  if ((existing.k == Loc::K::KvLine || existing.k == Loc::K::InlineEntry) && item.is_value()) {
    Value node = ItemAccess::to_node(item);
    if (existing.k == Loc::K::KvLine) {
      Line& line =
          sections()[static_cast<std::size_t>(existing.sec)].lines[static_cast<std::size_t>(existing.line)];
      line.value = std::move(node);
      if (decor == Decor::FromItem) line.post = item.suffix() + split_newline(line.post).second;
    } else {
      existing.inl->table()[static_cast<std::size_t>(existing.entry)].value = std::move(node);
    }
    // The index holds where each key stands, not its value: a value replaced in place leaves it
    // true, and the next look-up needs no new one.
    return true;
  }
  // The parent must be reachable as tables before anything is removed.
  if (!DocumentAccess::deepest_scope(*this, parent)) return false;
  DocumentAccess::Hint hint;
  if (existing.k != Loc::K::None) hint = DocumentAccess::remove_loc(*this, existing, /*keep_place=*/true);

  auto found = DocumentAccess::deepest_scope(*this, parent);
  if (!found) {
    DocumentAccess::settle_place(*this, hint);
    return false;
  }
  auto [scope, depth] = *found;
  if (depth == parent.size()) {
    DocumentAccess::insert(*this, scope, key, item, std::move(hint));
    return true;
  }
  // Wrap the item in the missing tables.
  Item inner = item;
  std::string name = key;
  for (std::size_t k = parent.size(); k-- > depth;) {
    Item t = Item::table();
    t.set(name, std::move(inner));
    ItemAccess::set_flags(t, false, !t.entries().front().second.is_value());
    inner = std::move(t);
    name = parent[k];
  }
  // Tables the removal emptied are written again; the new ones take the removed table's place.
  DocumentAccess::insert(*this, scope, name, inner, std::move(hint));
  return true;
}

bool Document::remove(const Path& path) {
  // Nothing to remove leaves the sections shared with the copies of this document.
  if (path.empty() || !contains(path)) return false;
  own();
  DocumentAccess::remove_loc(*this, locate(path));
  return true;
}

bool Document::remove_own_table(const Path& path) {
  if (path.empty() || kind(path) != ItemKind::Table) return remove(path);
  own();
  DocumentAccess::remove_loc(*this, locate(path), /*keep_place=*/false, /*own=*/true);
  return true;
}

bool Document::set_after(const Path& path, const Item& item, std::string_view after) {
  if (path.empty() || !item.is_value() || contains(path)) return set(path, item);
  own();
  Path sibling(path.begin(), path.end() - 1);
  sibling.emplace_back(after);
  const Loc at = locate(sibling);
  if (at.k != Loc::K::KvLine) return set(path, item);
  auto found = DocumentAccess::deepest_scope(*this, Path(path.begin(), path.end() - 1));
  if (!found || found->second != path.size() - 1 || found->first.inl) return set(path, item);
  DocumentAccess::Hint hint;
  hint.sec = at.sec;
  hint.line = at.line + 1;
  DocumentAccess::insert(*this, found->first, path.back(), item, std::move(hint));
  return true;
}

bool Document::rename_table(const Path& path, std::string_view new_key) {
  if (path.empty() || !is_table_like(path)) return false;
  Path renamed = path;
  renamed.back() = std::string(new_key);
  if (contains(renamed)) return false;
  // A key written as parts that, after the ones before it, start with the table's path.
  const auto rename_in = [&](const KeyParts& before, KeyParts& parts) {
    if (before.size() >= path.size() || before.size() + parts.size() < path.size()) return false;
    if (!std::equal(before.begin(), before.end(), path.begin()) ||
        !std::equal(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(path.size() - before.size()),
                    path.begin() + static_cast<std::ptrdiff_t>(before.size())))
      return false;
    parts[path.size() - 1 - before.size()] = renamed.back();
    return true;
  };
  own();
  const KeyParts root;
  for (auto& s : sections()) {
    if (s.header && rename_in(root, s.hkey.parts)) s.hkey.raw = detail::render_key(s.hkey.parts);
    if (s.aot) continue;
    const KeyParts& scope = s.header ? s.hkey.parts : root;
    for (auto& line : s.lines) {
      if (line.kv() && rename_in(scope, line.key.parts)) line.key.raw = detail::render_key(line.key.parts);
    }
  }
  touch();
  return true;
}

std::optional<std::size_t> count_table_array_elements(const Document& doc, const TableArrayChain& parent,
                                                      const Path& path) {
  return DocumentAccess::count_elements(doc, parent, path);
}

bool remove_table_array_element(Document& doc, const TableArrayChain& chain) {
  return DocumentAccess::remove_element(doc, chain);
}

bool remove_own_table_array_element(Document& doc, const TableArrayChain& chain) {
  return DocumentAccess::remove_element(doc, chain, /*own=*/true);
}

}  // namespace larkspan::toml_edit
