// Any number of takeover cycles, and of quits and starts while taken over, give the user's
// config.toml back byte for byte: provider tables under Codex's built-in ids, MCP tables followed
// by other tables, and real-looking Codex files with comments, projects and arrays of tables.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "providers/takeover/proxy_service.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace svc = providers::takeover;

struct UsersFile {
  std::string_view name;
  std::string_view text;
  /// Entries under Codex's built-in ids: a connection saved into the file moves them itself.
  bool builtin_ids;
};

constexpr UsersFile kUsersFiles[] = {
    {"Ollama",
     "model = \"gpt-5.5\"\n\n[model_providers.ollama]\nname = \"local\"\nbase_url = "
     "\"http://localhost:11434/v1\"\n",
     true},
    {"OpenAi",
     "model = \"gpt-5.5\"\n\n[model_providers.openai]\nname = \"Corp\"\nbase_url = "
     "\"https://corp.example.com/v1\"\nwire_api = \"chat\"\n",
     true},
    {"LmStudioWithoutName",
     "[model_providers.lmstudio]\nbase_url = \"http://localhost:1234/v1\"\n\n[tui]\nnotifications = true\n",
     true},
    {"AllBuiltInIdsAmongOthers",
     "# providers\nmodel = \"gpt-5.5\"\n\n[model_providers.lmstudio]\nname = \"studio\"\nbase_url = "
     "\"http://localhost:1234/v1\"\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = "
     "\"https://mine.example.com/v1\"\nwire_api = \"responses\"\n\n[model_providers.openai]\nname = "
     "\"Corp\"\nbase_url = \"https://corp.example.com/v1\"\n\n[model_providers.ollama]\nname = \"local\"\n"
     "base_url = \"http://localhost:11434/v1\"\n\n[projects.\"/work/a\"]\ntrust_level = \"trusted\"\n",
     true},
    {"McpTableThenTable",
     "model = \"x\"\n[mcp_servers.big]\ncommand = \"big\"\n[tui]\nnotifications = true\n", false},
    {"McpDottedKeysThenTable",
     "model = \"x\"\n[mcp_servers]\nbig.command = \"big\"\n[tui]\nnotifications = true\n", false},
    {"RealLookingFile",
     "# Codex settings\nmodel = \"gpt-5.5\"\nmodel_reasoning_effort = \"high\"  # thinking\n"
     "approval_policy = \"on-request\"\n\n"
     "# sandbox\nsandbox_mode = \"workspace-write\"\n[sandbox_workspace_write]\nnetwork_access = true\n\n"
     "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n[mcp_servers.docs.env]\n"
     "DOCS_TOKEN = \"t\"\n\n[mcp_servers.web]\nurl = \"https://mcp.example.com/mcp\"\n"
     "[profiles.fast]\nmodel = \"gpt-5.5-mini\"\n\n"
     "[[skills.config]]\npath = \"/home/u/skills/a\"\nenabled = true\n\n[[skills.config]]\n"
     "path = \"/home/u/skills/b\"\nenabled = false\n\n"
     "[projects.\"/home/u/work/app\"]\ntrust_level = \"trusted\"\n\n[projects.\"/home/u/work/lib\"]\n"
     "trust_level = \"untrusted\"\n\n[tui]\nnotifications = [\"agent-turn-complete\"]\n",
     false},
    {"OllamaAndMcpWithoutFinalLineFeed",
     "model = \"gpt-5.5\"\n[model_providers.ollama]\nbase_url = \"http://localhost:11434/v1\"\n"
     "[mcp_servers.big]\ncommand = \"big\"\n[tui]\nnotifications = true",
     true},
};

/// How the connection the takeover goes through stands to the user's file.
enum class Connection {
  /// Saved before the user wrote their file: the file names no provider of its own.
  SavedBefore,
  /// Saved into the user's file: its provider table is part of what comes back.
  SavedInto,
};

struct Row {
  Connection connection;
  const UsersFile* file;
};

std::string row_label(const Row& row) {
  return std::string(row.file->name) +
         (row.connection == Connection::SavedBefore ? "_SavedBefore" : "_SavedInto");
}

void PrintTo(const Row& row, std::ostream* out) { *out << row_label(row); }

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const auto& file : kUsersFiles) {
    rows.push_back({Connection::SavedBefore, &file});
    if (!file.builtin_ids) rows.push_back({Connection::SavedInto, &file});
  }
  return rows;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return row_label(info.param); }

struct RestoreCycles : ::testing::TestWithParam<Row> {
  TakeoverFixture f;

  /// Writes the user's file as the connection stands to it; returns what must come back.
  std::string users_file() {
    const auto text = GetParam().file->text;
    if (GetParam().connection == Connection::SavedBefore) {
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
      f.write_config(text);
    } else {
      f.write_config(text);
      f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    }
    return f.config();
  }
  void takeover(bool on) {
    auto out = f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}});
    ASSERT_TRUE(out.ok) << out.error_text();
    ASSERT_EQ(svc::is_live_taken_over(), on) << f.config();
  }
};

TEST_P(RestoreCycles, TakeoverOnAndOffGivesTheFileBackAtEveryCycle) {
  const std::string original = users_file();
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(takeover(true));
    ASSERT_NO_FATAL_FAILURE(takeover(false));
    ASSERT_EQ(f.config(), original);
  }
}

// The quit restores and keeps the takeover on; the next start takes Codex over again.
TEST_P(RestoreCycles, QuitAndStartWhileTakenOverGiveTheFileBackAtEveryQuit) {
  const std::string original = users_file();
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  std::unique_ptr<svc::ProxyService> next;
  svc::ProxyService* running = &f.service();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    svc::cleanup_before_exit(*running);
    ASSERT_EQ(f.config(), original);
    next = std::make_unique<svc::ProxyService>(f.db());
    svc::recover_after_abnormal_exit(*next);
    running = next.get();
    ASSERT_TRUE(svc::is_live_taken_over()) << f.config();
  }
  svc::cleanup_before_exit(*running);
  ASSERT_EQ(f.config(), original);
}

// What Codex, its desktop app or the user wrote while taken over comes back, and the takeover's copy
// of the user's ollama table goes all the same: a project Codex trusted (carried into Codex's own
// text) and the desktop app's [desktop] table come after the user's file as it was; a table the
// user added is kept with the live file's text.
TEST(RestoreAfterChanges, WhatWasWrittenWhileTakenOverComesBackWithoutTheMovedCopy) {
  constexpr std::string_view kOllama =
      "[model_providers.ollama]\nname = \"local\"\nbase_url = \"http://localhost:11434/v1\"\n";
  const struct {
    const char* label;
    std::string_view written;  // appended to the live file while taken over
    bool after_the_users_file;
  } changes[] = {{"a project Codex trusted", "\n[projects.\"/work/b\"]\ntrust_level = \"trusted\"\n", true},
                 {"the desktop app's table", "\n[desktop]\ncodeFontSize = 14\n", true},
                 {"a table of the user's", "\n[tui]\nnotifications = true\n", false}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.label);
    TakeoverFixture f;
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    const std::string original = "model = \"gpt-5.5\"\n\n" + std::string(kOllama);
    f.write_config(original);
    std::string first;  // what the first restore gave: the next cycles give it back as it is
    for (int cycle = 1; cycle <= 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      ASSERT_TRUE(
          f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
      if (cycle == 1) f.write_config(f.config() + std::string(change.written));
      ASSERT_TRUE(
          f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}}).ok);
      const std::string restored = f.config();
      EXPECT_EQ(restored.find("[model_providers.larkspan"), std::string::npos) << restored;
      EXPECT_NE(restored.find(kOllama), std::string::npos) << restored;
      EXPECT_NE(restored.find(change.written), std::string::npos) << restored;
      EXPECT_TRUE(restored.starts_with("model = \"gpt-5.5\"\n")) << restored;
      EXPECT_TRUE(!change.after_the_users_file || restored.starts_with(original)) << restored;
      if (cycle == 1) first = restored;
      EXPECT_EQ(restored, first);
    }
  }
}

// A comment the user wrote into the live file while taken over is the user's: the restore keeps it,
// although the data are those of the backup.
TEST(RestoreAfterChanges, ACommentWrittenWhileTakenOverIsKept) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  f.write_config("approval_policy = \"on-request\"\n\n[tui]\nnotifications = true\n");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  std::string taken = f.config();
  const auto at = taken.find("approval_policy = \"on-request\"\n");
  ASSERT_NE(at, std::string::npos) << taken;
  taken.insert(at + std::string_view("approval_policy = \"on-request\"").size(), "  # asked for on purpose");
  f.write_config(taken);
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}}).ok);
  EXPECT_NE(f.config().find("approval_policy = \"on-request\"  # asked for on purpose\n"), std::string::npos)
      << f.config();
}

INSTANTIATE_TEST_SUITE_P(EveryFile, RestoreCycles, ::testing::ValuesIn(all_rows()), row_name);

}  // namespace
}  // namespace larkspan::testing
