// Edits change only the edited items: everything else stays byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "base/toml_edit/table_arrays.hpp"
#include "base/toml_edit/toml_edit.hpp"

namespace te = larkspan::toml_edit;
using te::Item;

namespace {
// One scenario for run: input is parsed, edit changes the document, and the text written back must
// equal expected byte for byte. The name goes into the failure messages, which tells apart cases
// that share one loop.
struct Case {
  const char* name;
  const char* input;
  // Must return true for the case to pass. Edits of several steps join them with &&, so a failed
  // step skips the later ones, and a case that expects a refusal returns the negated result.
  std::function<bool(te::Document&)> edit;
  const char* expected;
};

// Each case gets a document of its own, so no edit reaches another case. A failed ASSERT_TRUE
// returns from this function only, and the loop in the calling test goes on with the next case.
void run(const Case& c) {
  auto doc = te::Document::parse(c.input);
  // This has to be an ASSERT because the next lines dereference doc. The error text is streamed
  // only when the assertion fails, so error() isn't asked of a good result.
  ASSERT_TRUE(doc) << c.name << ": " << doc.error().display();
  EXPECT_TRUE(c.edit(*doc)) << c.name;
  std::string out = doc->to_string();
  EXPECT_EQ(out, c.expected) << c.name;
  // The comparison above can't tell whether the expected text itself is valid TOML, so the output
  // also goes through check, which returns a value when it finds a problem.
  EXPECT_FALSE(te::check(out).has_value()) << c.name << " produced invalid TOML";
  // The output is read and written once more: text that parses but comes back changed would mean a
  // second edit session alters lines nobody touched.
  auto again = te::Document::parse(out);
  ASSERT_TRUE(again) << c.name;
  EXPECT_EQ(again->to_string(), out);
}
}  // namespace

// New root keys go right below the last root key, above the blank line and comments that lead to
// the first table. Without root keys they go above the comment block that touches the first
// header: "# header comment" stays on top and "# about t" stays on [t].
TEST(Edit, Values) {
  const Case cases[] = {
      {"replace keeps comment", "# top\nmodel = \"a\"   # pick\nx = 1\n",
       [](te::Document& d) { return d.set({"model"}, Item::string("b")); },
       "# top\nmodel = \"b\"   # pick\nx = 1\n"},
      {"replace with decoration of the item", "model = \"a\" # old\n",
       [](te::Document& d) {
         // The suffix is everything after the value on its line, leading space included.
         // Decor::FromItem lets the item's " # new" take the place of " # old"; the case above
         // omits the argument and so keeps "   # pick" with its three spaces.
         Item i = Item::string("b");
         i.set_suffix(" # new");
         return d.set({"model"}, i, te::Decor::FromItem);
       },
       "model = \"b\" # new\n"},
      {"new root key after the last key", "# c\na = 1\n\n# tables\n[t]\nx = 1\n",
       [](te::Document& d) { return d.set({"b"}, Item::boolean(true)); },
       "# c\na = 1\nb = true\n\n# tables\n[t]\nx = 1\n"},
      {"new root key in a file without root keys", "# header comment\n\n# about t\n[t]\nx = 1\n",
       [](te::Document& d) { return d.set({"model"}, Item::string("m")); },
       "# header comment\n\nmodel = \"m\"\n# about t\n[t]\nx = 1\n"},
      {"new key in a table goes after its last key", "[t]\nx = 1\n\n[u]\ny = 2\n",
       [](te::Document& d) {
         return d.set({"t", "z"}, Item::integer(3));
       },
       "[t]\nx = 1\nz = 3\n\n[u]\ny = 2\n"},
      {"new key in an empty document", "", [](te::Document& d) { return d.set({"a"}, Item::string("x")); },
       "a = \"x\"\n"},
      {"new key without final line break", "a = 1",
       [](te::Document& d) { return d.set({"b"}, Item::integer(2)); }, "a = 1\nb = 2\n"},
      {"CRLF kept for new lines", "a = 1\r\n[t]\r\nx = 1\r\n",
       [](te::Document& d) {
         // The new line must end in CRLF like the lines around it, otherwise the edit would leave
         // a file with mixed line endings.
         return d.set({"t", "y"}, Item::integer(2));
       },
       "a = 1\r\n[t]\r\nx = 1\r\ny = 2\r\n"},
      {"remove a key", "a = 1 # one\nb = 2\n# end\n", [](te::Document& d) { return d.remove({"a"}); },
       "b = 2\n# end\n"},
      {"set a comment after a value", "web_search = \"live\"\n",
       [](te::Document& d) {
         // The value is replaced first and the comment is attached to the key afterwards, only if
         // the replacement succeeded. The suffix is written as given, so the space before the #
         // has to be part of it.
         return d.set({"web_search"}, Item::string("disabled")) &&
                d.set_value_suffix({"web_search"}, " # larkspan: provider disables web search");
       },
       "web_search = \"disabled\" # larkspan: provider disables web search\n"},
      {"string escaping", "a = 1\n",
       [](te::Document& d) { return d.set({"s"}, Item::string("q\"b\\n\nt\x01")); },
       "a = 1\ns = \"q\\\"b\\\\n\\nt\\u0001\"\n"},
      {"quoted keys when needed", "a = 1\n",
       [](te::Document& d) {
         // Neither name can be a bare key: one has a space, the other a character outside ASCII.
         // Both are quoted, in the header as well as in the key line, and the non-ASCII character
         // is written as it is and not as an escape.
         return d.set({"x y", "中"}, Item::integer(1));
       },
       "a = 1\n\n[\"x y\"]\n\"中\" = 1\n"},
  };
  for (const auto& c : cases) run(c);
}

// The form of a new entry follows the way its parent is already written: a dotted line, a header,
// or a table that exists only because a deeper header names it.
TEST(Edit, DottedAndImplicitTables) {
  const Case cases[] = {
      {"dotted table gets a dotted key", "a.b = 1\nc = 2\n",
       [](te::Document& d) {
         // Table a has no header, only the line a.b, so the new key repeats the prefix and joins
         // that line above c. A header [a] would be invalid here, as TOML forbids reopening a
         // table made by dotted keys.
         return d.set({"a", "z"}, Item::integer(9));
       },
       "a.b = 1\na.z = 9\nc = 2\n"},
      {"dotted key value replaced in place", "features.x = true # keep\n",
       [](te::Document& d) {
         return d.set({"features", "x"}, Item::boolean(false));
       },
       "features.x = false # keep\n"},
      {"remove a dotted table", "a.b = 1\nc = 2\na.d = 3\n", [](te::Document& d) { return d.remove({"a"}); },
       "c = 2\n"},
      {"implicit table gets a header before its sub-tables", "x = 1\n\n[p.q]\nk = 1\n",
       [](te::Document& d) {
         // Table p exists only through [p.q]. Its first own key needs a header [p], which goes in
         // front of [p.q] with a blank line on both sides, while the [p.q] section keeps its text.
         return d.set({"p", "v"}, Item::integer(2));
       },
       "x = 1\n\n[p]\nv = 2\n\n[p.q]\nk = 1\n"},
      {"missing tables are created", "x = 1\n",
       [](te::Document& d) {
         return d.set({"analytics", "enabled"}, Item::boolean(false));
       },
       "x = 1\n\n[analytics]\nenabled = false\n"},
      {"missing nested tables skip empty headers", "x = 1\n",
       [](te::Document& d) {
         // Both a and a.b are missing, but only [a.b] is written: that header creates a by itself,
         // so an empty [a] would add nothing.
         return d.set({"a", "b", "c"}, Item::integer(1));
       },
       "x = 1\n\n[a.b]\nc = 1\n"},
      {"a new table under dotted keys joins their lines", "m.a = { c = \"a\" }\n\n[m.d]\nc = \"d\"\n",
       [](te::Document& d) {
         // Item::table() alone would be written with a header. Since m.a is a dotted line, the new
         // table becomes the inline value of m.z right below it, and the later section [m.d]
         // doesn't change that.
         Item t = Item::table();
         t.set("c", Item::string("z"));
         return d.set({"m", "z"}, t);
       },
       "m.a = { c = \"a\" }\nm.z = { c = \"z\" }\n\n[m.d]\nc = \"d\"\n"},
      {"a table with its own header under dotted keys keeps the header when replaced",
       "m.a = { c = \"a\" }\n\n[m.d]\nc = \"d\"  # mine\n\n# after d\n[n]\nx = 1\n",
       [](te::Document& d) {
         // Here m.d already has a header, and that form wins over the dotted style of m.a. The old
         // line goes together with its own comment "# mine", while "# after d" belongs to what
         // follows and stays.
         Item t = Item::table();
         t.set("c", Item::string("e"));
         return d.set({"m", "d"}, t);
       },
       "m.a = { c = \"a\" }\n\n[m.d]\nc = \"e\"\n\n# after d\n[n]\nx = 1\n"},
      {"a value on the way refuses", "a = 1\n",
       [](te::Document& d) {
         // The path needs a to be a table, but it is an integer. The set must return false, and
         // the unchanged expected text shows that a refused edit leaves nothing half done.
         return !d.set({"a", "b"}, Item::integer(1));
       },
       "a = 1\n"},
  };
  for (const auto& c : cases) run(c);
}

TEST(Edit, InlineTables) {
  const Case cases[] = {
      {"insert into inline", "p = { a = 1 }\n",
       [](te::Document& d) {
         return d.set({"p", "b"}, Item::string("x"));
       },
       "p = { a = 1, b = \"x\" }\n"},
      {"insert into empty inline", "p = {}\n",
       [](te::Document& d) {
         // The empty braces gain inner spaces with the first entry, and removing the only entry
         // further down takes them away again: {} becomes { b = 2 }, and { a = 1 } becomes {}.
         return d.set({"p", "b"}, Item::integer(2));
       },
       "p = { b = 2 }\n"},
      {"replace inside nested inline", "m = { d = { name = \"D\", url = \"u\" } }\n",
       [](te::Document& d) {
         return d.set({"m", "d", "url"}, Item::string("v"));
       },
       "m = { d = { name = \"D\", url = \"v\" } }\n"},
      {"remove last inline entry", "p = { a = 1, b = 2 }\n",
       [](te::Document& d) {
         // Removing the last entry takes the comma before it, and removing the first one in the
         // next case takes the comma after it. TOML 1.0 allows no trailing comma in an inline
         // table, so a leftover one would break the file.
         return d.remove({"p", "b"});
       },
       "p = { a = 1 }\n"},
      {"remove first inline entry", "p = { a = 1, b = 2 }\n",
       [](te::Document& d) {
         return d.remove({"p", "a"});
       },
       "p = { b = 2 }\n"},
      {"remove only inline entry", "p = { a = 1 }\n",
       [](te::Document& d) {
         return d.remove({"p", "a"});
       },
       "p = {}\n"},
      {"table item into inline parent", "m = { a = { x = 1 } }\n",
       [](te::Document& d) {
         // A header can't stand inside an inline table, so the table item is turned into an inline
         // one, with its keys in the order they were set.
         Item t = Item::table();
         t.set("name", Item::string("N"));
         t.set("on", Item::boolean(true));
         return d.set({"m", "b"}, t);
       },
       "m = { a = { x = 1 }, b = { name = \"N\", on = true } }\n"},
      {"dotted keys inside inline", "t = { a.b = 1, c = 2 }\n",
       [](te::Document& d) {
         // No entry is called just a; it exists through a.b. Removing a therefore drops the entry
         // with that prefix, and d is then appended after the one that is left.
         return d.remove({"t", "a"}) && d.set({"t", "d"}, Item::integer(3));
       },
       "t = { c = 2, d = 3 }\n"},
  };
  for (const auto& c : cases) run(c);
}

TEST(Edit, TablesAndArraysOfTables) {
  const Case cases[] = {
      {"new table at the end", "a = 1\n",
       [](te::Document& d) {
         Item t = Item::table();
         t.set("url", Item::string("http://x"));
         t.set("n", Item::integer(20));
         return d.set({"mcp_servers", "s"}, t);
       },
       "a = 1\n\n[mcp_servers.s]\nurl = \"http://x\"\nn = 20\n"},
      {"new sub-table after the parent's sub-tables", "[m.a]\nx = 1\n\n[m.b]\ny = 2\n\n[z]\nq = 1\n",
       [](te::Document& d) {
         // The new section goes behind the last sub-table of m and not to the end of the file,
         // which keeps the family of m together above [z].
         Item t = Item::table();
         t.set("k", Item::integer(1));
         return d.set({"m", "c"}, t);
       },
       "[m.a]\nx = 1\n\n[m.b]\ny = 2\n\n[m.c]\nk = 1\n\n[z]\nq = 1\n"},
      {"new sub-table above the comment that heads the next table",
       "[m.a]\nx = 1\n# x was 2\n\n# ----\n# about z\n[z]\nq = 1\n",
       [](te::Document& d) {
         // The blank line decides who owns a comment: "# x was 2" directly below the keys stays
         // with [m.a], and the block touching [z] stays with [z]. The new section goes between the
         // two.
         Item t = Item::table();
         t.set("k", Item::integer(1));
         return d.set({"m", "c"}, t);
       },
       "[m.a]\nx = 1\n# x was 2\n\n[m.c]\nk = 1\n\n# ----\n# about z\n[z]\nq = 1\n"},
      {"remove a table with sub-tables keeps the next header's comment",
       "[a]\nx = 1\n\n[a.b]\ny = 2\n\n# about c\n[c]\nz = 3\n",
       [](te::Document& d) { return d.remove({"a"}); }, "# about c\n[c]\nz = 3\n"},
      {"remove a middle table", "k = 1\n\n[a]\nx = 1\n\n[b]\ny = 2\n\n[c]\nz = 3\n",
       [](te::Document& d) { return d.remove({"b"}); }, "k = 1\n\n[a]\nx = 1\n\n[c]\nz = 3\n"},
      {"replace a table keeps its place", "[a]\nx = 1\n\n[b]\ny = 2\n\n[c]\nz = 3\n",
       [](te::Document& d) {
         // Setting a table replaces it as a whole and doesn't merge: y is gone and only w remains,
         // at the place of the old section.
         Item t = Item::table();
         t.set("w", Item::integer(5));
         return d.set({"b"}, t);
       },
       "[a]\nx = 1\n\n[b]\nw = 5\n\n[c]\nz = 3\n"},
      {"remove an array of tables",
       "x = 1\n\n[[h.P]]\nm = 1\n[[h.P.hooks]]\nc = 1\n\n[[h.P]]\nm = 2\n\n[h.state]\ns = 1\n",
       [](te::Document& d) {
         // Every [[h.P]] element goes, along with the nested [[h.P.hooks]]. The table h lives on
         // because [h.state] still names it.
         return d.remove({"h", "P"});
       },
       "x = 1\n\n[h.state]\ns = 1\n"},
      {"copy an array of tables between documents", "x = 1\n",
       [](te::Document& d) {
         // The item taken is h itself, which has no header in the source, so none is written for
         // it. The sections come out in source order with a blank line above each header, even
         // where the source had [[h.P.hooks]] directly below a key.
         auto src = te::Document::parse("[[h.P]]\nm = 1\n[[h.P.hooks]]\nc = [\"a\"]\n\n[[h.P]]\nm = 2\n");
         auto item = src->get({"h"});
         return item && d.set({"h"}, *item);
       },
       "x = 1\n\n[[h.P]]\nm = 1\n\n[[h.P.hooks]]\nc = [\"a\"]\n\n[[h.P]]\nm = 2\n"},
      // A table the editor just wrote keeps the blank line above its header out of the lines above
      // it: what goes in before it in the same edit stands one blank line away, as in a parsed text.
      {"an element appended before a table just written", "x = 1\n\n[[h.P]]\nm = 1\n",
       [](te::Document& d) {
         Item t = Item::table();
         t.set("u", Item::integer(1));
         if (!d.set({"s", "e"}, t)) return false;
         // The item is a copy, so pushing an element changes nothing in the document until the set
         // below puts the array back. The new element then lands behind the first one and in front
         // of [s.e], which was written earlier in the same edit.
         Item groups = *d.get({"h", "P"});
         Item el = Item::table();
         el.set("m", Item::integer(2));
         groups.push(el);
         return d.set({"h", "P"}, groups);
       },
       "x = 1\n\n[[h.P]]\nm = 1\n\n[[h.P]]\nm = 2\n\n[s.e]\nu = 1\n"},
      {"a sub-table inserted before a table just written", "[a]\nx = 1\n",
       [](te::Document& d) {
         Item t = Item::table();
         t.set("u", Item::integer(1));
         return d.set({"b", "e"}, t) && d.set({"a", "t"}, t);
       },
       "[a]\nx = 1\n\n[a.t]\nu = 1\n\n[b.e]\nu = 1\n"},
      {"copy a table keeps value text and comments", "x = 1\n",
       [](te::Document& d) {
         // Value text is carried over raw: the single quotes, the trailing comment and 0x10
         // survive. Header keys are written anew, so '/tmp' comes out with double quotes.
         auto src =
             te::Document::parse("[p.\"/home/u\"]\ntrust_level = 'trusted' # mine\n[p.'/tmp']\nt = 0x10\n");
         auto item = src->get({"p"});
         return item && d.set({"p"}, *item);
       },
       "x = 1\n\n[p.\"/home/u\"]\ntrust_level = 'trusted' # mine\n\n[p.\"/tmp\"]\nt = 0x10\n"},
  };
  for (const auto& c : cases) run(c);
}

// Blank lines and comments after a table's last key are the user's: whatever happens to the
// table, they stay where they were written.
TEST(Edit, UserLinesAfterATablesLastKeyStay) {
  // Builds a table with a single integer key. The cases capture this lambda by reference, which
  // holds because they run before the function ends.
  auto table_of = [](const char* key, std::int64_t value) {
    Item t = Item::table();
    t.set(key, Item::integer(value));
    return t;
  };
  const Case cases[] = {
      {"replace the last table", "a = 1\n\n[t]\nx = 1\n\n# keep me: my notes\n",
       [&](te::Document& d) { return d.set({"t"}, table_of("y", 2)); },
       "a = 1\n\n[t]\ny = 2\n\n# keep me: my notes\n"},
      {"remove the last table", "a = 1\n\n[t]\nx = 1\n\n# keep me: my notes\n",
       [](te::Document& d) { return d.remove({"t"}); }, "a = 1\n\n# keep me: my notes\n"},
      {"remove the last table, comment right after its keys", "a = 1\n[t]\nx = 1\n# keep me\n\n",
       [](te::Document& d) { return d.remove({"t"}); }, "a = 1\n# keep me\n\n"},
      // A table added at the end and a comment put right below it: the blank line the table
      // brought goes with it, as the file stands with the comment put there without the table.
      {"remove the last table parted by a blank line, comment right after its keys",
       "a = 1\n\n[t]\nx = 1\n# keep me\n", [](te::Document& d) { return d.remove({"t"}); },
       "a = 1\n# keep me\n"},
      {"replace a sub-table of an implicit table in its place",
       "model = \"m\"\n\n[model_providers.custom]\nbase_url = \"a\"\n\n# keep me\n\n[projects.x]\nt = 1\n",
       [](te::Document& d) {
         Item t = Item::table();
         t.set("base_url", Item::string("b"));
         return d.set({"model_providers", "custom"}, t);
       },
       "model = \"m\"\n\n[model_providers.custom]\nbase_url = \"b\"\n\n# keep me\n\n[projects.x]\nt = 1\n"},
      {"remove a middle table keeps every comment block after its keys",
       "k = 1\n\n[a]\nx = 1\n# x was 2\n\n# about c\n[c]\nz = 3\n",
       [](te::Document& d) { return d.remove({"a"}); }, "k = 1\n\n# x was 2\n\n# about c\n[c]\nz = 3\n"},
      {"replace an array of tables at the end", "a = 1\n\n[[h]]\nm = 1\n\n[[h]]\nm = 2\n# notes\n",
       [&](te::Document& d) {
         // Two elements are replaced by one. The notes that stood directly below the second
         // element are kept and now stand a blank line below the new one.
         Item a = Item::array_of_tables();
         a.push(table_of("m", 3));
         return d.set({"h"}, a);
       },
       "a = 1\n\n[[h]]\nm = 3\n\n# notes\n"},
      {"replace a table with a sub-table: the lines after each section's keys follow its successor",
       "[t]\nx = 1\n# c1\n\n[t.u]\ny = 2\n\n# after u\n[v]\nz = 3\n",
       [](te::Document& d) {
         // The item is taken before x is changed to 2, so putting it back restores x = 1: it is a
         // snapshot and doesn't follow the document. The comments c1 and "# after u" belong to the
         // document and stay behind their sections.
         auto t = d.get({"t"});
         return t && d.set({"t", "x"}, Item::integer(2)) && d.set({"t"}, *t);
       },
       "[t]\nx = 1\n# c1\n\n[t.u]\ny = 2\n\n# after u\n[v]\nz = 3\n"},
      {"remove a table with a sub-table keeps the comments after both",
       "a = 1\n\n[t]\nx = 1\n# c1\n\n[t.u]\ny = 2\n\n# after u\n[v]\nz = 3\n",
       [](te::Document& d) { return d.remove({"t"}); }, "a = 1\n\n# c1\n\n# after u\n[v]\nz = 3\n"},
      {"a comment without a line break at the end of the file, then a new sub-table", "[t]\nx = 1\n# end",
       [](te::Document& d) {
         // The comment ends without a line break, so one has to be added before the new header;
         // otherwise [t.u] would become part of the comment. The comment itself stays below the
         // keys of [t].
         Item t = Item::table();
         t.set("x", Item::integer(1));
         Item u = Item::table();
         u.set("y", Item::integer(2));
         t.set("u", u);
         return d.set({"t"}, t);
       },
       "[t]\nx = 1\n# end\n\n[t.u]\ny = 2\n"},
      {"a table the program added and removed again leaves the file as it was",
       "a = 1\n\n[c]\nz = 3\n\n# end\n",
       [&](te::Document& d) { return d.set({"b"}, table_of("w", 5)) && d.remove({"b"}); },
       "a = 1\n\n[c]\nz = 3\n\n# end\n"},
      // A table the program wrote, removed where a table appended after it follows: a comment
      // put right below its keys stands below the lines above it, as in the file without it.
      {"remove the program's table in the middle, comment right after its keys",
       "[tui]\nn = 1\n\n[mcp_servers.s]\nurl = \"u\"\n# mine\n\n[t]\nx = 1\n",
       [](te::Document& d) {
         // Unlike a plain remove in the middle of a file, remove_own_table also takes the blank
         // line above the header when a comment sits right below the keys, so "# mine" moves up
         // against n = 1.
         return d.remove_own_table({"mcp_servers", "s"});
       },
       "[tui]\nn = 1\n# mine\n\n[t]\nx = 1\n"},
      {"remove the program's table in the middle, comment heading the next table",
       "[tui]\nn = 1\n\n[mcp_servers.s]\nurl = \"u\"\n# about t\n[t]\nx = 1\n",
       [](te::Document& d) {
         // The comment touches the next header as well as the removed keys. It counts as the
         // heading of [t], so the blank line above it stays.
         return d.remove_own_table({"mcp_servers", "s"});
       },
       "[tui]\nn = 1\n\n# about t\n[t]\nx = 1\n"},
      {"remove the program's table in the middle, comment a blank line below its keys",
       "[tui]\nn = 1\n\n[mcp_servers.s]\nurl = \"u\"\n\n# mine\n\n[t]\nx = 1\n",
       [](te::Document& d) {
         // There is a blank line above the section and another below its keys. Only one is left,
         // so the neighbours end up neither joined nor two lines apart.
         return d.remove_own_table({"mcp_servers", "s"});
       },
       "[tui]\nn = 1\n\n# mine\n\n[t]\nx = 1\n"},
      {"remove the program's table in the middle, no comment after it",
       "[tui]\nn = 1\n\n[mcp_servers.s]\nurl = \"u\"\n\n[t]\nx = 1\n",
       [](te::Document& d) {
         return d.remove_own_table({"mcp_servers", "s"});
       },
       "[tui]\nn = 1\n\n[t]\nx = 1\n"},
      {"remove the program's last table, comment right after its keys",
       "[tui]\nn = 1\n\n[mcp_servers.s]\nurl = \"u\"\n# mine\n",
       [](te::Document& d) {
         return d.remove_own_table({"mcp_servers", "s"});
       },
       "[tui]\nn = 1\n# mine\n"},
      // An element of an array of tables the program wrote, with a sub-table: the blank line
      // between its sections is the program's own, and a comment right below its keys follows
      // the lines above it, at the end as in the middle. A user's element keeps the blank line.
      {"remove the program's last element with a sub-table, comment right after its keys",
       "[tui]\nn = 1\n\n[[h]]\nm = 1\n\n[[h.x]]\nt = 1\n# mine\n",
       [](te::Document& d) {
         // The path names the array h and the element at index 0, counted from zero. Its sub-table
         // [[h.x]] belongs to that element and goes with it.
         return te::remove_own_table_array_element(d, {{{"h"}, 0}});
       },
       "[tui]\nn = 1\n# mine\n"},
      {"remove the program's element before the user's, comment right after its keys",
       "[tui]\nn = 1\n\n[[h]]\nm = 1\n\n[[h.x]]\nt = 1\n# mine\n\n[[h]]\nm = 2\n",
       [](te::Document& d) {
         return te::remove_own_table_array_element(d, {{{"h"}, 0}});
       },
       "[tui]\nn = 1\n# mine\n\n[[h]]\nm = 2\n"},
      {"remove the program's element, comment heading the next element",
       "[tui]\nn = 1\n\n[[h]]\nm = 1\n\n[[h.x]]\nt = 1\n\n# about 2\n[[h]]\nm = 2\n",
       [](te::Document& d) {
         return te::remove_own_table_array_element(d, {{{"h"}, 0}});
       },
       "[tui]\nn = 1\n\n# about 2\n[[h]]\nm = 2\n"},
      {"remove the user's element in the middle, comment right after its keys",
       "[tui]\nn = 1\n\n[[h]]\nm = 1\n\n[[h.x]]\nt = 1\n# mine\n\n[[h]]\nm = 2\n",
       [](te::Document& d) {
         // Same input as two cases above, but removed as the user's element: the blank line above
         // "# mine" stays here, while remove_own_table_array_element drops it.
         return te::remove_table_array_element(d, {{{"h"}, 0}});
       },
       "[tui]\nn = 1\n\n# mine\n\n[[h]]\nm = 2\n"},
      {"a value in place of a table keeps the comment after the table", "a = 1\n\n[t]\nx = 1\n\n# note\n",
       [](te::Document& d) { return d.set({"t"}, Item::integer(7)); }, "a = 1\nt = 7\n\n# note\n"},
  };
  for (const auto& c : cases) run(c);
}

TEST(Edit, DetachedItemsReadLikeTheDocument) {
  auto doc = te::Document::parse(
      "[model_providers.a]\nname = \"A\"\nhttp_headers = { Authorization = \"x\" "
      "}\n[model_providers.a.env]\nK = 1\n");
  ASSERT_TRUE(doc);
  auto item = doc->get({"model_providers", "a"});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind(), te::ItemKind::Table);
  // Sub-tables with a header of their own are listed like ordinary keys, after the keys written in
  // the section itself. Only the kind tells them apart from inline tables such as http_headers.
  EXPECT_EQ(item->keys(), (std::vector<std::string>{"name", "http_headers", "env"}));
  EXPECT_EQ(item->get("name")->as_string(), "A");
  EXPECT_EQ(item->get("http_headers")->kind(), te::ItemKind::InlineTable);
  EXPECT_EQ(item->get("http_headers")->get("Authorization")->as_string(), "x");
  EXPECT_EQ(item->get("env")->get("K")->as_integer(), 1);
}

// A document, its copies and the items taken from it keep their text when the text it was parsed
// from is gone and when the document is gone: untouched lines are never views into the caller's
// text, nor items into the document.
TEST(Edit, CopiesAndItemsOutliveTheTextAndTheDocumentTheyCameFrom) {
  std::string text =
      "top = 'a'\n[t]\nk = \"v\" # kept\nesc = \"a\\tb\\u00e9\"\n\"q.k\" = { x = [1, 'y'], \"z\\n\" = 2 }\n";
  // The parsed text is overwritten below, so the later comparisons need this separate copy.
  const std::string original = text;
  std::optional<te::Document> copy;
  std::optional<Item> table;
  {
    auto doc = te::Document::parse(text);
    ASSERT_TRUE(doc);
    // The buffer is first overwritten in place, then replaced by a new string. A document that
    // still pointed into it would print # characters or read storage that is gone.
    std::fill(text.begin(), text.end(), '#');
    text = std::string(original.size(), '#');
    // The copy is made before doc is edited. When it still equals the original at the end, neither
    // that edit nor the end of doc has reached it.
    copy = *doc;
    EXPECT_EQ(doc->to_string(), original);
    ASSERT_TRUE(doc->set({"t", "k"}, Item::string("edited")));
    // An item of a document that leaves no copy behind.
    table = te::Document::parse(original)->get({"t"});
  }
  ASSERT_TRUE(table);
  EXPECT_EQ(table->get("k")->as_string(), "v");
  EXPECT_EQ(table->get("esc")->as_string(), "a\tb\xC3\xA9");
  // to_value_text gives the text as written, with the single quotes and the escape in the key,
  // whereas lookups use the decoded key, as the next line does with a real line break.
  EXPECT_EQ(table->get("q.k")->to_value_text(), "{ x = [1, 'y'], \"z\\n\" = 2 }");
  EXPECT_EQ(table->get("q.k")->get("z\n")->as_integer(), 2);
  EXPECT_EQ(copy->to_string(), original);
  EXPECT_EQ(copy->get_string({"t", "esc"}), "a\tb\xC3\xA9");
  EXPECT_EQ(copy->keys({"t", "q.k"}), (std::vector<std::string>{"x", "z\n"}));
  // This item comes from a document that no longer exists, and it goes into another document. Its
  // text must arrive unchanged below the last key of t before the header is renamed.
  ASSERT_TRUE(copy->set({"t", "n"}, *table->get("q.k")));
  ASSERT_TRUE(copy->rename_table({"t"}, "u"));
  EXPECT_EQ(
      copy->to_string(),
      "top = 'a'\n[u]\nk = \"v\" # kept\nesc = \"a\\tb\\u00e9\"\n\"q.k\" = { x = [1, 'y'], \"z\\n\" = 2 }\n"
      "n = { x = [1, 'y'], \"z\\n\" = 2 }\n");
}

// Pieces of text far longer than the usual line (a pasted comment, a long string, a long quoted
// key) and keys of many parts read, copy, edit and come back as they were, in a copy too.
TEST(Edit, LongPiecesAndKeysOfManyPartsReadAndEditLikeShortOnes) {
  // The sizes step across 32767, the largest signed 16-bit value, and 70000 is also above 65535,
  // the largest unsigned one. The pieces are slightly longer than size: with # and line break the
  // comment has size + 2 characters, 32768 for the first round.
  for (const std::size_t size :
       {std::size_t{32'766}, std::size_t{32'767}, std::size_t{32'768}, std::size_t{70'000}}) {
    const std::string comment = "#" + std::string(size, 'c') + "\n";
    const std::string long_value(size, 'v');
    const std::string long_key(size, 'k');
    // The comment is used twice, as a line of its own at the top and as the trailing comment of x,
    // so both places hold a long piece. The dotted key and the header have five parts each.
    const std::string text = comment + "a.b.c.d.e = 1\n[t]\ns = \"" + long_value + "\"\n\"" + long_key +
                             "\" = 2\n[p.q.r.s.t]\nx = 3 " + comment;
    auto doc = te::Document::parse(text);
    ASSERT_TRUE(doc) << size;
    EXPECT_EQ(doc->to_string(), text) << size;
    EXPECT_EQ(doc->get_string({"t", "s"}), long_value) << size;
    EXPECT_EQ(doc->get_integer({"t", long_key}), 2) << size;
    EXPECT_EQ(doc->get_integer({"a", "b", "c", "d", "e"}), 1) << size;
    EXPECT_EQ(doc->get_integer({"p", "q", "r", "s", "t", "x"}), 3) << size;

    te::Document copy = *doc;
    ASSERT_TRUE(doc->set({"t", "s"}, Item::string("short")));
    // The table p.q.r.s has no header of its own. Renaming it changes just the fourth part of
    // [p.q.r.s.t], and x is still found beneath it.
    ASSERT_TRUE(doc->rename_table({"p", "q", "r", "s"}, "renamed"));
    ASSERT_TRUE(doc->set({"a", "b", "c", "d", "f"}, Item::integer(4)));
    std::string expected = comment + "a.b.c.d.e = 1\na.b.c.d.f = 4\n[t]\ns = \"short\"\n\"" + long_key +
                           "\" = 2\n[p.q.r.renamed.t]\nx = 3 " + comment;
    EXPECT_EQ(doc->to_string(), expected) << size;
    EXPECT_EQ(doc->get_integer({"t", long_key}), 2) << size;
    EXPECT_EQ(copy.to_string(), text) << size;
    EXPECT_EQ(copy.get_string({"t", "s"}), long_value) << size;
    // The copy is edited last, after doc has gone its own way, which shows that it can still be
    // changed and not only read.
    ASSERT_TRUE(copy.set({"t", long_key}, Item::integer(5)));
    EXPECT_EQ(copy.get_integer({"t", long_key}), 5) << size;
  }
}

// Two items hold the same data whatever their form: header, dotted keys or inline table, key
// order, quoting, comments.
TEST(Edit, SameDataComparesContentNotForm) {
  struct Pair {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {
      {"header and inline table", "[x.s]\n# note\ncommand = \"c\"  # keep\n", "x.s = { command = 'c' }\n",
       true},
      {"dotted keys and header", "x.s.command = \"c\"\nx.s.args = [\"-y\"]\n",
       "[x.s]\nargs = [ \"-y\", ]\ncommand = \"c\"\n", true},
      {"array of tables and array of inline tables", "[[x]]\nm = 1\n[[x]]\nm = 2\n",
       "x = [{ m = 1 }, { m = 2 }]\n", true},
      {"numbers and dates by value", "x = { n = 0x10, f = 1.50, d = 1979-05-27 }\n",
       "x = { n = 16, f = 1.5, d = 1979-05-27 }\n", true},
      {"another value", "[x.s]\ncommand = \"c\"\n", "[x.s]\ncommand = \"d\"\n", false},
      {"a key more", "[x.s]\ncommand = \"c\"\n", "[x.s]\ncommand = \"c\"\nargs = []\n", false},
      {"another kind", "x = { n = 1 }\n", "x = { n = \"1\" }\n", false},
      {"array order counts", "x = [1, 2]\n", "x = [2, 1]\n", false},
  };
  for (const auto& p : pairs) {
    auto a = te::Document::parse(p.a);
    auto b = te::Document::parse(p.b);
    ASSERT_TRUE(a && b) << p.name;
    // Every pair puts its data under x, so the same lookup finds it whether it is written as a
    // header, dotted keys or a plain value.
    auto ia = a->get({"x"});
    auto ib = b->get({"x"});
    ASSERT_TRUE(ia && ib) << p.name;
    EXPECT_EQ(te::same_data(*ia, *ib), p.same) << p.name;
    // Both directions are checked because a comparison that walks only the first item's keys would
    // miss an extra key in the second: in "a key more", command matches and args goes unseen from
    // the left side.
    EXPECT_EQ(te::same_data(*ib, *ia), p.same) << p.name;
  }
}

TEST(Edit, UntouchedLinesOfCorpusStayIdentical) {
  const char* text =
      "# Codex\nmodel = \"a\" # m\n\n[model_providers.x]\nname = \"X\" # n\nbase_url = \"https://x\"\n\n"
      "# MCP\n[mcp_servers.s]\ncommand = \"npx\"\nargs = [\n  \"-y\", # flag\n  \"pkg\",\n]\n";
  auto doc = te::Document::parse(text);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->set({"model_providers", "x", "base_url"}, Item::string("https://y")));
  std::string out = doc->to_string();
  std::string expected = text;
  // The expected text is the input with just the 9 characters of the old address swapped. It
  // occurs once, so the comments, blank lines and the array over several lines are compared
  // exactly as written.
  expected.replace(expected.find("https://x"), 9, "https://y");
  EXPECT_EQ(out, expected);
}
