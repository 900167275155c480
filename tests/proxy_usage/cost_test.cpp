#include "proxy/usage/cost.hpp"

#include <gtest/gtest.h>

using namespace larkspan::proxy::usage;

namespace {
UsageTokens tokens(std::uint32_t in, std::uint32_t out, std::uint32_t read, std::uint32_t creation) {
  UsageTokens u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_read_tokens = read;
  u.cache_creation_tokens = creation;
  return u;
}
Decimal D(const char* t) { return Decimal::parse(t).value(); }
}  // namespace

TEST(Costs, CodexBillsInputWithoutCachedTokens) {
  auto prices = parse_model_prices("1.25", "10", "0.125", "0").value();
  auto c = compute_costs("codex", tokens(1200, 300, 1000, 0), prices, D("1")).value();
  EXPECT_EQ(c.input.to_string(), "0.00025");
  EXPECT_EQ(c.output.to_string(), "0.003");
  EXPECT_EQ(c.cache_read.to_string(), "0.000125");
  EXPECT_EQ(c.cache_creation.to_string(), "0");
  EXPECT_EQ(c.total.to_string(), "0.003375");

  auto claude = compute_costs("claude", tokens(1200, 300, 1000, 0), prices, D("1")).value();
  EXPECT_EQ(claude.input.to_string(), "0.0015");

  auto doubled = compute_costs("codex", tokens(1200, 300, 1000, 0), prices, D("2")).value();
  EXPECT_EQ(doubled.input.to_string(), "0.00025");
  EXPECT_EQ(doubled.total.compare(D("0.00675")), 0);

  auto floor = compute_costs("codex", tokens(100, 0, 150, 0), prices, D("1")).value();
  EXPECT_TRUE(floor.input.is_zero());
}

TEST(Costs, AbsurdPricesAreAnErrorNotACrash) {
  auto prices = parse_model_prices("79228162514264337593543950335", "0", "0", "0").value();
  EXPECT_FALSE(compute_costs("claude", tokens(4'000'000'000u, 0, 0, 0), prices, D("1")).has_value());
  EXPECT_FALSE(parse_model_prices("1", "x", "0", "0").has_value());
}

TEST(Costs, RequestIds) {
  UsageTokens u;
  u.response_id = "resp_9";
  EXPECT_EQ(build_request_id("codex", "p1", u), "session:codex:p1:resp_9");
  EXPECT_EQ(build_request_id("claude-desktop", "p1", u), "session:resp_9");
  auto fresh = build_request_id("codex", "p1", UsageTokens{});
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(fresh, build_request_id("codex", "p1", UsageTokens{}));
  EXPECT_EQ(input_token_semantics("codex"), 1);
  EXPECT_EQ(input_token_semantics("claude"), 2);
}

TEST(Costs, DisplayForm) {
  EXPECT_EQ(format_usd("1.234"), "$1.23");
  EXPECT_EQ(format_usd("0.012345"), "$0.0123");
  EXPECT_EQ(format_usd(" 0.1 "), "$0.10");
  EXPECT_EQ(format_usd("abc"), "$0.0000");
}
