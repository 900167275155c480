// Syntax errors of the text reader: the texts and positions a user sees when a
// file or payload is not JSON.
#include <gtest/gtest.h>

#include "base/support/record.hpp"

namespace larkspan::record {
namespace {

struct Case {
  std::string text;
  // The expected full error text in the first test. WellFormedTextsRead reuses the field for the
  // expected compact JSON, so there it holds no error.
  std::string error;
};

// Where input runs out, the position is the last byte read: "[1,2" gives column 4. An unexpected
// byte is reported at its own column, so "[1 2]" also gives 4, the column of the 2. A number out
// of range is reported at its last digit ("[-1e400]", column 7), and a bad UTF-8 byte at the
// closing quote after it, column 3 rather than 2.
TEST(RecordSyntax, EachFaultHasItsTextAndPosition) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"1x", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.text);
    // Leaves the test at once when a text parses, since the next line reads error(), which a
    // successful result doesn't have.
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().text(), c.error) << c.text;
  }
}

// Pins the number edges as well as the syntax. 1e-400 underflows to 0.0 while 1e400 is an error in
// the test above. The largest u64 and the smallest i64 keep all their digits, and -0 is read as a
// floating point value so that its sign survives.
TEST(RecordSyntax, WellFormedTextsRead) {
  const Case cases[] = {
      {" {\"a\" : [1, -2, 3.5, true, false, null, \"\\u00e9\\n\"]}\n",
       R"({"a":[1,-2,3.5,true,false,null,"é\n"]})"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"1e-400", "0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.1", "0.1"},
      {"-0", "-0.0"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(json_text::compact(*value), c.error) << c.text;
  }
}

TEST(RecordSyntax, NestingStopsAt127Levels) {
  // Builds balanced brackets, so nested(2) is "[[]]" and depth alone can make the text fail.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_value(nested(127)));
  auto too_deep = parse_value(nested(128));
  ASSERT_FALSE(too_deep);
  // Column 128 is the bracket that opens the 128th level. The reader stops there and doesn't go on
  // to the closing brackets.
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects count towards the same limit as arrays. With 128 openings, one value and 128 closing
  // braces the text is well formed except for its depth.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  auto deep_objects = parse_value(objects);
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded");
}

// The spelling decides the kind, not the value: 5.0 and 1e2 are whole numbers but become Double
// because of the fraction and the exponent. The last number is 2^64, one more than a u64 can hold,
// and it falls back to Double instead of failing.
TEST(RecordSyntax, IntegersAndFloatsStayApart) {
  auto tree = parse_tree("[5, 5.0, -5, 1e2, 18446744073709551616]");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->items.size(), 5u);
  EXPECT_EQ(tree->items[0].kind, Node::Kind::Int);
  EXPECT_EQ(tree->items[1].kind, Node::Kind::Double);
  EXPECT_EQ(tree->items[2].kind, Node::Kind::Int);
  EXPECT_EQ(tree->items[3].kind, Node::Kind::Double);
  EXPECT_EQ(tree->items[4].kind, Node::Kind::Double);  // beyond u64: a floating point value
}

// The tree keeps all three members in the order of the text, so the second "a" is still at index
// 2. In the value the last one wins but stays at the place of the first, which gives a:3 before b.
// The nested "x" shows that the later value may also be of another type.
TEST(RecordSyntax, RepeatedKeysKeptInTreeAndSettledInValue) {
  auto tree = parse_tree(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->members.size(), 3u);
  EXPECT_EQ(tree->members[2].key, "a");
  auto value = parse_value(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_text::compact(*value), R"({"a":3,"b":{"x":[2]}})");
}

}  // namespace
}  // namespace larkspan::record
