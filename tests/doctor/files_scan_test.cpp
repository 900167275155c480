// The files half of the doctor on real files in a temporary home.
#include "doctor/files_scan.hpp"

#include <gtest/gtest.h>

#include "doctor/doctor_fixture.hpp"

namespace larkspan::doctor::files {
namespace {

namespace fs = std::filesystem;

using testing::codes;
using testing::find_code;

class FilesScanTest : public testing::DoctorHome {
 protected:
  DoctorReport scan(const std::optional<fs::path>& project = std::nullopt) {
    return doctor_files_task(DoctorReport{}, codex_dir(), home.path(), canonical_or_keep(codex_dir()),
                             project);
  }
  std::vector<const DoctorCheck*> all(const DoctorReport& report, std::string_view code) {
    std::vector<const DoctorCheck*> out;
    for (const auto& c : report.checks)
      if (c.code == code) out.push_back(&c);
    return out;
  }
};

TEST_F(FilesScanTest, ConfigRecoverySideFiles) {
  fs::create_directories(codex_dir());
  auto clear = scan();
  ASSERT_EQ(all(clear, "configRecoveryClear").size(), 1u);
  EXPECT_EQ(clear.checks.front().code, "configRecoveryClear");
  EXPECT_EQ(clear.checks.front().subject, codex_dir().string());

  write(codex_dir() / "larkspan-config-pending.json", "{}");
  write(codex_dir() / "larkspan-config-conflict.json", "{}");
  auto both = scan();
  EXPECT_EQ(both.checks[0].code, "configRecoveryPending");
  EXPECT_EQ(both.checks[1].code, "configRecoveryConflict");
  EXPECT_EQ(find_code(both, "configRecoveryClear"), nullptr);

  fs::remove(codex_dir() / "larkspan-config-pending.json");
  fs::create_directory(codex_dir() / "larkspan-config-pending.json");
  EXPECT_EQ(scan().checks[0].code, "configRecoveryUnreadable");
}

TEST_F(FilesScanTest, EmptyHomeUsesDefaultsAndEndsWithScope) {
  fs::create_directories(codex_dir());
  auto report = scan();
  EXPECT_NE(find_code(report, "configDefaults"), nullptr);
  EXPECT_EQ(find_code(report, "configActive"), nullptr);
  EXPECT_EQ(find_code(report, "homeMismatch"), nullptr);
  EXPECT_EQ(find_code(report, "alternateHome"), nullptr);
  EXPECT_EQ(report.checks.back().code, "scope");
  EXPECT_EQ(report.checks.back().subject, "");
}

TEST_F(FilesScanTest, BrokenThirdLineIsInvalidTomlAndNotMerged) {
  write(codex_dir() / "config.toml", "model = \"a\"\n\nthis is = = broken\n");
  const fs::path project = home.path() / "work";
  write(project / ".git" / "HEAD", "ref");
  write(project / ".codex" / "config.toml", "model = \"b\"\n");
  write(codex_dir() / "config.toml.keep", "");
  auto report = scan(project);
  const auto* invalid = find_code(report, "invalidToml");
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->status, "fail");
  EXPECT_EQ(invalid->evidence, std::vector<std::string>{"line 3"});
  EXPECT_EQ(find_code(report, "configOverride"), nullptr);
}

TEST_F(FilesScanTest, TrustedProjectLayerOverridesAndUntrustedIsInactive) {
  const fs::path project = home.path() / "work" / "app" / "src";
  fs::create_directories(project);
  fs::create_directories(home.path() / "work" / ".git");
  for (const bool trusted : {true, false}) {
    write(codex_dir() / "config.toml", "model = \"a\"\nsame = 1\n[projects.\"" +
                                           (home.path() / "work").string() + "\"]\ntrust_level = \"" +
                                           (trusted ? "trusted" : "untrusted") + "\"\n");
    write(home.path() / "work" / ".codex" / "config.toml", "model = \"b\"\nsame = 1\n");
    auto report = scan(project);
    if (trusted) {
      const auto* override_check = find_code(report, "configOverride");
      ASSERT_NE(override_check, nullptr);
      EXPECT_EQ(override_check->subject, (home.path() / "work" / ".codex" / "config.toml").string());
      EXPECT_EQ(override_check->evidence,
                (std::vector<std::string>{(codex_dir() / "config.toml").string(), "model"}));
      EXPECT_EQ(all(report, "configActive").size(), 2u);
    } else {
      EXPECT_EQ(find_code(report, "configOverride"), nullptr);
      ASSERT_NE(find_code(report, "projectConfigInactive"), nullptr);
    }
  }
}

TEST_F(FilesScanTest, ProviderAndReferenceChecks) {
  struct Case {
    std::string config;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"model_provider = \"custom\"\n", {"missingProvider"}},
      {"model_provider = \"ollama\"\n", {}},
      {"model_provider = \"custom\"\n[model_providers.custom]\nname = \"x\"\n", {}},
      {"model_instructions_file = \"relative/missing.md\"\n", {}},
      {"model_instructions_file = \"/definitely/missing.md\"\n", {"missingReference"}},
  };
  for (const auto& c : cases) {
    write(codex_dir() / "config.toml", c.config);
    auto report = scan();
    std::vector<std::string> got;
    for (const auto& check : report.checks)
      if (check.code == "missingProvider" || check.code == "missingReference") got.push_back(check.code);
    EXPECT_EQ(got, c.expected) << c.config;
  }
}

TEST_F(FilesScanTest, PluginScopeCountsThePluginTables) {
  struct Case {
    std::string config;
    std::string subject;
    std::vector<std::string> evidence;
  };
  const std::vector<Case> cases = {
      {"[plugins.foo]\nenabled = true\n\n[plugins.bar]\n", "2", {"bar", "foo"}},
      {"plugins = {}\n", "0", {}},
  };
  for (const auto& c : cases) {
    write(codex_dir() / "config.toml", c.config);
    auto report = scan();
    const auto* found = find_code(report, "pluginScope");
    ASSERT_NE(found, nullptr) << c.config;
    EXPECT_EQ(found->category, "skills");
    EXPECT_EQ(found->subject, c.subject) << c.config;
    EXPECT_EQ(found->evidence, c.evidence) << c.config;
  }
}

TEST_F(FilesScanTest, FileSizeLimit) {
  std::string body = "a = 1\n";
  body.resize(kMaxFileBytes, ' ');
  write(codex_dir() / "config.toml", body);
  EXPECT_NE(find_code(scan(), "configActive"), nullptr);
  write(codex_dir() / "config.toml", body + " ");
  auto report = scan();
  EXPECT_EQ(find_code(report, "configActive"), nullptr);
  ASSERT_NE(find_code(report, "fileLimit"), nullptr);
  EXPECT_EQ(find_code(report, "fileLimit")->category, "config");
}

TEST_F(FilesScanTest, KeyPathsQuoteUnusualKeys) {
  auto parsed = toml_edit::parse_tomlpp("[tools]\n\"my.key\" = 1\nplain = [1]\n");
  ASSERT_TRUE(parsed);
  auto keys = flatten_toml_keys(parsed.table());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].first, "tools.\"my.key\"");
  EXPECT_EQ(keys[1].first, "tools.plain");
}

TEST_F(FilesScanTest, InstructionFiles) {
  write(codex_dir() / "AGENTS.override.md", "override");
  write(codex_dir() / "AGENTS.md", std::string(120, 'x'));
  write(codex_dir() / "config.toml",
        "project_doc_fallback_filenames = [\"README.md\"]\nproject_doc_max_bytes = 100\n");
  const fs::path root = home.path() / "repo";
  const fs::path project = root / "pkg";
  fs::create_directories(root / ".git");
  write(root / "AGENTS.md", std::string(60, 'y'));
  write(project / "AGENTS.md", "  \n");
  write(project / "README.md", std::string(60, 'y'));
  write(project / "CLAUDE.md", "ignored");
  auto report = scan(project);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : report.checks)
    if (c.category == "instructions") got.emplace_back(c.code, fs::path(c.subject).filename().string());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"instructionsFound", "AGENTS.override.md"}, {"shadowedInstructions", "AGENTS.md"},
      {"instructionsFound", "AGENTS.md"},          {"emptyInstructions", "AGENTS.md"},
      {"shadowedInstructions", "README.md"},       {"ignoredInstructions", "CLAUDE.md"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(find_code(report, "instructionsFound")->evidence, std::vector<std::string>{"8 bytes"});
  EXPECT_EQ(find_code(report, "instructionsLimit"), nullptr);  // 60 bytes counted of 100

  write(project / "AGENTS.md", std::string(60, 'y'));  // identical to the root's text
  auto second = scan(project);
  const auto* duplicate = find_code(second, "duplicateInstructions");
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ(duplicate->evidence, std::vector<std::string>{(root / "AGENTS.md").string()});
  ASSERT_NE(find_code(second, "instructionsLimit"), nullptr);
  EXPECT_EQ(find_code(second, "instructionsLimit")->subject, "120 / 100 bytes");
}

TEST_F(FilesScanTest, EnvironmentVariables) {
  std::vector<std::unique_ptr<larkspan::testing::ScopedEnv>> cleared;
  for (const char* name : {"CODEX_SQLITE_HOME", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN", "CODEX_CA_CERTIFICATE",
                           "SSL_CERT_FILE", "OPENAI_BASE_URL", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"})
    cleared.push_back(std::make_unique<larkspan::testing::ScopedEnv>(name, std::nullopt));
  larkspan::testing::ScopedEnv key("OPENAI_API_KEY", "sk-test");
  larkspan::testing::ScopedEnv mixed("Http_Proxy", "http://x");
  larkspan::testing::ScopedEnv custom("MY_KEY", std::nullopt);
  write(codex_dir() / "config.toml",
        "model_provider = \"custom\"\n[model_providers.custom]\nenv_key = \"MY_KEY\"\n");
  auto missing = scan();
  std::vector<std::string> env_codes;
  for (const auto& c : missing.checks)
    if (c.category == "environment") env_codes.push_back(c.code + ":" + c.subject);
  EXPECT_EQ(env_codes, (std::vector<std::string>{"envProcess:OPENAI_API_KEY", "envRequiredMissing:MY_KEY",
                                                 "envScope:Codex"}));

  larkspan::testing::ScopedEnv set("MY_KEY", "value");
  env_codes.clear();
  for (const auto& c : scan().checks)
    if (c.category == "environment") env_codes.push_back(c.code + ":" + c.subject);
  EXPECT_EQ(env_codes, (std::vector<std::string>{"envProcess:MY_KEY", "envProcess:OPENAI_API_KEY",
                                                 "envRequiredPresent:MY_KEY", "envScope:Codex"}));

  write(codex_dir() / "config.toml",
        "model_provider = \"custom\"\n[model_providers.custom]\nenv_key = \"MY-KEY\"\n");
  EXPECT_EQ(find_code(scan(), "envRequiredMissing"), nullptr);
}

}  // namespace
}  // namespace larkspan::doctor::files
