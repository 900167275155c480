/*
 * Pins down how token counts and text prices become costs, how request ids are formed, and how
 * dollar amounts are displayed. Prices are parsed from text, combined with token counts and a
 * multiplier, and compared as decimals, so no binary rounding can hide a wrong digit. The id tests
 * draw from one generator on two threads and across a fork, since an id must not repeat in either
 * case.
 */
#include "proxy/usage/cost.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // Prices are per million tokens. Codex input includes the cached reads, so 1200 - 1000 = 200
  // tokens are billed: 200 * 1.25 / 1,000,000 = 0.00025.
  auto c = compute_costs("codex", tokens(1200, 300, 1000, 0), prices, D("1")).value();
  EXPECT_EQ(c.input.to_string(), "0.00025");
  EXPECT_EQ(c.output.to_string(), "0.003");
  EXPECT_EQ(c.cache_read.to_string(), "0.000125");
  EXPECT_EQ(c.cache_creation.to_string(), "0");
  EXPECT_EQ(c.total.to_string(), "0.003375");

  // For claude the input count already excludes cached reads, so all 1200 tokens are billed.
  auto claude = compute_costs("claude", tokens(1200, 300, 1000, 0), prices, D("1")).value();
  EXPECT_EQ(claude.input.to_string(), "0.0015");

  // The multiplier scales only the total; the parts keep their unmultiplied cost.
  auto doubled = compute_costs("codex", tokens(1200, 300, 1000, 0), prices, D("2")).value();
  EXPECT_EQ(doubled.input.to_string(), "0.00025");
  EXPECT_EQ(doubled.total.compare(D("0.00675")), 0);

  // More cached than input tokens (150 against 100) must give zero, not a wrapped unsigned
  // difference.
  auto floor = compute_costs("codex", tokens(100, 0, 150, 0), prices, D("1")).value();
  EXPECT_TRUE(floor.input.is_zero());
}

TEST(Costs, AbsurdPricesAreAnErrorNotACrash) {
  auto prices = parse_model_prices("79228162514264337593543950335", "0", "0", "0").value();
  // The huge price parses; its product with the token count is what has no result.
  EXPECT_FALSE(compute_costs("claude", tokens(4'000'000'000u, 0, 0, 0), prices, D("1")).has_value());
  EXPECT_FALSE(parse_model_prices("1", "x", "0", "0").has_value());
}

TEST(Costs, RequestIds) {
  UsageTokens u;
  u.response_id = "resp_9";
  EXPECT_EQ(build_request_id("codex", "p1", u), "session:codex:p1:resp_9");
  EXPECT_EQ(build_request_id("claude-desktop", "p1", u), "session:resp_9");
  // Without a response id there is nothing stable to build on, so each call gives a new random
  // UUID.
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

namespace {
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}
}  // namespace

TEST(RequestIds, AreVersionFourAndNeverRepeatAcrossBatchesAndThreads) {
  std::set<std::string> seen;
  std::vector<std::string> other(300);
  std::thread t([&] {
    for (auto& id : other) id = new_uuid_v4();
  });
  for (int i = 0; i < 300; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // The join must come before the loop below reads what the thread wrote.
  t.join();
  for (const auto& id : other) {
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(RequestIds, AForkedChildDoesNotRepeatItsParentsNextIds) {
  (void)new_uuid_v4();  // the parent's batch is drawn
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds a copy of the parent's generator state. It reports through the pipe and
    // leaves by _exit, so it never runs the remaining tests.
    const std::string id = new_uuid_v4();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string from_child(36, '\0');
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked; zero means the child closed its end.
  while (got < from_child.size()) {
    const auto n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, from_child.size());
  EXPECT_TRUE(is_uuid_v4(from_child)) << from_child;
  EXPECT_NE(from_child, new_uuid_v4());
}
