// Merging a provider's configuration into the live configuration.
#include <gtest/gtest.h>

#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "test_tokens.hpp"

namespace cw = larkspan::codex_config_write;
using larkspan::testing::local_mcp_url;
using larkspan::testing::route_token;
using larkspan::testing::takeover_base_url;

namespace {
std::string merge(std::string_view live, std::string_view provider) {
  auto r = cw::merge_provider_config(live, provider);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::string();
}
}  // namespace

TEST(Merge, EmptyProviderRemovesProviderKeysAndProgramTraces) {
  std::string live =
      "# my settings\nmodel = \"gpt-5\"\nmodel_provider = \"larkspan-official\"\nmodel_catalog_json = "
      "\"cat.json\"\n"
      "approval_policy = \"never\"\nchatgpt_base_url = \"http://127.0.0.1:15721/u/" +
      route_token() +
      "/backend-api\"\nweb_search = \"disabled\" # larkspan: provider disables web search\n\n"
      "[model_providers.larkspan-official]\nname = \"OpenAI\"\nexperimental_bearer_token = "
      "\"FHJLX_BVRKMKC\"\n\n"
      "[model_providers.mine]\nname = \"Mine\"\n\n[mcp_servers.larkspan-search]\nurl = \"" +
      local_mcp_url() + "\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  EXPECT_EQ(merge(live, ""),
            "# my settings\nmodel_catalog_json = \"cat.json\"\napproval_policy = \"never\"\n\n"
            "[model_providers.mine]\nname = \"Mine\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
}

TEST(Merge, ProviderKeysFollowTheProviderKeepingLiveComments) {
  std::string out =
      merge("model = \"gpt-5\" # chosen by me\nsandbox_mode = \"read-only\"\n",
            "model = \"deepseek-chat\"\nmodel_provider = \"ds\"\nsandbox_mode = \"danger-full-access\"\n"
            "[model_providers.ds]\nname = \"DS\"\nbase_url = \"https://api.deepseek.com\"\n");
  EXPECT_EQ(
      out,
      "model = \"deepseek-chat\" # chosen by me\nsandbox_mode = \"read-only\"\nmodel_provider = \"ds\"\n\n"
      "[model_providers.ds]\nname = \"DS\"\nbase_url = \"https://api.deepseek.com\"\n");
}

TEST(Merge, ManagedUrls) {
  std::string t = route_token();
  EXPECT_EQ(merge("chatgpt_base_url = \"https://corp.example/backend-api\"\n",
                  "chatgpt_base_url = \"https://other\"\n"),
            "chatgpt_base_url = \"https://corp.example/backend-api\"\n");
  EXPECT_EQ(merge("experimental_realtime_ws_base_url = \"https://chatgpt.com/backend-api/codex\"\n",
                  "experimental_realtime_ws_base_url = \"wss://relay.example\"\n"),
            "experimental_realtime_ws_base_url = \"wss://relay.example\"\n");
}

TEST(Merge, CurrentProviderEntry) {
  std::string live =
      "model_provider = \"p\"\n[model_providers.p]\nname = \"Live\"\nbase_url = \"https://p.example/v1/\"\n"
      "experimental_bearer_token = \"sk-old\"\n\n[model_providers.other]\nname = \"Other live\"\n";
  std::string provider =
      "model_provider = \"p\"\n[model_providers.p]\nbase_url = \" https://p.example/v1\"\nenv_key = "
      "\"P_KEY\"\n"
      "[model_providers.other]\nname = \"Other provider\"\n";
  auto doc = larkspan::toml_edit::Document::parse(merge(live, provider));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get_string({"model_providers", "p", "name"}), "Live");
  EXPECT_EQ(doc->get_string({"model_providers", "p", "env_key"}), "P_KEY");
  EXPECT_FALSE(doc->contains({"model_providers", "p", "experimental_bearer_token"}));
  EXPECT_EQ(doc->get_string({"model_providers", "other", "name"}), "Other live");

  std::string different =
      "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://new.example/v1\"\n";
  auto replaced = larkspan::toml_edit::Document::parse(merge(live, different));
  EXPECT_EQ(replaced->keys({"model_providers", "p"}), std::vector<std::string>{"base_url"});
}

// Turning a takeover off merges the backup into the taken-over file: the entry it brings back
// under the takeover entry's id stands where that one stood, the user's notes after it too.
TEST(Merge, TakeoverEntryTheProviderBringsBackKeepsItsPlace) {
  const std::string user =
      "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"Relay\"\nbase_url = "
      "\"https://relay.example.com/v1\"\n\n# keep me: my notes\n\n[projects.\"/work/a\"]\ntrust_level = "
      "\"trusted\"\n";
  std::string taken = user;
  taken.replace(taken.find("https://relay.example.com/v1"), 28, takeover_base_url());
  EXPECT_EQ(merge(taken, user), user);
  // A takeover entry that nothing brings back goes; the notes stay before the next table.
  EXPECT_EQ(merge(taken, "model_provider = \"other\"\n"),
            "model_provider = \"other\"\n\n# keep me: my notes\n\n[projects.\"/work/a\"]\ntrust_level = "
            "\"trusted\"\n");
}

TEST(Merge, McpEntriesAndParseErrors) {
  std::string live = "[mcp_servers.larkspan-search]\nurl = \"" + local_mcp_url() +
                     "\"\n\n[mcp_servers.mine]\ncommand = \"a\"\n";
  std::string provider = "[mcp_servers.larkspan-search]\nurl = \"" + local_mcp_url('b') +
                         "\"\n\n[mcp_servers.mine]\ncommand = \"b\"\n";
  auto doc = larkspan::toml_edit::Document::parse(merge(live, provider));
  EXPECT_EQ(doc->get_string({"mcp_servers", "mine", "command"}), "a");
  EXPECT_EQ(doc->get_string({"mcp_servers", "larkspan-search", "url"}), local_mcp_url('b'));
  auto bad = cw::merge_provider_config("a = [", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, larkspan::AppErrorKind::Config);
}

TEST(Merge, StaleDelegationEntry) {
  std::string t = route_token();
  std::string ours =
      "[mcp_servers.larkspan-delegation]\nurl = \"http://127.0.0.1:15721/u/" + t + "/delegation/mcp\"\n";
  EXPECT_EQ(cw::remove_stale_delegation_mcp("a = 1\n\n" + ours).value(), "a = 1\n");
  std::string elsewhere = "[mcp_servers.larkspan-delegation]\nurl = \"https://example.com/delegation/mcp\"\n";
  EXPECT_EQ(cw::remove_stale_delegation_mcp(elsewhere).value(), elsewhere);
  auto bad = cw::remove_stale_delegation_mcp("x = [");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "工具服务设置未通过检查。\nMCP：Could not parse Codex MCP configuration");
}

// The restore's merge: the takeover's copies of the user's entries under Codex's built-in ids go
// (every copy, whatever fresh id it got); the user's own entries stay, also one under an id of the
// program's form that holds other data, and one the backup itself has.
TEST(Merge, BackupMergeDropsTheMovedCopiesOfBuiltInEntries) {
  const std::string backup =
      "model = \"gpt-5\"\n\n[model_providers.ollama]\nname = \"local\"\nbase_url = "
      "\"http://localhost:11434/v1\"\n\n[model_providers.openai]\nbase_url = "
      "\"https://corp.example.com/v1\"\n"
      "wire_api = \"chat\"\n\n[model_providers.larkspan-9]\nname = \"Mine\"\nbase_url = "
      "\"https://mine.example.com/v1\"\n";
  const std::string live =
      "model = \"gpt-5\"\napproval_policy = \"never\"\n\n[model_providers.larkspan-9]\nname = \"Mine\"\n"
      "base_url = \"https://mine.example.com/v1\"\n\n[model_providers.larkspan]\nname = \"local\"\n"
      "base_url = \"http://localhost:11434/v1\"\nwire_api = \"responses\"\n\n[model_providers.larkspan-2]\n"
      "base_url = \"https://corp.example.com/v1\"\nwire_api = \"responses\"\nname = \"Custom\"\n\n"
      "[model_providers.larkspan-3]\nname = \"local\"\nbase_url = \"http://localhost:11434/v1\"\n"
      "wire_api = \"responses\"\n\n[model_providers.larkspan-4]\nname = \"local\"\nbase_url = "
      "\"http://localhost:11434/v1\"\nwire_api = \"chat\"\n";
  auto merged = cw::merge_backup_config(live, backup);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(
      *merged,
      "model = \"gpt-5\"\napproval_policy = \"never\"\n\n[model_providers.larkspan-9]\nname = \"Mine\"\n"
      "base_url = \"https://mine.example.com/v1\"\n\n[model_providers.larkspan-4]\nname = \"local\"\n"
      "base_url = \"http://localhost:11434/v1\"\nwire_api = \"chat\"\n\n[model_providers.ollama]\n"
      "name = \"local\"\nbase_url = \"http://localhost:11434/v1\"\n\n[model_providers.openai]\n"
      "base_url = \"https://corp.example.com/v1\"\nwire_api = \"chat\"\n");
  // The provider merge itself keeps them: the takeover's own text brings them in.
  EXPECT_NE(merge(live, backup).find("[model_providers.larkspan-3]"), std::string::npos);
  EXPECT_FALSE(cw::merge_backup_config("a = [", backup));
}

// A provider's text with a table under a built-in id of Codex's: every write moves it to a fresh
// id after the merge. Laid again over the file the first write left, the moved table takes its id
// back where it stands and the move gives it the same fresh id: no further copy. A table of the
// same data under an id of the user's, and one under an id of the program's form with other data,
// are not the provider's moved table and stay.
TEST(Merge, AProvidersMovedBuiltInTableIsMetAgainAndNotCopied) {
  std::string provider =
      "model_provider = \"custom\"\nmodel = \"m\"\n\n[model_providers.openai]\nname = \"Corp\"\n"
      "base_url = \"https://corp.example.com/v1\"\n\n[model_providers.custom]\nname = \"Relay\"\n"
      "base_url = \"https://relay.example.com/v1\"\n";
  const std::string live =
      "model = \"gpt-5\"\n\n[model_providers.mine]\nname = \"Corp\"\nbase_url = "
      "\"https://corp.example.com/v1\"\nwire_api = \"responses\"\n\n[model_providers.larkspan-7]\n"
      "name = \"Corp\"\nbase_url = \"https://corp.example.com/v1\"\nwire_api = \"chat\"\n";
  const auto lay = [&](std::string_view over) {
    auto text = merge(over, provider);
    auto moved = larkspan::codex_config::rename_reserved_provider_entries(text, false, false);
    EXPECT_TRUE(moved) << moved.error().display();
    return moved && *moved ? **moved : text;
  };
  const std::string once = lay(live);
  EXPECT_EQ(once,
            "model = \"m\"\nmodel_provider = \"custom\"\n\n[model_providers.mine]\nname = \"Corp\"\n"
            "base_url = \"https://corp.example.com/v1\"\nwire_api = \"responses\"\n\n"
            "[model_providers.larkspan-7]\nname = \"Corp\"\nbase_url = \"https://corp.example.com/v1\"\n"
            "wire_api = \"chat\"\n\n[model_providers.larkspan]\nname = \"Corp\"\n"
            "base_url = \"https://corp.example.com/v1\"\nwire_api = \"responses\"\n\n"
            "[model_providers.custom]\nname = \"Relay\"\nbase_url = \"https://relay.example.com/v1\"\n");
  EXPECT_EQ(lay(once), once);
  EXPECT_EQ(lay(lay(once)), once);
  // The same with the moved table the provider's current one: it stays current under its id.
  provider.replace(provider.find("\"custom\""), 8, "\"openai\"");
  const std::string current = lay(live);
  EXPECT_NE(current.find("model_provider = \"larkspan\""), std::string::npos) << current;
  EXPECT_EQ(lay(current), current);
}

TEST(Merge, SameConfigContentIgnoresTheWayATextIsWritten) {
  EXPECT_TRUE(cw::same_config_content("a = 1 # one\n[t]\nb = \"x\"\n\n[t.u]\nc = [1, 2]\n",
                                      "t = { u = { c = [ 1,2 ] }, b = 'x' }\n\na = 1    # one\n"));
  EXPECT_FALSE(cw::same_config_content("a = 1\n[t]\nb = \"x\"\n", "a = 1\n[t]\nb = \"y\"\n"));
  EXPECT_FALSE(cw::same_config_content("a = 1\n", "a = 1\nb = 2\n"));
  EXPECT_FALSE(cw::same_config_content("a = 1\nb = 2\n", "a = 1\n"));
  EXPECT_FALSE(cw::same_config_content("a = [", "a = ["));
  // A comment counts wherever it stands; a "#" in a string is none.
  EXPECT_TRUE(cw::same_config_content("# mine\na = 1 # one\n", "a = 1 # one\n\n# mine\n"));
  EXPECT_FALSE(cw::same_config_content("# mine\na = 1\n", "a = 1\n"));
  EXPECT_FALSE(cw::same_config_content("a = 1 # one\n", "a = 1 # two\n"));
  EXPECT_TRUE(cw::same_config_content("a = \"x#y\"\nb = 'p#q'\nc = \"\"\"\n#r\"\"\"\nd = '''#s'''\n",
                                      "d = '''#s'''\nc = \"\"\"\n#r\"\"\"\nb = 'p#q'\na = \"x#y\"\n"));
  EXPECT_FALSE(cw::same_config_content("a = \"x\\\"#y\"\n", "a = \"x\\\"#y\" # z\n"));
  constexpr std::string_view kLeftOut[] = {"desktop"};
  EXPECT_TRUE(cw::same_config_content("a = 1\n[desktop]\nx = 1\n", "a = 1\n", kLeftOut));
  EXPECT_TRUE(cw::same_config_content("a = 1\n[desktop]\nx = 1\n", "a = 1\n[desktop]\nx = 2\n", kLeftOut));
  EXPECT_FALSE(cw::same_config_content("a = 1\n[desktop]\nx = 1\n", "a = 2\n", kLeftOut));
}
