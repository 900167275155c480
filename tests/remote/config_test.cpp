#include "remote/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote::config {
namespace {

using larkspan::testing::ScopedEnv;
using larkspan::testing::TempHome;

TEST(RemoteConfigFile, LivesUnderTheHomeUnlessTheVariableNamesAFile) {
  TempHome home;
  {
    ScopedEnv empty("LARKSPAN_REMOTE_CONFIG", "");
    EXPECT_EQ(remote_config_path(), home.path() / ".config" / "larkspan-remote" / "config.json");
  }
  ScopedEnv set("LARKSPAN_REMOTE_CONFIG", (home.path() / "x.json").string());
  EXPECT_EQ(remote_config_path(), home.path() / "x.json");
}

TEST(RemoteConfigFile, LoadsDefaultsPartialFilesAndRefusesDamagedOnes) {
  TempHome home;
  ScopedEnv set("LARKSPAN_REMOTE_CONFIG", std::nullopt);
  const auto path = remote_config_path();
  auto missing = load_remote_config();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->endpoint, default_relay_origin());
  EXPECT_FALSE(std::filesystem::exists(path));
  struct Case {
    std::string text;
    bool ok;
    std::string endpoint;
    bool auto_start;
  };
  const std::vector<Case> cases = {
      {"{}", true, default_relay_origin(), false},
      {R"({"autoStart": true, "extra": 1})", true, default_relay_origin(), true},
      {R"({"endpoint":" https://remote.larkspan.app/ "})", true, default_relay_origin(), false},
      {R"({"endpoint":"wss://r.example:8443"})", true, "wss://r.example:8443", false},
      {"", false, "", false},
      {R"({"endpoint":)", false, "", false},
      {R"({"key":null})", false, "", false},
      {R"({"autoStart":"yes"})", false, "", false},
      {R"({"key":"a","key":"b"})", false, "", false},
  };
  for (const auto& c : cases) {
    larkspan::testing::write_file(path, c.text);
    auto loaded = load_remote_config();
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(loaded->endpoint, c.endpoint) << c.text;
      EXPECT_EQ(loaded->autoStart, c.auto_start) << c.text;
    } else {
      EXPECT_TRUE(loaded.error().starts_with("无法读取远程使用设置。\n")) << loaded.error();
      EXPECT_EQ(larkspan::testing::read_file(path), c.text);
    }
  }
  RemoteConfig config;
  config.key = "k";
  ASSERT_TRUE(save_remote_config(config));
  EXPECT_EQ(larkspan::testing::read_file(path), "{\n  \"endpoint\": \"" + default_relay_origin() +
                                                    "\",\n  \"key\": \"k\",\n  \"autoStart\": false\n}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(RemoteConfigFile, KeyStates) {
  RemoteConfig config;
  config.key = "   ";
  EXPECT_TRUE(std::holds_alternative<Missing>(pairing_secret(config)));
  config.key = std::string(kTokenPrefix) + "AAAA";
  EXPECT_TRUE(std::holds_alternative<crypto::SecureChannelError>(pairing_secret(config)));
  auto secret = *crypto::new_pairing_secret();
  config.key = crypto::format_pairing_token(secret);
  EXPECT_EQ(std::get<crypto::SecretBytes>(pairing_secret(config)).view(), secret.view());
}

TEST(RemoteConfigFile, RoomApiAndWebClientUrls) {
  struct Case {
    std::string endpoint;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example:8443/some/path?x=1#frag", "https://relay.example:8443/api/remote/room?room=ab12"},
      {" ws://127.0.0.1:9/ ", "http://127.0.0.1:9/api/remote/room?room=ab12"},
      {"https://relay.example", "https://relay.example/api/remote/room?room=ab12"},
      {"ftp://relay.example", std::string(kSchemeText)},
      {"relay.example", std::string(kInvalidUrlText)},
  };
  for (const auto& c : cases) {
    auto url = validate_relay_url(c.endpoint, "ab12");
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.endpoint;
  }
  EXPECT_EQ(web_client_url("wss://relay.example/", " tok "), "https://relay.example/#tok");
  EXPECT_EQ(web_client_url("https://relay.example", "tok"), "https://relay.example/#tok");
  EXPECT_EQ(web_client_url("ws://h//", "t"), "http://h/#t");
  EXPECT_EQ(web_client_url("", "t"), "/#t");
}

}  // namespace
}  // namespace larkspan::remote::config
