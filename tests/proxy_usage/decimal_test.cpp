#include "proxy/usage/decimal.hpp"

#include <gtest/gtest.h>

using larkspan::proxy::usage::Decimal;

namespace {

Decimal parsed(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

}  // namespace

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
  EXPECT_FALSE(Decimal::parse("79228162514264337593543950336").has_value());
  EXPECT_FALSE(Decimal::parse("1e40").has_value());
}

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
    auto cost = parsed(c.tokens).mul(parsed(c.price)).value().div(million).value();
    EXPECT_EQ(cost.to_string(), c.cost) << c.tokens << " x " << c.price;
  }
}

TEST(Decimal, SumsAlignScalesAndProductsAddThem) {
  EXPECT_EQ(parsed("0.00025").add(parsed("0.003")).value().add(parsed("0.000125")).value().to_string(),
            "0.003375");
  EXPECT_EQ(parsed("0.003375").mul(parsed("1")).value().to_string(), "0.003375");
  EXPECT_EQ(parsed("0.003375").mul(parsed("2")).value().to_string(), "0.006750");
  EXPECT_EQ(parsed("1.5").sub(parsed("2.25")).value().to_string(), "-0.75");
}

TEST(Decimal, DivisionKeepsTheDividendScaleAndRoundsEndlessQuotients) {
  EXPECT_EQ(parsed("250.00").div(parsed("1")).value().to_string(), "250.00");
  EXPECT_EQ(parsed("1").div(parsed("3")).value().to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ(parsed("2").div(parsed("3")).value().to_string(), "0.6666666666666666666666666667");
  EXPECT_FALSE(parsed("1").div(parsed("0")).has_value());
}

TEST(Decimal, OverflowIsAnErrorNeverACrash) {
  auto big = parsed("79228162514264337593543950335");
  EXPECT_FALSE(big.add(parsed("1")).has_value());
  EXPECT_FALSE(big.mul(parsed("2")).has_value());
  EXPECT_FALSE(big.div(parsed("0.5")).has_value());
  // Fractional digits give way before the integer part overflows.
  EXPECT_EQ(parsed("1.0000000000000000000000000001")
                .mul(parsed("1.0000000000000000000000000001"))
                .value()
                .to_string(),
            "1.0000000000000000000000000002");
}

TEST(Decimal, ComparesByValue) {
  EXPECT_EQ(parsed("1.0"), parsed("1"));
  EXPECT_LT(parsed("0.004").compare(parsed("0.005")), 0);
  EXPECT_GT(parsed("-0").compare(parsed("-1")), 0);
}

TEST(Decimal, DoubleIsTheNearestValueWhateverTheLocale) {
  EXPECT_DOUBLE_EQ(parsed("1.50").to_double(), 1.5);
  EXPECT_DOUBLE_EQ(parsed("-0.000125").to_double(), -0.000125);
  EXPECT_DOUBLE_EQ(parsed("79228162514264337593543950335").to_double(), 7.9228162514264337593543950335e28);
}
