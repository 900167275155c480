// Codex home, file readers, parse errors and the program's own URLs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/config/paths.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/toml_read_error.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"
#include "test_tokens.hpp"

namespace cc = larkspan::codex_config;
namespace fs = std::filesystem;
using larkspan::testing::local_mcp_url;
using larkspan::testing::route_token;
using larkspan::testing::takeover_base_url;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

TEST(CodexHome, DefaultAndEnvironment) {
  TempHome home;
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(cc::get_codex_config_dir(), home.path() / ".codex");
  EXPECT_EQ(cc::get_codex_config_path(), home.path() / ".codex" / "config.toml");
  EXPECT_TRUE(cc::require_default_codex_dir().has_value());
  ::setenv("CODEX_HOME", (home.path() / "codex-test").c_str(), 1);
  EXPECT_EQ(cc::get_codex_config_dir(), home.path() / "codex-test");
  auto r = cc::require_default_codex_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("ChatGPT desktop only uses the default ~/.codex directory", 0), 0u);
  ::unsetenv("CODEX_HOME");
}

TEST(CodexHome, ConfigDirSetting) {
  TempHome home;
  ::unsetenv("CODEX_HOME");
  larkspan::settings::testing::reset_settings_store();
  ASSERT_TRUE(larkspan::settings::update_app_settings(
      [](larkspan::settings::AppSettings& s) { s.codex_config_dir = "~/codex-test"; }));
  auto profile = larkspan::config::get_profile_dir();
  ASSERT_TRUE(profile);
  EXPECT_EQ(cc::get_codex_config_dir(), *profile / "codex-test");
  EXPECT_FALSE(cc::require_default_codex_dir().has_value());
  ::setenv("CODEX_HOME", (home.path() / "env-home").c_str(), 1);
  EXPECT_EQ(cc::get_codex_config_dir(), home.path() / "env-home") << "CODEX_HOME comes first";
  ::unsetenv("CODEX_HOME");
  larkspan::settings::testing::reset_settings_store();
}

TEST(CodexHome, ReadingConfigAndBoundedFiles) {
  TempHome home;
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(cc::read_codex_config_text().value(), "");
  write_file(cc::get_codex_config_path(), "model = \"x\"\n");
  EXPECT_EQ(cc::read_codex_config_text().value(), "model = \"x\"\n");

  fs::path f = home.path() / "f.bin";
  write_file(f, std::string(10, 'x'));
  EXPECT_EQ(cc::read_file_bytes(f, 10).value().size(), 10u);
  auto big = cc::read_file_bytes(f, 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "设置错误: 文件 " + f.string() + " 超过大小上限 9 字节");
  // A file whose size at the open is within the limit and whose read brings more: the
  // kernel's own files give a size of 0 and then their text, as a file appended to
  // between the open and the read does.
  const fs::path grown = "/proc/self/status";
  auto grew = cc::read_file_bytes(grown, 9);
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().display(), "设置错误: 文件 /proc/self/status 超过大小上限 9 字节（读取期间增长）");
  auto dir = cc::read_file_bytes(home.path(), 9);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().display().find("不是普通文件"), std::string::npos);
  auto missing = cc::read_file_bytes(home.path() / "none", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, larkspan::AppErrorKind::Io);
}

TEST(ParseErrors, OneLineWithLocationAndNoCredential) {
  EXPECT_EQ(cc::compose_toml_error_text("TOML parse error at line 3, column 7\n  |\nmore",
                                        "bad value\nsecond line"),
            "bad value; second line (line 3, column 7)");
  EXPECT_EQ(cc::compose_toml_error_text("short", " msg "), "msg");
  std::string token = route_token();
  std::string msg =
      cc::compose_toml_error_text("TOML parse error at line 1, column 1", "near http://x/u/" + token + "/v1");
  EXPECT_EQ(msg.find(token), std::string::npos);
  EXPECT_NE(msg.find("/u/lkdev_rtk_<redacted>/v1"), std::string::npos);

  // The plain reader's errors read the same way.
  auto plain = larkspan::toml_edit::parse_tomlpp("x = 1\ny = [\n");
  ASSERT_FALSE(plain);
  const auto read_error = cc::format_toml_read_error(plain.error());
  EXPECT_TRUE(read_error.ends_with(")")) << read_error;
  EXPECT_NE(read_error.find(" (line "), std::string::npos) << read_error;
  EXPECT_EQ(read_error.find('\n'), std::string::npos) << read_error;

  auto v = cc::validate_config_toml("a = \n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, larkspan::AppErrorKind::Toml);
  EXPECT_EQ(v.error().path, "config.toml");
  EXPECT_NE(v.error().message.find("(line 1, column"), std::string::npos);
  EXPECT_TRUE(cc::validate_config_toml("  \n"));
}

TEST(RouteUrls, TokenAndLocalRouteForms) {
  std::string t = route_token();
  EXPECT_TRUE(cc::is_local_route_token(t));
  EXPECT_TRUE(cc::is_local_route_token(route_token('A')));
  EXPECT_FALSE(cc::is_local_route_token(t.substr(0, 73)));
  EXPECT_FALSE(cc::is_local_route_token(t + "a"));
  EXPECT_FALSE(cc::is_local_route_token(std::string(t).replace(20, 1, "g")));

  struct Case {
    std::string url;
    bool mcp;
  } cases[] = {
      {"http://localhost:15721/u/" + t + "/mcp/", true},
      {"http://127.0.0.2/u/" + t + "/mcp", true},
      {"http://[::1]:1/u/" + t + "/mcp", true},
      {"  http://localhost:15721/u/" + t + "/mcp  ", true},
      {"http://localhost:15721/u/" + t + "/mcp?x=1", false},
      {"https://localhost:15721/u/" + t + "/mcp", false},
      {"http://localhost:15721/u/" + t + "/v1/mcp", false},
      {"http://10.0.0.1/u/" + t + "/mcp", false},
      {"http://user@localhost:15721/u/" + t + "/mcp", false},
      {"http://user:secret@127.0.0.1:15721/u/" + t + "/mcp", false},
      {"http://:secret@[::1]:15721/u/" + t + "/mcp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::is_local_route_url(c.url, "mcp"), c.mcp) << c.url;
  EXPECT_EQ(cc::mcp_server_url_for(takeover_base_url() + "///"), local_mcp_url());
  EXPECT_EQ(cc::mcp_server_url_for("https://api.example.com/v1"), std::nullopt);
}

TEST(RouteUrls, TakeoverUrlTest) {
  std::string t = route_token();
  struct Case {
    std::string url;
    bool takeover;
  } cases[] = {
      {"http://127.0.0.1:15721/u/" + t + "/v1", true},
      {" http://localhost/u/" + t + "/v1// ", true},
      {"http://[::1]:9/u/" + t + "/v1", true},
      {"https://127.0.0.1:15721/u/" + t + "/v1", false},
      {"http://127.0.0.1:15721/u/" + t + "/mcp", false},
      {"http://127.0.0.1:15721/x/u/" + t + "/v1", false},
      {"http://127.0.0.1:15721/u/" + t + "/v1/extra", false},
      {"http://127.0.0.1:15721/u/" + t.substr(1) + "/v1", false},
      {"http://127.0.0.2:15721/u/" + t + "/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::is_takeover_url(c.url), c.takeover) << c.url;
}

TEST(RouteUrls, LocalMcpServerEntries) {
  std::string t = route_token();
  auto entry = [](std::string url) {
    cc::Item i = cc::Item::table();
    i.set("url", cc::Item::string(url));
    return i;
  };
  EXPECT_TRUE(cc::is_local_mcp_server(entry("http://127.0.0.1:15721/u/" + t + "/mission/mcp")));
  EXPECT_TRUE(cc::is_local_mcp_server(entry("http://127.0.0.1:15721/u/" + t + "/mcp")));
  EXPECT_FALSE(cc::is_local_mcp_server(entry("http://127.0.0.1:15721/u/" + t + "/other/mcp")));
  EXPECT_FALSE(cc::is_local_mcp_server(cc::Item::string("x")));
}

TEST(Readers, SingleKeys) {
  auto doc = cc::Document::parse(
      "model = \" m \"\nmodel_provider = \"p\"\nmodel_reasoning_effort = \"high\"\nmodel_context_window = 0\n"
      "model_providers = { p = { name = \"\", base_url = \" https://x/v1// \" } }\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(cc::get_root_string(*doc, "model"), "m");
  EXPECT_EQ(cc::get_provider_name(*doc, "p"), "");
  EXPECT_EQ(cc::get_provider_base_url(*doc, "p"), "https://x/v1");
  auto sel = cc::get_model_and_effort(doc->to_string());
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->provider_id, "p");
  EXPECT_EQ(sel->model, "m");
  EXPECT_EQ(sel->reasoning_effort, "high");
  EXPECT_EQ(cc::get_model_and_effort("model = \"m\"\n"), std::nullopt);
  EXPECT_EQ(cc::get_model_context_window("model_context_window = 0\n"), std::nullopt);
  EXPECT_EQ(cc::get_model_context_window("model_context_window = \"5\"\n"), std::nullopt);
  EXPECT_EQ(cc::get_model_context_window("model_context_window = 200000\n"), 200000);
  EXPECT_EQ(cc::get_model_provider_base_url(doc->to_string()), " https://x/v1// ") << "untrimmed";
  EXPECT_EQ(
      cc::get_model_provider_base_url("model_provider = \"p\"\n[model_providers.p]\nbase_url = \" u \"\n"),
      " u ");
  EXPECT_EQ(cc::get_model_provider_base_url("base_url = \"top\"\n"), "top");

  cc::CodexModelSelection choice{"p", std::nullopt, "new-model ", std::nullopt};
  cc::set_model_and_effort(*doc, choice);
  EXPECT_EQ(doc->get_string({"model"}), "new-model ");
  EXPECT_FALSE(doc->contains({"model_reasoning_effort"}));
  // The same choice again leaves the lines as they are written.
  constexpr std::string_view kWritten = "model = 'gpt-5.5' # mine\nmodel_reasoning_effort = 'high'\n";
  auto same = cc::parse_document(kWritten);
  ASSERT_TRUE(same);
  cc::set_model_and_effort(*same, {"p", std::nullopt, "gpt-5.5", "high"});
  EXPECT_EQ(same->to_string(), kWritten);
  EXPECT_EQ(cc::get_openai_api_key(boost::json::parse(R"({"OPENAI_API_KEY":"  sk-1 "})")), "sk-1");
  EXPECT_EQ(cc::get_openai_api_key(boost::json::parse(R"({"OPENAI_API_KEY":"  "})")), std::nullopt);
  EXPECT_EQ(cc::get_openai_api_key(boost::json::parse(R"([1])")), std::nullopt);
}
