// The judge's MCP entry in Codex's config.toml: install, refresh, remove, and
// entries of that name that the user wrote.
#include <gtest/gtest.h>

#include "codex/config/quorvel_mcp_entry.hpp"
#include "test_tokens.hpp"

namespace cc = larkspan::codex_config;
using larkspan::testing::route_token;
using larkspan::testing::takeover_base_url;

namespace {

// Matches takeover_base_url() for the same digit, with `/v1` replaced by `/quorvel/mcp`; the two
// must keep the same port and token for the comparisons below to hold.
std::string judge_url(char digit = 'a') {
  return "http://127.0.0.1:15721/u/" + route_token(digit) + "/quorvel/mcp";
}

// The check in here matters: several callers assert that a name is not found, which the empty
// string returned on an error would satisfy as well.
std::string entry_text(const larkspan::AppResult<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::string();
}

TEST(QuorvelMcpEntry, InstallRefreshRemove) {
  const std::string installed = entry_text(cc::sync_quorvel_mcp_entry("", takeover_base_url()));
  EXPECT_EQ(installed, "[mcp_servers]\n\n[mcp_servers.larkspan-quorvel]\nurl = \"" + judge_url() +
                           "\"\nstartup_timeout_sec = 20\ntool_timeout_sec = 15\n")
      << installed;
  // A key the user added keeps its place; the three keys follow the new address.
  const std::string edited =
      "[mcp_servers.larkspan-quorvel]\nurl = \"" + judge_url() +
      "\"\nenabled = true\nstartup_timeout_sec = 5\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  // The digit 'b' stands for a new route token. The url is replaced, startup_timeout_sec goes from
  // 5 back to 20, and the absent tool_timeout_sec is added at the end of this entry, ahead of the
  // next table.
  const std::string refreshed = entry_text(cc::sync_quorvel_mcp_entry(edited, takeover_base_url('b')));
  EXPECT_EQ(refreshed, "[mcp_servers.larkspan-quorvel]\nurl = \"" + judge_url('b') +
                           "\"\nenabled = true\nstartup_timeout_sec = 20\ntool_timeout_sec = "
                           "15\n\n[mcp_servers.other]\ncommand = \"x\"\n")
      << refreshed;
  // Removing keeps the other servers; removing the last one drops the table.
  EXPECT_EQ(entry_text(cc::sync_quorvel_mcp_entry(refreshed, std::nullopt)).find("larkspan-quorvel"),
            std::string::npos);
  EXPECT_NE(entry_text(cc::sync_quorvel_mcp_entry(refreshed, std::nullopt)).find("[mcp_servers.other]"),
            std::string::npos);
  EXPECT_EQ(entry_text(cc::sync_quorvel_mcp_entry(installed, std::nullopt)).find("mcp_servers"),
            std::string::npos);
}

TEST(QuorvelMcpEntry, BaseUrlsThatGiveNoAddressRemove) {
  const std::string installed = entry_text(cc::sync_quorvel_mcp_entry("", takeover_base_url()));
  // One base is not a loopback address; the other is, but ends in /v2. Neither yields a judge
  // address, so the installed entry is removed rather than left pointing at an old one.
  for (std::string_view base : {"https://api.example.com/v1", "http://127.0.0.1:15721/u/x/v2"}) {
    EXPECT_EQ(entry_text(cc::sync_quorvel_mcp_entry(installed, base)).find("larkspan-quorvel"),
              std::string::npos)
        << base;
  }
}

TEST(QuorvelMcpEntry, UserEntriesAndBadTables) {
  // The url, not the table name, tells whose entry it is. This one leads elsewhere, so both
  // installing and removing leave it untouched.
  const std::string users = "[mcp_servers.larkspan-quorvel]\nurl = \"https://judge.example/mcp\"\n";
  EXPECT_EQ(entry_text(cc::sync_quorvel_mcp_entry(users, takeover_base_url())), users);
  EXPECT_EQ(entry_text(cc::sync_quorvel_mcp_entry(users, std::nullopt)), users);
  // Installing would have to overwrite the user's value, so it fails. Removing finds no entry in
  // an array or a string and returns the text as it is.
  for (std::string_view bad : {"mcp_servers = [1]\n", "mcp_servers = \"x\"\n"}) {
    auto installed = cc::sync_quorvel_mcp_entry(bad, takeover_base_url());
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().display().find("mcp_servers must be a table"), std::string::npos);
    EXPECT_EQ(entry_text(cc::sync_quorvel_mcp_entry(bad, std::nullopt)), bad);
  }
  auto broken = cc::sync_quorvel_mcp_entry("a = = 1", takeover_base_url());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find("Could not parse Codex MCP configuration"), std::string::npos);
}

}  // namespace
