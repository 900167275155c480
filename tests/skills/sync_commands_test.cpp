/*
 * Runs the skills sync commands end to end against a fake sync server and a temporary home, and
 * checks the answers, the requests that reached the server and what the state file
 * skills-sync.json holds afterwards. That file carries the setup from one command to the next, so
 * tests steer the code by writing, cutting or linking it between calls. A vault must be created or
 * joined before a run or a key reveal can succeed. Forgetting drops the endpoint as well, so tests
 * write it again before they join.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "commands/command_table.hpp"
#include "fake_sync_server.hpp"
#include "skills/feature.hpp"
#include "skills/sync_records.hpp"
#include "skills/vault.hpp"
#include "support/linked_state_file.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills {
namespace {

namespace fs = std::filesystem;

class SyncCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.table = &table;
    ASSERT_TRUE(feature().register_commands(table, context));
    // Without a stored endpoint the default origin would be chosen, so the fake server's address
    // must be in place before the first command.
    testing::write_file(home.data_dir() / "skills-sync.json",
                        boost::json::serialize(boost::json::object{{"endpoint", server.origin()}}));
  }

  commands::CommandOutcome call(std::string_view name, std::string_view payload = "{}") {
    return commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
  }
  // EXPECT is used because ASSERT returns from the function and so needs a void one. After a
  // failed call the test goes on with whatever value the outcome holds.
  boost::json::value ok(std::string_view name, std::string_view payload = "{}") {
    auto outcome = call(name, payload);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error_text();
    return outcome.value;
  }
  std::string fails(std::string_view name, std::string_view payload = "{}") {
    auto outcome = call(name, payload);
    EXPECT_FALSE(outcome.ok) << name;
    return outcome.error_text();
  }

  testing::TempHome home;
  // Built from home's path, so it has to be declared after home.
  testing::ScopedEnv codex_home{"CODEX_HOME", (home.path() / "codex").string()};
  testing::FakeSyncServer server;
  commands::CommandTable table;
  commands::FeatureContext context;
};

// Checks the alphabet only, A to Z and 2 to 7; an empty text passes, so the length is asserted
// separately.
bool is_base32(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST_F(SyncCommandsTest, CreateRunForgetJoinAndDownloadAgain) {
  EXPECT_EQ(fails("skills_sync_run"), R"({"code":"not_configured"})");
  EXPECT_EQ(fails("skills_sync_reveal_key"), R"({"code":"not_configured"})");

  const std::string key(ok("skills_sync_create").as_string());
  // Five characters of prefix and 56 of Base32. Those carry 280 bits, or 35 bytes: the 32-byte
  // secret and three more.
  ASSERT_EQ(key.size(), 61u);
  EXPECT_TRUE(key.starts_with("lks1."));
  EXPECT_TRUE(is_base32(key.substr(5)));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  const std::string vault_path = requests[0].target;
  ASSERT_TRUE(vault_path.starts_with("/api/skills/v1/vaults/"));
  // The path prefix is 22 characters long; what follows is the vault id, 16 bytes in hex.
  EXPECT_TRUE(is_lower_hex(vault_path.substr(22), 32));
  auto create_body = boost::json::parse(requests[0].body).as_object();
  // Two fields and no more: the server is sent the public keys and nothing of the secret. Each is
  // 32 bytes, which take 43 characters in Base64 without padding.
  ASSERT_EQ(create_body.size(), 2u);
  EXPECT_EQ(create_body.begin()->key(), "signPub");
  EXPECT_EQ(create_body.at("signPub").as_string().size(), 43u);
  EXPECT_EQ(create_body.at("encPub").as_string().size(), 43u);

  EXPECT_EQ(fails("skills_sync_create"), R"({"code":"already_configured"})");
  // The second create is refused locally, before any request goes out.
  EXPECT_EQ(server.request_count(), 1u);

  // The key is nowhere in the data folder in clear.
  for (const auto& entry : fs::recursive_directory_iterator(home.data_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::read_file(entry.path());
    // The search leaves out the prefix, so a key stored without "lks1." would be found too.
    EXPECT_EQ(text.find(key.substr(5)), std::string::npos) << entry.path();
  }
  EXPECT_EQ(std::string(ok("skills_sync_reveal_key").as_string()), key);

  // A local skill goes up sealed.
  const fs::path skill = home.path() / "codex" / "skills" / "demo";
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. 12 counts the eleven bytes written and the closing zero.
  std::string binary("\x00\x01\xff\xfe binary", 12);
  testing::write_file(skill / "SKILL.md", "---\nname: demo\n---\nDemo skill\n");
  testing::write_file(skill / "scripts" / "tool.bin", binary);
  auto report = ok("skills_sync_run").as_object();
  // as_uint64 throws for a number held as signed, so this also fixes the kind in which the report
  // carries its counts.
  EXPECT_EQ(report.at("uploaded").as_uint64(), 1u);
  ASSERT_EQ(report.at("items").as_array().size(), 1u);
  const auto& item = report.at("items").as_array()[0].as_object();
  EXPECT_EQ(item.at("state").as_string(), "uploaded");
  EXPECT_EQ(item.at("root").as_string(), "codex");
  EXPECT_EQ(item.at("name").as_string(), "demo");
  requests = server.requests();
  // Creating the vault was a PUT too, so the target has to be checked as well as the method.
  auto put = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "PUT" && r.target.find("/objects/") != std::string::npos;
  });
  ASSERT_NE(put, requests.end());
  EXPECT_TRUE(is_lower_hex(put->target.substr(put->target.rfind('/') + 1), 32));
  // Base revision 0 goes with the first upload of an object.
  EXPECT_EQ(put->header("x-lks-base-rev"), std::optional<std::string>("0"));
  // The sealed body opens with four letters and a byte of value 1; the explicit length keeps the
  // comparison to those five bytes.
  EXPECT_TRUE(put->body.starts_with(std::string("LKS1\x01", 5)));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Creating the vault, listing it and uploading must all carry a time and a signature. The
  // signature's 64 bytes take 86 characters in unpadded Base64.
  for (const auto& request : requests) {
    ASSERT_TRUE(request.header("x-lks-time"));
    EXPECT_LE(std::llabs(std::stoll(*request.header("x-lks-time")) - now), 60);
    EXPECT_EQ(request.header("x-lks-signature").value_or("").size(), 86u);
  }
  EXPECT_EQ(server.bad_signatures(), 0u);

  // Another run over the unchanged skill only lists the vault.
  const std::size_t before = server.request_count();
  report = ok("skills_sync_run").as_object();
  // The one extra request is the listing; nothing is uploaded or fetched again.
  EXPECT_EQ(server.request_count(), before + 1);
  EXPECT_EQ(report.at("items").as_array()[0].as_object().at("state").as_string(), "synced");

  // This computer forgets, loses the skill, and joins again with a key typed loosely.
  EXPECT_TRUE(ok("skills_sync_forget").is_null());
  // Forgetting twice is no error.
  EXPECT_TRUE(ok("skills_sync_forget").is_null());
  fs::remove_all(skill);
  // The endpoint went with the forgotten state, so it is planted again; otherwise the join would
  // look for the vault at the default origin.
  testing::write_file(home.data_dir() / "skills-sync.json",
                      boost::json::serialize(boost::json::object{{"endpoint", server.origin()}}));
  std::string typed;
  // Retypes the key in lower case with a break after every four characters: a hyphen normally, a
  // line break at positions 20, 40 and 60. Joining must ignore all of that.
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0 && i % 4 == 0) typed += (i % 20 == 0) ? "\n" : "-";
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
  }
  typed += "\r\n";
  EXPECT_TRUE(ok("skills_sync_join", boost::json::serialize(boost::json::object{{"key", typed}})).is_null());
  // The key is shown in its standard form, not as it was typed.
  EXPECT_EQ(std::string(ok("skills_sync_reveal_key").as_string()), key);
  report = ok("skills_sync_run").as_object();
  EXPECT_EQ(report.at("downloaded").as_uint64(), 1u);
  // The zero and non-text bytes survive sealing, upload and download unchanged.
  EXPECT_EQ(testing::read_file(skill / "scripts" / "tool.bin"), binary);
  EXPECT_EQ(testing::read_file(skill / "SKILL.md"), "---\nname: demo\n---\nDemo skill\n");

  // One changed Base32 character is caught by the checksum.
  std::string changed = key;
  // Position 20 lies within the Base32 part, and the new character is still a valid one, so only
  // the checksum can tell. The computer is already joined at this point, yet the answer is about
  // the key.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(fails("skills_sync_join", boost::json::serialize(boost::json::object{{"key", changed}})),
            R"({"code":"bad_key_checksum"})");
  // A wrong prefix is a malformed key, reported apart from a failed checksum.
  EXPECT_EQ(fails("skills_sync_join", R"({"key":"lks2.AAAA"})"), R"({"code":"bad_key"})");
}

// Servers stamp the objects they list with a text or with a number; either form syncs.
TEST_F(SyncCommandsTest, AListingStampedWithTextOrNumberSyncs) {
  ok("skills_sync_create");
  testing::write_file(home.path() / "codex" / "skills" / "demo" / "SKILL.md", "---\nname: demo\n---\nDemo\n");
  EXPECT_EQ(ok("skills_sync_run").at("uploaded").as_uint64(), 1u);
  for (const boost::json::value& stamp :
       {boost::json::value("2026-12-28T07:00:00Z"), boost::json::value(1766905200)}) {
    // Only the listing's stamp changes between the runs, so the skill must still count as synced.
    server.set_listing_stamp(stamp);
    const auto report = ok("skills_sync_run");
    ASSERT_TRUE(report.is_object()) << boost::json::serialize(stamp);
    EXPECT_EQ(report.at("items").as_array()[0].at("state").as_string(), "synced")
        << boost::json::serialize(stamp);
  }
}

TEST_F(SyncCommandsTest, StatusSetAutoAndDeleteCloud) {
  // Status works before any vault exists and shows the defaults.
  auto status = ok("skills_sync_status").as_object();
  EXPECT_FALSE(status.at("configured").as_bool());
  EXPECT_TRUE(status.at("autoSync").as_bool());
  EXPECT_FALSE(status.at("running").as_bool());
  EXPECT_TRUE(status.at("lastReport").is_null());
  EXPECT_EQ(std::string(status.at("codexDir").as_string()), (home.path() / "codex" / "skills").string());

  // The automatic setting can be changed and saved without a vault.
  status = ok("skills_sync_set_auto", R"({"enabled":false})").as_object();
  EXPECT_FALSE(status.at("autoSync").as_bool());
  // The file is written with a space after the colon, unlike the compact records, and the searched
  // text depends on it.
  EXPECT_NE(testing::read_file(home.data_dir() / "skills-sync.json").find("\"autoSync\": false"),
            std::string::npos);

  ok("skills_sync_create");
  const std::string vault_id = server.requests()[0].target.substr(22);
  ASSERT_TRUE(server.vault(vault_id));
  // Deleting the vault also ends the local setup: a plain state file is removed, not emptied.
  EXPECT_TRUE(ok("skills_sync_delete_cloud").is_null());
  EXPECT_FALSE(server.vault(vault_id));
  EXPECT_FALSE(fs::exists(home.data_dir() / "skills-sync.json"));
}

// The status names this computer as the session sync does: the computer name without
// ".local", the fallback when that is no usable device name.
TEST_F(SyncCommandsTest, TheStatusNamesThisComputerAsTheSessionSyncDoes) {
  // A slash or a leading dot makes a name unusable and brings the fallback "Mac"; letters outside
  // ASCII are kept.
  const struct {
    const char* computer_name;
    const char* shown;
  } cases[] = {{"Studio.local", "Studio"}, {"desk/top", "Mac"}, {".hidden", "Mac"}, {"Büro", "Büro"}};
  for (const auto& c : cases) {
    // Declared inside the loop, so each name's guard ends before the next one is set.
    testing::ScopedEnv computer{"COMPUTERNAME", c.computer_name};
    EXPECT_EQ(ok("skills_sync_status").at("deviceName"), c.shown) << c.computer_name;
  }
}

TEST_F(SyncCommandsTest, JoinRefusesMissingAndForeignVaults) {
  const std::string key(ok("skills_sync_create").as_string());
  const std::string vault_id = server.requests()[0].target.substr(22);
  ok("skills_sync_forget");
  testing::write_file(home.data_dir() / "skills-sync.json",
                      boost::json::serialize(boost::json::object{{"endpoint", server.origin()}}));
  // This is a copy; the change reaches the server only through set_vault. The vault id still
  // matches the key, so the swapped encryption key is the only difference the join can notice.
  auto planted = *server.vault(vault_id);
  planted.enc_pub = std::string(32, 'x');
  server.set_vault(vault_id, planted);
  EXPECT_EQ(fails("skills_sync_join", boost::json::serialize(boost::json::object{{"key", key}})),
            R"({"code":"vault_keys_mismatch"})");
  // A refused join must leave no key behind.
  EXPECT_EQ(fails("skills_sync_reveal_key"), R"({"code":"not_configured"})");
}

// A vault that lists 50,000 objects (all missing on the server) is refused at the listing:
// one request, a small state file, and the run error in the last report.
TEST_F(SyncCommandsTest, AHugeListingIsRefusedBeforeAnyObjectIsFetched) {
  ok("skills_sync_create");
  const std::string target = server.requests().back().target;
  const std::string vault_id = target.substr(target.rfind('/') + 1);
  auto vault = server.vault(vault_id);
  ASSERT_TRUE(vault) << target;
  // Each id is the index in hex, padded to 64 digits, so all 50,000 are distinct.
  for (int i = 0; i < 50'000; ++i) vault->objects[fmt::format("{:064x}", i)] = {1, ""};
  server.set_vault(vault_id, *vault);
  const auto before = server.request_count();
  const auto started = std::chrono::steady_clock::now();
  const std::string error = fails("skills_sync_run");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(error.starts_with(R"({"code":"too_many_objects")")) << error;
  EXPECT_EQ(server.request_count(), before + 1) << "only the listing";
  // Bounds the file at 64 KiB, which 50,000 saved ids of 64 characters would far exceed.
  EXPECT_LT(fs::file_size(home.data_dir() / "skills-sync.json"), 64u * 1024);
  EXPECT_EQ(ok("skills_sync_status").as_object().at("lastReport").at("error").at("code"), "too_many_objects");
}

TEST_F(SyncCommandsTest, AFailedRunKeepsTheLastReportWithItsError) {
  ok("skills_sync_create");
  // A skill without front matter is uploaded too; the count checked below depends on it.
  testing::write_file(home.path() / "codex" / "skills" / "demo" / "SKILL.md", "# demo\n");
  ok("skills_sync_run");
  // The server goes away: the run fails and the last report keeps its items.
  auto stored = boost::json::parse(testing::read_file(home.data_dir() / "skills-sync.json")).as_object();
  // A loopback address with a port passes the address check, so the failure comes from the
  // connection and not from the endpoint's form.
  stored["endpoint"] = "http://127.0.0.1:1";
  testing::write_file(home.data_dir() / "skills-sync.json", boost::json::serialize(stored));
  EXPECT_TRUE(fails("skills_sync_run").starts_with(R"({"code":"network")"));
  // The report is the one from the good run, with its count and item intact and the new error
  // added.
  auto last = ok("skills_sync_status").as_object().at("lastReport").as_object();
  EXPECT_EQ(last.at("uploaded").as_uint64(), 1u);
  EXPECT_EQ(last.at("items").as_array().size(), 1u);
  EXPECT_EQ(last.at("error").as_object().at("code").as_string(), "network");
  // The running mark must be cleared after a failure as well.
  EXPECT_FALSE(ok("skills_sync_status").as_object().at("running").as_bool());
}

TEST_F(SyncCommandsTest, APlainKeyIsReadAndStoredProtected) {
  crypto::Bytes32 bytes{};
  bytes.fill(3);
  const std::string key = vault::format_sync_key(vault::Secret(bytes));
  // Plants the key in clear, the way a hand-written state file could hold it.
  testing::write_file(
      home.data_dir() / "skills-sync.json",
      boost::json::serialize(boost::json::object{{"key", key}, {"endpoint", server.origin()}}));
  EXPECT_TRUE(ok("skills_sync_status").as_object().at("configured").as_bool());
  // Changing the setting saves the whole state, so afterwards the clear key must be gone from the
  // file while reveal still returns it.
  ok("skills_sync_set_auto", R"({"enabled":true})");
  const std::string file = testing::read_file(home.data_dir() / "skills-sync.json");
  EXPECT_EQ(file.find(key.substr(5)), std::string::npos);
  EXPECT_EQ(std::string(ok("skills_sync_reveal_key").as_string()), key);
  // The saved file gives the group no access.
  EXPECT_EQ(fs::status(home.data_dir() / "skills-sync.json").permissions() & fs::perms::group_all,
            fs::perms::none);
}

TEST_F(SyncCommandsTest, PlainHttpIsRefusedOffThisComputer) {
  // The address check comes before the vault is created, so create answers with a network error
  // and no server is needed.
  testing::write_file(home.data_dir() / "skills-sync.json", R"({"endpoint":"http://sync.example.com"})");
  EXPECT_EQ(fails("skills_sync_create"),
            R"({"code":"network","detail":"the sync server address is invalid"})");
  testing::write_file(home.data_dir() / "skills-sync.json", R"({"endpoint":"ftp://127.0.0.1"})");
  EXPECT_EQ(fails("skills_sync_create"),
            R"({"code":"network","detail":"the sync server address is invalid"})");
  // A port past the range is no address either, not a transfer that fails.
  testing::write_file(home.data_dir() / "skills-sync.json", R"({"endpoint":"https://127.0.0.1:65536"})");
  EXPECT_EQ(fails("skills_sync_create"),
            R"({"code":"network","detail":"the sync server address is invalid"})");
}

// The copies a damaged state file was set aside as.
std::vector<fs::path> set_aside_copies(const fs::path& file) {
  std::vector<fs::path> copies;
  for (const auto& name : testing::names_in(file.parent_path())) {
    // Copies sit beside the state file, under its full name followed by ".corrupt-" and a suffix
    // that the tests leave open.
    if (name.starts_with(file.filename().string() + ".corrupt-")) copies.push_back(file.parent_path() / name);
  }
  return copies;
}

// A state file cut off midway is set aside, key and all, and told in the log: skills sync starts
// anew instead of answering "store_unreadable" to every command until the file is mended by
// hand. Forgetting the local state never removes a damaged file without keeping its copy.
TEST_F(SyncCommandsTest, ACutOffStateFileIsSetAsideAndTold) {
  const auto path = home.data_dir() / "skills-sync.json";
  (void)ok("skills_sync_create");
  const std::string whole = testing::read_file(path);
  // Half of a JSON object lacks its closing brace, so it cannot parse.
  const std::string cut = whole.substr(0, whole.size() / 2);
  // Each command takes a turn at being the first to meet the damaged file, since each must handle
  // it alone.
  for (const std::string_view first : {"skills_sync_status", "skills_sync_run", "skills_sync_forget"}) {
    SCOPED_TRACE(first);
    // Copies from the round before are removed, so that the count of one below belongs to this
    // round.
    for (const auto& copy : set_aside_copies(path)) fs::remove(copy);
    testing::write_file(path, cut);
    testing::LogCapture log;
    // Uses call and not ok, because the answer may rightly be an error: a run has no vault left to
    // sync. Only store_unreadable is ruled out.
    const auto answer = call(first);
    const auto copies = set_aside_copies(path);
    ASSERT_EQ(copies.size(), 1u) << log.text();
    EXPECT_EQ(testing::read_file(copies[0]), cut);
    // The copy still holds what was in the state file, so only the owner may read or write it.
    EXPECT_EQ(fs::status(copies[0]).permissions(), fs::perms(0600));
    EXPECT_TRUE(log.contains("[skills-sync]") && log.contains(copies[0].string())) << log.text();
    EXPECT_EQ(answer.error_text().find("store_unreadable"), std::string::npos) << answer.error_text();
    EXPECT_FALSE(ok("skills_sync_status").at("configured").as_bool());
    // The fresh state can be saved again, not just read.
    EXPECT_FALSE(ok("skills_sync_set_auto", R"({"enabled":false})").at("autoSync").as_bool());
  }
}

// A state file that cannot be read names its path first, as one that cannot be parsed does.
TEST_F(SyncCommandsTest, AnUnreadableStateFileNamesItsPathFirst) {
  const auto path = home.data_dir() / "skills-sync.json";
  // Builds the expected answer: the code, then the path, a colon and the reason.
  const auto detail = [&](std::string_view error) {
    return record::to_compact(SyncError{"store_unreadable", path.string() + ": " + std::string(error)});
  };
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(fails("skills_sync_status"), detail("not a regular file"));
  fs::remove(path);
  // Opening a FIFO for reading normally waits for a writer, so code that opened it first could
  // hang here instead of answering.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(fails("skills_sync_status"), detail("not a regular file"));
  EXPECT_EQ(fails("skills_sync_run"), detail("not a regular file"));
}

// skills-sync.json linked from a dotfiles folder through two links: every command reads it
// through them and a change is saved to the file they lead to, the links left in place. A chain
// ending anywhere else is a state file that cannot be read, and nothing is saved over it.
TEST_F(SyncCommandsTest, ALinkedStateFileIsReadAndSavedThroughItsLinks) {
  const auto path = home.data_dir() / "skills-sync.json";
  const auto elsewhere = home.path() / "dotfiles";
  for (const auto& end : testing::link_ends()) {
    SCOPED_TRACE(end.name);
    const auto target = testing::link_through_chain(
        path, elsewhere, end, boost::json::serialize(boost::json::object{{"endpoint", server.origin()}}));
    // The link's own text is recorded, so a save that replaced the link with a plain file, or
    // pointed it elsewhere, would show.
    const auto first_link = fs::read_symlink(path);
    // Comparing the folder's names before and after shows that no file was added or left behind
    // next to the target.
    const auto before = testing::names_in(elsewhere / "real");
    if (!end.readable()) {
      EXPECT_NE(fails("skills_sync_status").find("store_unreadable"), std::string::npos);
      // Saving is refused as well as reading; otherwise the defaults could be written over a file
      // nobody has read.
      EXPECT_NE(fails("skills_sync_set_auto", R"({"enabled":false})").find("store_unreadable"),
                std::string::npos);
      EXPECT_EQ(fs::read_symlink(path), first_link);
      EXPECT_EQ(testing::names_in(elsewhere / "real"), before);
      continue;
    }
    EXPECT_TRUE(ok("skills_sync_status").at("autoSync").as_bool());
    EXPECT_FALSE(ok("skills_sync_set_auto", R"({"enabled":false})").at("autoSync").as_bool());
    EXPECT_EQ(fs::read_symlink(path), first_link);
    EXPECT_EQ(fs::read_symlink(elsewhere / "skills-sync.json"), target);
    // Reads the target directly, to prove that the change landed at the end of the chain.
    EXPECT_NE(testing::read_file(target).find("\"autoSync\": false"), std::string::npos);
    EXPECT_EQ(testing::names_in(elsewhere / "real"), before);
    EXPECT_FALSE(ok("skills_sync_status").at("autoSync").as_bool());
  }
}

// Forgetting this computer's setup (or deleting the vault) with skills-sync.json linked from a
// dotfiles folder: the links stay, and the file they lead to no longer holds the sealed key or
// the endpoint, so nothing brings the forgotten vault back.
TEST_F(SyncCommandsTest, ForgettingALinkedStateFileKeepsTheLinksAndForgetsWhatTheyLeadTo) {
  const auto path = home.data_dir() / "skills-sync.json";
  const auto elsewhere = home.path() / "dotfiles";
  for (const std::string_view forget : {"skills_sync_forget", "skills_sync_delete_cloud"}) {
    SCOPED_TRACE(forget);
    // The first kind of end has to be a readable one, as create must load and save through it.
    const auto target = testing::link_through_chain(
        path, elsewhere, testing::link_ends()[0],
        boost::json::serialize(boost::json::object{{"endpoint", server.origin()}}));
    const auto first_link = fs::read_symlink(path);
    // Both rounds share one server, and each creates its own vault.
    ok("skills_sync_create");
    ASSERT_TRUE(ok("skills_sync_status").at("configured").as_bool());
    const auto sealed = boost::json::parse(testing::read_file(target)).as_object();
    // Makes sure a key was really stored, so that finding it empty later proves it was erased.
    ASSERT_FALSE(sealed.at("key").as_string().empty());

    EXPECT_TRUE(ok(forget).is_null());
    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), first_link);
    EXPECT_TRUE(fs::is_symlink(elsewhere / "skills-sync.json"));
    const auto left = boost::json::parse(testing::read_file(target)).as_object();
    // The linked file is emptied of its setup instead of being removed, which would leave the
    // links dangling.
    EXPECT_TRUE(left.at("key").as_string().empty()) << boost::json::serialize(left);
    EXPECT_EQ(left.if_contains("endpoint"), nullptr) << boost::json::serialize(left);
    const auto status = ok("skills_sync_status").as_object();
    EXPECT_FALSE(status.at("configured").as_bool());
    // The settings are back at their defaults, the same as with no state file at all.
    EXPECT_TRUE(status.at("autoSync").as_bool());
    EXPECT_TRUE(status.at("lastReport").is_null());
    // Forgetting again must also work on the emptied file.
    EXPECT_TRUE(ok("skills_sync_forget").is_null());
  }
}

}  // namespace
}  // namespace larkspan::skills
