/*
 * Drops collected entries whose stored or freshly probed probability is too low. run_judge checks
 * the preconditions and wraps the probe, then judge_collection loads the verdict store, picks the
 * entries that need a verdict and probes them under a time limit. The answers are folded into the
 * store before keeps_entry filters the collection, so a new verdict takes effect in the same pass.
 * The store travels by value from load to save, and both of those steps run on the blocking pool
 * because they touch the database.
 */
#include "memory/judge.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <vector>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "database/dao/settings.hpp"
#include "memory/unicode_text.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/model_routing/quorvel_probe.hpp"
#include "proxy/model_routing/view.hpp"

namespace larkspan::memory::judge {

namespace asio = boost::asio;

// Each id maps to a two-element array, time first and probability second, for example
// {"a":[1000,0.82]}. parse_verdicts reads the elements by position, so the order must change in
// both places together.
std::string verdicts_json(const VerdictStore& store) {
  boost::json::object object;
  for (const auto& [id, verdict] : store) {
    boost::json::array pair;
    pair.emplace_back(verdict.judged_at);
    pair.emplace_back(verdict.probability);
    object.emplace(id, std::move(pair));
  }
  return json_text::compact(object);
}

// All or nothing: one member that is not a two-element array of numbers rejects the whole text,
// and load_verdicts then starts from an empty store, so every entry counts as never judged. The
// time must be an integer that fits int64, while the probability may be any JSON number.
std::optional<VerdictStore> parse_verdicts(std::string_view text) {
  boost::system::error_code ec;
  const auto value = json_read::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  VerdictStore store;
  for (const auto& member : value.get_object()) {
    const auto* pair = member.value().if_array();
    if (pair == nullptr || pair->size() != 2) return std::nullopt;
    const auto& at = (*pair)[0];
    const auto& probability = (*pair)[1];
    Verdict verdict;
    if (at.is_int64())
      verdict.judged_at = at.get_int64();
    else if (at.is_uint64() && at.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      verdict.judged_at = static_cast<std::int64_t>(at.get_uint64());
    else
      return std::nullopt;
    if (!probability.is_number()) return std::nullopt;
    verdict.probability = probability.to_number<double>();
    store[std::string(member.key())] = verdict;
  }
  return store;
}

VerdictStore load_verdicts(database::Database* db) {
  if (db == nullptr) return {};
  auto text = database::dao::settings::get_setting(*db, kVerdictsKey);
  // The setting comes back in two layers, so both are tested before the double dereference below.
  if (!text || !*text) return {};
  return parse_verdicts(**text).value_or(VerdictStore{});
}

// Takes its own copy of the store because trimming erases from it. Each round removes the entry
// with the smallest judged_at, so 4002 verdicts take two rounds; among equal times the lowest id
// goes first, since min_element returns the first minimum in map order.
void save_verdicts(database::Database* db, VerdictStore store) {
  while (store.size() > kMaxStoredVerdicts) {
    const auto oldest = std::min_element(store.begin(), store.end(), [](const auto& a, const auto& b) {
      return a.second.judged_at < b.second.judged_at;
    });
    store.erase(oldest);
  }
  if (db == nullptr) {
    spdlog::warn("[Quorvel] Could not persist memory verdicts: {}", "数据库尚未打开");
    return;
  }
  if (auto saved = database::dao::settings::set_setting(*db, kVerdictsKey, verdicts_json(store)); !saved)
    spdlog::warn("[Quorvel] Could not persist memory verdicts: {}", saved.error().display());
}

// An answered verdict never expires here, whatever its age. An unanswered one stamped 1000 is left
// alone at 1299 and becomes due at 1300.
bool needs_judging(const VerdictStore& store, std::int64_t now, const std::string& entry_id) {
  const auto found = store.find(entry_id);
  if (found == store.end()) return true;
  return found->second.probability == kUnanswered && now - found->second.judged_at >= kRetryAfterSeconds;
}

std::string entry_preview(std::string_view text) { return larkspan::text::clip_chars(text, kPreviewChars); }

bool keeps_entry(const VerdictStore& store, const CollectedEntry& entry, HeldBack& held) {
  const auto found = store.find(entry.id);
  if (found == store.end()) return true;
  const double p = found->second.probability;
  // The unanswered marker must be tested on its own: it is -1.0, which is below the threshold and
  // would otherwise hold the entry back. A probability of 0.4 keeps the entry, 0.39 does not.
  if (p == kUnanswered || p >= kKeepThreshold) return true;  // NaN falls through: held back
  ++held.count;
  // Only the first few previews are stored, while the count above goes on rising.
  if (held.examples.size() < kMaxExamples) held.examples.push_back(entry_preview(entry.text));
  return false;
}

namespace {

/// Probes the candidates, `kMaxInFlight` at a time, recording each answer as it arrives.
/// Runs on one strand, so the shared cursor and answers need no lock.
asio::awaitable<void> probe_all(
    std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> candidates, Probe probe,
    std::shared_ptr<std::map<std::string, double>> answers) {
  using namespace asio::experimental::awaitable_operators;
  auto next = std::make_shared<std::size_t>(0);
  // The captures live in this lambda object, not in the coroutines it starts, so it has to outlive
  // them; the co_await at the end of probe_all keeps it in the frame until all workers are done.
  auto worker = [candidates, probe, answers, next]() -> asio::awaitable<void> {
    while (*next < candidates->size()) {
      // The cursor moves on before the co_await below, so no other worker can pick the same
      // candidate while this one is suspended.
      const auto& [id, text] = (*candidates)[(*next)++];
      auto note = text;
      auto answer = co_await probe(std::move(note));
      // A probe without an answer leaves its id out of the map, and judge_collection turns that
      // absence into an unanswered verdict.
      if (answer) (*answers)[id] = *answer;
    }
  };
  auto all = worker() && worker() && worker() && worker() && worker() && worker();
  co_await std::move(all);
}

/// The probes within the pass's time limit; answers gathered so far are kept when it passes.
asio::awaitable<void> probe_within(
    std::chrono::milliseconds limit,
    std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> candidates, Probe probe,
    std::shared_ptr<std::map<std::string, double>> answers) {
  using namespace asio::experimental::awaitable_operators;
  // The timer takes the executor of the running coroutine, which is the strand judge_collection
  // spawned it on.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto probes = probe_all(std::move(candidates), std::move(probe), std::move(answers));
  auto deadline = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever side finishes first cancels the other, and the combined wait ends only when both
  // have stopped, so no worker writes to the answers after this function returns. as_tuple makes a
  // cancelled timer hand back its error code instead of throwing.
  auto first = std::move(probes) || std::move(deadline);
  co_await std::move(first);
}

}  // namespace

// The collection is changed in place through a reference and db is a raw pointer, so the caller
// must keep both alive until this coroutine finishes. db may be null: the store then starts empty
// and the save only logs.
asio::awaitable<void> judge_collection(database::Database* db, CollectionResult& collection, Probe probe,
                                       std::int64_t now_seconds, std::chrono::milliseconds limit) {
  auto load = [db] { return load_verdicts(db); };
  VerdictStore store = co_await runtime::on_blocking_pool(std::move(load));

  std::map<std::string, std::string> by_id;  // candidates, one per id, in id order
  for (const auto& repo : collection.repos) {
    for (const auto& entry : repo.entries) {
      // An id found in several repositories is probed once, with the text of its first occurrence,
      // and the verdict then applies to every occurrence.
      if (!by_id.contains(entry.id) && needs_judging(store, now_seconds, entry.id))
        by_id.emplace(entry.id, entry.text);
    }
  }
  if (!by_id.empty()) {
    auto candidates =
        std::make_shared<const std::vector<std::pair<std::string, std::string>>>(by_id.begin(), by_id.end());
    auto answers = std::make_shared<std::map<std::string, double>>();
    // The worker count is written out by hand in probe_all, so a change to the constant stops the
    // build until both agree.
    static_assert(kMaxInFlight == 6, "probe_all starts six workers");
    // The strand serialises the workers even when the executor has several threads. The answers
    // are read below only after the spawned pass has completed.
    auto strand = asio::make_strand(runtime::executor());
    auto pass = probe_within(limit, candidates, std::move(probe), answers);
    co_await asio::co_spawn(strand, std::move(pass), asio::use_awaitable);
    for (const auto& [id, text] : *candidates) {
      const auto answer = answers->find(id);
      // Every candidate gets a verdict, including those the time limit cut off. These are stored
      // as unanswered with the current time, so their entries stay in this pass and wait out the
      // retry delay before they are probed again.
      store[id] = Verdict{now_seconds, answer == answers->end() ? kUnanswered : answer->second};
    }
  }

  HeldBack held;
  for (auto& repo : collection.repos) {
    // The predicate also counts; erase_if calls it exactly once per element, so no held-back entry
    // is counted twice.
    std::erase_if(repo.entries,
                  [&](const CollectedEntry& entry) { return !keeps_entry(store, entry, held); });
  }
  // Runs after the entries are filtered, so a repository that lost its last entry disappears as
  // well.
  std::erase_if(collection.repos, [](const CollectedRepo& repo) { return repo.entries.empty(); });
  collection.judged_out = held.count;
  collection.judged_examples = std::move(held.examples);
  if (held.count > 0) spdlog::info("[Quorvel] Team memory: {} collected entries held back", held.count);
  // Without candidates the store is unchanged and the write is skipped. The lambda is mutable so
  // that it can move the store out of its capture.
  if (!by_id.empty()) {
    auto save = [db, store = std::move(store)]() mutable { save_verdicts(db, std::move(store)); };
    co_await runtime::on_blocking_pool(std::move(save));
  }
}

// The shared pointer stays in this coroutine's frame, which keeps the raw pointer given to
// judge_collection valid across every suspension. Each early return leaves the collection
// untouched, so nothing is filtered by older verdicts either.
asio::awaitable<void> run_judge(std::shared_ptr<database::Database> db, CollectionResult& collection) {
  if (!db || !proxy::quorvel::current_settings().memory_filter) co_return;
  auto load = [db] { return proxy::model_routing::current_codex_provider(*db); };
  auto provider = co_await runtime::on_blocking_pool(std::move(load));
  if (!provider || !*provider || !proxy::quorvel::is_available(**provider)) co_return;
  // Read once, so every verdict of a pass carries the same time and the retry delay is measured
  // against a single clock value.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Probe probe = [db](std::string text) -> asio::awaitable<std::optional<double>> {
    std::string question(kQuestion);
    auto answer = co_await proxy::quorvel::probe_memory_filter(db, std::move(text), std::move(question));
    co_return answer;
  };
  co_await judge_collection(db.get(), collection, std::move(probe), now);
}

}  // namespace larkspan::memory::judge
