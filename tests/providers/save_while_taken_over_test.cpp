// A connection saved while Codex is taken over leaves, once the takeover ends, exactly the
// config.toml the same save leaves outside a takeover: the user's own current provider table,
// its extra keys, the tables under Codex's built-in ids and the file's last line as they were.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace save_while_taken_over {
namespace {

namespace json = boost::json;
namespace svc = providers::takeover;

struct UsersFile {
  const char* name;
  std::string_view text;
};

constexpr UsersFile kFiles[] = {
    {"OwnCurrentTable",
     "model_provider = \"mine\"\nmodel = \"qwen3-coder\"\n\n[model_providers.mine]\nname = \"GPU "
     "box\"\nbase_url = "
     "\"http://gpu-box.lan:8000/v1\"\nwire_api = \"chat\"\n\n[tui]\nnotifications = true\n"},
    {"ExtraKeysOfTheCurrentTable",
     "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\n\n[model_providers.custom]\nname = "
     "\"Relay\"\nbase_url = "
     "\"https://relay.example.com/v2\"\nwire_api = \"responses\"\nrequest_max_retries = "
     "4\nstream_max_retries = 5\n"
     "query_params = { api-version = \"2025-04-01\" }\n\n[projects.\"/work/a\"]\ntrust_level = "
     "\"trusted\"\n"},
    {"BuiltInIdsAndNoFinalLineFeed",
     "# mine\nmodel = \"gpt-5.5\"\n\n[model_providers.openai]\nname = \"Corp\"\nbase_url = "
     "\"https://corp.example.com/v1\"\n\n[model_providers.ollama]\nname = \"local\"\nbase_url = "
     "\"http://localhost:11434/v1\"\n\n[model_providers.lmstudio]\nbase_url = "
     "\"http://localhost:1234/v1\"\n\n"
     "[tui]\nnotifications = true"},
};

struct SaveWhileTakenOver : ::testing::TestWithParam<UsersFile> {};

/// The takeover turned on or off through the command; off leaves Codex's file not taken over.
void set_takeover(TakeoverFixture& f, bool on) {
  EXPECT_TRUE(f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}}).ok);
  if (!on) {
    EXPECT_FALSE(svc::is_live_taken_over());
  }
}

void PrintTo(const UsersFile& file, std::ostream* out) { *out << file.name; }

TEST_P(SaveWhileTakenOver, LeavesWhatTheSameSaveLeavesOutsideATakeover) {
  for (const std::string_view format : {"openai_responses", "openai_chat"}) {
    SCOPED_TRACE(format);
    std::string saved_outside;
    {
      TakeoverFixture f;
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
      f.write_config(GetParam().text);
      f.save_connection("Relay", "https://relay.example.com/v2", "sk-two", format, "gpt-two");
      saved_outside = f.config();
    }
    TakeoverFixture f;
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    f.write_config(GetParam().text);
    ASSERT_TRUE(
        f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
    f.save_connection("Relay", "https://relay.example.com/v2", "sk-two", format, "gpt-two");
    // A connection that needs the proxy's conversion keeps the takeover on: the quit ends it.
    svc::cleanup_before_exit(f.service());
    ASSERT_FALSE(svc::is_live_taken_over());
    EXPECT_EQ(f.config(), saved_outside);
  }
}

/// What Codex or the user appends to config.toml between the program's writes: a project Codex
/// trusts, a server `codex mcp add` adds, a profile the user writes, a key in the user's table.
constexpr std::string_view kAdditions[] = {
    "\n[projects.\"/home/u/new-proj\"]\ntrust_level = \"trusted\"\n",
    "\n[mcp_servers.mytool]\ncommand = \"mytool-server\"\n",
    "\n[profiles.x]\nmodel = \"gpt-x\"\n",
    "\n[projects.\"/home/u/other\"]\ntrust_level = \"untrusted\"\n",
};

// Codex or the user adds to the file while taken over, the program saves in between, again and
// again: the end of the takeover leaves what the same additions and saves leave without one.
TEST_P(SaveWhileTakenOver, WhatIsAddedBetweenSavesStaysAsWithoutATakeover) {
  const auto run = [&](bool taken_over) {
    TakeoverFixture f;
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    f.write_config(GetParam().text);
    if (taken_over) set_takeover(f, true);
    for (std::size_t i = 0; i < std::size(kAdditions); ++i) {
      // Appended as Codex appends: after a line feed ending the file's last line.
      std::string text = f.config();
      if (!text.ends_with('\n')) text += '\n';
      f.write_config(text + std::string(kAdditions[i]));
      f.save_connection("Relay", "https://relay.example.com/v" + std::to_string(i + 2),
                        "sk-" + std::to_string(i));
    }
    if (taken_over) set_takeover(f, false);
    return f.config();
  };
  const std::string outside = run(false);
  for (const std::string_view addition : kAdditions) {
    const auto header = addition.substr(1, addition.find('\n', 1) - 1);
    EXPECT_NE(outside.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(run(true), outside);
}

// A switch while taken over to a stored provider whose table has another id than the current
// one's (the service's managed connection, say): its table stands where the replaced one stood,
// so that a comment the user appends at the end of the file stays at the end after the off, as
// it does when the same switch is made without a takeover, and not inside the provider's table.
TEST(SwitchWhileTakenOver, AProviderOfAnotherTableTakesThePlaceOfTheTableItReplaces) {
  app_config::Provider gateway;
  gateway.id = "gateway";
  gateway.name = "Gateway";
  gateway.category = "custom";
  gateway.settings_config = json::object{
      {"auth", json::object{{"OPENAI_API_KEY", "sk-gateway"}}},
      {"config",
       "model_provider = \"gateway\"\nmodel = \"model-G\"\n\n[model_providers.gateway]\nname = "
       "\"Gateway\"\nbase_url = \"https://gateway.example.com/v1\"\nwire_api = \"responses\"\n"}};
  constexpr std::string_view kUsersFile =
      "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\n\n[model_providers.custom]\nname = \"Mock\"\n"
      "base_url = \"https://mock.example/v1\"\n\n[tui]\nnotifications = true\n";
  const auto run = [&](bool taken_over) {
    TakeoverFixture f;
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    EXPECT_TRUE(providers::catalog::add_provider(f.service(), gateway));
    f.write_config(kUsersFile);
    if (taken_over) set_takeover(f, true);
    // Without the search entry the provider's table is the last the takeover writes.
    EXPECT_TRUE(
        f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", false}}}})
            .ok);
    auto switched = providers::catalog::switch_provider(f.service(), "gateway");
    EXPECT_TRUE(switched) << switched.error().display();
    const std::string text = f.config();
    if (taken_over) {
      EXPECT_LT(text.find("[model_providers.gateway]"), text.find("[tui]")) << text;
    }
    f.write_config(text + "# my last note\n");
    if (taken_over) set_takeover(f, false);
    return f.config();
  };
  const std::string outside = run(false);
  EXPECT_TRUE(outside.ends_with("[tui]\nnotifications = true\n# my last note\n")) << outside;
  EXPECT_EQ(run(true), outside);
}

/// The user's file with tables under Codex's built-in ids beside the one in use.
constexpr std::string_view kFileWithBuiltInIds =
    "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\n\n# OpenAI through the company\n"
    "[model_providers.openai]\nname = \"Corp\"\nbase_url = \"https://corp.example.com/v1\"\n\n"
    "[model_providers.ollama]\nname = \"local\"\nbase_url = \"http://localhost:11434/v1\"\n\n"
    "[model_providers.lmstudio]\nbase_url = \"http://localhost:1234/v1\"\n\n"
    "[model_providers.custom]\nname = \"Mock\"\nbase_url = \"https://mock.example/v1\"\n"
    "wire_api = \"responses\"\n\n[tui]\nnotifications = true\n";

/// A connection taken from that file: its text is the file's, built-in ids and all, and its
/// settings hold no key.
app_config::Provider connection_from_the_file(std::string_view model) {
  app_config::Provider provider;
  provider.id = "a";
  provider.name = "Mock";
  provider.category = "custom";
  std::string config(kFileWithBuiltInIds);
  config.replace(config.find("gpt-5.5"), 7, model);
  provider.settings_config = json::object{{"config", config}};
  return provider;
}

// Every write of a connection whose text still holds tables under Codex's built-in ids renames
// them out of those ids; the file gets each of them once. The same save again, and a switch to
// another connection and back, leave the file the one save left, with and without a takeover.
TEST(ReservedIdTablesOfAStoredConnection, AreRenamedOnceHoweverOftenTheConnectionIsLaid) {
  enum class Then { Nothing, SaveAgain, SwitchAwayAndBack };
  for (const bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "taken over" : "not taken over");
    const auto run = [&](Then then) {
      TakeoverFixture f;
      f.write_config(kFileWithBuiltInIds);
      EXPECT_TRUE(providers::catalog::add_provider(f.service(), connection_from_the_file("gpt-5.5")));
      EXPECT_TRUE(providers::catalog::add_provider(
          f.service(),
          custom_responses_provider("b", "Elsewhere", "sk-b", "model-B", "https://b.example/v1")));
      if (taken_over) set_takeover(f, true);
      auto saved =
          providers::catalog::update_provider(f.service(), "a", connection_from_the_file("model-A2"));
      EXPECT_TRUE(saved) << saved.error().display();
      if (then == Then::SaveAgain) {
        saved = providers::catalog::update_provider(f.service(), "a", connection_from_the_file("model-A2"));
        EXPECT_TRUE(saved) << saved.error().display();
      } else if (then == Then::SwitchAwayAndBack) {
        for (const std::string_view id : {"b", "a"}) {
          auto switched = providers::catalog::switch_provider(f.service(), id);
          EXPECT_TRUE(switched) << switched.error().display();
        }
      }
      if (taken_over) set_takeover(f, false);
      return f.config();
    };
    const std::string once = run(Then::Nothing);
    EXPECT_NE(once.find("model-A2"), std::string::npos) << once;
    for (const auto header : {"[model_providers.larkspan]", "[model_providers.larkspan-2]",
                              "[model_providers.larkspan-3]", "[model_providers.custom]"})
      EXPECT_NE(once.find(header), std::string::npos) << header << "\n" << once;
    EXPECT_EQ(once.find("larkspan-4"), std::string::npos) << once;
    EXPECT_EQ(run(Then::SaveAgain), once);
    EXPECT_EQ(run(Then::SwitchAwayAndBack), once);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, SaveWhileTakenOver, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<UsersFile>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace save_while_taken_over
}  // namespace larkspan::testing
