// The check that a client presents exactly this computer's ChatGPT login before
// anything official is sent for it: every refusal with its text, a local login
// that is missing or cannot be read, and the accepted token's fingerprint.
#include "proxy/endpoints/official_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/support/clock_text.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "service_identity/seat_deadline.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::endpoints {
namespace {

enum class Kind { Accepted, Client, Local };

Kind kind_of(const OfficialAuth& outcome) {
  if (std::holds_alternative<OfficialAuthAccepted>(outcome)) return Kind::Accepted;
  return std::holds_alternative<OfficialAuthRefusedClient>(outcome) ? Kind::Client : Kind::Local;
}

std::string text_of(const OfficialAuth& outcome) {
  if (const auto* c = std::get_if<OfficialAuthRefusedClient>(&outcome)) return c->text;
  if (const auto* l = std::get_if<OfficialAuthRefusedLocal>(&outcome)) return l->text;
  return {};
}

core::Headers authorizations(std::initializer_list<std::string> values) {
  core::Headers headers;
  for (const auto& v : values) headers.append("Authorization", v);
  return headers;
}

class OfficialAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    ASSERT_TRUE(settings::set_language("en"));
  }
  void TearDown() override { settings::testing::reset_settings_store(); }

  void write_login(std::string_view text) const {
    testing::write_file(auth_file(), text);
    ::chmod(auth_file().c_str(), 0600);
  }
  std::filesystem::path auth_file() const { return home.path() / ".codex" / "auth.json"; }

  testing::TempHome home;
  testing::ScopedEnv codex_home{"CODEX_HOME", (home.path() / ".codex").string()};
};

TEST_F(OfficialAuthTest, TheClientMustPresentExactlyThisComputersLogin) {
  write_login(R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-local","account_id":"acct-1"}})");
  struct Case {
    core::Headers headers;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {authorizations({}), Kind::Client,
       "The client sent no Authorization header, so the official request was refused."},
      {authorizations({"Bearer tok-local", "Bearer tok-local"}), Kind::Client,
       "The client sent more than one Authorization header, so the request was refused."},
      {authorizations({"Bearer t\xC3\xB6k"}), Kind::Client,
       "The Authorization header contains invalid characters."},
      {authorizations({"Bearer tok\x01"}), Kind::Client,
       "The Authorization header contains invalid characters."},
      {authorizations({"BEARER tok-local"}), Kind::Client,
       "The Authorization header is not a Bearer token, so the request was refused."},
      {authorizations({"Bearer    "}), Kind::Client,
       "The Authorization header is not a Bearer token, so the request was refused."},
      {authorizations({"Bearer someone-else"}), Kind::Client,
       "The client bearer is not this computer's ChatGPT login, so the official request was refused."},
      {authorizations({"Bearer tok-local\t"}), Kind::Accepted, ""},
      {authorizations({"bearer tok-local  "}), Kind::Accepted, ""},
  };
  for (const auto& c : cases) {
    const auto outcome = load_official_auth(c.headers);
    EXPECT_EQ(kind_of(outcome), c.kind) << c.text;
    EXPECT_EQ(text_of(outcome), c.text);
  }

  // The fingerprint follows the token: the same login gives the same one, another login another.
  const auto first = std::get<OfficialAuthAccepted>(load_official_auth(authorizations({"Bearer tok-local"})));
  EXPECT_EQ(
      std::get<OfficialAuthAccepted>(load_official_auth(authorizations({"bearer tok-local "}))).fingerprint,
      first.fingerprint);
  write_login(R"({"tokens":{"access_token":"tok-other"}})");
  const auto other = std::get<OfficialAuthAccepted>(load_official_auth(authorizations({"Bearer tok-other"})));
  EXPECT_NE(other.fingerprint, first.fingerprint);

  // A token stored with JSON escapes is compared in its decoded form.
  write_login(R"({"tokens":{"access_token":"tok\u002dlocal\/x"}})");
  EXPECT_EQ(kind_of(load_official_auth(authorizations({"Bearer tok-local/x"}))), Kind::Accepted);
  EXPECT_EQ(kind_of(load_official_auth(authorizations({"Bearer tok\\u002dlocal\\/x"}))), Kind::Client);
}

TEST_F(OfficialAuthTest, AnEndedSeatRefusesBeforeTheLoginIsRead) {
  write_login(R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-local","account_id":"acct-1"}})");
  const std::string claim = "AAAAAAAAAAAAAAAAAAAAAA";
  auto receipt = codex_login_cache::build_vault_receipt({claim, "cred-1", 2, 3},
                                                        "https://console.larkspan.dev", std::nullopt);
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(codex_login_cache::save_vault_record(codex_login_cache::get_receipt_path(), *receipt));
  const auto ask = [] { return load_official_auth(authorizations({"Bearer tok-local"})); };
  const std::string past =
      clock_text::utc_seconds_z(std::chrono::system_clock::now() - std::chrono::hours(1));
  const std::string future =
      clock_text::utc_seconds_z(std::chrono::system_clock::now() + std::chrono::hours(1));
  struct Case {
    std::optional<std::string> credential;  // none: no marker
    std::string seat_end;
    std::string language;
    std::string text;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"cred-1", past, "en",
       "The ChatGPT seat behind this connection has ended, so the official request was refused. Please ask "
       "your "
       "team administrator, or reconnect in Larkspan with a new connection code."},
      {"cred-1", past, "zh",
       "此连接使用的 ChatGPT 席位已到期，官方请求未发出。请联系团队管理员，或在 Larkspan "
       "中使用新的连接码重新连接。"},
      {"cred-1", future, "en", ""},
      {"cred-0", past, "en", ""},  // an earlier connection's seat
      {"cred-1", "not a time", "en", ""},
      {std::nullopt, "", "en", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings::set_language(c.language));
    service_identity::seat_deadline::save_marker(claim, c.credential.value_or(""),
                                                 c.credential ? std::optional(c.seat_end) : std::nullopt);
    const auto outcome = ask();
    EXPECT_EQ(kind_of(outcome), c.text.empty() ? Kind::Accepted : Kind::Local) << c.seat_end;
    EXPECT_EQ(text_of(outcome), c.text);
  }
  // A client that sends no usable header is still told so first.
  service_identity::seat_deadline::save_marker(claim, "cred-1", past);
  EXPECT_EQ(kind_of(load_official_auth(authorizations({}))), Kind::Client);
}

TEST_F(OfficialAuthTest, ALoginThatIsMissingOrUnreadableRefusesOnThisComputersSide) {
  const auto ask = [] { return load_official_auth(authorizations({"Bearer tok-local"})); };
  struct Case {
    std::optional<std::string> login;  // none: no auth.json
    std::string language;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "en",
       "This computer has no ChatGPT login, so the client credential could not be checked."},
      {R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-x"})", "en",
       "This computer has no ChatGPT login, so the client credential could not be checked."},
      {R"({"tokens":)", "en",
       "Could not read this computer's ChatGPT login: ChatGPT authentication cache is not valid JSON"},
      {R"({"tokens":)", "zh",
       "未能读取这台电脑的 ChatGPT 登录：ChatGPT authentication cache is not valid JSON"},
      {R"({"tokens":)", "ja",
       "このコンピューターの ChatGPT ログインを読み取れませんでした：ChatGPT authentication cache is not "
       "valid JSON"},
      {R"({"tokens":{"access_token":"tok-local","access_token":"tok-other"}})", "en",
       "Could not read this computer's ChatGPT login: ChatGPT authentication cache is not valid JSON"},
      {R"({"auth_mode":"chatgpt","auth_mode":"chatgpt","tokens":{"access_token":"tok-local"}})", "en",
       "Could not read this computer's ChatGPT login: ChatGPT authentication cache is not valid JSON"},
      {R"({"tokens":"tok-local"})", "en",
       "Could not read this computer's ChatGPT login: ChatGPT authentication cache is not valid JSON"},
      {R"({"tokens":{"access_token":7}})", "en",
       "Could not read this computer's ChatGPT login: ChatGPT authentication cache is not valid JSON"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(auth_file());
    if (c.login) write_login(*c.login);
    ASSERT_TRUE(settings::set_language(c.language));
    const auto outcome = ask();
    EXPECT_EQ(kind_of(outcome), Kind::Local) << c.text;
    EXPECT_EQ(text_of(outcome), c.text);
  }

  // A folder where the login file belongs is not read, and the reason is named.
  ASSERT_TRUE(settings::set_language("en"));
  std::filesystem::remove(auth_file());
  std::filesystem::create_directories(auth_file());
  EXPECT_EQ(text_of(ask()),
            "Could not read this computer's ChatGPT login: ChatGPT authentication cache is not a safe "
            "regular file");
}

}  // namespace
}  // namespace larkspan::proxy::endpoints
