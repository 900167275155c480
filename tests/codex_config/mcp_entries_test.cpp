// The search MCP entry, the program's web-search switch and carried Codex state.
#include <gtest/gtest.h>

#include "codex/config/codex_config.hpp"
#include "support/log_capture.hpp"
#include "test_tokens.hpp"

namespace cc = larkspan::codex_config;
using larkspan::testing::local_mcp_url;
using larkspan::testing::takeover_base_url;

namespace {
std::string ok(const larkspan::AppResult<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::string();
}
}  // namespace

TEST(SearchMcp, RegisterAndRemove) {
  const char* text = "# mine\nmodel = \"m\"\n";
  EXPECT_EQ(ok(cc::register_search_mcp(text, "https://api.example.com/v1")), text);
  std::string once = ok(cc::register_search_mcp(text, takeover_base_url()));
  EXPECT_EQ(once, std::string(text) + "\n[mcp_servers.larkspan-search]\nurl = \"" + local_mcp_url() +
                      "\"\nstartup_timeout_sec = 20\ntool_timeout_sec = 300\ndefault_tools_approval_mode = "
                      "\"approve\"\n");
  EXPECT_EQ(ok(cc::register_search_mcp(once, takeover_base_url())), once);
  std::string rotated = ok(cc::register_search_mcp(once, takeover_base_url('b')));
  EXPECT_NE(rotated.find(local_mcp_url('b')), std::string::npos);
  EXPECT_EQ(rotated.find(local_mcp_url('a')), std::string::npos);

  const char* users = "[mcp_servers.larkspan-search]\ncommand = \"my-search\"\n";
  EXPECT_EQ(ok(cc::register_search_mcp(users, takeover_base_url())), users);
  // A user's `mcp_servers` that is no table stays as written, and the log says so.
  {
    larkspan::testing::LogCapture log;
    const char* array = "mcp_servers = [1]\n";
    EXPECT_EQ(ok(cc::register_search_mcp(array, takeover_base_url())), array);
    EXPECT_TRUE(log.contains("config.toml 的 mcp_servers 不是表，保留用户的值，不注册内置搜索"))
        << log.text();
    EXPECT_FALSE(log.contains("已重置为空表")) << log.text();
  }

  EXPECT_EQ(ok(cc::remove_search_mcp(once)), std::string(text));
  EXPECT_EQ(ok(cc::remove_search_mcp(users)), users);
}

TEST(SearchMcp, RemoveAllServers) {
  const char* only_comment = "# see mcp docs\nmodel = \"m\"\n";
  EXPECT_EQ(ok(cc::remove_mcp_servers_table(only_comment)), only_comment);
  EXPECT_EQ(ok(cc::remove_mcp_servers_table(
                "a = 1\n[mcp_servers.x]\ncommand = \"c\"\n[mcp.servers.y]\nurl = \"u\"\n")),
            "a = 1\n");
}

TEST(WebSearch, ProgramSwitch) {
  std::string on = ok(cc::set_web_search_disabled("model = \"gpt-5\"\nweb_search = \"live\"\n", true));
  EXPECT_EQ(on, "model = \"gpt-5\"\nweb_search = \"disabled\" # larkspan: provider disables web search\n");
  EXPECT_TRUE(cc::is_web_search_disabled_by_app(*cc::Document::parse(on)));
  EXPECT_EQ(ok(cc::set_web_search_disabled(on, false)), "model = \"gpt-5\"\n");
  const char* users = "model = \"gpt-5\"\nweb_search = \"disabled\"\n";
  EXPECT_EQ(ok(cc::set_web_search_disabled(users, false)), users);
  const char* rejecting = "model = \"MiniMax-M2\"\nweb_search = \"disabled\"\n";
  EXPECT_TRUE(cc::is_web_search_disabled_by_app(*cc::Document::parse(rejecting)));
  EXPECT_TRUE(cc::provider_rejects_web_search("model = \"org/qwen3-coder-plus\"\n"));
  EXPECT_TRUE(cc::provider_rejects_web_search("base_url = \"https://API.MINIMAX.IO/v1\"\n"));
  EXPECT_FALSE(cc::provider_rejects_web_search("model = \"gpt-5\"\n"));
}

TEST(CarryState, ProjectsNoticeHooksAndUserMcp) {
  std::string source =
      "[projects.\"/home/u/a\"]\ntrust_level = \"trusted\"\n\n[notice]\nhide = true\n\n[hooks.state]\n"
      "\"/bin/x\" = { trusted = true }\n\n[mcp_servers.mine]\ncommand = "
      "\"c\"\n\n[mcp_servers.larkspan-search]\n"
      "url = \"" +
      local_mcp_url() + "\"\n";
  std::string target = "model = \"m\"\n\n[projects.\"/old\"]\ntrust_level = \"untrusted\"\n";
  std::string out = cc::carry_hooks_and_state(target, source);
  EXPECT_EQ(
      out,
      "model = \"m\"\n\n[projects.\"/home/u/a\"]\ntrust_level = \"trusted\"\n\n[notice]\nhide = true\n\n"
      "[hooks.state]\n\"/bin/x\" = { trusted = true }\n\n[mcp_servers.mine]\ncommand = \"c\"\n");
  std::string inline_hooks = "hooks = { x = 1 }\n";
  EXPECT_EQ(cc::carry_hooks_and_state(inline_hooks, "[hooks.state]\na = 1\n"), inline_hooks);
  std::string only_proxy = "[mcp_servers.larkspan-search]\nurl = \"" + local_mcp_url() + "\"\n";
  EXPECT_EQ(cc::carry_hooks_and_state("a = 1\n", only_proxy), "a = 1\n");
  EXPECT_EQ(cc::carry_hooks_and_state("a = 1\n", "broken = ["), "a = 1\n");
}

// State Codex did not change is not carried: the target keeps each entry in the form its file
// wrote (header, dotted keys, inline table) with its comments, however the source writes it.
TEST(CarryState, EntriesCodexLeftAloneKeepTheTargetsForm) {
  const std::string target =
      "model = \"m\"\nmcp_servers.a = { command = \"a\" }\nmcp_servers.b.command = \"b\"  # b\n\n"
      "[mcp_servers.docs]\n# my note\ncommand = \"docs-mcp\"  # keep this\n\n"
      "[projects.\"/w\"]\ntrust_level = \"trusted\"  # mine\n\n[hooks.state]\n# seen\n\"/bin/x\" = { trusted "
      "= true }\n"
      "\n[notice]\nhide = true";
  const std::string source =
      "[mcp_servers]\na = { command = 'a' }\nb = { command = \"b\" }\ndocs = { command = \"docs-mcp\" }\n"
      "larkspan-search = { url = \"" +
      local_mcp_url() +
      "\" }\n\n[projects]\n\"/w\" = { trust_level = \"trusted\" }\n\n[hooks.state.\"/bin/x\"]\ntrusted = "
      "true\n\n"
      "[notice]\nhide = true\n";
  EXPECT_EQ(cc::carry_hooks_and_state(target, source), target);
  // What Codex did change still comes across.
  const std::string changed = source + "\n[mcp_servers.new]\ncommand = \"n\"\n";
  std::string expected = target;
  const std::string after_b = "mcp_servers.b.command = \"b\"  # b\n";
  expected.insert(expected.find(after_b) + after_b.size(), "mcp_servers.new = { command = \"n\" }\n");
  EXPECT_EQ(cc::carry_hooks_and_state(target, changed), expected);
}
