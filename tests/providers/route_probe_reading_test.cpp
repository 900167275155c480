// The takeover's status as the tray asks for it every 5 s: while Codex's file stays as it is, the
// route probe parses it no more; an edit by the user or Codex that keeps the file's size, and the
// program's own write, are seen at the next status.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "codex/config/plain_config.hpp"
#include "providers/takeover/live_route_facts.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/settled_file.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace svc = providers::takeover;

/// The route readiness the status command answers, and how many times it parsed Codex's file.
struct Status {
  bool route_ready = false;
  std::uint64_t parses = 0;
};

Status status_of(TakeoverFixture& f) {
  const auto before = svc::live_route_facts_made();
  auto status = f.invoke("get_proxy_takeover_status");
  EXPECT_TRUE(status.ok) << status.error_text();
  const bool ready = status.ok && status.value.as_object().at("codex_route_ready").as_bool();
  return {ready, svc::live_route_facts_made() - before};
}

/// The file with one character of the provider's route token changed: the same size, pointing
/// nowhere.
std::string with_another_route_token(std::string text) {
  const auto at = text.find("/u/", text.find("\nbase_url = "));
  EXPECT_NE(at, std::string::npos) << text;
  char& c = text[at + 3];
  c = c == 'x' ? 'y' : 'x';
  return text;
}

TEST(RouteProbeReading, AnUnchangedFileIsParsedOnceAndEveryChangeIsSeenAtTheNextStatus) {
  TakeoverFixture f;
  std::string users = "model = \"o3\"\n";
  for (int i = 0; i < 2000; ++i)
    users += "\n[projects.\"/work/p" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  f.write_config(users);
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
          .ok);
  const std::string taken = f.config();

  wait_until_settled({f.config_path()});
  EXPECT_TRUE(status_of(f).route_ready);
  for (int round = 0; round < 3; ++round) {
    const auto again = status_of(f);
    EXPECT_TRUE(again.route_ready);
    EXPECT_EQ(again.parses, 0u) << "the unchanged file was parsed again";
  }

  // The user edits the file in place: the same size, the route no longer Codex's.
  f.write_config(with_another_route_token(taken));
  const auto edited = status_of(f);
  EXPECT_FALSE(edited.route_ready);
  EXPECT_EQ(edited.parses, 1u);

  // Codex writes its file back the way it saves it, by a rename over it.
  wait_until_settled({f.config_path()});
  EXPECT_FALSE(status_of(f).route_ready);
  const auto next = f.config_path().string() + ".tmp";
  write_file(next, taken);
  std::filesystem::rename(next, f.config_path());
  EXPECT_TRUE(status_of(f).route_ready);

  // The program's own write: a save of the connection while taken over.
  wait_until_settled({f.config_path()});
  EXPECT_TRUE(status_of(f).route_ready);
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret", "openai_responses",
                    "gpt-other");
  const auto saved = status_of(f);
  EXPECT_TRUE(saved.route_ready);
  EXPECT_EQ(saved.parses, 1u);

  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", false}})
          .ok);
  EXPECT_FALSE(status_of(f).route_ready);
}

// The probe reads its facts of the plain reader's parse: each is what the editor document gives.
TEST(RouteProbeReading, TheFactsOfThePlainReadingAreTheDocumentsOnes) {
  const std::string route = "http://127.0.0.1:15721/u/lk-route-cred/v1";
  const std::vector<std::string> texts = {
      "model = \"o3\"\n",
      "model_provider = \"custom\"\n[model_providers.custom]\nbase_url = \"" + route +
          "\"\nexperimental_bearer_token = \"FHJLX_BVRKMKC\"\n",
      "model_provider = \" custom \"\n[model_providers.custom]\nexperimental_bearer_token = \" FHJLX_BVRKMKC "
      "\"\n",
      "model_provider = \"relay\"\nexperimental_bearer_token = \"FHJLX_BVRKMKC\"\n",
      "model_provider = \"relay\"\nmodel_providers = { relay = { base_url = \"" + route + "/\" } }\n",
      "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"https://relay.example.com/v1\"\n"
      "[model_providers.relay.http_headers]\nX-Lk-Dev-Token = \"t\"\n",
      "model_provider = \"relay\"\n[model_providers.relay]\nhttp_headers = { X-Lk-Dev-Token = 1 }\n",
      "model_provider = \"larkspan-official\"\n[model_providers.larkspan-official]\nname = \"OpenAI\"\n"
      "requires_openai_auth = true\nbase_url = \"http://localhost:15721/v1/\"\n",
      "model_provider = \"fennick-official\"\n[model_providers.fennick-official]\nname = \"OpenAI\"\n"
      "requires_openai_auth = \"true\"\n",
      "model_provider = \"relay\"\nbase_url = \"" + route + "\"\n[model_providers.relay]\n",
      "model_provider = \"relay\"\n[[model_providers]]\nbase_url = \"" + route + "\"\n",
      "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"" + route +
          "\"\n[model_providers.relay]\n",
      "model_provider = \"custom\"\nbase_url = \"" + route + "\"\nbroken = \n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto plain = codex_config::PlainConfig::parse(text);
    const bool parses = toml_edit::Document::parse(text).has_value();
    ASSERT_EQ(plain.has_value(), parses);
    const auto url = plain ? svc::provider_base_url(*plain) : std::nullopt;
    const bool taken_over = plain && svc::is_taken_over_config(*plain);
    EXPECT_EQ(url, svc::provider_base_url(text));
    EXPECT_EQ(taken_over, svc::is_taken_over_config(boost::json::object{{"config", text}}));
  }
  // The cases hold each answer, not only the ones of a file untouched by the takeover.
  const auto taken = codex_config::PlainConfig::parse(texts[1]);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(svc::is_taken_over_config(*taken));
  EXPECT_EQ(svc::provider_base_url(*taken), route);
}

}  // namespace
}  // namespace larkspan::testing
