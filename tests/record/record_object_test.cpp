// Reading and writing records in object form: presence rules, repeated and
// unknown keys, and the texts a reader error carries.
#include <gtest/gtest.h>

#include "base/support/record.hpp"

namespace larkspan::record {
namespace {

struct Item {
  std::string id;
  // This initial value is what a missing "weight" leaves in place.
  std::uint32_t weight = 1;
  std::optional<std::string> note;
  std::vector<std::string> tags;

  static constexpr auto schema() {
    return define("Item", field("id", &Item::id), field("weight", &Item::weight).defaulted(),
                  field("note", &Item::note), field("tags", &Item::tags).defaulted());
  }
};

struct Start {
  std::string cli;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> model;

  static constexpr auto schema() {
    // Turns an undefined key into an error that lists the accepted names in this order.
    return define("Start", field("cli", &Start::cli), field("prompt", &Start::prompt),
                  field("cwd", &Start::cwd), field("model", &Start::model))
        .deny_unknown();
  }
};

TEST(RecordObject, ReadsAndWritesInDeclarationOrder) {
  auto item = from_text<Item>(R"({"tags":["x"],"id":"a","weight":3})");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, "a");
  EXPECT_EQ(item->weight, 3u);
  EXPECT_FALSE(item->note);
  // Output order comes from the schema, not from the input, where "tags" came first. The absent
  // note is omitted.
  EXPECT_EQ(to_compact(*item), R"({"id":"a","weight":3,"tags":["x"]})");
}

TEST(RecordObject, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In text, a repeated field fails even when both values are equal. Numbers are neither wrapped
  // nor rounded to fit: -1 is an invalid value for u32, and 2.5 an invalid type.
  const Case cases[] = {
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","weight":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"id":"a","weight":2.5})", "invalid type: floating point `2.5`, expected u32 at line 1 column 22"},
      {R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto item = from_text<Item>(c.text);
    ASSERT_FALSE(item) << c.text;
    EXPECT_EQ(item.error().text(), c.error) << c.text;
  }
}

TEST(RecordObject, UnknownKeys) {
  // Keys are compared with their case, so "ID" is just an unknown key that `Item` ignores.
  auto item = from_text<Item>(R"({"ID":"b","id":"a"})");
  ASSERT_TRUE(item) << item.error().text();
  auto differently_cased = from_text<Start>(R"({"cli":"codex","PROMPT":"p"})");
  ASSERT_FALSE(differently_cased);
  // `message` is the error without its position, which `text()` adds. The unknown key is reported
  // rather than the missing `prompt`, as it is met before the object ends.
  EXPECT_EQ(differently_cased.error().message,
            "unknown field `PROMPT`, expected one of `cli`, `prompt`, `cwd`, `model`");
  auto start = from_text<Start>(R"({"cli":"codex","prompt":"p","extra":1})");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(),
            "unknown field `extra`, expected one of `cli`, `prompt`, `cwd`, `model` at line 1 column 35");
}

// Reading in two steps loses the duplicate error. `parse_value` has already merged the two ids
// into one, keeping the last value "b" in the first position, so `from_value` sees a single key.
// The same text given to `from_text` would fail.
TEST(RecordObject, RepeatedKeyThroughGenericValue) {
  auto value = parse_value(R"({"id":"a","weight":2,"id":"b"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_text::compact(*value), R"({"id":"b","weight":2})");
  auto item = from_value<Item>(*value);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "b");
}

}  // namespace
}  // namespace larkspan::record
