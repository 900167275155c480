// Real-looking config.toml files through the takeover and its end: without an edit meanwhile the
// user's bytes come back exactly; with an edit made in the taken-over file (a table added, a
// comment, a key inside the current provider's table, a top-level key deleted, a project table
// inserted before [tui]) the user's file comes back with that same edit made where it stands. The
// end is the takeover off, the quit, or the next start after a crash.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/takeover/users_files.hpp"

namespace larkspan::testing {
namespace in_place {
namespace {

namespace json = boost::json;
namespace svc = providers::takeover;

/// An edit made the same way in the taken-over file and in the user's own: none when its anchor
/// is not in the text.
struct Edit {
  const char* name;
  std::function<std::optional<std::string>(std::string)> apply;
};

std::optional<std::string> insert_before(std::string text, std::string_view anchor, std::string_view what) {
  const auto at = text.find(anchor);
  if (at == std::string::npos) return std::nullopt;
  text.insert(at, what);
  return text;
}

std::optional<std::string> insert_after_line(std::string text, std::string_view anchor,
                                             std::string_view what) {
  const auto at = text.find(anchor);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text.find('\n', at + anchor.size());
  if (end == std::string::npos) return std::nullopt;
  text.insert(end + 1, what);
  return text;
}

std::optional<std::string> delete_line(std::string text, std::string_view anchor) {
  const auto at = text.find(anchor);
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return std::nullopt;
  const auto end = text.find('\n', at);
  text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return text;
}

std::string eol(const std::string& file, std::string_view lf_text) {
  if (file.find("\r\n") == std::string::npos) return std::string(lf_text);
  std::string out;
  for (const char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::vector<Edit>& edits() {
  static const std::vector<Edit> all = {
      {"None", [](std::string text) { return std::optional(std::move(text)); }},
      {"TableAddedAtTheEnd",
       [](std::string text) {
         if (!text.ends_with('\n')) return std::optional<std::string>();
         return std::optional(text + eol(text, "\n[profiles.added]\nmodel = \"o3\"\n"));
       }},
      {"ProjectInsertedBeforeTui",
       [](std::string text) {
         return insert_before(text, "[tui]",
                              eol(text, "[projects.\"/work/new\"]\ntrust_level = \"trusted\"\n\n"));
       }},
      {"CommentAddedBeforeTui",
       [](std::string text) { return insert_before(text, "[tui]", eol(text, "# kept while taken over\n")); }},
      {"KeyAddedInsideTheCurrentTable",
       [](std::string text) {
         const bool single = text.find("name = 'Mock'") != std::string::npos;
         return insert_after_line(text, single ? "name = 'Mock'" : "name = \"Mock\"",
                                  eol(text, "stream_max_retries = 9\n"));
       }},
      {"TopLevelKeyDeleted", [](std::string text) { return delete_line(text, "approval_policy = "); }},
      // Codex's `features disable`: under the takeover's [features], a dotted key in the user's file.
      {"AFeatureSwitchedOff",
       [](std::string text) -> std::optional<std::string> {
         constexpr std::string_view kOn = "web_search_request = true";
         const auto at = text.find(kOn);
         if (at == std::string::npos) return std::nullopt;
         text.replace(at, kOn.size(), "web_search_request = false");
         return text;
       }},
  };
  return all;
}

struct Row {
  const UsersFile* file;
  const Edit* edit;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const auto& file : kFiles) {
    for (const auto& edit : edits()) {
      if (edit.apply(std::string(file.text))) out.push_back({&file, &edit});
    }
  }
  return out;
}

std::string row_label(const Row& row) { return std::string(row.file->name) + "_" + row.edit->name; }

void PrintTo(const Row& row, std::ostream* out) { *out << row_label(row); }

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return row_label(info.param); }

struct RestoreInPlace : ::testing::TestWithParam<Row> {
  TakeoverFixture f;

  void SetUp() override {
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    f.write_config(GetParam().file->text);
  }
  void takeover(bool on) {
    auto out = f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}});
    ASSERT_TRUE(out.ok) << out.error_text();
    ASSERT_EQ(svc::is_live_taken_over(), on) << f.config();
  }
  /// Makes the row's edit in the taken-over file; returns the user's file with the same edit.
  std::string edit_while_taken_over() {
    const std::string taken = f.config();
    auto edited = GetParam().edit->apply(taken);
    EXPECT_TRUE(edited) << "the edit's anchor is not in the taken-over file:\n" << taken;
    if (edited) f.write_config(*edited);
    return *GetParam().edit->apply(std::string(GetParam().file->text));
  }
};

TEST_P(RestoreInPlace, TheTakeoverOffGivesTheFileBackWithTheEditInPlace) {
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  const std::string expected = edit_while_taken_over();
  ASSERT_NO_FATAL_FAILURE(takeover(false));
  EXPECT_EQ(f.config(), expected);
  // And the next cycle gives that file back as it is.
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  ASSERT_NO_FATAL_FAILURE(takeover(false));
  EXPECT_EQ(f.config(), expected);
}

// The program's own writes after the edit (the search switch off and on again) carry the edit
// along: it stays the user's, and the end of the takeover keeps it.
TEST_P(RestoreInPlace, TheEditOutlivesTheProgramsWritesAfterIt) {
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  const std::string expected = edit_while_taken_over();
  for (const bool enabled : {false, true}) {
    auto out =
        f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", enabled}}}});
    ASSERT_TRUE(out.ok) << out.error_text();
  }
  ASSERT_NO_FATAL_FAILURE(takeover(false));
  EXPECT_EQ(f.config(), expected);
}

TEST_P(RestoreInPlace, AQuitAndAStartGiveTheFileBackWithTheEditInPlace) {
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  const std::string expected = edit_while_taken_over();
  svc::cleanup_before_exit(f.service());
  EXPECT_EQ(f.config(), expected);
  // The next start takes Codex over again; its quit gives the same file back.
  svc::ProxyService next(f.db());
  svc::recover_after_abnormal_exit(next);
  ASSERT_TRUE(svc::is_live_taken_over()) << f.config();
  svc::cleanup_before_exit(next);
  EXPECT_EQ(f.config(), expected);
}

// A crash leaves the taken-over file, the backup and the flag: the next start restores from the
// backup, takes Codex over again, and its quit gives the file back.
TEST_P(RestoreInPlace, TheStartAfterACrashGivesTheFileBackWithTheEditInPlace) {
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  const std::string expected = edit_while_taken_over();
  ASSERT_TRUE(svc::stop_proxy_server(f.service()));
  svc::ProxyService next(f.db());
  svc::recover_after_abnormal_exit(next);
  ASSERT_TRUE(svc::is_live_taken_over()) << f.config();
  svc::cleanup_before_exit(next);
  EXPECT_EQ(f.config(), expected);
}

/// Removes every file of Codex's folder but config.toml, as a user tidying ~/.codex does.
void tidy_codex_folder(const TakeoverFixture& f) {
  for (const auto& entry : std::filesystem::directory_iterator(f.codex_home())) {
    if (entry.path().filename() != "config.toml") std::filesystem::remove_all(entry.path());
  }
}

/// Whether Codex's folder holds a copy of the program's last write (key and all) beside config.toml.
bool key_copied_beside(const TakeoverFixture& f) {
  return std::filesystem::exists(f.codex_home() / "larkspan-config-last-written.txt");
}

// The record of the program's writes is the program's own: Codex's folder holds no copy of the
// user's file, and a user who tidies the folder while taken over still gets the edit in place.
TEST_P(RestoreInPlace, TheEditStaysInPlaceWhenTheUserTidiesCodexsFolder) {
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  const std::string expected = edit_while_taken_over();
  EXPECT_FALSE(key_copied_beside(f));
  tidy_codex_folder(f);
  auto out =
      f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", false}}}});
  ASSERT_TRUE(out.ok) << out.error_text();
  tidy_codex_folder(f);
  ASSERT_NO_FATAL_FAILURE(takeover(false));
  EXPECT_EQ(f.config(), expected);
  EXPECT_FALSE(key_copied_beside(f));
}

INSTANTIATE_TEST_SUITE_P(EveryFile, RestoreInPlace, ::testing::ValuesIn(rows()), row_name);

// A backup stored by an earlier build has no record of the program's writes: the end of the
// takeover merges, and nothing the program wrote (its route, its search entry, its provider
// values) reaches the user's file, whatever the program wrote meanwhile.
TEST(RestoreWithoutARecord, TheMergeKeepsNoneOfTheProgramsLines) {
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  f.write_config(kFiles[0].text);
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", true}}).ok);
  {
    auto lock = f.db()->lock();
    ASSERT_TRUE(
        lock->exec("DELETE FROM proxy_live_backup_text WHERE role IN ('last_written', 'write_replaced')"));
  }
  for (const bool enabled : {false, true}) {
    auto out =
        f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", enabled}}}});
    ASSERT_TRUE(out.ok) << out.error_text();
  }
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}}).ok);
  const std::string restored = f.config();
  for (const std::string_view programs : {"larkspan-search", "127.0.0.1", "/u/", "FHJLX"})
    EXPECT_EQ(restored.find(programs), std::string::npos) << programs << " in\n" << restored;
  EXPECT_NE(restored.find("approval_policy = \"on-request\""), std::string::npos) << restored;
}

}  // namespace
}  // namespace in_place
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace in_place {
namespace {

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Codex refuses its built-in ids as table names: the takeover gives each such table another name
// once, where it stands with its comment, and the user's change inside it while taken over lands
// in the table under its own name at the off.
TEST(ReservedIdTables, AreRenamedOnceInPlaceAndTheirChangesComeBackUnderTheirNames) {
  const std::string_view users = kFiles[4].text;
  ASSERT_NE(users.find("[model_providers.ollama]"), std::string_view::npos);
  TakeoverFixture f;
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
  f.write_config(users);
  const auto takeover = [&](bool on) {
    auto out = f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}});
    ASSERT_TRUE(out.ok) << out.error_text();
  };
  ASSERT_NO_FATAL_FAILURE(takeover(true));
  std::string taken = f.config();
  EXPECT_EQ(occurrences(taken, "[model_providers.larkspan"), 3u) << taken;
  EXPECT_NE(taken.find("# OpenAI through the company\n[model_providers.larkspan"), std::string::npos)
      << taken;
  EXPECT_LT(taken.find("[model_providers.larkspan"), taken.find("[model_providers.custom]")) << taken;

  constexpr std::string_view kOllama = "\"http://localhost:11434/v1\"";
  const auto at = taken.find(kOllama);
  ASSERT_NE(at, std::string::npos) << taken;
  taken.replace(at, kOllama.size(), "\"http://gpu-box:11434/v1\"");
  f.write_config(taken);
  ASSERT_NO_FATAL_FAILURE(takeover(false));
  std::string expected(users);
  expected.replace(expected.find(kOllama), kOllama.size(), "\"http://gpu-box:11434/v1\"");
  EXPECT_EQ(f.config(), expected);
}

// A file without a line feed after its last line: the taken-over file ends the same way, and the
// end of the takeover leaves the file as the same edits leave it without one, a program write
// between the edit and the end. The last table moved after the program's brings its line break
// along, as the lines moved in the user's own file would.
TEST(AFileWithoutAFinalLineFeed, EndsAsTheSameEditsLeaveItWithoutATakeover) {
  constexpr std::string_view kUsers = "model = \"gpt-5.5\"\n\n[tui]\nnotifications = true";
  constexpr std::string_view kProject = "\n[projects.\"/x/p\"]\ntrust_level = \"trusted\"\n";
  constexpr std::string_view kTui = "[tui]\nnotifications = true";
  // Codex's own write of a trusted project: its table at the end, a line feed after each line.
  const auto codex_trusts = [&](std::string text) {
    if (!text.ends_with('\n')) text += '\n';
    return text + std::string(kProject);
  };
  struct Case {
    const char* label;
    std::function<std::string(std::string)> edit;
    std::string expected;
  };
  const Case cases[] = {
      {"no edit", [](std::string text) { return text; }, std::string(kUsers)},
      {"Codex trusts a project", codex_trusts, std::string(kUsers) + "\n" + std::string(kProject)},
      {"Codex trusts a project, the user deletes it",
       [&](std::string text) {
         text = codex_trusts(std::move(text));
         return text.erase(text.rfind(kProject), kProject.size());
       },
       std::string(kUsers) + "\n"},
      {"the user moves the last table after the program's",
       [&](std::string text) {
         const auto at = text.find(std::string(kTui) + "\n\n");
         if (at == std::string::npos) ADD_FAILURE() << "no [tui] inside the taken-over file:\n" << text;
         if (at == std::string::npos) return text;
         text.erase(at, kTui.size() + 2);
         return text + "\n\n" + std::string(kTui) + "\n";
       },
       std::string(kUsers) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TakeoverFixture f;
    f.save_connection("Relay", "https://relay.example.com/v1", "sk-one");
    f.write_config(kUsers);
    const auto turn = [&](bool on) {
      return f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}}).ok;
    };
    ASSERT_TRUE(turn(true));
    EXPECT_FALSE(f.config().ends_with('\n')) << f.config();
    f.write_config(c.edit(f.config()));
    ASSERT_TRUE(
        f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", false}}}})
            .ok);
    ASSERT_TRUE(turn(false));
    EXPECT_EQ(f.config(), c.expected);
  }
}

}  // namespace
}  // namespace in_place
}  // namespace larkspan::testing
