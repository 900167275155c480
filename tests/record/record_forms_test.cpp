// The array form of records, enumerations, maps, nested records and generic
// members, read from text (with positions) and from generic values (without).
#include <gtest/gtest.h>

#include "base/support/record.hpp"

namespace larkspan::record::forms_test {

enum class Level { Low, High, ExtraHigh };
// The written names are independent of the enumerators: ExtraHigh is "extra-high" in JSON. Error
// texts list the spellings in this order.
constexpr Spelling<Level> kLevelSpellings[] = {
    {Level::Low, "low"}, {Level::High, "high"}, {Level::ExtraHigh, "extra-high"}};
// The argument's value is unused; its type alone selects this table. The span stays valid because
// the table has static storage.
constexpr std::span<const Spelling<Level>> record_spellings(Level) { return kLevelSpellings; }

// Seven fields: the fifth has a default, the sixth has none.
struct Prompt {
  std::string id;
  std::string name;
  std::string content;
  std::optional<std::string> description;
  bool enabled = false;
  // Optional but not defaulted. In object form the key may be missing, but in array form the
  // element must be there, even if null, so the shortest accepted array has six elements.
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  // The order of the fields here is the order of elements in array form, so moving a field changes
  // what an existing array means.
  static constexpr auto schema() {
    return define("Prompt", field("id", &Prompt::id), field("name", &Prompt::name),
                  field("content", &Prompt::content), field("description", &Prompt::description),
                  field("enabled", &Prompt::enabled).defaulted(), field("createdAt", &Prompt::created_at),
                  field("updatedAt", &Prompt::updated_at).defaulted());
  }
};

// One field, to reach the singular "1 element" in the length error.
struct Single {
  std::string value;
  static constexpr auto schema() { return define("Single", field("value", &Single::value)); }
};

struct Empty {
  // With no member pointers to deduce the record type from, it has to be named explicitly.
  static constexpr auto schema() { return define<Empty>("Empty").deny_unknown(); }
};

struct Inner {
  std::uint16_t port = 0;
  Level level = Level::Low;
  static constexpr auto schema() {
    return define("Inner", field("port", &Inner::port), field("level", &Inner::level).defaulted());
  }
};

// The closing `defaulted()` covers the whole record: `{}` is valid input, and each error case can
// give just the member it is about. `inner` is written as null when absent, while `note` is left
// out.
struct Outer {
  std::optional<Inner> inner;
  Map<std::int64_t> counts;
  boost::json::value settings;
  std::optional<std::string> note;
  std::size_t size = 0;
  std::optional<std::string> old_name;

  static constexpr auto schema() {
    return define("Outer", field("inner", &Outer::inner).write_null(), field("counts", &Outer::counts),
                  field("settingsConfig", &Outer::settings).defaulted(), field("note", &Outer::note),
                  field("size", &Outer::size).defaulted().expecting("usize"),
                  field("newName", &Outer::old_name).alias("oldName"))
        .defaulted();
  }
};

struct Case {
  std::string text;
  std::string error;
};

// `T` appears in no parameter, so callers must name it. A failed ASSERT leaves this helper at once
// and skips the remaining cases, but the calling test goes on.
template <typename T>
void expect_errors(std::span<const Case> cases) {
  for (const auto& c : cases) {
    auto from_text_result = from_text<T>(c.text);
    ASSERT_FALSE(from_text_result) << c.text;
    EXPECT_EQ(from_text_result.error().text(), c.error) << c.text;
  }
}

// Six of seven elements are given. The null leaves `description` absent, and the missing seventh
// is filled by the default of `updatedAt`.
TEST(RecordArrayForm, ElementsFillFieldsInOrder) {
  auto prompt = from_text<Prompt>(R"(["p1","Name","Body",null,true,7])");
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_EQ(prompt->id, "p1");
  EXPECT_TRUE(prompt->enabled);
  EXPECT_EQ(prompt->created_at, 7);
  EXPECT_FALSE(prompt->updated_at);
}

TEST(RecordArrayForm, ShortAndLongArrays) {
  // An array that is too short is reported at its closing bracket, and "expected 7" counts
  // defaulted fields too. One that is too long is reported at the first extra element: in the last
  // case two spaces are skipped, so the column is 30, not 28.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Prompt with 7 elements at line 1 column 2"},
      {R"(["a","b","c",null,true])",
       "invalid length 5, expected struct Prompt with 7 elements at line 1 column 23"},
      {R"(["a","b","c",null,true,1,2,3])", "trailing characters at line 1 column 28"},
      {R"(["a","b","c",null,true,1,2,  {}])", "trailing characters at line 1 column 30"},
  };
  expect_errors<Prompt>(cases);
  const Case single[] = {
      {"[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2"}};
  expect_errors<Single>(single);

  // A generic array already knows its size, so the error gives the whole length, 3, where text
  // reading stops at the first surplus element. No position can be given.
  auto long_value = from_value<Single>(boost::json::array{"a", "b", "c"});
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().text(), "invalid length 3, expected fewer elements in array");
  auto short_value = from_value<Prompt>(boost::json::array{"a"});
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().text(), "invalid length 1, expected struct Prompt with 7 elements");
}

TEST(RecordFields, NullMeansAbsentForOptionalFieldsOnly) {
  auto prompt = from_text<Prompt>(R"({"id":"a","name":"n","content":"c","description":null})");
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_FALSE(prompt->description);
  // A wrong value is reported at its last character: `null` takes up columns 7 to 10, hence column
  // 10. Having a default does not make null acceptable for `enabled`. "ID" does not match `id` and
  // is ignored as unknown, so the missing field is noticed only at the closing brace, column 35.
  const Case cases[] = {
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","name":"n","content":"c","enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 49"},
      {R"({"id":"a","name":"n","content":"c","createdAt":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 50"},
      {R"({"ID":"a","name":"n","content":"c"})", "missing field `id` at line 1 column 35"},
  };
  expect_errors<Prompt>(cases);
}

TEST(RecordFields, RecordWithoutFieldsRefusingUnknownKeys) {
  EXPECT_TRUE(from_text<Empty>("{}"));
  // The error points at the end of the offending key, and the wording changes because there are no
  // field names to list.
  const Case cases[] = {{R"({"a":1})", "unknown field `a`, there are no fields at line 1 column 4"}};
  expect_errors<Empty>(cases);
  EXPECT_EQ(to_compact(Empty{}), "{}");
}

TEST(RecordFields, NestedRecordsEnumsMapsAndGenericMembers) {
  // Repeated keys inside a map or a generic object are allowed: the last value wins but keeps the
  // first position. So "a" ends as 2 ahead of "b", and "z" as 3 ahead of "y".
  auto outer = from_text<Outer>(R"({"inner":{"port":8080,"level":"extra-high"},"counts":{"a":1,"b":5,"a":2},)"
                                R"("settingsConfig":{"z":1,"y":{"k":true},"z":3},"oldName":"old"})");
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->inner->port, 8080);
  EXPECT_EQ(outer->inner->level, Level::ExtraHigh);
  ASSERT_EQ(outer->counts.size(), 2u);
  EXPECT_EQ(*outer->counts.get("a"), 2);
  EXPECT_EQ(outer->old_name, "old");
  EXPECT_EQ(to_compact(*outer), R"({"inner":{"port":8080,"level":"extra-high"},"counts":{"a":2,"b":5},)"
                                R"("settingsConfig":{"z":3,"y":{"k":true}},"size":0,"newName":"old"})");
  // Shows the writing rules for absent values side by side: `inner` asks for null, the generic
  // member is itself null, and the other two optionals disappear.
  EXPECT_EQ(to_compact(Outer{}), R"({"inner":null,"counts":{},"settingsConfig":null,"size":0})");
  EXPECT_EQ(to_pretty(Inner{}), "{\n  \"port\": 0,\n  \"level\": \"low\"\n}");
}

TEST(RecordFields, NestedErrorsPointAtTheInnerValue) {
  // A container of the wrong kind is reported just before it opens, so `[1]` at column 11 gives
  // column 10. An array for `inner` needs both elements although `level` has a default. Using both
  // names of an aliased field counts as a duplicate, reported under the main name at the second
  // key. Columns restart on each line, as the last case shows.
  const Case cases[] = {
      {R"({"inner":{"port":70000}})", "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"inner":{"level":"medium"}})",
       "unknown variant `medium`, expected one of `low`, `high`, `extra-high` at line 1 column 26"},
      {R"({"inner":{"port":1,"level":5}})", "expected value at line 1 column 28"},
      {R"({"inner":{}})", "missing field `port` at line 1 column 11"},
      {R"({"inner":[]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 11"},
      {R"({"inner":true})", "invalid type: boolean `true`, expected struct Inner at line 1 column 13"},
      {R"({"counts":{"a":"x"}})", "invalid type: string \"x\", expected i64 at line 1 column 18"},
      {R"({"counts":[1]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"({"newName":"a","oldName":"b"})", "duplicate field `newName` at line 1 column 24"},
      {"{\n  \"note\": \"a\",\n  \"note\": \"a\"\n}", "duplicate field `note` at line 3 column 8"},
  };
  expect_errors<Outer>(cases);
}

// Wording can differ from the text reader as well: a number for `level` is "expected value" in
// text, but here it is an invalid type.
TEST(RecordFields, GenericValueErrorsCarryNoPosition) {
  struct ValueCase {
    boost::json::value value;
    std::string error;
  };
  const ValueCase cases[] = {
      {boost::json::object{{"inner", boost::json::object{{"level", 5}}}},
       "invalid type: integer `5`, expected string or map"},
      {boost::json::object{{"inner", boost::json::object{{"level", "x"}}}},
       "unknown variant `x`, expected one of `low`, `high`, `extra-high`"},
      {boost::json::object{{"inner", boost::json::object{}}}, "missing field `port`"},
      {boost::json::object{{"note", 2.0}}, "invalid type: floating point `2.0`, expected a string"},
      {boost::json::object{{"note", boost::json::array{}}}, "invalid type: sequence, expected a string"},
      {"text", "invalid type: string \"text\", expected struct Outer"},
  };
  for (const auto& c : cases) {
    auto outer = from_value<Outer>(c.value);
    ASSERT_FALSE(outer) << json_text::compact(c.value);
    EXPECT_EQ(outer.error().text(), c.error);
  }
}

// `Case::error` holds the expected description here, not an error. The largest unsigned 64-bit
// number is still an integer, while 1e21 is a floating point value, written out in full with ".0"
// to show its kind.
TEST(RecordFields, FoundValuesAreDescribed) {
  const Case cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"0.5", "floating point `0.5`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto tree = parse_tree(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(describe_found(*tree), c.error);
  }
}

}  // namespace larkspan::record::forms_test

namespace larkspan::record::forms_test {

// A record that keeps every key it does not define in one map.
struct Apps {
  std::uint32_t version = 0;
  // Each undefined key must hold a valid `Inner`; this record has no unknown keys that are
  // silently dropped.
  Map<Inner> apps;
  bool flag = false;
  static constexpr auto schema() {
    // Writing follows the declaration order, so the collected entries stand between "version" and
    // "flag". The flag is left out while false.
    return define("Apps", field("version", &Apps::version).defaulted(), rest(&Apps::apps),
                  field("flag", &Apps::flag).defaulted().omit_when([](const bool& b) { return !b; }));
  }
};

TEST(RecordRest, UndefinedKeysGoToTheCollectingMap) {
  // "claude" may repeat because it is a map entry: port 3 replaces port 1 in the first position. A
  // repeated "version" is a declared field and fails below.
  auto apps = from_text<Apps>(R"({"claude":{"port":1},"version":2,"codex":{"port":2},"claude":{"port":3}})");
  ASSERT_TRUE(apps) << apps.error().text();
  EXPECT_EQ(apps->version, 2u);
  ASSERT_EQ(apps->apps.size(), 2u);
  EXPECT_EQ(apps->apps.get("claude")->port, 3);
  EXPECT_EQ(to_compact(*apps),
            R"({"version":2,"claude":{"port":3,"level":"low"},"codex":{"port":2,"level":"low"}})");
  apps->flag = true;
  EXPECT_EQ(to_compact(*apps).substr(0, 12), R"({"version":2)");
  EXPECT_TRUE(to_compact(*apps).ends_with(R"("flag":true})"));

  // The last case shows that a record with a collecting map has no array form, since elements
  // carry no keys. The mismatch is found before the first character is consumed, hence column 0.
  const Case cases[] = {
      {R"({"claude":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 11"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {"[1]", "invalid type: sequence, expected struct Apps at line 1 column 0"},
  };
  expect_errors<Apps>(cases);
}

}  // namespace larkspan::record::forms_test

namespace larkspan::record::forms_test {

// Assigning to an existing key keeps its place, a new key goes to the end, and erasing closes the
// gap: b, a, c becomes a, c, d. The second erase returns false because the key is gone.
TEST(RecordMap, KeepsInsertionOrderAcrossAssignAndErase) {
  Map<int> m{{"b", 1}, {"a", 2}, {"c", 3}};
  m.insert_or_assign("a", 5);
  m["d"] = 4;
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(json_text::compact(to_value(m)), R"({"a":5,"c":3,"d":4})");
  EXPECT_EQ(*m.get("d"), 4);
  // A missing key gives a null pointer, so a result of `get` must be checked before it is
  // dereferenced.
  EXPECT_EQ(m.get("b"), nullptr);
}

}  // namespace larkspan::record::forms_test
