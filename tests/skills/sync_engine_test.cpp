/*
 * Runs the sync engine for two simulated devices, each with its own temporary home, against one
 * in-memory vault server, and checks the report, the files on disk and the stored state. The
 * devices share keys and server but no stored state, so a change reaches the other device through
 * a put by one run and a listing and fetch by the next. That makes the order of the runs part of
 * each scenario: whoever runs first publishes, and the later one has to download, merge or report
 * a conflict. Stored state lives in the device and carries over between runs.
 */
#include "skills/sync_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "skills/sync_state.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::engine {
namespace {

namespace fs = std::filesystem;

/// The vault in memory, with the run's calls counted.
class MemoryServer : public api::SkillsSyncServer {
 public:
  // Copies the public halves of the keys into strings that get_vault returns, so a test can
  // overwrite one and present a vault that belongs to other keys.
  explicit MemoryServer(const vault::VaultKeys& keys)
      : sign_pub(keys.signing_public_view()), enc_pub(keys.encryption_public_view()) {}

  api::Result<bool> put_vault() override { co_return true; }
  // Lists ids, revisions and sizes without the bytes. It raises `lists` and leaves `gets` alone,
  // which lets tests tell a run that only listed from one that fetched.
  api::Result<api::VaultListing> get_vault() override {
    ++lists;
    api::VaultListing listing{sign_pub, enc_pub, {}};
    for (const auto& [id, object] : objects)
      listing.objects.push_back(ObjectBody{id, object.first, object.second.size(), 0});
    co_return listing;
  }
  api::Result<api::FetchedObject> get_object(std::string id) override {
    ++gets;
    auto it = objects.find(id);
    if (it == objects.end())
      co_return std::unexpected(api::ApiError{api::ApiError::Kind::ObjectNotFound, 0, {}});
    co_return api::FetchedObject{it->second.first, it->second.second};
  }
  // Optimistic write: base_rev must equal the object's current revision, with 0 standing for an
  // object that does not exist yet. Otherwise nothing is stored and the outcome carries the
  // current revision.
  api::Result<api::PutOutcome> put_object(std::string id, std::string bytes,
                                          std::uint64_t base_rev) override {
    ++puts;
    const std::uint64_t current = objects.contains(id) ? objects[id].first : 0;
    // conflict_next forces one refusal even when the revisions match. It is cleared here, so the
    // following put is judged by its base revision again.
    if (conflict_next || base_rev != current) {
      conflict_next = false;
      co_return api::PutOutcome{true, current};
    }
    // The counter belongs to the whole vault, not to one object, so revisions of a single object
    // rise but may skip numbers.
    objects[id] = {++rev, std::move(bytes)};
    co_return api::PutOutcome{false, rev};
  }
  api::Result<void> delete_vault() override { co_return std::expected<void, api::ApiError>{}; }

  std::string sign_pub;
  std::string enc_pub;
  std::map<std::string, std::pair<std::uint64_t, std::string>> objects;
  std::uint64_t rev = 0;
  bool conflict_next = false;
  int lists = 0, gets = 0, puts = 0;
};

/// One computer: its home, its skill roots and its stored state.
struct Device {
  // Must stay declared before `roots`, whose initializer reads home.path(); members are built in
  // declaration order.
  testing::TempHome home;
  package::SkillRoots roots{home.path() / "codex" / "skills", home.path() / ".agents" / "skills"};
  Stored stored;
  std::string name;

  fs::path skill(std::string_view skill_name) const { return roots.codex / skill_name; }
  void write_skill(std::string_view skill_name, std::string_view body) const {
    testing::write_file(skill(skill_name) / "SKILL.md", body);
  }
};

class SyncEngineTest : public ::testing::Test {
 protected:
  // The fixed seed gives the same keys, and so the same object ids, in each test. Keys have to be
  // derived before the server is built, because its constructor dereferences them.
  SyncEngineTest() {
    crypto::Bytes32 bytes{};
    bytes.fill(5);
    keys = vault::derive_vault_keys(vault::Secret(bytes));
    server = std::make_unique<MemoryServer>(*keys);
    a.name = "a";
    b.name = "b";
  }

  // For runs that should succeed. A failed run is recorded as a test failure and yields an empty
  // report, so the caller continues instead of reading a missing value.
  SyncReport run(Device& device, std::map<std::string, Choice> choices = {}) {
    auto result = run_or_error(device, std::move(choices));
    EXPECT_TRUE(result) << (result ? "" : error_text(result.error()));
    return result ? *result : SyncReport{};
  }
  // The run gets a pointer to the device's stored state and updates it in place, which is why
  // tests can inspect device.stored afterwards and why the next run starts from it.
  std::expected<SyncReport, SyncError> run_or_error(Device& device,
                                                    std::map<std::string, Choice> choices = {}) {
    RunInputs inputs;
    inputs.stored = &device.stored;
    inputs.keys = keys;
    inputs.server = server.get();
    inputs.roots = device.roots;
    inputs.device = device.name;
    inputs.state_file = device.home.path() / "skills-sync.json";
    inputs.choices = std::move(choices);
    return testing::run_on_runtime(run_sync(std::move(inputs)));
  }
  // Flattens a report to "name:state/reason " per item, in report order. The trailing space
  // belongs to the format, so expected strings end with one, and an empty report gives "".
  static std::string states(const SyncReport& report) {
    std::string out;
    for (const auto& item : report.items) {
      out += item.name + ":" + std::string(record::spelling_of(item.state));
      if (item.reason) out += "/" + *item.reason;
      out += " ";
    }
    return out;
  }
  // Valid for skills under the codex root, which is where write_skill puts them; the root's name
  // is an input to the id.
  std::string id_of(std::string_view name) const { return vault::object_id(*keys, "codex", name); }

  vault::SharedKeys keys;
  std::unique_ptr<MemoryServer> server;
  Device a;
  Device b;
};

TEST_F(SyncEngineTest, UploadThenSyncedWithoutFetching) {
  a.write_skill("demo", "# demo\n");
  auto report = run(a);
  EXPECT_EQ(states(report), "demo:uploaded ");
  EXPECT_EQ(report.uploaded, 1u);
  EXPECT_EQ(a.stored.objects.at(id_of("demo")).seq, 1u);
  EXPECT_EQ(a.stored.objects.at(id_of("demo")).rev, 1u);
  // Saved after the change.
  EXPECT_EQ(state::read_stored(a.home.path() / "skills-sync.json")->objects.size(), 1u);
  // A second run with nothing changed must be settled from the listing and the stored entry, so
  // the fetch count may not move.
  const int gets = server->gets;
  EXPECT_EQ(states(run(a)), "demo:synced ");
  EXPECT_EQ(server->gets, gets);
}

TEST_F(SyncEngineTest, DownloadsDeletesAndCarriesEntriesOver) {
  a.write_skill("demo", "# demo v1\n");
  run(a);
  auto report = run(b);
  EXPECT_EQ(states(report), "demo:downloaded ");
  EXPECT_EQ(report.items[0].remote_device, std::optional<std::string>("a"));
  EXPECT_EQ(testing::read_file(b.skill("demo") / "SKILL.md"), "# demo v1\n");

  // b keeps a .git folder, a link and a .DS_Store; a's new version replaces the rest.
  testing::write_file(b.skill("demo") / ".git" / "HEAD", "ref");
  testing::write_file(b.skill("demo") / ".DS_Store", "x");
  fs::create_symlink("SKILL.md", b.skill("demo") / "alias");
  a.write_skill("demo", "# demo v2\n");
  EXPECT_EQ(states(run(a)), "demo:uploaded ");
  EXPECT_EQ(states(run(b)), "demo:downloaded ");
  EXPECT_EQ(testing::read_file(b.skill("demo") / "SKILL.md"), "# demo v2\n");
  EXPECT_EQ(testing::read_file(b.skill("demo") / ".git" / "HEAD"), "ref");
  EXPECT_TRUE(fs::exists(b.skill("demo") / ".DS_Store"));
  EXPECT_TRUE(fs::is_symlink(b.skill("demo") / "alias"));
  // The staging folder may be missing or empty, but must hold no leftovers. The exists check comes
  // first because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(b.roots.codex.parent_path() / ".larkspan-skills-staging") &&
               !fs::is_empty(b.roots.codex.parent_path() / ".larkspan-skills-staging"));
  // b downloaded twice but has one backup: the first download had nothing to replace, the second
  // displaced v1.
  EXPECT_EQ(std::distance(fs::directory_iterator(b.roots.codex.parent_path() / ".larkspan-skills-backup"),
                          fs::directory_iterator()),
            1);

  // a deletes the skill: a tombstone goes up and b applies it.
  fs::remove_all(a.skill("demo"));
  EXPECT_EQ(states(run(a)), "demo:removed ");
  EXPECT_EQ(states(run(b)), "demo:removed ");
  EXPECT_FALSE(fs::exists(b.skill("demo")));
  // The entry outlives the skill, with no digest. It records the deletion; at() would throw had it
  // been erased.
  EXPECT_FALSE(b.stored.objects.at(id_of("demo")).digest);
  EXPECT_EQ(states(run(a)), "");
}

// A vault skill whose name equals an unrelated folder of the root but for letter case,
// Unicode letters included, fails and leaves the folder alone.
TEST_F(SyncEngineTest, ANameThatDiffersOnlyInLetterCaseIsACaseConflict) {
  const struct {
    const char* vault;
    const char* folder;
  } cases[] = {{"Demo", "demo"}, {"Élan", "élan"}, {"ΣΟΦΙΑ", "σοφια"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vault);
    Device sender, receiver;
    sender.name = "sender";
    receiver.name = "receiver";
    sender.write_skill(c.vault, "# shared\n");
    ASSERT_EQ(states(run(sender)), std::string(c.vault) + ":uploaded ");
    testing::write_file(receiver.roots.codex / c.folder / "notes.txt", "mine");
    // Two items are expected: the vault skill that could not be placed, and the local folder,
    // skipped because it has no SKILL.md.
    EXPECT_EQ(states(run(receiver)),
              std::string(c.vault) + ":failed/case_conflict " + c.folder + ":skipped/not_a_skill ");
    EXPECT_EQ(testing::read_file(receiver.roots.codex / c.folder / "notes.txt"), "mine");
    // Looks for SKILL.md rather than the folder, since on a file system that ignores case both
    // spellings name the same directory.
    EXPECT_FALSE(fs::exists(receiver.roots.codex / c.vault / "SKILL.md"));
    // Empties the vault so the next pair's receiver does not also download this skill.
    server->objects.clear();
  }
}

TEST_F(SyncEngineTest, ConflictsAndChoices) {
  a.write_skill("demo", "# base\n");
  run(a);
  run(b);
  a.write_skill("demo", "# from a\n");
  b.write_skill("demo", "# from b\n");
  // a publishes first, so b then finds both its own copy and the vault's changed since their
  // common base.
  run(a);
  auto report = run(b);
  EXPECT_EQ(states(report), "demo:conflict/both_changed ");
  EXPECT_EQ(report.conflicts, 1u);
  EXPECT_EQ(report.items[0].remote_device, std::optional<std::string>("a"));
  // Reporting a conflict settles nothing: without a choice, the next run finds it again.
  EXPECT_EQ(states(run(b)), "demo:conflict/both_changed ");

  // Choices are keyed by object id, not by skill name.
  report = run(b, {{id_of("demo"), Choice::Remote}});
  EXPECT_EQ(states(report), "demo:downloaded ");
  EXPECT_EQ(testing::read_file(b.skill("demo") / "SKILL.md"), "# from a\n");

  // Same result on both sides is no conflict.
  a.write_skill("demo", "# same\n");
  b.write_skill("demo", "# same\n");
  run(a);
  EXPECT_EQ(states(run(b)), "demo:synced ");

  a.write_skill("demo", "# a again\n");
  b.write_skill("demo", "# b again\n");
  run(a);
  // Keeping the local copy still has to pass the server's revision check, so the upload must be
  // based on a's latest revision, not on the one b last synced.
  EXPECT_EQ(states(run(b, {{id_of("demo"), Choice::Local}})), "demo:uploaded ");
  EXPECT_EQ(states(run(a)), "demo:downloaded ");
  EXPECT_EQ(testing::read_file(a.skill("demo") / "SKILL.md"), "# b again\n");

  // Deleted here while changed there, and the other way round.
  fs::remove_all(b.skill("demo"));
  a.write_skill("demo", "# changed on a\n");
  run(a);
  EXPECT_EQ(states(run(b)), "demo:conflict/deleted_here ");
  fs::remove_all(a.skill("demo"));
  run(a);  // a's own run: vault changed by nobody else, so a tombstone goes up
  b.write_skill("demo", "# back on b\n");
  EXPECT_EQ(states(run(b)), "demo:conflict/deleted_there ");
}

TEST_F(SyncEngineTest, CollisionRollbackSkippedAndKeyMismatch) {
  a.write_skill("demo", "# demo\n");
  // The refused put must leave no stored entry behind. Otherwise the retry below would take the
  // skill for already synced instead of uploading it.
  server->conflict_next = true;
  EXPECT_EQ(states(run(a)), "demo:failed/changed_elsewhere ");
  EXPECT_TRUE(a.stored.objects.empty());
  EXPECT_EQ(states(run(a)), "demo:uploaded ");

  // A vault object older than the base is refused.
  run(b);
  auto old_bytes = server->objects[id_of("demo")].second;
  a.write_skill("demo", "# newer\n");
  run(a);
  run(b);
  // Replays the version 1 bytes under a fresh revision, 3 after 1 and 2. The listing therefore
  // looks newer, and the age shows only in the version that comes with the object's content.
  server->objects[id_of("demo")] = {++server->rev, old_bytes};
  auto report = run(b);
  EXPECT_EQ(states(report), "demo:failed/integrity ");
  EXPECT_TRUE(report.items[0].detail->starts_with("rollback: version 1 is older than 2"));
  EXPECT_EQ(testing::read_file(b.skill("demo") / "SKILL.md"), "# newer\n");

  // A skill the scan skips is reported once, whatever the vault holds.
  testing::write_file(b.skill("demo") / "bad:name.md", "x");
  // The vault still holds the replayed object that failed the previous run, yet the report has a
  // single item for the skill.
  EXPECT_EQ(states(run(b)), "demo:skipped/invalid_name ");

  // A listing with a different public key fails the run as a whole, not item by item, hence
  // run_or_error.
  server->enc_pub = std::string(32, 'x');
  auto mismatch = run_or_error(a);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "vault_keys_mismatch");
}

TEST(SyncEngineStamp, RunStampIsUtcInAnyZone) {
  using namespace std::chrono;
  // 20:30 UTC is 05:30 on 10 March in Tokyo and 10:30 on 9 March in Honolulu, so a stamp made from
  // local time would miss in both zones, in Tokyo by the date too.
  const system_clock::time_point at = sys_days{2025y / March / 9} + 20h + 30min + 5s + 750ms;
  for (const char* zone : {"Asia/Tokyo", "Pacific/Honolulu"}) {
    larkspan::testing::ScopedTimeZone local(zone);
    EXPECT_EQ(run_stamp(at), "20250309T203005.750Z") << zone;
  }
}

// Each listed object costs a request and a report item: a run handles a bounded number of
// skills, and a vault listing more fails the run before any object is asked for.
TEST_F(SyncEngineTest, ARunHandlesABoundedNumberOfSkills) {
  // Fills the vault exactly to the limit with bytes that cannot be opened. Each one is fetched and
  // fails as its own item, while the run itself succeeds.
  for (std::size_t i = 0; i < kMaxRunObjects; ++i)
    server->objects[fmt::format("{:064x}", i)] = {1, "not a sealed object"};
  const auto handled = run(a);
  EXPECT_EQ(server->gets, static_cast<int>(kMaxRunObjects));
  ASSERT_EQ(handled.items.size(), kMaxRunObjects);
  EXPECT_EQ(handled.items.front().reason, "integrity");

  server->objects[fmt::format("{:064x}", kMaxRunObjects)] = {1, "not a sealed object"};
  const int gets_before = server->gets;
  const auto refused = run_or_error(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_many_objects");
  EXPECT_EQ(server->gets, gets_before) << "no object is fetched";
  // Local skills count as well.
  server->objects.erase(fmt::format("{:064x}", kMaxRunObjects));
  // The vault is back at the limit, so this one local skill brings the total to kMaxRunObjects +
  // 1.
  a.write_skill("one-more", "# one more\n");
  EXPECT_EQ(run_or_error(a).error().code, "too_many_objects");
}

TEST_F(SyncEngineTest, BackupsAreKeptForTenRuns) {
  // b's first download replaces nothing, so twelve rounds make eleven backups and the oldest has
  // to go to leave ten.
  for (int i = 0; i < 12; ++i) {
    a.write_skill("demo", "# v" + std::to_string(i) + "\n");
    run(a);
    run(b);
    // run_stamp resolves to milliseconds; the pause keeps successive rounds from sharing a stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(b.roots.codex.parent_path() / ".larkspan-skills-backup"),
                          fs::directory_iterator()),
            10);
}

// A script's execute bit goes up with the package and comes back on the other device; a
// later change of the bit alone is a change of the skill.
TEST_F(SyncEngineTest, ExecuteBitTravelsBothWays) {
  a.write_skill("demo", "# demo\n");
  testing::write_file(a.skill("demo") / "run.sh", "echo hi\n");
  fs::permissions(a.skill("demo") / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(states(run(a)), "demo:uploaded ");
  // Executable files are stored as paths relative to the skill's folder.
  EXPECT_EQ(a.stored.objects.at(id_of("demo")).exec, (std::vector<std::string>{"run.sh"}));
  EXPECT_EQ(states(run(b)), "demo:downloaded ");
  const auto mode = fs::status(b.skill("demo") / "run.sh").permissions();
  EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
  // The bit is restored file by file, so a file that was not executable on a must not gain it on
  // b.
  EXPECT_EQ(fs::status(b.skill("demo") / "SKILL.md").permissions() & fs::perms::owner_exec, fs::perms::none);

  // No file content changes here, so the upload shows that the bit counts in the comparison.
  fs::permissions(a.skill("demo") / "run.sh", fs::perms::owner_exec, fs::perm_options::remove);
  EXPECT_EQ(states(run(a)), "demo:uploaded ");
  EXPECT_TRUE(a.stored.objects.at(id_of("demo")).exec.empty());
}

}  // namespace
}  // namespace larkspan::skills::engine
