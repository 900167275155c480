#include "settings/app_config/legacy_config.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace larkspan::app_config {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

TEST(MultiAppConfigRecord, ReadTable) {
  struct Case {
    std::string name, input, written, error;
  };
  const std::string prompts_empty =
      R"("prompts":{"claude":{"prompts":{}},"claude-desktop":{"prompts":{}},"codex":{"prompts":{}}})";
  const std::vector<Case> cases = {
      {"empty object", "{}",
       R"({"version":2,"mcp":{"servers":{}},)" + prompts_empty + R"(,"common_config_snippets":{}})", ""},
      {"mcp without servers", R"({"mcp":{}})",
       R"({"version":2,"mcp":{},)" + prompts_empty + R"(,"common_config_snippets":{}})", ""},
      {"one kind", R"({"version":2,"codex":{"providers":{},"current":""}})",
       R"({"version":2,"codex":{"providers":{},"current":""},"mcp":{"servers":{}},)" + prompts_empty +
           R"(,"common_config_snippets":{}})",
       ""},
      {"stray text", R"({"other":"x"})", "", "invalid type: string \"x\", expected struct ProviderManager"},
      {"kind without current", R"({"claude":{"providers":{}}})", "", "missing field `current`"},
      {"version 3", R"({"version":3})",
       R"({"version":3,"mcp":{"servers":{}},)" + prompts_empty + R"(,"common_config_snippets":{}})", ""},
      {"version negative", R"({"version":-1})", "", "invalid value: integer `-1`, expected u32"},
      {"version text", R"({"version":"2"})", "", "invalid type: string \"2\", expected u32"},
      {"server without apps", R"({"mcp":{"servers":{"s":{"id":"s","name":"S","server":{}}}}})", "",
       "missing field `apps`"},
      {"apps empty", R"({"mcp":{"servers":{"s":{"id":"s","name":"S","server":{},"apps":{},"tags":[]}}}})",
       R"({"version":2,"mcp":{"servers":{"s":{"id":"s","name":"S","server":{},"apps":{"claude":false,"codex":false}}}},)" +
           prompts_empty + R"(,"common_config_snippets":{}})",
       ""},
      {"prompt without content", R"({"prompts":{"codex":{"prompts":{"p":{"id":"p","name":"n"}}}}})", "",
       "missing field `content`"},
      {"prompt as short array", R"({"prompts":{"codex":{"prompts":{"p":["p","n","c",null,true]}}}})", "",
       "invalid length 5, expected struct Prompt with 7 elements"},
      {"whole array", "[]", "", "invalid type: sequence, expected struct MultiAppConfig"},
  };
  for (const auto& c : cases) {
    auto value = record::parse_value(c.input);
    ASSERT_TRUE(value) << c.name;
    auto read = record::from_value<MultiAppConfig>(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(record::to_compact(*read), c.written) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.error) << c.name;
    }
  }
}

class LegacyConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return home_.data_dir() / "config.json"; }
  std::filesystem::path codex_dir() const { return home_.path() / ".codex"; }
  TempHome home_;
};

TEST_F(LegacyConfigTest, FirstLayoutIsRefused) {
  write_file(config_file(), R"({"providers":{},"current":"a"})");
  auto r = load_legacy_config(codex_dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "config.unsupported_v1");
  EXPECT_TRUE(r.error().en.ends_with("\n\n"));
  EXPECT_EQ(read_file(config_file()), R"({"providers":{},"current":"a"})");

  write_file(config_file(), R"({"providers":{},"current":"a","apps":1})");
  auto mismatch = load_legacy_config(codex_dir());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, AppErrorKind::Json);
}

TEST_F(LegacyConfigTest, EmptyObjectIsWrittenBackSortedWithTheImportedPrompt) {
  write_file(config_file(), "{}");
  write_file(codex_dir() / "AGENTS.md", "Be brief.\n");
  auto r = load_legacy_config(codex_dir());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->prompts.codex.prompts.size(), 1u);
  const auto& prompt = r->prompts.codex.prompts.begin()->second;
  EXPECT_EQ(prompt.content, "Be brief.\n");
  EXPECT_TRUE(prompt.id.starts_with("auto-imported-"));
  EXPECT_TRUE(prompt.enabled);

  const auto text = read_file(config_file());
  EXPECT_TRUE(text.starts_with(
      "{\n  \"common_config_snippets\": {},\n  \"mcp\": {\n    \"servers\": {}\n  },\n  \"prompts\": {"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  \"version\": 2\n}")) << text;
  EXPECT_EQ(read_file(home_.data_dir() / "config.json.bak"), "{}");
}

TEST_F(LegacyConfigTest, BlankAgentsFileImportsNothingAndNothingIsWrittenWhenUnchanged) {
  const std::string text = R"({"mcp":{"servers":{}},"prompts":{}})";
  write_file(config_file(), text);
  write_file(codex_dir() / "AGENTS.md", "  \n\n ");
  auto r = load_legacy_config(codex_dir());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->prompts.codex.empty());
  EXPECT_EQ(read_file(config_file()), text);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "config.json.bak"));
}

TEST_F(LegacyConfigTest, OldMcpListsMergeIntoTheUnifiedList) {
  write_file(config_file(), R"({
    "prompts": {"codex": {"prompts": {"x": {"id": "x", "name": "x", "content": "c"}}}},
    "mcp": {
      "claude": {"servers": {
        "same": {"enabled": true, "server": {"command": "a", "args": [1]}, "name": "Same", "tags": ["t", 3]},
        "diff": {"enabled": false, "server": {"command": "c"}},
        "bare": "just text"}},
      "codex": {"servers": {
        "same": {"enabled": false, "server": {"args": [1], "command": "a"}},
        "diff": {"server": {"command": "other"}},
        "off": {"enabled": false, "server": {}}}},
      "claude-desktop": {"servers": {"kept": {}}}
    }})");
  auto r = load_legacy_config(codex_dir());
  ASSERT_TRUE(r) << r.error().display();
  const auto& servers = *r->mcp.servers;
  ASSERT_EQ(servers.size(), 4u);
  const auto* same = servers.get("same");
  EXPECT_EQ(same->name, "Same");
  EXPECT_TRUE(same->apps.claude);
  EXPECT_FALSE(same->apps.codex);
  EXPECT_EQ(same->tags, std::vector<std::string>{"t"});
  const auto* diff = servers.get("diff");
  EXPECT_EQ(record::to_compact(diff->server), R"({"command":"c"})");  // the first read wins
  EXPECT_FALSE(diff->apps.claude);
  EXPECT_TRUE(diff->apps.codex);
  const auto* bare = servers.get("bare");
  EXPECT_EQ(bare->name, "bare");
  EXPECT_TRUE(bare->apps.claude);
  EXPECT_EQ(record::to_compact(bare->server), "{}");
  EXPECT_FALSE(servers.get("off")->apps.codex);
  EXPECT_TRUE(r->mcp.claude.empty());
  EXPECT_TRUE(r->mcp.codex.empty());
  EXPECT_EQ(r->mcp.claude_desktop.servers.size(), 1u);

  const auto text = read_file(config_file());
  EXPECT_NE(text.find("\"claude-desktop\": {\n      \"servers\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"tags\": []"), std::string::npos);
}

TEST_F(LegacyConfigTest, OldCommonSnippetMovesAndForcesASave) {
  write_file(
      config_file(),
      R"({"mcp":{"servers":{}},"prompts":{"claude":{"prompts":{"p":{"id":"p","name":"n","content":"c"}}}},)"
      R"("common_config_snippets":{"claude":"old"},"claude_common_config_snippet":"new"})");
  auto r = load_legacy_config(codex_dir());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->common_config_snippets.claude, "new");
  EXPECT_FALSE(r->claude_common_config_snippet);
  const auto text = read_file(config_file());
  EXPECT_EQ(text.find("claude_common_config_snippet"), std::string::npos);
  EXPECT_NE(text.find("\"claude\": \"new\""), std::string::npos);
}

TEST_F(LegacyConfigTest, MissingFileBuildsAndSavesTheDefault) {
  auto r = load_legacy_config(codex_dir());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, default_multi_app_config());
  EXPECT_EQ(r->apps.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(config_file()));
}

TEST_F(LegacyConfigTest, SecondSaveReplacesTheBackup) {
  auto config = default_multi_app_config();
  ASSERT_TRUE(save_legacy_config(config));
  const auto first = read_file(config_file());
  config.version = 7;
  ASSERT_TRUE(save_legacy_config(config));
  EXPECT_EQ(read_file(home_.data_dir() / "config.json.bak"), first);
  EXPECT_NE(read_file(config_file()).find("\"version\": 7"), std::string::npos);
}

TEST_F(LegacyConfigTest, BrokenTextIsAJsonErrorNamingTheFile) {
  write_file(config_file(), "{nope");
  auto r = load_legacy_config(codex_dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::Json);
  EXPECT_NE(r.error().path.find("config.json"), std::string::npos);
  EXPECT_EQ(read_file(config_file()), "{nope");
}

}  // namespace
}  // namespace larkspan::app_config
