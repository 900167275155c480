// The `claim_lk_dev_config` command as the login vault feature registers it: its
// arguments, and refusals that come before anything is sent or written.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "codex/login_cache/receipt_file.hpp"
#include "commands/command_table.hpp"
#include "login_vault/feature.hpp"
#include "support/temp_home.hpp"

namespace larkspan::login_vault {
namespace {

TEST(ClaimCommand, RefusesBadArgumentsAndCodesBeforeSendingAnything) {
  larkspan::testing::TempHome home;
  commands::CommandTable table;
  commands::FeatureContext context;
  context.table = &table;
  const auto vault = feature();
  EXPECT_EQ(vault.name, "login_vault");
  ASSERT_TRUE(vault.register_commands(table, context));

  struct Case {
    std::string payload;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({"code":"VYQ3.x"})", ""},  // no console: an argument error
      {R"({"controlPlaneUrl":"http://127.0.0.1:9"})", ""},
      {R"({"controlPlaneUrl":"http://127.0.0.1:9","code":"VYQ3.abc"})", "配置与登录 Key 格式无效"},
      {R"({"controlPlaneUrl":"http://127.0.0.1:9","code":"VYQ2.abc"})", "当前版本仅支持 VYQ3 设备连接码"},
      {R"({"controlPlaneUrl":"http://127.0.0.1:9","code":")" + std::string(200, 'A') + R"("})",
       "配置与登录 Key 格式无效"},
  };
  for (const auto& c : cases) {
    auto outcome = commands::invoke_and_wait(table, "claim_lk_dev_config",
                                             commands::Payload(boost::json::parse(c.payload)));
    ASSERT_FALSE(outcome.ok) << c.payload;
    const std::string error = outcome.error_text();
    EXPECT_FALSE(error.empty()) << c.payload;
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.payload << ": " << error;
  }
  EXPECT_FALSE(std::filesystem::exists(codex_login_cache::get_receipt_path()));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".codex" / "auth.json"));
}

}  // namespace
}  // namespace larkspan::login_vault
