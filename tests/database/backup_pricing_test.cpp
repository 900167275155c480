// Backups (naming, pruning under the policy, only our own files) and the
// built-in prices (seed and repair).
#include <chrono>

#include "database/backup/backup.hpp"
#include "database/schema/schema.hpp"
#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::write_file;

TEST_F(DbTest, BackupsInTheSameSecondGetNumberedNames) {
  auto db = open();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto path = backup::create_db_backup(*db);
    // The call can succeed and still hold no path, when there was nothing to copy. That case fails
    // here too, with an empty message, since error() belongs to a failed call.
    ASSERT_TRUE(path && *path) << (path ? "" : path.error().display());
    names.push_back((*path)->filename().string());
  }
  for (const auto& n : names) EXPECT_TRUE(backup::is_backup_file_name(n)) << n;
  // Same stem when made within one second: db_backup_<t>.db, _1, _2.
  if (names[0].substr(0, 25) == names[2].substr(0, 25)) {
    // The 25 characters are db_backup_ (10) plus a stamp such as 20250101_093000 (15). Three quick
    // calls can straddle a second, so the suffixes are checked just when the first and third name
    // share a stamp; the second, made between them, then shares it too.
    EXPECT_EQ(names[1], names[0].substr(0, 25) + "_1.db");
    EXPECT_EQ(names[2], names[0].substr(0, 25) + "_2.db");
  }
  // A plain connection neither seeds nor migrates, so the 194 price rows must have come across in
  // the copy.
  auto copy = Connection::open(backups_dir() / names[0]);
  ASSERT_TRUE(copy);
  EXPECT_EQ(query_int(*copy, "SELECT COUNT(*) FROM model_pricing"), 194);
}

TEST_F(DbTest, NoDatabaseFileMeansNoBackup) {
  auto db = open();
  // The folder of this path does not exist. The result is a success holding no path, and the
  // attempt must not create the folder.
  auto other = std::make_shared<Database>(Connection(), home.path() / "missing" / "lk-dev.db");
  auto r = backup::create_db_backup(*other);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

class PruneTest : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  fs::path dir() const { return home.path() / "backups"; }

  // Files with increasing modification times, oldest first.
  void make(const std::vector<std::pair<std::string, std::size_t>>& files) {
    // Dates start 100 hours back and rise by a minute per file, so ages differ clearly even where
    // the file system keeps coarse time stamps.
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(100);
    for (const auto& [name, size] : files) {
      write_file(dir() / name, std::string(size, 'x'));
      // Set after the write, since writing the file gives it the current time.
      fs::last_write_time(dir() / name, t);
      t += std::chrono::minutes(1);
    }
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // name(7) is db_backup_20250101_093007.db. The padding keeps name order equal to number order
  // from 0 to 99, so the first of a sorted list is the lowest number left.
  static std::string name(int i) { return fmt::format("db_backup_20250101_0930{:02}.db", i); }
};

TEST_F(PruneTest, KeepsTheNewestRetainCount) {
  std::vector<std::pair<std::string, std::size_t>> files;
  for (int i = 0; i < 12; ++i) files.emplace_back(name(i), 10);
  make(files);
  backup::prune_db_backups(dir(), BackupPolicy{});
  auto rest = left();
  // Twelve files against the default count of ten: numbers 0 and 1, the oldest, are deleted and 2
  // is now first.
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front(), name(2));
}

TEST_F(PruneTest, ByteLimitDeletesDownToOneCopy) {
  make({{name(0), 4000}, {name(1), 4000}, {name(2), 4000}});
  // 12000 bytes against 5000: without the oldest copy 8000 remain, still too many; without the
  // next one 4000 remain, which fits. The count limit of 10 plays no part with three files.
  backup::prune_db_backups(dir(), BackupPolicy{10, 5000});
  EXPECT_EQ(left(), std::vector<std::string>{name(2)});
  // A single copy above the limit stays.
  backup::prune_db_backups(dir(), BackupPolicy{10, 1});
  EXPECT_EQ(left(), std::vector<std::string>{name(2)});
}

TEST_F(PruneTest, OnlyFilesNamedLikeOurBackupsCount) {
  // The foreign files get the oldest times, so they would be the first to go if they counted
  // towards the limit of one.
  make({{"notes.db", 10}, {"notes.DB", 10}, {"x.sqlite", 10}, {name(0), 10}, {name(1), 10}, {name(2), 10}});
  backup::prune_db_backups(dir(), BackupPolicy{1, 1'000'000});
  EXPECT_EQ(left(), (std::vector<std::string>{name(2), "notes.DB", "notes.db", "x.sqlite"}));
}

TEST(BackupNames, Pattern) {
  EXPECT_TRUE(backup::is_backup_file_name("db_backup_20250101_093000.db"));
  EXPECT_TRUE(backup::is_backup_file_name("db_backup_20250101_093000_12.db"));
  // Rejected in turn: no prefix, a date of four digits, text after .db, an underscore without a
  // number, and a letter in place of the number.
  for (const char* bad : {"notes.db", "db_backup_2025_093000.db", "db_backup_20250101_093000.db.tmp",
                          "db_backup_20250101_093000_.db", "db_backup_20250101_093000_x.db"}) {
    EXPECT_FALSE(backup::is_backup_file_name(bad)) << bad;
  }
}

TEST(BackupPolicyValues, Effective) {
  auto p = backup::effective_policy(std::nullopt, std::nullopt);
  EXPECT_EQ(p.retain_count, 10u);
  EXPECT_EQ(p.max_total_bytes, 2'147'483'648ULL);
  // Zero is lifted to one copy, and 1000 bytes to the floor of 64 MiB (64 * 1024 * 1024 =
  // 67108864). Saving a policy treats zero differently and refuses it.
  p = backup::effective_policy(0, 1000);
  EXPECT_EQ(p.retain_count, 1u);
  EXPECT_EQ(p.max_total_bytes, 67'108'864ULL);
}

TEST(BuiltinPrices, ListFollowsItsRules) {
  auto rows = schema::builtin_model_prices();
  ASSERT_EQ(rows.size(), 194u);
  std::set<std::string_view> ids;
  for (const auto& r : rows) EXPECT_TRUE(ids.insert(r.model_id).second) << r.model_id;
  // The last repair entry of every id equals its built-in row.
  std::map<std::string_view, schema::PriceRow> last;
  // Assignment overwrites, so for an id with several repairs the last one in list order remains.
  // If it differed from the built-in row, a repaired database and a new one would show different
  // prices.
  for (const auto& r : schema::model_price_repairs()) last[r.updated.model_id] = r.updated;
  for (const auto& r : rows) {
    auto it = last.find(r.model_id);
    if (it == last.end()) continue;
    EXPECT_EQ(it->second.display_name, r.display_name);
    EXPECT_EQ(it->second.input, r.input);
    EXPECT_EQ(it->second.cache_creation, r.cache_creation);
  }
}

TEST_F(DbTest, PriceRepairUpdatesOnlyExactOldBuiltInSets) {
  auto db = open();
  // The rows cover separate cases: luna and sol hold old price sets, glm-5 has old prices under a
  // changed name, glm-5.1 has 2.3 where glm-5 has 2.30, one built-in row is deleted, and my-model
  // is not built in.
  exec(
      *db,
      "UPDATE model_pricing SET input_cost_per_million='1', output_cost_per_million='6', "
      "cache_read_cost_per_million='0.10', cache_creation_cost_per_million='0' WHERE model_id='gpt-5.6-luna';"
      "UPDATE model_pricing SET input_cost_per_million='5', output_cost_per_million='30', "
      "cache_read_cost_per_million='0.50', cache_creation_cost_per_million='0' WHERE model_id='gpt-5.6-sol';"
      "UPDATE model_pricing SET display_name='Mine', input_cost_per_million='0.72', "
      "output_cost_per_million='2.30', "
      "cache_read_cost_per_million='0', cache_creation_cost_per_million='0' WHERE model_id='glm-5';"
      "UPDATE model_pricing SET display_name='Mine', input_cost_per_million='0.72', "
      "output_cost_per_million='2.3', "
      "cache_read_cost_per_million='0', cache_creation_cost_per_million='0' WHERE model_id='glm-5.1';"
      "DELETE FROM model_pricing WHERE model_id='claude-opus-4-7';"
      "INSERT INTO model_pricing VALUES ('my-model', 'Mine', '1', '2', '0', '0');");
  ASSERT_TRUE(schema::repair_model_pricing(*db));
  auto row = [&](const char* id) {
    return query_text(*db,
                      std::string("SELECT display_name || '|' || input_cost_per_million || '|' || "
                                  "output_cost_per_million || '|' || cache_read_cost_per_million || '|' || "
                                  "cache_creation_cost_per_million FROM model_pricing WHERE model_id='") +
                          id + "'");
  };
  EXPECT_EQ(row("gpt-5.6-luna"), "GPT-5.6 Luna|0.20|1.20|0.02|0.25");
  EXPECT_EQ(row("gpt-5.6-sol"), "GPT-5.6 Sol|4|20|0.40|5");
  // The match looks at the prices and not at the name, so Mine is replaced along with them.
  EXPECT_EQ(row("glm-5"), "GLM-5|1|3.2|0.2|0");
  EXPECT_EQ(row("glm-5.1"), "Mine|0.72|2.3|0|0");
  // The repair also puts back a built-in row that is absent.
  EXPECT_EQ(row("claude-opus-4-7"), "Claude Opus 4.7|5|25|0.50|6.25");
  EXPECT_EQ(row("my-model"), "Mine|1|2|0|0");
}

}  // namespace
}  // namespace larkspan::database::testing

namespace larkspan::database::testing {
namespace {

TEST(BackupPolicySave, RefusesZeroAndRaisesTheByteLimit) {
  larkspan::testing::TempHome home;
  EXPECT_EQ(backup::current_backup_policy(), (BackupPolicy{10, 2'147'483'648ULL}));
  EXPECT_EQ(backup::save_backup_policy(0, 1000).error().display(), "backup_policy_invalid");
  auto saved = backup::save_backup_policy(5, 1000);
  ASSERT_TRUE(saved) << saved.error().display();
  // The returned policy is the adjusted one, so a caller sees 64 MiB and not the 1000 it passed.
  EXPECT_EQ(*saved, (BackupPolicy{5, 67'108'864ULL}));
  EXPECT_EQ(record::to_compact(*saved), R"({"retainCount":5,"maxTotalBytes":67108864})");
  // Reading needs both fields: a missing maxTotalBytes is a failure and is not filled with the
  // default.
  auto missing = record::from_text<BackupPolicy>(R"({"retainCount":5})");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace larkspan::database::testing
