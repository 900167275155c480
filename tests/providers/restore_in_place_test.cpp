// Real-looking config.toml files through the takeover and its end: without an edit meanwhile the
// user's bytes come back exactly; with an edit made in the taken-over file (a table added, a
// comment, a key inside the current provider's table, a top-level key deleted, a project table
// inserted before [tui]) the user's file comes back with that same edit made where it stands. The
// end is the takeover off, the quit, or the next start after a crash.
#include <gtest/gtest.h>

#include <boost/json.hpp>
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
    ASSERT_TRUE(lock->exec("UPDATE proxy_live_backup SET last_written = NULL, write_replaced = NULL"));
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
