// "This machine" in an address: one reading for a parsed URL and for a host as a URL writes it.
#include "base/support/this_machine.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "base/support/url_read.hpp"

namespace larkspan::this_machine {
namespace {

TEST(ThisMachine, EveryFormOfThisMachineAndNothingElse) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"app.localhost", true},
      {"localhost.example.com", false},
      {"notlocalhost", false},
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"127.1", true},
      {"2130706433", true},
      {"0x7f.0.0.1", true},
      {"0.0.0.0", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"[::1]", true},
      {"[::]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::ffff:7f00:1]", true},
      {"[::ffff:0:0]", true},
      {"[::ffff:10.0.0.1]", false},
      {"[2001:db8::1]", false},
      {"[::1", false},
      {"example.com", false},
  };
  for (const auto& [host, own] : cases) {
    EXPECT_EQ(is_this_machine_host(host), own) << host;
    auto url = url_read::absolute_uri("http://" + std::string(host) + ":8080/x");
    if (url) {
      EXPECT_EQ(is_this_machine(*url), own) << host;
    }
  }
}

TEST(ThisMachine, TheNarrowerNamedFormsAreTheThreeNames) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"})
    EXPECT_TRUE(is_named_loopback(host)) << host;
  for (std::string_view host :
       {"LOCALHOST", "localhost.", "127.0.0.2", "[::ffff:127.0.0.1]", "0.0.0.0", "[::]"})
    EXPECT_FALSE(is_named_loopback(host)) << host;
}

}  // namespace
}  // namespace larkspan::this_machine
