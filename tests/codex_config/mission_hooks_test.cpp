// Mission control's entries in a config.toml text: the install form, refreshes, the
// user's groups and entries left alone, removals and the refusals.
#include "codex/config/mission_hooks.hpp"

#include <gtest/gtest.h>

#include "test_tokens.hpp"

namespace larkspan::codex_config::mission_hooks {
namespace {

using larkspan::testing::route_token;
using larkspan::testing::takeover_base_url;

std::string mission_url(char digit = 'a', int port = 15721) {
  return "http://127.0.0.1:" + std::to_string(port) + "/u/" + route_token(digit) + "/mission/mcp";
}

std::string own_group() {
  return "[[hooks.PreToolUse]]\nmatcher = \"*\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"mcp_tool\"\n"
         "server = \"larkspan-mission\"\ntool = \"mission_pre_tool\"\ntimeout = 900\n"
         "statusMessage = \"Larkspan: goal guard\"\ninput = { session_id = \"${session_id}\", turn_id = "
         "\"${turn_id}\", cwd = \"${cwd}\", tool_name = \"${tool_name}\", tool_input = \"${tool_input}\" }\n";
}

TEST(MissionHooks, InstallOnAnEmptyText) {
  const auto text = install("", takeover_base_url());
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "[mcp_servers.larkspan-mission]\nurl = \"" + mission_url() +
                       "\"\nstartup_timeout_sec = 20\ntool_timeout_sec = 900\n\n" + own_group());
  EXPECT_TRUE(is_installed(*text));
  // A second install leaves one entry and one group.
  EXPECT_EQ(install(*text, takeover_base_url()).value(), *text);
  // Removal takes both away.
  EXPECT_EQ(install(*text, std::nullopt).value(), "");
}

TEST(MissionHooks, UserContentStays) {
  const std::string user =
      "# my config\nmodel = \"o3\" # keep\n\n[mcp_servers.docs]\nurl = \"https://docs.example/mcp\"\n\n"
      "[[hooks.PreToolUse]]\nmatcher = \"shell\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand "
      "= \"lint\"\n";
  const auto installed = install(user, takeover_base_url());
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_TRUE(is_installed(*installed));
  EXPECT_TRUE(installed->starts_with("# my config\nmodel = \"o3\" # keep\n"));
  const auto user_group = installed->find("matcher = \"shell\"");
  const auto own = installed->find("matcher = \"*\"");
  ASSERT_NE(user_group, std::string::npos);
  EXPECT_LT(user_group, own);
  EXPECT_NE(installed->find("[mcp_servers.docs]"), std::string::npos);
  // Removal gives back the user's content.
  const auto removed = install(*installed, std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(is_installed(*removed));
  EXPECT_NE(removed->find("command = \"lint\""), std::string::npos);
  EXPECT_EQ(removed->find("larkspan-mission"), std::string::npos);
  EXPECT_NE(removed->find("[mcp_servers.docs]"), std::string::npos);
  // A removal on a text without the program's entries changes nothing.
  EXPECT_EQ(install(user, std::nullopt).value(), user);
}

TEST(MissionHooks, RefreshesOwnEntriesAndRefusesTheUsers) {
  const auto old_port =
      "[mcp_servers.larkspan-mission]\nurl = \"" + mission_url('b', 9999) + "\"\nextra = 1\n";
  const auto refreshed = install(old_port, takeover_base_url());
  ASSERT_TRUE(refreshed);
  EXPECT_NE(refreshed->find(mission_url()), std::string::npos);
  EXPECT_EQ(refreshed->find("extra"), std::string::npos);

  const std::string users = "[mcp_servers.larkspan-mission]\nurl = \"https://example.com/mission/mcp\"\n";
  const auto refused = install(users, takeover_base_url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("A user-owned larkspan-mission MCP entry already exists. Rename "
                                           "it before enabling completion checks."),
            std::string::npos);
  EXPECT_EQ(install(users, std::nullopt).value(), users);
}

TEST(MissionHooks, MixedGroupsAndOtherEvents) {
  const std::string mixed =
      "[[hooks.PreToolUse]]\nmatcher = \"*\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"mcp_tool\"\nserver = "
      "\"larkspan-mission\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = \"x\"\n\n"
      "[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\ntype = \"mcp_tool\"\nserver = \"larkspan-mission\"\n";
  const auto cleaned = install(mixed, std::nullopt);
  ASSERT_TRUE(cleaned);
  EXPECT_NE(cleaned->find("command = \"x\""), std::string::npos);  // the mixed group stays
  EXPECT_EQ(cleaned->find("hooks.Stop"), std::string::npos);       // the own Stop group and its key go
  const auto with_server = "[mcp_servers.larkspan-mission]\nurl = \"" + mission_url() + "\"\n\n" + mixed;
  EXPECT_FALSE(is_installed(with_server));  // a mixed group is not the program's
  EXPECT_FALSE(is_installed("[mcp_servers.larkspan-mission]\nurl = \"" + mission_url() + "\"\n"));
  EXPECT_FALSE(is_installed(own_group()));
  EXPECT_TRUE(
      is_installed("[mcp_servers.larkspan-mission]\nurl = \"" + mission_url() + "\"\n\n" + own_group()));
  // An empty hooks table goes in any run that reaches the clean-up.
  EXPECT_EQ(install("[hooks]\n", std::nullopt).value(), "");
}

// Completion checks turned off after the user wrote a comment into the file, compared with the
// same file where the program never added its entries: a comment put right below the keys of the
// program's server entry or hook group follows the lines above them directly, wherever the entry
// stands, and the blank line the program put above its lines goes with them. A comment a blank
// line below them, or right above the next header, keeps its place. What is the user's (a group,
// a header of their own) keeps its lines as a plain removal leaves them.
TEST(MissionHooks, RemovalLeavesTheUsersCommentsAsWithoutTheEntries) {
  const std::string user_group =
      "[[hooks.PreToolUse]]\nmatcher = \"shell\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n"
      "command = \"lint\"\n";
  const std::string projects = "[projects.\"/p\"]\ntrust_level = \"trusted\"\n";
  struct Case {
    const char* name;
    std::string user;     // the user's file before completion checks were turned on
    std::string later;    // appended after the program's lines (Codex appends its tables)
    const char* below;    // the line of the program's text the comment is written after
    const char* comment;  // what the user writes there
    std::string want;     // the user's file with the same edits, without the program's lines
  };
  const Case cases[] = {
      {"right below the entry, between the user's server and a table",
       "[mcp_servers.docs]\nurl = \"d\"\n\n[tui]\nn = 1\n", "", "tool_timeout_sec", "# mine\n",
       "[mcp_servers.docs]\nurl = \"d\"\n# mine\n\n[tui]\nn = 1\n"},
      {"right below the entry, the group after it", "[tui]\nn = 1\n", "", "tool_timeout_sec", "# mine\n",
       "[tui]\nn = 1\n# mine\n"},
      {"right below the group, a table Codex appended after it", "[tui]\nn = 1\n", "\n" + projects,
       "input = ", "# mine\n", "[tui]\nn = 1\n# mine\n\n" + projects},
      {"right below the group at the end", "[tui]\nn = 1\n", "", "input = ", "# mine\n",
       "[tui]\nn = 1\n# mine\n"},
      {"right below the group, the user's group after it", "[tui]\nn = 1\n", "\n" + user_group,
       "input = ", "# mine\n", "[tui]\nn = 1\n# mine\n\n" + user_group},
      {"right below the group after the user's group", "[tui]\nn = 1\n\n" + user_group, "",
       "input = ", "# mine\n", "[tui]\nn = 1\n\n" + user_group + "# mine\n"},
      {"a blank line below the group", "[tui]\nn = 1\n", "\n" + projects, "input = ", "\n# mine\n",
       "[tui]\nn = 1\n\n# mine\n\n" + projects},
      {"right above the next header", "[tui]\nn = 1\n", projects, "input = ", "\n# about p\n",
       "[tui]\nn = 1\n\n# about p\n" + projects},
      {"the user's group with a comment below it stays",
       "[tui]\nn = 1\n\n" + user_group + "# note\n\n" + projects, "", "", "",
       "[tui]\nn = 1\n\n" + user_group + "# note\n\n" + projects},
      // The user's own [mcp_servers] header goes once it is empty, as a plain removal takes it:
      // the blank line above it stays.
      {"the user's emptied servers header", "[tui]\nn = 1\n\n[mcp_servers]\n# plan\n\n[x]\ny = 1\n", "",
       "tool_timeout_sec", "# mine\n", "[tui]\nn = 1\n\n# plan\n# mine\n\n[x]\ny = 1\n"},
  };
  for (const auto& c : cases) {
    const auto installed = install(c.user, takeover_base_url());
    ASSERT_TRUE(installed) << c.name << ": " << installed.error().display();
    std::string edited = *installed + c.later;
    if (*c.below != '\0') {
      const auto at = edited.find(c.below);
      ASSERT_NE(at, std::string::npos) << c.name;
      edited.insert(edited.find('\n', at) + 1, c.comment);
    }
    const auto removed = install(edited, std::nullopt);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(*removed, c.want) << c.name << "\nfrom:\n" << edited;
  }
  // A user's own entry under the program's name keeps the file as it is, comments and groups included.
  const std::string users =
      "[mcp_servers.larkspan-mission]\nurl = \"https://example.com/mission/mcp\"\n# mine\n\n" + own_group() +
      "# below\n\n" + projects;
  EXPECT_EQ(install(users, std::nullopt).value(), users);
}

// Completion checks turned on and then off give the user's file back byte for byte, also when the
// user already has groups of their own under PreToolUse and when Codex appended a table after the
// program's lines while they were on; a second install changes nothing, and the program's lines
// stand one blank line away from what is around them. The rows marked "before" wrote two blank
// lines above the server entry, which the next install took back to one.
TEST(MissionHooks, OnThenOffGivesTheUsersFileBack) {
  const std::string lint =
      "[[hooks.PreToolUse]]\nmatcher = \"shell\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n"
      "command = \"lint\"\n";
  const std::string fmt_group =
      "[[hooks.PreToolUse]]\nmatcher = \"apply_patch\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n"
      "command = \"fmt\"\n";
  const std::string docs = "[mcp_servers.docs]\nurl = \"https://docs.example/mcp\"\n";
  const std::string projects = "[projects.\"/p\"]\ntrust_level = \"trusted\"\n";
  struct Case {
    const char* name;
    std::string user;   // the user's file before completion checks were turned on
    std::string later;  // what Codex appends at the end while they are on
    // The text alone cannot tell that the line feed after the user's last line was the
    // program's: a file without a final line feed comes back with one.
    bool gains_final_line_feed = false;
  };
  const Case cases[] = {
      {"no hooks, a table appended", "model = \"o3\"\n", "\n" + projects},
      {"the user's group (before)", "model = \"o3\"\n\n" + lint, ""},
      {"the user's group, a table appended (before)", "model = \"o3\"\n\n" + lint, "\n" + projects},
      {"two groups of the user's (before)", "model = \"o3\"\n\n" + lint + "\n" + fmt_group, "\n" + projects},
      {"the user's groups before their servers", lint + "\n" + docs, "\n" + projects},
      {"the user's groups after their servers", docs + "\n" + lint, "\n" + projects},
      {"the user's groups between two tables", "[tui]\nn = 1\n\n" + lint + "\n" + projects, ""},
      {"a comment above the user's group (before)", "model = \"o3\"\n\n# my hooks\n" + lint, "\n" + projects},
      {"a comment below the user's group (before)", "model = \"o3\"\n\n" + lint + "# lint first\n",
       "\n" + projects},
      {"a comment a blank line below the user's group (before)", "model = \"o3\"\n\n" + lint + "\n# end\n",
       ""},
      {"no final line feed after the user's group (before)",
       "model = \"o3\"\n\n" + lint.substr(0, lint.size() - 1), "", true},
      {"no final line feed after the user's table", lint + "\n[tui]\nn = 1", "", true},
      {"no final line feed, no hooks", "model = \"o3\"\n# end", "", true},
  };
  for (const auto& c : cases) {
    const auto on = install(c.user, takeover_base_url());
    ASSERT_TRUE(on) << c.name << ": " << on.error().display();
    EXPECT_EQ(on->find("\n\n\n"), std::string::npos) << c.name << ":\n" << *on;
    EXPECT_EQ(install(*on, takeover_base_url()).value(), *on) << c.name;
    const auto off = install(*on + c.later, std::nullopt);
    ASSERT_TRUE(off) << c.name;
    EXPECT_EQ(*off, c.user + c.later + (c.gains_final_line_feed ? "\n" : "")) << c.name << "\nfrom:\n"
                                                                              << *on + c.later;
  }
}

TEST(MissionHooks, Refusals) {
  const std::string inline_groups = "hooks.PreToolUse = [{ matcher = \"*\" }]\n";
  const auto refused = install(inline_groups, takeover_base_url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(
                "hooks.PreToolUse must use [[hooks.PreToolUse]] tables to add completion checks"),
            std::string::npos);
  EXPECT_EQ(install(inline_groups, std::nullopt).value(), inline_groups);
  EXPECT_FALSE(install("hooks = { }\n", takeover_base_url()));
  EXPECT_FALSE(install("mcp_servers = 1\n", takeover_base_url()));
  const auto bad = install("a = [", takeover_base_url());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("Could not parse Codex configuration"), std::string::npos);
  EXPECT_FALSE(install("a = [", std::nullopt));
  // A base URL without a mission URL removes.
  for (const auto* base :
       {"http://127.0.0.1:15721/v2", "https://127.0.0.1:15721/u/x/v1", "http://10.0.0.1:1/v1"}) {
    EXPECT_EQ(install(own_group(), base).value(), "") << base;
  }
}

}  // namespace
}  // namespace larkspan::codex_config::mission_hooks
