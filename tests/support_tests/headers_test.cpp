// The one header type shared by the proxy and the outbound client: order and
// spelling kept, lookups without regard to ASCII case.
#include "base/support/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspan {
namespace {

// Flattens the entries to "name: value" in stored order, so one comparison covers spelling, order
// and repeats.
std::vector<std::string> lines(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& [n, v] : h.entries()) out.push_back(n + ": " + v);
  return out;
}

// The two spellings of X-Multi have Host between them, so replacing or removing must reach entries
// that are not adjacent.
Headers sample() {
  Headers h;
  h.append("Accept", "a");
  h.append("X-Multi", "1");
  h.append("Host", "h");
  h.append("x-multi", "2");
  h.append("Via", "v");
  return h;
}

// For "X-MULTI" the new value takes the second place, in the spelling passed to set, and the later
// "x-multi: 2" goes. An absent name is added at the end.
TEST(Headers, SetReplacesEveryValueAtTheFirstPosition) {
  struct Case {
    std::string name;
    std::vector<std::string> expected;
  } cases[] = {
      {"X-MULTI", {"Accept: a", "X-MULTI: new", "Host: h", "Via: v"}},
      {"accept", {"accept: new", "X-Multi: 1", "Host: h", "x-multi: 2", "Via: v"}},
      {"Via", {"Accept: a", "X-Multi: 1", "Host: h", "x-multi: 2", "Via: new"}},
      {"Absent", {"Accept: a", "X-Multi: 1", "Host: h", "x-multi: 2", "Via: v", "Absent: new"}},
  };
  for (const auto& c : cases) {
    Headers h = sample();
    h.set(c.name, "new");
    EXPECT_EQ(lines(h), c.expected) << c.name;
  }
}

TEST(Headers, LookupsAndRemovalIgnoreCase) {
  Headers h = sample();
  EXPECT_EQ(h.get("x-MULTI"), "1");
  EXPECT_EQ(h.get_all("X-multi"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_FALSE(h.get("Missing").has_value());
  EXPECT_TRUE(h.contains("HOST"));
  // Returns how many entries went, so a repeated call gives 0.
  EXPECT_EQ(h.remove("X-MULTI"), 2u);
  EXPECT_EQ(h.remove("X-MULTI"), 0u);
  EXPECT_EQ(lines(h), (std::vector<std::string>{"Accept: a", "Host: h", "Via: v"}));
}

}  // namespace
}  // namespace larkspan
