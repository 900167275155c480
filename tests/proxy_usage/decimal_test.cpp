/*
 * Drives a decimal type through parsing, arithmetic, comparison and formatting, and judges nearly
 * every result by its printed text, so the scale (the count of fractional digits) is checked along
 * with the value. Operands go in as strings through one helper, and each operation hands back a
 * result that may be empty, which is how overflow and division by zero show. The limits that recur
 * are 2^96 - 1 as the largest magnitude and 28 fractional digits.
 */
#include "proxy/usage/decimal.hpp"

#include <gtest/gtest.h>

using larkspan::proxy::usage::Decimal;

namespace {

// A text that does not parse is reported with the text itself, and the test then goes on with a
// default value instead of unwrapping an empty result.
Decimal parsed(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

}  // namespace

// An exponent moves the point and the scale follows: 1.5e-7 has one fractional digit plus seven,
// giving eight in 0.00000015, while 1.5E2 has none left and prints as 150. The last two rows are
// the largest value and the smallest step.
TEST(Decimal, ParseAndFormatKeepTheScale) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1", "1"},
               {"1.50", "1.50"},
               {"1.0", "1.0"},
               {"-0.125", "-0.125"},
               {" 3 ", "3"},
               {".5", "0.5"},
               {"2.", "2"},
               {"1.5e-7", "0.00000015"},
               {"1.5E2", "150"},
               {"+7", "7"},
               {"0.000", "0.000"},
               {"79228162514264337593543950335", "79228162514264337593543950335"},
               {"0.0000000000000000000000000001", "0.0000000000000000000000000001"}};
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in).to_string(), c.out) << c.in;
}

TEST(Decimal, RefusesTextThatIsNoNumberAndValuesOutOfRange) {
  for (const char* bad : {"", " ", "abc", "1.2.3", "--1", "1e", "0x10", "1 2", "NaN"})
    EXPECT_FALSE(Decimal::parse(bad).has_value()) << bad;
  // One above the largest value. There is no fraction that could be rounded away to make it fit,
  // so it is refused, as is 1e40 below.
  EXPECT_FALSE(Decimal::parse("79228162514264337593543950336").has_value());
  EXPECT_FALSE(Decimal::parse("1e40").has_value());
}

// Both inputs have 29 fractional digits ending in 5, an exact tie at the 28th. The neighbour with
// an even last digit wins: 0 stays 0, but 1 becomes 2. Rounding half up would fail the first line
// and cutting off would fail the second.
TEST(Decimal, ExcessFractionalDigitsAreRoundedHalfToEven) {
  EXPECT_EQ(parsed("0.00000000000000000000000000005").to_string(), "0.0000000000000000000000000000");
  EXPECT_EQ(parsed("0.00000000000000000000000000015").to_string(), "0.0000000000000000000000000002");
}

TEST(Decimal, ProductsAndQuotientsMatchTheCostExamples) {
  struct Case {
    const char* tokens;
    const char* price;
    const char* cost;
  } cases[] = {{"200", "1.25", "0.00025"},    {"300", "10", "0.003"},
               {"1000", "0.125", "0.000125"}, {"0", "0", "0"},
               {"1", "3", "0.000003"},        {"7", "0.3", "0.0000021"}};
  auto million = Decimal::from_integer(1'000'000);
  for (const auto& c : cases) {
    // Multiplying comes before dividing by a million. 200 x 1.25 is 250.00, and the quotient
    // prints as 0.00025, without the zeros the product carried.
    auto cost = parsed(c.tokens).mul(parsed(c.price)).value().div(million).value();
    EXPECT_EQ(cost.to_string(), c.cost) << c.tokens << " x " << c.price;
  }
}

// A sum takes the larger scale: five, three and six digits give six. A product adds the scales and
// keeps trailing zeros, so 0.003375 x 2 is 0.006750.
TEST(Decimal, SumsAlignScalesAndProductsAddThem) {
  EXPECT_EQ(parsed("0.00025").add(parsed("0.003")).value().add(parsed("0.000125")).value().to_string(),
            "0.003375");
  EXPECT_EQ(parsed("0.003375").mul(parsed("1")).value().to_string(), "0.003375");
  EXPECT_EQ(parsed("0.003375").mul(parsed("2")).value().to_string(), "0.006750");
  EXPECT_EQ(parsed("1.5").sub(parsed("2.25")).value().to_string(), "-0.75");
}

// An exact quotient keeps at least the dividend's fractional digits, so 250.00 / 1 stays 250.00.
// An endless one is rounded at the 28th digit, which is why 2/3 ends in 7.
TEST(Decimal, DivisionKeepsTheDividendScaleAndRoundsEndlessQuotients) {
  EXPECT_EQ(parsed("250.00").div(parsed("1")).value().to_string(), "250.00");
  EXPECT_EQ(parsed("1").div(parsed("3")).value().to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ(parsed("2").div(parsed("3")).value().to_string(), "0.6666666666666666666666666667");
  EXPECT_FALSE(parsed("1").div(parsed("0")).has_value());
}

// Sums, products and quotients by a power of ten that fit in 128 bits are computed there; the
// others go the general way. Both sides of each limit give the same digits and scale.
TEST(Decimal, ResultsAreTheSameOnEitherSideOfTheShortPathsLimits) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* result;
  } cases[] = {
      {"123456789.123456789", '*', "1000000000000", "123456789123456789000.00000000"},  // past 2^96
      {"12345678901234567890.5", '*', "2", "24691357802469135781.0"},                   // a factor past 2^63
      {"-9223372036854775807", '*', "-3", "27670116110564327421"},
      {"281474976710656", '*', "281474976710656", "79228162514264337593543950336"},  // 2^96: rounds off
      {"1500", '/', "1000000", "0.0015"},
      {"2.50", '/', "1000000", "0.0000025"},
      {"0.000", '/', "1000000", "0.000"},
      {"-37500", '/', "1000", "-37.5"},
      {"12.5", '/', "1", "12.5"},
      {"0.0000000000000000000000123", '/', "1000000", "0.0000000000000000000000000000"},  // past 28 digits
      {"0.0000000000000000000012345", '/', "1000000", "0.0000000000000000000000000012"},
      {"7", '/', "20", "0.35"},  // not a power of ten
      {"1.0000000001", '+', "1", "2.0000000001"},
      {"1.00000000001", '+', "1", "2.00000000001"},  // eleven digits apart
      {"0.003375", '+', "-0.003375", "0.000000"},
      {"79228162514264337593543950334", '+', "1", "79228162514264337593543950335"},
  };
  for (const auto& c : cases) {
    const auto a = parsed(c.a);
    const auto b = parsed(c.b);
    auto result = c.op == '*' ? a.mul(b) : c.op == '/' ? a.div(b) : a.add(b);
    const std::string what = std::string(c.a) + " " + c.op + " " + c.b;
    // This expected text marks a failure and is never compared with output: 2^48 x 2^48 is one
    // more than the largest value. The string_view makes the test compare characters, where two
    // plain pointers would compare addresses.
    if (std::string_view(c.result) == "79228162514264337593543950336") {
      EXPECT_FALSE(result.has_value()) << what;  // out of range with no fraction to round off
      continue;
    }
    ASSERT_TRUE(result.has_value()) << what;
    EXPECT_EQ(result->to_string(), c.result) << what;
  }
}

TEST(Decimal, OverflowIsAnErrorNeverACrash) {
  auto big = parsed("79228162514264337593543950335");
  EXPECT_FALSE(big.add(parsed("1")).has_value());
  EXPECT_FALSE(big.mul(parsed("2")).has_value());
  // Dividing by a half doubles the value, so a quotient can overflow too.
  EXPECT_FALSE(big.div(parsed("0.5")).has_value());
  // Fractional digits give way before the integer part overflows.
  EXPECT_EQ(parsed("1.0000000000000000000000000001")
                .mul(parsed("1.0000000000000000000000000001"))
                .value()
                .to_string(),
            "1.0000000000000000000000000002");
}

// Equality ignores the scale, although 1.0 and 1 print differently. For compare, the sign of the
// answer is what counts.
TEST(Decimal, ComparesByValue) {
  EXPECT_EQ(parsed("1.0"), parsed("1"));
  EXPECT_LT(parsed("0.004").compare(parsed("0.005")), 0);
  EXPECT_GT(parsed("-0").compare(parsed("-1")), 0);
}

TEST(Decimal, DoubleIsTheNearestValueWhateverTheLocale) {
  EXPECT_DOUBLE_EQ(parsed("1.50").to_double(), 1.5);
  EXPECT_DOUBLE_EQ(parsed("-0.000125").to_double(), -0.000125);
  // This value needs 96 significant bits and a double has 53, so it cannot be held exactly and
  // must be rounded.
  EXPECT_DOUBLE_EQ(parsed("79228162514264337593543950335").to_double(), 7.9228162514264337593543950335e28);
}
