// The team memory judge with a fake probe: threshold, retry age, shared verdicts for one
// id, previews, group removal, the 4,000 cap and an unreadable store.
#include "memory/judge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "access_log_fixture.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/model_routing/quorvel_probe.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::memory::judge {
namespace {

using larkspan::testing::TempHome;
// Every pass is given this fixed time unless a test passes its own, so stored judging times and
// retry ages compare exactly.
constexpr std::int64_t kNow = 1'800'000'000;

// The id is computed from the text, so two entries with equal text share one id and therefore one
// verdict.
CollectedEntry entry(std::string text) {
  return CollectedEntry{collect::entry_id(text), EntryKind::Knowledge, text, "g"};
}

// Each test gets its own temporary home and database. `home` is declared before `db`, so the
// fixture's database handle is released before the home is destroyed.
class Judge : public ::testing::Test {
 protected:
  void SetUp() override { db = testing::open_test_database(home); }
  /// Runs the pass with answers by note text (absent: no answer) and counts the probes.
  void run(CollectionResult& collection, std::map<std::string, double> answers, std::int64_t now = kNow) {
    // A text missing from `answers` yields nullopt, which is different from a low probability: the
    // pass stores kUnanswered for it and keeps the note.
    auto probe = [answers, this](std::string text) -> boost::asio::awaitable<std::optional<double>> {
      ++probes;
      asked.push_back(text);
      const auto found = answers.find(text);
      co_return found == answers.end() ? std::nullopt : std::optional(found->second);
    };
    larkspan::testing::run_on_runtime(judge_collection(db.get(), collection, probe, now));
  }
  VerdictStore stored() { return load_verdicts(db.get()); }
  TempHome home;
  std::shared_ptr<database::Database> db;
  std::atomic<int> probes{0};
  std::vector<std::string> asked;
};

TEST_F(Judge, ThresholdPreviewsAndGroups) {
  CollectionResult collection;
  // Six entries but five ids, since "held just below it" is in both "a" and "c". The notes of 81
  // and 80 characters sit on either side of the preview length.
  collection.repos = {
      CollectedRepo{"a", "a", {}, {entry("kept at the threshold"), entry("held just below it")}},
      CollectedRepo{"b", "b", {}, {entry("unanswered stays"), entry(std::string(81, 'x'))}},
      CollectedRepo{"c", "c", {}, {entry(std::string(80, 'y')), entry("held just below it")}}};
  // 0.4 is kept and 0.39 is held back, so the threshold itself passes. "unanswered stays" is left
  // out on purpose.
  run(collection, {{"kept at the threshold", 0.4},
                   {"held just below it", 0.39},
                   {std::string(81, 'x'), 0.1},
                   {std::string(80, 'y'), 0.0}});
  EXPECT_EQ(probes, 5);                    // one probe per id: the repeated note is asked once
  ASSERT_EQ(collection.repos.size(), 2u);  // "c" lost every entry
  EXPECT_EQ(collection.repos[0].entries.size(), 1u);
  // The note of 81 characters was held back, which leaves the unanswered one alone in "b".
  EXPECT_EQ(collection.repos[1].entries[0].text, "unanswered stays");
  // Held back notes are counted per entry, not per id: one in "a", one in "b" and two in "c" make
  // 4.
  EXPECT_EQ(collection.judged_out, 4u);
  // The examples name a repeated note once. 81 characters are cut to 80 plus an ellipsis, while
  // exactly 80 stay whole.
  EXPECT_EQ(collection.judged_examples,
            (std::vector<std::string>{"held just below it", std::string(80, 'x') + "\u2026",
                                      std::string(80, 'y')}));
  const auto store = stored();
  // The store has one verdict per id, the unanswered one included, whose time is what the retry
  // age is measured from.
  EXPECT_EQ(store.size(), 5u);
  EXPECT_EQ(store.at(collect::entry_id("unanswered stays")).probability, kUnanswered);
  EXPECT_EQ(store.at(collect::entry_id("unanswered stays")).judged_at, kNow);
}

TEST_F(Judge, UnansweredVerdictsAreAskedAgainAfterFiveMinutes) {
  CollectionResult collection;
  collection.repos = {CollectedRepo{"a", "a", {}, {entry("no answer yet"), entry("answered long ago")}}};
  // The unanswered verdict is 299 seconds old at kNow, one short of five minutes. The answered one
  // dates from time 0, which shows that a real answer is not asked again however old it is.
  VerdictStore store{{collect::entry_id("no answer yet"), {kNow - 299, kUnanswered}},
                     {collect::entry_id("answered long ago"), {0, 0.9}}};
  save_verdicts(db.get(), store);
  run(collection, {});
  EXPECT_EQ(probes, 0);
  auto later = collection;
  // One second later the age is 300 and the note is asked. "answered long ago" still is not, so
  // the count stops at 1.
  run(later, {{"no answer yet", 0.8}}, kNow + 1);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(stored().at(collect::entry_id("no answer yet")).probability, 0.8);
}

TEST_F(Judge, StoreIsCappedAndAnUnreadableOneIsReplaced) {
  ASSERT_TRUE(database::dao::settings::set_setting(*db, kVerdictsKey, "not json"));
  EXPECT_TRUE(stored().empty());
  VerdictStore big;
  // The times run from 1000 to 5000, one verdict more than the cap holds. Key 0 has the oldest
  // time and is the one dropped.
  for (int i = 0; i < 4001; ++i) big[fmt::format("{:012x}", i)] = Verdict{1000 + i, 0.5};
  save_verdicts(db.get(), big);
  const auto kept = stored();
  EXPECT_EQ(kept.size(), 4000u);
  EXPECT_FALSE(kept.contains(fmt::format("{:012x}", 0)));
  // A verdict is stored as a pair of judging time and probability, and -1 is read back as it
  // stands. A pair with its second number absent fails the whole parse, not just that id.
  EXPECT_EQ(parse_verdicts(R"({"abc":[5,-1]})")->at("abc").probability, -1.0);
  EXPECT_FALSE(parse_verdicts(R"({"abc":[5]})"));
}

TEST_F(Judge, APassWithoutCandidatesWritesNothing) {
  CollectionResult collection;
  run(collection, {});
  // `value()` unwraps a read that succeeded; the optional inside is empty because the key was
  // never written.
  EXPECT_FALSE(database::dao::settings::get_setting(*db, kVerdictsKey).value());
}

TEST_F(Judge, TheTimeLimitKeepsTheAnswersGatheredSoFar) {
  CollectionResult collection;
  collection.repos = {CollectedRepo{"a", "a", {}, {entry("a quick answer"), entry("a slow answer here")}}};
  auto probe = [](std::string text) -> boost::asio::awaitable<std::optional<double>> {
    if (text == "a slow answer here") {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return 0.1;
  };
  const auto started = std::chrono::steady_clock::now();
  larkspan::testing::run_on_runtime(
      judge_collection(db.get(), collection, probe, kNow, std::chrono::milliseconds(300)));
  // Ten seconds lies between the 300 ms limit and the 30 second probe, so this holds only if the
  // limit ended the wait, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(stored().at(collect::entry_id("a quick answer")).probability, 0.1);
  // The note that was cut off counts as unanswered and stays, so only the quick one, at 0.1, is
  // held back.
  EXPECT_EQ(stored().at(collect::entry_id("a slow answer here")).probability, kUnanswered);
  EXPECT_EQ(collection.judged_out, 1u);
}

TEST_F(Judge, TheGateAndTheProbeStartUpPlugsIn) {
  settings::testing::reset_settings_store();
  app_config::Provider provider;
  provider.id = "conn";
  provider.name = "Connection";
  provider.settings_config = boost::json::parse(R"({"base_url":"http://127.0.0.1:9/v1","apiKey":"k"})");
  ASSERT_TRUE(database::dao::providers::save_provider(*db, "codex", provider));
  // `run_judge` is given no provider, so one has to be saved and made current before the gate can
  // find it.
  ASSERT_TRUE(settings::set_current_provider_codex("conn"));
  std::vector<std::string> questions;
  proxy::quorvel::set_memory_filter_probe(
      [&questions](std::shared_ptr<database::Database>, std::string,
                   std::string question) -> boost::asio::awaitable<std::optional<double>> {
        questions.push_back(question);
        co_return 0.1;
      });
  // Each pass needs a new collection, because judging removes entries from the one it is given.
  const auto pass = [&] {
    CollectionResult collection;
    collection.repos = {CollectedRepo{"a", "a", {}, {entry("a note the judge rejects")}}};
    larkspan::testing::run_on_runtime(run_judge(db, collection));
    return collection;
  };

  // Without a judge for the provider the pass is skipped: nothing held back, no verdicts.
  proxy::quorvel::set_availability_test({});
  EXPECT_EQ(pass().judged_out, 0u);
  // The empty store also matters further down: a verdict saved here would answer for the same note
  // in the last pass, and the probe would not be asked.
  EXPECT_FALSE(database::dao::settings::get_setting(*db, kVerdictsKey).value());

  // The memory filter switched off: skipped too.
  proxy::quorvel::set_availability_test([](const app_config::Provider&) { return true; });
  settings::QuorvelSettings off;
  off.memory_filter = false;
  ASSERT_TRUE(settings::set_quorvel(off));
  EXPECT_EQ(pass().judged_out, 0u);
  EXPECT_TRUE(questions.empty());

  ASSERT_TRUE(settings::set_quorvel(settings::QuorvelSettings{}));
  const auto judged = pass();
  EXPECT_EQ(judged.judged_out, 1u);
  EXPECT_TRUE(judged.repos.empty());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], kQuestion);
  // This pins the length of the question in bytes, so a change of its wording has to update the
  // number.
  EXPECT_EQ(kQuestion.size(), 425u);
  // The plugged-in probe refers to the local `questions`, so it is taken out before the test
  // returns.
  proxy::quorvel::set_memory_filter_probe({});
  proxy::quorvel::set_availability_test({});
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::memory::judge
