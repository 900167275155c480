// Clean-up export: sessions with their forks, folders and files in the archive, ids the
// plan does not offer or that cannot be exported, destinations refused, the empty archive,
// a file that cannot be read, and cancellation while another command asks for the gate.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/support/event_bus.hpp"
#include "sessions/cleanup/export_archive.hpp"
#include "sessions/cleanup_fixture.hpp"
#include "support/zip_reader.hpp"

namespace larkspan::sessions::cleanup::testing {
namespace {

class CleanupExport : public CleanupHome {
 protected:
  // The upper-case ending is deliberate input: the extension check has to accept it just like
  // ".zip".
  fs::path destination = home.path() / "out" / "Export.ZIP";

  // The base SetUp registers the commands and has to run first. The folder is created here because
  // the export refuses a destination whose parent does not exist.
  void SetUp() override {
    CleanupHome::SetUp();
    fs::create_directories(destination.parent_path());
  }

  commands::CommandOutcome export_ids(json::array ids, const fs::path& where) {
    return call("codex_clean_export",
                json::object{{"items", std::move(ids)}, {"destination", where.string()}});
  }

  /// Entry names and contents of the archive at the destination.
  std::vector<std::pair<std::string, std::string>> archive_entries() {
    // A missing or damaged archive is recorded as a failure and gives an empty list, so the
    // comparison in the test still runs.
    const std::string bytes = larkspan::testing::read_file(destination);
    auto view = larkspan::testing::read_zip_directory(bytes);
    EXPECT_TRUE(view) << view.error();
    std::vector<std::pair<std::string, std::string>> out;
    if (!view) return out;
    for (const auto& entry : view->entries) {
      // Method 8 is deflate in the ZIP format.
      EXPECT_EQ(entry.method, 8) << entry.name;
      // A regular file that only its owner may read and write, whatever the mode of the source
      // file was.
      EXPECT_EQ(entry.mode, 0100600u) << entry.name;
      // In the DOS date format 0x21 is day 1 (bits 0 to 4) of month 1 (bits 5 to 8) in year 0,
      // which is 1980-01-01. With time 0, each entry carries the same fixed stamp and not the
      // file's own time.
      EXPECT_EQ(entry.date, 0x21) << entry.name;
      EXPECT_EQ(entry.time, 0) << entry.name;
      auto content = larkspan::testing::read_zip_entry(bytes, entry);
      EXPECT_TRUE(content) << entry.name;
      out.emplace_back(entry.name, content.value_or(""));
    }
    return out;
  }
};

TEST_F(CleanupExport, ASessionBringsItsForksAndFoldersAreStoredWholeWithoutLinks) {
  // Both forks hang on the same parent. Thread B lies among the sessions like its parent, thread C
  // among the archived sessions, and that difference decides which one is added.
  state_database(
      {{std::string(kThreadA), "Parent", std::nullopt, 1'700'000'000},
       {std::string(kThreadB), "Fork", std::nullopt, 1'700'000'000},
       {std::string(kThreadC), "Archived fork", std::nullopt, 1'700'000'000}},
      {{std::string(kThreadA), std::string(kThreadB)}, {std::string(kThreadA), std::string(kThreadC)}});
  rollout("sessions/2025/01/15", "2025-01-15T10-00-00", kThreadA, "parent day one");
  // A second rollout file of the same thread belongs to the same item: the two files of 14 bytes
  // give the 28 bytes in the progress.
  rollout("sessions/2025/01/16", "2025-01-16T10-00-00", kThreadA, "parent day two");
  rollout("sessions/2025/01/15", "2025-01-15T12-00-00", kThreadB, "fork");
  rollout("archived_sessions", "2025-01-15T13-00-00", kThreadC,
          "fork elsewhere");  // another group: not added
  write(data() / "backups/old/inner/x.txt", "x");
  write(data() / "backups/old/a.txt", "a");
  // The link points to a file that is stored anyway. It must appear neither as an entry nor in the
  // byte count.
  fs::create_symlink(data() / "backups/old/a.txt", data() / "backups/old/link.txt");
  database_with_free_pages(codex() / "logs_1.sqlite", 10);
  // An archive already at the destination is replaced by a successful export.
  write(destination, "previous archive");

  EventRecorder events;
  const auto outcome = export_ids(ids({"codexSessions:" + std::string(kThreadA), "larkspanBackupOther:old",
                                       "codexLogDb:logs_1.sqlite", "codexCaches:cache", "unknown"}),
                                  destination);
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  // Ids that the plan does not offer come first among the failures. The log database follows them,
  // though it was requested earlier, because it is offered but cannot be exported.
  EXPECT_EQ(json::serialize(outcome.value),
            R"({"processed":3,"freedBytes":0,"failures":[)"
            R"({"id":"codexCaches:cache","label":"codexCaches:cache","reason":"notFound"},)"
            R"({"id":"unknown","label":"unknown","reason":"notFound"},)"
            R"({"id":"codexLogDb:logs_1.sqlite","label":"logs_1.sqlite","reason":"notExportable"}],)"
            R"("cancelled":false,"destination":")" +
                destination.string() + R"("})");
  // The archive is written under the ".part" name, which must be gone once the export has ended.
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  // Requested items come in the order of the request, and the added fork comes after them. Inside
  // the folder, a.txt stands before the contents of inner.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"codexSessions/" + rollout_name("2025-01-15T10-00-00", kThreadA), "parent day one"},
      {"codexSessions/" + rollout_name("2025-01-16T10-00-00", kThreadA), "parent day two"},
      {"larkspanBackupOther/old/a.txt", "a"},
      {"larkspanBackupOther/old/inner/x.txt", "x"},
      {"codexSessions/" + rollout_name("2025-01-15T12-00-00", kThreadB), "fork"},
  };
  EXPECT_EQ(archive_entries(), expected);

  std::vector<std::string> progress;
  for (const auto& event : events.named("codex-clean-progress"))
    progress.push_back(json::serialize(event.payload));
  // The total of 3 counts the requested session, the folder and the added fork, not the three
  // failures. The bytes grow by 28, 2 and 4 to 34.
  EXPECT_EQ(progress,
            (std::vector<std::string>{R"({"phase":"export","done":0,"total":3,"bytes":0,"current":"Parent"})",
                                      R"({"phase":"export","done":1,"total":3,"bytes":28,"current":"old"})",
                                      R"({"phase":"export","done":2,"total":3,"bytes":30,"current":"Fork"})",
                                      R"({"phase":"export","done":3,"total":3,"bytes":34,"current":""})"}));
}

TEST_F(CleanupExport, BadDestinationsWriteNothing) {
  // An item that could be exported, so only the destination can be the reason for a refusal.
  write(data() / "logs/lk-dev_1.log", "log");
  fs::create_directories(home.path() / "a-folder.zip");
  // In order: a relative path, another extension, a missing parent folder, a name that is nothing
  // but the extension, no extension, and a parent that is a file.
  const std::vector<std::string> refused{"relative/out.zip",
                                         (home.path() / "out.7z").string(),
                                         (home.path() / "missing" / "out.zip").string(),
                                         (home.path() / ".zip").string(),
                                         (home.path() / "out").string(),
                                         (home.path() / "plain-file" / "out.zip").string()};
  write(home.path() / "plain-file", "not a folder");
  for (const auto& where : refused) {
    const auto outcome = export_ids(ids({"larkspanLogs:lk-dev_1.log"}), where);
    EXPECT_EQ(outcome.error_text(), "clean.badDestination") << where;
    EXPECT_FALSE(fs::exists(where + ".part")) << where;
  }
  EXPECT_FALSE(fs::exists(home.path() / "out.7z"));
  // The file system reads a name up to its first NUL byte: this one ends in ".zip" only as text.
  write(home.path() / ".bashrc", "export PATH\n");
  // The length of 5 is needed, since a string built from the bare literal would end at its leading
  // NUL and add nothing.
  const auto refused_nul = export_ids(ids({"larkspanLogs:lk-dev_1.log"}),
                                      (home.path() / ".bashrc").string() + std::string("\0.zip", 5));
  EXPECT_NE(refused_nul.error_text().find("a path must not contain a NUL byte"), std::string::npos)
      << refused_nul.error_text();
  // Had the name been cut at the NUL byte, the archive would have replaced this file.
  EXPECT_EQ(larkspan::testing::read_file(home.path() / ".bashrc"), "export PATH\n");
  EXPECT_FALSE(fs::exists(home.path() / ".bashrc.part"));
  // A folder in the way is a failure of the writing, not of the destination's form.
  EXPECT_EQ(export_ids(ids({"larkspanLogs:lk-dev_1.log"}), home.path() / "a-folder.zip").error_text(),
            "clean.exportFailed");
  EXPECT_FALSE(fs::exists(home.path() / "a-folder.zip.part"));
}

TEST_F(CleanupExport, OnlyCachesGiveAValidEmptyArchive) {
  write(codex() / "cache/x", "cached");
  write(codex() / "plugins/cache/y", "cached");
  EventRecorder events;
  // Both caches exist and are offered by the plan, yet they are not exported. Each becomes a
  // failure while the command still succeeds.
  const auto outcome = export_ids(ids({"codexCaches:cache", "codexCaches:plugins/cache"}), destination);
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(outcome.value.as_object().at("processed"), json::value(0));
  EXPECT_EQ(outcome.value.as_object().at("failures").as_array().size(), 2u);
  EXPECT_TRUE(archive_entries().empty());
  // A ZIP file without entries consists only of its end of central directory record, which is 22
  // bytes long without a comment.
  EXPECT_EQ(larkspan::testing::read_file(destination).size(), 22u);
  const auto progress = events.named("codex-clean-progress");
  // With no items there is only the closing event.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(json::serialize(progress[0].payload),
            R"({"phase":"export","done":0,"total":0,"bytes":0,"current":""})");
}

TEST_F(CleanupExport, AFileThatCannotBeReadIsAFailureAndTheRestIsExported) {
  write(data() / "logs/lk-dev_1.log", "log");
  // A socket is listed as another backup entry but cannot be opened for reading.
  fs::create_directories(data() / "backups");
  // Binding a Unix socket creates its entry in the file system, and opening such an entry like a
  // file fails whatever its permissions are.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (data() / "backups/agent.sock").string();
  // The path field of a Unix socket address is short, and a deep temporary folder could exceed it.
  // The strict comparison also leaves room for the ending NUL that strcpy writes.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto outcome =
      export_ids(ids({"larkspanBackupOther:agent.sock", "larkspanLogs:lk-dev_1.log"}), destination);
  ::close(fd);
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  // The read error is tied to its own item, and the log requested after it still reaches the
  // archive.
  EXPECT_EQ(json::serialize(outcome.value.as_object().at("failures")),
            R"([{"id":"larkspanBackupOther:agent.sock","label":"agent.sock","reason":"readFailed"}])");
  EXPECT_EQ(outcome.value.as_object().at("processed"), json::value(1));
  // The item that failed leaves no empty entry behind.
  EXPECT_EQ(archive_entries(),
            (std::vector<std::pair<std::string, std::string>>{{"larkspanLogs/lk-dev_1.log", "log"}}));
}

TEST_F(CleanupExport, CancelLeavesNoPartAndTheOldArchiveWhileAScanIsBusy) {
  // 3 << 20 is 3 MiB, so there is real content to write when the cancel arrives with the first
  // event.
  write(data() / "logs/lk-dev_1.log", std::string(3 << 20, 'l'));
  write(destination, "previous archive");
  std::string scan_reply;
  const auto subscription = EventBus::instance().subscribe([&](const Event& event) {
    if (event.name != "codex-clean-progress") return;
    // The handler runs while the export holds the gate, so the scan is answered with "busy" and
    // does not wait.
    scan_reply = call("codex_clean_scan").error_text();
    call("codex_clean_cancel");
  });
  EventRecorder events;
  const auto outcome = export_ids(ids({"larkspanLogs:lk-dev_1.log", "nope"}), destination);
  // Must happen before the second export, which the handler would cancel as well.
  EventBus::instance().unsubscribe(subscription);
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(scan_reply, "clean.busy");
  // Ids that were not found are reported even after a cancel. The destination is null because no
  // archive was put there.
  EXPECT_EQ(json::serialize(outcome.value),
            R"({"processed":0,"freedBytes":0,"failures":[{"id":"nope","label":"nope","reason":"notFound"}],)"
            R"("cancelled":true,"destination":null})");
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  // The old archive survives because the new content never went into the destination file itself.
  EXPECT_EQ(larkspan::testing::read_file(destination), "previous archive");
  EXPECT_EQ(events.named("codex-clean-progress").size(), 1u);  // no closing event after a cancel

  // The gate is free again and the next export clears the flag.
  const auto again = export_ids(ids({"larkspanLogs:lk-dev_1.log"}), destination);
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.value.as_object().at("processed"), json::value(1));
}

// Works on hand-made groups without a home or a scan, so only the expansion rule is tested.
TEST(CleanupForks, ExpansionStaysInTheGroupAndKeepsTheRequestOrder) {
  std::vector<CleanGroup> groups(2);
  groups[0].id = "codexSessions";
  groups[0].items.resize(3);
  groups[0].items[0].id = "codexSessions:a";
  // Descendants are thread ids without a group prefix. "x" has an item only in the archived group,
  // so a request for this session does not bring it in.
  groups[0].items[0].descendants = {"b", "x", "c"};
  groups[0].items[1].id = "codexSessions:b";
  groups[0].items[1].descendants = {"c"};
  groups[0].items[2].id = "codexSessions:c";
  groups[1].id = "codexArchivedSessions";
  groups[1].items.resize(1);
  groups[1].items[0].id = "codexArchivedSessions:x";
  // An id that matches no item stays at its place, and the added fork goes to the end, not
  // directly behind its parent.
  EXPECT_EQ(expand_descendants(groups, {"codexSessions:b", "other"}),
            (std::vector<std::string>{"codexSessions:b", "other", "codexSessions:c"}));
  // "c" descends from both "a" and "b" but is added once.
  EXPECT_EQ(expand_descendants(groups, {"codexSessions:a"}),
            (std::vector<std::string>{"codexSessions:a", "codexSessions:b", "codexSessions:c"}));
}

}  // namespace
}  // namespace larkspan::sessions::cleanup::testing
