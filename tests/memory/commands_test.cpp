// The memory commands as the user interface calls them, over a temporary home, a real
// database and (for the exchange) a loopback fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <thread>

#include "access_log_fixture.hpp"
#include "base/support/crypto.hpp"
#include "commands/command_table.hpp"
#include "database/dao/providers.hpp"
#include "memory/feature.hpp"
#include "memory_fixture.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/model_routing/quorvel_probe.hpp"
#include "service_identity/device_key.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/linked_state_file.hpp"
#include "support/mock_upstream.hpp"

namespace larkspan::memory {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;
namespace fs = std::filesystem;
namespace key = larkspan::service_identity::device_key;

// Registers the real commands over a temporary home holding one repository, one reusable note and
// one failure note. Tests choose the sources first, through register_with or
// register_with_service, and then use call().
class MemoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings store is shared by the process, so it is reset before and after each test;
    // otherwise a policy or provider set by one test would reach the next.
    settings::testing::reset_settings_store();
    context.table = &table;
    context.database = testing::open_test_database(home);
    testing::make_repo(home.path() / "work" / "app", "git@github.com:Team/App.git");
    testing::write_memory(
        home.path(), "# Task Group: app work\napplies_to: cwd=" + (home.path() / "work" / "app").string() +
                         "\n## Reusable knowledge\n- Run the lint script before pushing\n"
                         "## Failures and how to do differently\n- Migrations must run first\n");
  }
  void TearDown() override { settings::testing::reset_settings_store(); }
  // The fatal assertion leaves just this function, not the test that called it. A caller that must
  // stop on failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  void register_with(CommandSources sources) {
    ASSERT_TRUE(feature(std::move(sources)).register_commands(table, context));
  }
  /// The commands with this device claimed at `service` (token svc-token) and connected to it.
  void register_with_service(const MockUpstream& service) {
    // Clears key state that an earlier test may have left, for example one that stopped at a fatal
    // assertion before its own reset at the end.
    key::testing::reset();
    ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", service.base_url()}));
    // The claim is created first and then finished under the same id; the token given there equals
    // the one the connection below returns.
    ASSERT_TRUE(key::create_claim_key("claim-1"));
    ASSERT_TRUE(key::finish_claim("claim-1", true, {"svc-token"}));
    CommandSources sources;
    // The origin is captured by value because the callback is kept by the registered commands and
    // runs after this function has returned.
    sources.load_connection = [origin = service.base_url()]() -> AppResult<std::optional<sync::Connection>> {
      return sync::Connection{origin, "svc-token"};
    };
    register_with(sources);
  }
  // The payload must be valid JSON, since parse throws on anything else. The default is an empty
  // object for commands without arguments.
  commands::CommandOutcome call(std::string_view name, std::string_view payload = "{}") {
    return commands::invoke_and_wait(table, name, boost::json::parse(payload));
  }
  fs::path codex() const { return home.path() / ".codex"; }
  // The readable part is the repository name with dots and slashes turned into dashes; the first 8
  // hex digits of its SHA-256 follow. The expected value is built here by hand so that a change of
  // the scheme shows up.
  std::string slug() const {
    return "github-com-team-app-" + crypto::sha256_hex("github.com/team/app").substr(0, 8);
  }
  fs::path resource() const {
    return codex() / "memories" / "extensions" / "larkspan-team" / "resources" / (slug() + ".md");
  }

  // Members are destroyed in reverse order: the context, which points to the table and holds the
  // database, goes first, then the table, and the folder that contains the database file last.
  TempHome home;
  commands::CommandTable table;
  commands::FeatureContext context;
};

// An empty connection is a success meaning that no service is set up. Apply then works locally,
// and with the channel asked for it reports notConfigured instead of an error.
CommandSources no_service() {
  CommandSources sources;
  sources.load_connection = []() -> AppResult<std::optional<sync::Connection>> { return std::nullopt; };
  return sources;
}

TEST_F(MemoryCommands, ApplyWithoutTheChannelWritesTheExtension) {
  register_with(no_service());
  auto applied = call("codex_memory_team_apply", R"({"useChannel":false})");
  ASSERT_TRUE(applied.ok) << applied.error_text();
  // Null means the channel was not asked for. Asking for it without a connection gives an object
  // with status notConfigured instead.
  EXPECT_TRUE(applied.value.at("channel").is_null());
  EXPECT_TRUE(read_file(codex() / "memories" / "extensions" / "larkspan-team" / "instructions.md")
                  .starts_with("<!-- larkspan-team-instructions v1 -->"));
  const auto manifest = boost::json::parse(read_file(home.data_dir() / "team-memory" / "manifest.json"));
  EXPECT_EQ(manifest.at("files"), boost::json::parse("[\"" + slug() + ".md\"]"));
  // The time is not known in advance, so it is read from the manifest. The resource file and
  // lastAppliedAt must carry exactly this stamp, which ties the three outputs to one apply.
  const std::string updated = std::string(manifest.at("updated_at").as_string());
  // The whole file is compared, so front matter, section order and blank lines are all part of the
  // contract. The home folder is written as ~ in the hints.
  EXPECT_EQ(read_file(resource()),
            "---\nrepo: github.com/team/app\ncwd_hints:\n  - ~/work/app\nupdated_at: " + updated +
                "\nsource: larkspan team memory\n---\n\n# Team memory for github.com/team/app\n\n"
                "## Reusable knowledge\n\n- Run the lint script before pushing\n\n"
                "## Failures and how to do differently\n\n- Migrations must run first\n");
  const auto& resources = applied.value.at("resources").as_array();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].at("managed"), true);
  EXPECT_EQ(applied.value.at("lastAppliedAt"), boost::json::value(updated));

  auto status = call("codex_memory_team_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  // Status has to give the same slug as the file name, because marking a note wrong takes this
  // value as its argument.
  EXPECT_EQ(status.value.at("collected").at("repos").at(0).at("slug"), boost::json::value(slug()));
}

TEST_F(MemoryCommands, SixAppliesAtOnceRunOne) {
  CommandSources slow;
  // The delay keeps the first apply busy for half a second while the other five arrive. Without it
  // they could run one after another and all succeed. Asking for the channel below is what brings
  // this callback into play.
  slow.load_connection = []() -> AppResult<std::optional<sync::Connection>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::nullopt;
  };
  register_with(slow);
  std::vector<std::thread> callers;
  std::mutex mutex;
  std::vector<commands::CommandOutcome> outcomes;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto outcome = call("codex_memory_team_apply", R"({"useChannel":true})");
      // The lock is taken after the call has returned; held during it, the lock would put the six
      // applies in a queue and no overlap would happen.
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
    });
  }
  // After the joins no thread touches the outcomes, so they are read without the lock.
  for (auto& t : callers) t.join();
  int ok = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.ok) {
      ++ok;
      EXPECT_EQ(outcome.value.at("channel"),
                boost::json::parse(
                    R"({"status":"notConfigured","origin":null,"pushed":0,"received":0,"error":null})"));
    } else {
      // A second apply is refused at once and not queued; the caller has to try again.
      EXPECT_EQ(outcome.error_text(), "memory.busy");
    }
  }
  // Six calls, one success and five refusals.
  EXPECT_EQ(ok, 1);
}

TEST_F(MemoryCommands, MarkWrong) {
  register_with(no_service());
  ASSERT_TRUE(call("codex_memory_team_apply", R"({"useChannel":false})").ok);
  // Entry ids depend on the text alone, so the test can compute the id without asking status for
  // it.
  const std::string id = collect::entry_id("Migrations must run first");
  // Capitals and the missing hash suffix make this slug invalid. The refusal must come before any
  // write, so no marks file may appear.
  auto bad =
      call("codex_memory_team_mark_wrong", R"({"slug":"Team-App","entryId":")" + id + R"(","wrong":true})");
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error_text(), "memory.badSlug");
  EXPECT_FALSE(fs::exists(home.data_dir() / "team-memory" / "suppressed.json"));

  const std::string before = read_file(resource());
  auto marked = call("codex_memory_team_mark_wrong",
                     R"({"slug":")" + slug() + R"(","entryId":")" + id + R"(","wrong":true})");
  ASSERT_TRUE(marked.ok) << marked.error_text();
  // Marks are stored as an object from slug to a list of entry ids.
  EXPECT_EQ(boost::json::parse(read_file(home.data_dir() / "team-memory" / "suppressed.json")),
            boost::json::parse(R"({")" + slug() + R"(":[")" + id + R"("]})"));
  std::string expected = before;
  // Just the bullet goes: the heading stays even though its section is now empty. The comparison
  // includes updated_at, so the stamp of the earlier apply is expected to survive the rewrite.
  expected.erase(expected.find("- Migrations must run first\n"),
                 std::string("- Migrations must run first\n").size());
  EXPECT_EQ(read_file(resource()), expected);
  EXPECT_EQ(marked.value.at("channel").at("status"), "notConfigured");
  EXPECT_EQ(marked.value.at("suppressed"), boost::json::parse(R"({")" + slug() + R"(":[")" + id + R"("]})"));
}

// Marks that cannot be read are never taken as none: apply would share the note the user
// marked wrong, send an empty flag list (withdrawing every flag) and write the note back.
// Apply fails with the path, and nothing is sent or written; so does a new mark.
TEST_F(MemoryCommands, MarksThatCannotBeReadStopApplyBeforeAnythingIsSentOrWritten) {
  MockUpstream service;
  ASSERT_NO_FATAL_FAILURE(register_with_service(service));
  service.set_handler([](const larkspan::testing::SeenRequest& seen) {
    // With 501 the pull counts as not offered, so the local resource files stay. An empty pull
    // that succeeds would remove the file this test compares later.
    if (seen.method == "GET") return MockReply::json(501, "{}");
    return MockReply::json(200, "{}");
  });
  // A working apply and a working mark come first, so that there is a real marks file to damage
  // and a resource file that already lacks the marked note.
  ASSERT_TRUE(call("codex_memory_team_apply", R"({"useChannel":true})").ok);
  const std::string id = collect::entry_id("Migrations must run first");
  const std::string mark = R"({"slug":")" + slug() + R"(","entryId":")" + id + R"(","wrong":true})";
  ASSERT_TRUE(call("codex_memory_team_mark_wrong", mark).ok);
  const std::string written = read_file(resource());
  ASSERT_EQ(written.find("Migrations must run first"), std::string::npos);
  ASSERT_NE(written.find("Run the lint script"), std::string::npos);

  const fs::path suppressed = home.data_dir() / "team-memory" / "suppressed.json";
  // Carries a different id from the first mark, so accepting it would have to change the stored
  // list.
  const std::string other = R"({"slug":")" + slug() + R"(","entryId":")" +
                            collect::entry_id("Run the lint script") + R"(","wrong":true})";
  for (const auto& kind : larkspan::testing::unreadable_kinds()) {
    SCOPED_TRACE(kind.name);
    larkspan::testing::make_unreadable(suppressed, home.path() / "dotfiles", kind);
    // Taken anew for each kind. The two applies and the mark below must leave the count as it is.
    const auto sent = service.request_count();
    // The local apply has to stop as well: it sends nothing, but it would write the marked note
    // back into the resource file.
    for (const char* use_channel : {R"({"useChannel":true})", R"({"useChannel":false})"}) {
      auto applied = call("codex_memory_team_apply", use_channel);
      ASSERT_FALSE(applied.ok) << use_channel;
      // The message must contain the path of the marks file, so the user knows what to repair.
      EXPECT_NE(applied.error_text().find(suppressed.string()), std::string::npos) << applied.error_text();
    }
    auto marked = call("codex_memory_team_mark_wrong", other);
    ASSERT_FALSE(marked.ok);
    EXPECT_NE(marked.error_text().find(suppressed.string()), std::string::npos) << marked.error_text();
    EXPECT_EQ(service.request_count(), sent);
    // Equality with the earlier text shows that neither apply nor mark touched the resource file,
    // not even its time stamp.
    EXPECT_EQ(read_file(resource()), written);
  }
  key::testing::reset();
}

// A cut-off suppressed.json reached through a link stays where the link leads until the next
// mark, so every status call finds it damaged again: one copy is kept, not one per call.
TEST_F(MemoryCommands, StatusCallsOverALinkedDamagedFileKeepOneCopy) {
  register_with(no_service());
  const fs::path suppressed = home.data_dir() / "team-memory" / "suppressed.json";
  // The text ends inside a string, so it can be read as a file but not parsed as JSON. Unlike an
  // unreadable file, this does not make status fail.
  const std::string cut = R"({"team-app": ["0123)";
  larkspan::testing::link_through_chain(suppressed, home.path() / "dotfiles",
                                        larkspan::testing::link_ends().front(), cut);
  for (int i = 0; i < 3; ++i) {
    auto status = call("codex_memory_team_status");
    ASSERT_TRUE(status.ok) << status.error_text();
    // Copies made within one second could share a name and hide a repeat. Waiting once, after the
    // first call, is enough to tell one copy from several.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // into the next second
  }
  std::vector<std::string> copies;
  for (const auto& name : larkspan::testing::names_in(suppressed.parent_path())) {
    if (name.starts_with("suppressed.json.corrupt-")) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  // The copy holds the damaged bytes unchanged, so the user can still recover marks from it.
  EXPECT_EQ(read_file(suppressed.parent_path() / copies[0]), cut);
}

TEST_F(MemoryCommands, HealthWithTheFeatureOffAndExport) {
  register_with(no_service());
  // Written after registration, so the command must read the file when it is called.
  write_file(codex() / "config.toml", "[features]\nmemories = false\n");
  auto health = call("codex_memory_health");
  ASSERT_TRUE(health.ok) << health.error_text();
  // With the feature off this is the one finding; nothing is said about the absent memory
  // database.
  EXPECT_EQ(health.value.at("findings"),
            boost::json::parse(R"([{"code":"featureOff","status":"info","detail":null}])"));
  EXPECT_EQ(health.value.at("featureEnabled"), false);

  auto exported = call("codex_memory_team_export");
  ASSERT_TRUE(exported.ok) << exported.error_text();
  // Export answers with one JSON string holding formatted text, not with an object. The check on
  // its start fixes indentation and key order, which a parsed comparison would miss.
  const std::string text(exported.value.as_string());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"generatedAt\": \"")) << text;
  EXPECT_EQ(boost::json::parse(text).at("repos").at(0).at("repo"), "github.com/team/app");
}

TEST_F(MemoryCommands, HealthReadsCodexMemoryDatabase) {
  register_with(no_service());
  {
    // The connection lives in its own scope so that it is closed before the health command opens
    // the same file.
    auto conn = database::Connection::open(codex() / "memories_3.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec("CREATE TABLE jobs (kind TEXT, status TEXT, started_at INTEGER, finished_at INTEGER, "
                   "retry_remaining INTEGER, "
                   "lease_until INTEGER, last_success_watermark INTEGER, last_error TEXT);"
                   "CREATE TABLE stage1_outputs (id INTEGER);"
                   "INSERT INTO stage1_outputs VALUES (1),(2);"
                   "INSERT INTO jobs VALUES ('memory_stage1','done',1,10,3,NULL,NULL,NULL),"
                   "('memory_stage1','done',1,11,3,NULL,NULL,NULL),"
                   "('memory_stage1','error',1,5,0,NULL,NULL,'old'),"
                   "('memory_stage1','error',1,20,0,NULL,NULL,'see /u/secret-token/v1/responses now'),"
                   "('memory_stage1','running',30,NULL,3,NULL,NULL,NULL);"));
  }
  // A decoy whose name has no number after the underscore. The report must still pick
  // memories_3.sqlite.
  write_file(codex() / "memories_x.sqlite", "");
  auto health = call("codex_memory_health");
  ASSERT_TRUE(health.ok) << health.error_text();
  const auto& report = health.value;
  EXPECT_EQ(report.at("database"), boost::json::value((codex() / "memories_3.sqlite").string()));
  EXPECT_EQ(report.at("databaseReadable"), true);
  EXPECT_EQ(report.at("stage1Outputs"), 2);
  const auto& job = report.at("jobs").at(0);
  EXPECT_EQ(job.at("done"), 2);
  // Two error rows without retries left give error 1 and dead 1, so these are not plain counts of
  // rows by status.
  EXPECT_EQ(job.at("error"), 1);
  EXPECT_EQ(job.at("dead"), 1);
  // The running row started at 30 and has no lease, which makes it stale.
  EXPECT_EQ(job.at("staleRunning"), 1);
  // The message comes from the error that finished at 20, not the one at 5. The path segment after
  // /u/ is replaced before the text leaves the command, and the finding below repeats the masked
  // form.
  EXPECT_EQ(job.at("lastError"), "see /u/<redacted>/v1/responses now");
  // The order of the findings is compared too. Every job inserted is a memory_stage1 job, which is
  // why noConsolidation is reported.
  EXPECT_EQ(report.at("findings"),
            boost::json::parse(
                R"([{"code":"deadJobs","status":"warning","detail":"1"},)"
                R"({"code":"lastError","status":"info","detail":"see /u/<redacted>/v1/responses now"},)"
                R"({"code":"staleRunning","status":"info","detail":"1"},)"
                R"({"code":"noConsolidation","status":"info","detail":null}])"));
}

// One value of the wrong type in Codex's job table fails the whole read: the report says the
// database could not be read instead of "ok" over the groups before it (or none at all).
TEST_F(MemoryCommands, HealthOfAJobTableWithAWronglyTypedValueIsUnreadable) {
  register_with(no_service());
  // SQLite keeps a value that does not fit the declared column type: a blob stays a blob in a TEXT
  // column, and text that is no number stays text in an INTEGER column. All three rows can
  // therefore be inserted.
  const struct {
    const char* label;
    const char* row;
  } cases[] = {
      {"a kind of NULL, read first", "(NULL,'done',1,2,3,NULL,NULL,NULL)"},
      {"a status stored as bytes", "('memory_stage1',X'646f6e65',1,2,3,NULL,NULL,NULL)"},
      {"a finish time stored as text", "('memory_consolidate_global','done',1,'late',3,NULL,NULL,NULL)"},
  };
  for (const auto& c : cases) {
    const auto file = codex() / "memories_3.sqlite";
    // Each case starts with a new file, since CREATE TABLE would fail on tables left by the case
    // before.
    fs::remove(file);
    {
      auto conn = database::Connection::open(file);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->exec(
          "CREATE TABLE jobs (kind TEXT, status TEXT, started_at INTEGER, finished_at INTEGER, "
          "retry_remaining INTEGER, lease_until INTEGER, last_success_watermark INTEGER, last_error TEXT);"
          "CREATE TABLE stage1_outputs (id INTEGER);"
          "INSERT INTO jobs VALUES ('memory_stage1','error',1,20,0,NULL,NULL,'failed for good'),"
          "('memory_stage1','error',1,21,0,NULL,NULL,'failed again'),"
          "('memory_stage1','running',30,NULL,3,NULL,NULL,NULL);"
          "INSERT INTO jobs VALUES " +
          std::string(c.row) + ";"))
          << c.label;
    }
    auto health = call("codex_memory_health");
    ASSERT_TRUE(health.ok) << health.error_text();
    const auto& report = health.value;
    EXPECT_EQ(report.at("database"), boost::json::value(file.string())) << c.label;
    EXPECT_EQ(report.at("databaseReadable"), false) << c.label;
    // The valid rows inserted before the bad one must not show up. A partial list would look like
    // a complete report.
    EXPECT_EQ(report.at("jobs"), boost::json::array()) << c.label;
    // The dead and stale jobs among the valid rows give no findings either; the unreadable
    // database is the only one.
    EXPECT_EQ(report.at("findings"),
              boost::json::parse(R"([{"code":"databaseUnreadable","status":"info","detail":null}])"))
        << c.label;
  }
}

// Codex's memory database replaced by a file that is not one: its first statement fails as a
// missing table would, but the file cannot be read at all, which the report says. A database
// without the job table is still a readable one.
TEST_F(MemoryCommands, HealthOfAFileThatIsNotADatabaseIsUnreadable) {
  register_with(no_service());
  // SQLite accepts a file of zero bytes as an empty database, so the last case is readable
  // although it has no tables. The other two lack a valid SQLite header.
  const struct {
    const char* label;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"text", "these are notes, not a database\n", false},
      {"bytes", std::string(8192, '\x5a'), false},
      {"an empty database", "", true},
  };
  for (const auto& c : cases) {
    const auto file = codex() / "memories_3.sqlite";
    fs::remove(file);
    write_file(file, c.bytes);
    auto health = call("codex_memory_health");
    ASSERT_TRUE(health.ok) << health.error_text();
    const auto& report = health.value;
    EXPECT_EQ(report.at("database"), boost::json::value(file.string())) << c.label;
    EXPECT_EQ(report.at("databaseReadable"), c.readable) << c.label;
    EXPECT_EQ(report.at("jobs"), boost::json::array()) << c.label;
    const auto& findings = report.at("findings").as_array();
    // Searches for one code instead of comparing the list, because the readable case may bring
    // other findings.
    const bool told = std::any_of(findings.begin(), findings.end(),
                                  [](const auto& f) { return f.at("code") == "databaseUnreadable"; });
    EXPECT_EQ(told, !c.readable) << c.label << ": " << boost::json::serialize(findings);
  }
}

TEST_F(MemoryCommands, SetModels) {
  CommandSources sources = no_service();
  // Fixes the list of offered models, so the check of a requested name does not depend on a real
  // provider.
  sources.offered_models = [](commands::FeatureContext&) {
    return health::OfferedModels{std::nullopt, {"gpt-5.5", "gpt-5.6"}};
  };
  register_with(sources);
  write_file(codex() / "config.toml", "model = \"gpt-5.5\"\n");

  // The name is checked against the offered list, and the refusal repeats it to the user.
  auto refused = call("codex_memory_set_models", R"({"model":"other"})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "当前服务未提供模型 other。\n请选择其他模型。");

  // Management off with another saved value: the revival text, nothing changed.
  settings::CodexRuntimePolicySettings saved;
  // Setting the memory models would turn management on, and that would also apply this older value
  // for the main model. The command refuses and names the key instead of changing it silently.
  saved.values["model"] = "gpt-5.6";
  ASSERT_TRUE(settings::replace_codex_runtime_policy(saved));
  auto revived = call("codex_memory_set_models", R"({"model":"gpt-5.5"})");
  ASSERT_FALSE(revived.ok);
  EXPECT_EQ(revived.error_text(),
            "尚未管理 Codex 任务设置。\n开启后会同时应用以下旧值：`model`\n因此未修改记忆模型。\n请到「Codex "
            "设置 → 任务设置」核对。\n开启「管理设置」后再试。");
  // A refusal must leave both places alone, the stored policy and config.toml.
  EXPECT_EQ(settings::get_codex_runtime_policy(), saved);
  EXPECT_EQ(read_file(codex() / "config.toml"), "model = \"gpt-5.5\"\n");

  // Without a saved policy there is no old value to revive, so the same request can now go
  // through.
  ASSERT_TRUE(settings::replace_codex_runtime_policy(std::nullopt));
  // The spaces around the name are trimmed before the check and before writing; the config below
  // holds the bare name.
  auto set = call("codex_memory_set_models", R"({"model":"  gpt-5.5  "})");
  ASSERT_TRUE(set.ok) << set.error_text();
  const std::string config = read_file(codex() / "config.toml");
  EXPECT_NE(config.find("extract_model = \"gpt-5.5\""), std::string::npos) << config;
  EXPECT_NE(config.find("consolidation_model = \"gpt-5.5\""), std::string::npos) << config;
  const auto policy = settings::get_codex_runtime_policy();
  // The successful call has turned management on. One requested model fills two values, the
  // extract and the consolidation model, and no value for the main model is added.
  EXPECT_TRUE(policy.enabled);
  EXPECT_EQ(policy.values.size(), 2u);
  EXPECT_EQ(set.value.at("models").at(0).at("configured"), "gpt-5.5");
  EXPECT_EQ(set.value.at("models").at(0).at("managed"), true);
}

TEST_F(MemoryCommands, ExchangeWithAServiceThatDoesNotOfferTeamMemory) {
  MockUpstream service;
  ASSERT_NO_FATAL_FAILURE(register_with_service(service));
  // Every request gets 404, so the first push already shows that team memory is not offered and
  // the exchange ends there.
  service.set_reply(MockReply::json(404, "{}"));
  auto applied = call("codex_memory_team_apply", R"({"useChannel":true})");
  ASSERT_TRUE(applied.ok) << applied.error_text();
  EXPECT_EQ(applied.value.at("channel"),
            boost::json::parse(R"({"status":"notDeployed","origin":")" + service.base_url() +
                               R"(","pushed":0,"received":0,"error":null})"));
  ASSERT_EQ(service.request_count(), 1u);  // no flags, no pull
  EXPECT_TRUE(fs::exists(resource()));     // local resources for repositories without a file

  // A service that takes everything and answers an empty pull: authoritative, the file goes.
  service.set_handler([](const larkspan::testing::SeenRequest& seen) {
    if (seen.method == "GET") return MockReply::json(200, R"({"schemaVersion":1,"repos":[]})");
    return MockReply::json(200, "{}");
  });
  auto pulled = call("codex_memory_team_apply", R"({"useChannel":true})");
  ASSERT_TRUE(pulled.ok) << pulled.error_text();
  EXPECT_EQ(pulled.value.at("channel").at("status"), "ready");
  // One repository with two notes counts as 1.
  EXPECT_EQ(pulled.value.at("channel").at("pushed"), 1);
  // The pull succeeded and does not list the repository, so its file is removed although MEMORY.md
  // still has the notes.
  EXPECT_FALSE(fs::exists(resource()));

  // Both pushes fail and the pull is not offered: the status says so, the error is the last failure.
  service.set_handler([](const larkspan::testing::SeenRequest& seen) {
    if (seen.method == "GET") return MockReply::json(501, "{}");
    return MockReply::json(seen.method == "POST" ? 500 : 502, "{}");
  });
  auto failing = call("codex_memory_team_apply", R"({"useChannel":true})");
  // Failed pushes do not fail the command. They are reported inside the channel object while the
  // apply itself succeeds.
  ASSERT_TRUE(failing.ok) << failing.error_text();
  EXPECT_EQ(failing.value.at("channel"),
            boost::json::parse(R"({"status":"notDeployed","origin":")" + service.base_url() +
                               R"(","pushed":0,"received":0,"error":"team memory flags failed: HTTP 502"})"));
  key::testing::reset();
}

TEST_F(MemoryCommands, ApplyAnswersWithWhatTheJudgeHeldBack) {
  // A judge that finds every note worth 0.2: both notes are held back from the team.
  app_config::Provider provider;
  provider.id = "conn";
  provider.name = "Connection";
  // The address is a placeholder for a complete provider; the probe set below answers in its
  // place.
  provider.settings_config = boost::json::parse(R"({"base_url":"http://127.0.0.1:9/v1","apiKey":"k"})");
  ASSERT_TRUE(database::dao::providers::save_provider(*context.database, "codex", provider));
  // The id must match the one saved above, or the current provider would point to nothing.
  ASSERT_TRUE(settings::set_current_provider_codex("conn"));
  proxy::quorvel::set_availability_test([](const app_config::Provider&) { return true; });
  // Stands in for the model call. It completes at once with the same score whatever the note says,
  // so the outcome depends on the threshold alone.
  proxy::quorvel::set_memory_filter_probe(
      [](std::shared_ptr<database::Database>, std::string,
         std::string) -> boost::asio::awaitable<std::optional<double>> { co_return 0.2; });
  // Both hooks are set through free functions and would outlast this test. The destructor clears
  // them even when a fatal assertion returns early; otherwise later tests would have their notes
  // held back.
  struct Unplug {
    ~Unplug() {
      proxy::quorvel::set_memory_filter_probe({});
      proxy::quorvel::set_availability_test({});
    }
  } unplug;

  MockUpstream service;
  ASSERT_NO_FATAL_FAILURE(register_with_service(service));
  // Pushes are accepted, so the contributions request is recorded, while the pull is not offered
  // and cannot decide about local files.
  service.set_handler([](const larkspan::testing::SeenRequest& seen) {
    if (seen.method == "GET") return MockReply::json(404, "{}");
    return MockReply::json(200, "{}");
  });

  // The judge has to apply in both modes: a local apply must not list or write notes that the
  // exchange held back.
  for (const bool use_channel : {true, false}) {
    SCOPED_TRACE(use_channel ? "with the channel" : "local only");
    auto applied =
        call("codex_memory_team_apply", use_channel ? R"({"useChannel":true})" : R"({"useChannel":false})");
    ASSERT_TRUE(applied.ok) << applied.error_text();
    const auto& collected = applied.value.at("collected");
    // Both notes score 0.2 and are counted here; the examples show their full text in file order.
    EXPECT_EQ(collected.at("judgedOut"), 2);
    EXPECT_EQ(collected.at("judgedExamples"),
              boost::json::parse(R"(["Run the lint script before pushing","Migrations must run first"])"));
    EXPECT_EQ(collected.at("repos"), boost::json::array()) << "the notes held back are not listed";
    // With no note left for the repository no resource file is written at all.
    EXPECT_FALSE(fs::exists(resource()));
  }
  // What the service was given agrees with the answer.
  std::optional<larkspan::testing::SeenRequest> contributions;
  // Keeps the last request to the contributions path. The value stays empty when there was none,
  // which the assertion after the loop catches before it is dereferenced.
  for (const auto& seen : service.requests()) {
    if (seen.target == sync::kContributionsPath) contributions = seen;
  }
  ASSERT_TRUE(contributions);
  // The push is still sent when every note is held back, with an empty repository list.
  EXPECT_EQ(boost::json::parse(contributions->body).at("repos"), boost::json::array());
  key::testing::reset();
}

}  // namespace
}  // namespace larkspan::memory
