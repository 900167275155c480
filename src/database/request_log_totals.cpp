#include "database/request_log_totals.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/change_watch.hpp"
#include "database/request_writes.hpp"

namespace larkspan::database::request_log_totals {

namespace q = dao::queries;

namespace {

/// Threads whose totals are kept (the least recently asked goes first).
constexpr std::size_t kKeptThreads = 64;
/// Turns of one thread whose totals are kept.
constexpr std::size_t kKeptTurns = 16;
/// Past this many turns in a thread, which ones it holds is not kept: a turn not kept is read.
constexpr std::size_t kMostNotedTurns = 100'000;

void add(q::UsageTotals& to, const q::UsageTotals& more) {
  to.request_count += more.request_count;
  to.total_cost_usd += more.total_cost_usd;
  to.official_cost_usd += more.official_cost_usd;
  to.input_tokens += more.input_tokens;
  to.cache_read_tokens += more.cache_read_tokens;
  to.output_tokens += more.output_tokens;
  to.prompt_tokens += more.prompt_tokens;
}

q::UsageTotals of_row(const RowFigures& row) {
  q::UsageTotals t;
  t.request_count = 1;
  t.total_cost_usd = row.cost_usd;
  t.official_cost_usd = row.official ? row.cost_usd : 0.0;
  t.input_tokens = row.input_tokens;
  t.cache_read_tokens = row.cache_read_tokens;
  t.output_tokens = row.output_tokens;
  t.prompt_tokens = row.prompt_tokens;
  return t;
}

bool writing(Connection& conn) { return sqlite3_txn_state(conn.raw(), nullptr) == SQLITE_TXN_WRITE; }

std::uint64_t turn_key(std::string_view turn_id) { return std::hash<std::string_view>{}(turn_id); }

std::optional<std::int64_t> data_version(Connection& conn) {
  auto v = conn.query_int("PRAGMA data_version");
  if (!v) return std::nullopt;
  return *v;
}

/// One thread's proxy rows, grouped by turn, with the last row of each group.
struct TurnGroup {
  std::optional<std::string> turn_id;
  q::UsageTotals totals;
  std::int64_t last_rowid = 0;
};

/// No bound on the rows read.
constexpr std::int64_t kEveryRow = INT64_MAX;

/// The thread's rows up to `up_to_rowid` (new rows get a rowid past every stored one).
AppResult<std::vector<TurnGroup>> read_thread_by_turn(Connection& conn, std::string_view thread_id,
                                                      std::int64_t up_to_rowid = kEveryRow) {
  // The sums are those of the one reader of usage totals (queries::usage_totals).
  auto stmt = conn.prepare(fmt::format(
      "SELECT turn_id, MAX(rowid), {} FROM proxy_request_logs WHERE data_source = 'proxy' AND thread_id = ?1 "
      "AND rowid <= ?2 GROUP BY turn_id",
      q::usage_totals_columns()));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, thread_id); !b) return fail(b.error());
  if (auto b = stmt->bind(2, up_to_rowid); !b) return fail(b.error());
  std::vector<TurnGroup> groups;
  auto read = stmt->each_row([&]() -> AppResult<void> {
    TurnGroup g;
    auto turn = stmt->column_opt_text(0);
    if (!turn) return fail(turn.error());
    auto last = stmt->column_int(1);
    if (!last) return fail(last.error());
    auto totals = q::read_usage_totals(*stmt, 2);
    if (!totals) return fail(totals.error());
    g.turn_id = std::move(*turn);
    g.last_rowid = *last;
    g.totals = *totals;
    groups.push_back(std::move(g));
    return {};
  });
  if (!read) return fail(read.error());
  return groups;
}

AppResult<q::UsageTotals> read_turn(Connection& conn, std::string_view thread_id, std::string_view turn_id) {
  const q::SqlValue params[] = {std::string(thread_id), std::string(turn_id)};
  return q::usage_totals(conn, "thread_id = ?1 AND turn_id = ?2", params);
}

/// The figures of a thread's groups: its totals and those of the turn asked for.
ThreadFigures figures_of(const std::vector<TurnGroup>& groups, std::optional<std::string_view> turn_id) {
  ThreadFigures f;
  if (turn_id) f.turn = q::UsageTotals{};
  for (const auto& g : groups) {
    add(f.thread, g.totals);
    if (turn_id && g.turn_id && *g.turn_id == *turn_id) add(*f.turn, g.totals);
  }
  return f;
}

/// Rows committed while a later read runs, past which it keeps nothing (it still answers).
constexpr std::size_t kMostRowsDuringRead = 100'000;

class Store;

/// One read of a thread on the store's own connection: its bound, and the thread's rows
/// committed since it was asked for. Questions about the thread until it is read share it.
struct ThreadRead {
  std::string thread_id;
  /// The last stored row when it was first asked for.
  std::int64_t up_to_rowid = 0;
  /// The thread's rows added since (guarded by the store's mutex while the read is waiting).
  std::vector<RowFigures> since;
  /// Their totals, the thread's and each turn's.
  q::UsageTotals since_totals;
  std::map<std::string, q::UsageTotals, std::less<>> since_turns;
  /// Something the totals do not follow changed the request log since: nothing is kept.
  bool spoiled = false;
  /// Runs the read once.
  std::mutex running;
  /// The rows read, once read.
  std::optional<AppResult<std::vector<TurnGroup>>> groups;
};

}  // namespace

/// One question left for later: the read it shares, and what the rows committed after that
/// read's bound added up to when it was asked.
struct LaterRead::State {
  std::shared_ptr<Store> store;
  std::shared_ptr<ThreadRead> read;
  std::optional<std::string> turn_id;
  q::UsageTotals thread_since;
  q::UsageTotals turn_since;
  /// The question failed before a read was left for later.
  std::optional<AppError> error;
};

namespace {

/// The running totals of one database file.
class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(SettingsGeneration generation, std::filesystem::path path)
      : generation_(std::move(generation)), path_(std::move(path)) {}

 private:
  struct TurnEntry {
    q::UsageTotals totals;
    std::uint64_t used = 0;
  };
  struct ThreadEntry {
    q::UsageTotals totals;
    /// Turns whose every row is counted here.
    std::map<std::string, TurnEntry, std::less<>> turns;
    /// Turns (by key) that may hold rows not counted in `turns`: those the thread held when it
    /// was read, and those let go of since. A turn in neither holds no row.
    std::unordered_set<std::uint64_t> turns_away;
    /// The thread held too many turns to note them: any turn not in `turns` is read.
    bool every_turn_noted_away = false;
    std::uint64_t used = 0;
  };

 public:
  std::uint64_t generation() const { return generation_->load(std::memory_order_acquire); }

  void note_inserted(const Database& db, Connection& conn, RowFigures row, std::uint64_t before,
                     std::uint64_t after) {
    auto self = shared_from_this();
    auto apply = [self, &conn, row = std::move(row), before, after]() mutable {
      self->apply(conn, row, before, after);
    };
    // Never run (a batch rolled back, an outer transaction of the caller's own): the request
    // log's generation has moved past what the totals hold, and the next question reads again.
    after_commit(db, conn, std::move(apply), true);
  }

  std::variant<ThreadFigures, LaterRead> figures_or_later(Connection& conn, std::string_view thread_id,
                                                          std::optional<std::string_view> turn_id) {
    if (writing(conn)) {
      auto groups = read_thread_by_turn(conn, thread_id);
      if (!groups) return failed_read(turn_id, std::move(groups.error()));
      return figures_of(*groups, turn_id);
    }
    std::lock_guard lock(mutex_);
    forget_if_changed(conn);
    if (auto it = threads_.find(thread_id); it != threads_.end()) {
      ThreadEntry& entry = it->second;
      entry.used = ++clock_;
      ThreadFigures f{entry.totals, std::nullopt};
      if (turn_id) {
        auto turn = kept_turn(conn, entry, thread_id, *turn_id);
        if (!turn) return failed_read(turn_id, std::move(turn.error()));
        f.turn = *turn;
      }
      return f;
    }
    auto state = later_state(turn_id);
    // A burst of turn ends of a thread not read yet shares one read: each counts the rows
    // committed after its bound up to its own question.
    for (const auto& reading : readings_) {
      if (reading->thread_id != thread_id) continue;
      state->read = reading;
      state->thread_since = reading->since_totals;
      if (turn_id) {
        if (auto it = reading->since_turns.find(*turn_id); it != reading->since_turns.end())
          state->turn_since = it->second;
      }
      return LaterRead(std::move(state));
    }
    // Bounded by the last row stored now: what the store's own connection finds past it was
    // committed later and is counted through `since`.
    auto last = conn.query_int("SELECT IFNULL(MAX(rowid), 0) FROM proxy_request_logs");
    if (!last) return failed_read(turn_id, std::move(last.error()));
    auto reading = std::make_shared<ThreadRead>();
    reading->thread_id = std::string(thread_id);
    reading->up_to_rowid = *last;
    readings_.push_back(reading);
    state->read = std::move(reading);
    return LaterRead(std::move(state));
  }

  /// Runs a later read on the store's own connection (the database lock is not taken).
  AppResult<ThreadFigures> run_later(const LaterRead::State& state) {
    if (state.error) return fail(*state.error);
    ThreadRead& read = *state.read;
    {
      std::lock_guard once(read.running);
      if (!read.groups) {
        read.groups = read_own(read.thread_id, read.up_to_rowid);
        std::lock_guard lock(mutex_);
        // Taken out under the lock: from here on `since` does not change.
        std::erase_if(readings_, [&](const auto& r) { return r.get() == &read; });
        if (*read.groups && !read.spoiled) {
          ThreadEntry entry = entry_from(**read.groups);
          for (const auto& row : read.since) add_row(entry, row);
          keep_thread(read.thread_id, std::move(entry));
        }
      }
    }
    if (!*read.groups) return fail(read.groups->error());
    auto figures = figures_of(**read.groups, state.turn_id);
    add(figures.thread, state.thread_since);
    if (figures.turn) add(*figures.turn, state.turn_since);
    return figures;
  }

 private:
  /// A question about the turn (none: the thread alone) to be answered later by this store.
  std::shared_ptr<LaterRead::State> later_state(std::optional<std::string_view> turn_id) {
    auto state = std::make_shared<LaterRead::State>();
    state->store = shared_from_this();
    if (turn_id) state->turn_id = std::string(*turn_id);
    return state;
  }

  /// A read that failed before it ran: the error is given when it is run.
  LaterRead failed_read(std::optional<std::string_view> turn_id, AppError error) {
    auto state = later_state(turn_id);
    state->error = std::move(error);
    return LaterRead(std::move(state));
  }

  /// The thread's rows up to the bound, read in one transaction of a connection of its own
  /// (opened for the read: a thread is read again seldom, and nothing stays open after it).
  AppResult<std::vector<TurnGroup>> read_own(const std::string& thread_id, std::int64_t up_to_rowid) {
    auto reader = Connection::open(path_);
    if (!reader) return fail(reader.error());
    // A reader beside the writer in write-ahead mode waits only while the log is being reset.
    (void)reader->exec("PRAGMA busy_timeout = 5000;");
    (void)reader->exec("PRAGMA query_only = 1;");
    if (auto began = reader->exec("BEGIN"); !began) return fail(began.error());
    auto groups = read_thread_by_turn(*reader, thread_id, up_to_rowid);
    (void)reader->exec("COMMIT");
    return groups;
  }

  /// A turn's totals from a kept thread (a turn the thread does not hold whole is read).
  AppResult<q::UsageTotals> kept_turn(Connection& conn, ThreadEntry& entry, std::string_view thread_id,
                                      std::string_view turn_id) {
    if (auto it = entry.turns.find(turn_id); it != entry.turns.end()) {
      it->second.used = ++clock_;
      return it->second.totals;
    }
    // A turn that neither had rows when the thread was read nor got one since has none.
    if (!entry.every_turn_noted_away && !entry.turns_away.contains(turn_key(turn_id)))
      return q::UsageTotals{};
    auto read = read_turn(conn, thread_id, turn_id);
    if (!read) return fail(read.error());
    keep_turn(entry, std::string(turn_id), *read);
    return *read;
  }

 private:
  /// Drops every total when the request log changed in a way they do not follow.
  void forget_if_changed(Connection& conn) {
    const auto now = generation();
    const auto version = data_version(conn);
    if (now == valid_at_ && version && *version == data_version_) return;
    forget_threads();
    valid_at_ = now;
    data_version_ = version.value_or(-1);
  }

  /// Drops the kept threads; the reads running keep nothing either.
  void forget_threads() {
    threads_.clear();
    for (auto& reading : readings_) reading->spoiled = true;
    readings_.clear();
  }

  void forget_all() {
    forget_threads();
    valid_at_ = 0;  // the generation starts at 1: the next question reads again
  }

  /// A thread's entry from its rows grouped by turn.
  ThreadEntry entry_from(const std::vector<TurnGroup>& groups) {
    ThreadEntry entry;
    entry.used = ++clock_;
    // The turn of the thread's last row is most likely the one asked next: it is kept.
    const TurnGroup* last = nullptr;
    for (const auto& g : groups) {
      add(entry.totals, g.totals);
      if (g.turn_id && (last == nullptr || g.last_rowid > last->last_rowid)) last = &g;
    }
    if (groups.size() > kMostNotedTurns) entry.every_turn_noted_away = true;
    for (const auto& g : groups) {
      if (!g.turn_id) continue;
      if (&g == last) {
        entry.turns.emplace(*g.turn_id, TurnEntry{g.totals, clock_});
      } else if (!entry.every_turn_noted_away) {
        entry.turns_away.insert(turn_key(*g.turn_id));
      }
    }
    return entry;
  }

  /// Keeps the thread's entry, the least recently used one let go when the store is full.
  void keep_thread(std::string thread_id, ThreadEntry entry) {
    if (!threads_.contains(thread_id) && threads_.size() >= kKeptThreads) {
      auto oldest = std::min_element(threads_.begin(), threads_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      threads_.erase(oldest);
    }
    threads_.insert_or_assign(std::move(thread_id), std::move(entry));
  }

  void keep_turn(ThreadEntry& entry, std::string turn_id, const q::UsageTotals& totals) {
    if (entry.turns.size() >= kKeptTurns) {
      auto oldest =
          std::min_element(entry.turns.begin(), entry.turns.end(),
                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      // Let go of, its rows are no longer all counted anywhere: a later question reads it.
      if (!entry.every_turn_noted_away) entry.turns_away.insert(turn_key(oldest->first));
      entry.turns.erase(oldest);
    }
    entry.turns.insert_or_assign(std::move(turn_id), TurnEntry{totals, ++clock_});
  }

  /// Adds a committed row when the totals held everything before it, else drops them.
  void apply(Connection& conn, const RowFigures& row, std::uint64_t before, std::uint64_t after) {
    std::lock_guard lock(mutex_);
    const auto version = data_version(conn);
    if (valid_at_ != before || after != before + 1 || !version || *version != data_version_) {
      forget_all();
      return;
    }
    valid_at_ = after;
    if (!row.thread_id) return;
    for (auto& reading : readings_) {
      if (reading->thread_id != *row.thread_id) continue;
      if (reading->since.size() >= kMostRowsDuringRead) {
        // It answers the questions it has; the next question reads again.
        reading->spoiled = true;
        continue;
      }
      const auto more = of_row(row);
      add(reading->since_totals, more);
      if (row.turn_id) add(reading->since_turns[*row.turn_id], more);
      reading->since.push_back(row);
    }
    std::erase_if(readings_, [](const auto& r) { return r->spoiled; });
    auto it = threads_.find(*row.thread_id);
    if (it == threads_.end()) return;  // read with the row when it is asked for
    add_row(it->second, row);
  }

  /// Adds a committed row to its thread's entry.
  void add_row(ThreadEntry& entry, const RowFigures& row) {
    const auto figures = of_row(row);
    add(entry.totals, figures);
    if (!row.turn_id) return;
    if (auto turn = entry.turns.find(*row.turn_id); turn != entry.turns.end()) {
      add(turn->second.totals, figures);
      return;
    }
    // The turn's first row: from here on its totals are counted. A turn that may hold rows
    // from before is read when it is asked for (with this row).
    if (entry.every_turn_noted_away || entry.turns_away.contains(turn_key(*row.turn_id))) return;
    keep_turn(entry, *row.turn_id, figures);
  }

  std::mutex mutex_;
  SettingsGeneration generation_;
  std::filesystem::path path_;
  /// The reads left for later that are running or still to run.
  std::vector<std::shared_ptr<ThreadRead>> readings_;
  /// The request log's generation the totals hold every change up to (0: none).
  std::uint64_t valid_at_ = 0;
  /// The connection's data version then (another connection's commit changes it).
  std::int64_t data_version_ = -1;
  std::map<std::string, ThreadEntry, std::less<>> threads_;
  std::uint64_t clock_ = 0;
};

/// The totals of each database file opened by this process.
std::shared_ptr<Store> store_of(const Database& db) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::filesystem::path, std::shared_ptr<Store>>();
  std::lock_guard lock(mutex);
  auto& store = (*stores)[db.path()];
  if (!store) store = std::make_shared<Store>(request_log_generation(db), db.path());
  return store;
}

}  // namespace

std::uint64_t generation(const Database& db) { return store_of(db)->generation(); }

AppResult<ThreadFigures> LaterRead::run() const { return state_->store->run_later(*state_); }

std::variant<ThreadFigures, LaterRead> figures_or_later(const Database& db, Connection& conn,
                                                        std::string_view thread_id,
                                                        std::optional<std::string_view> turn_id) {
  return store_of(db)->figures_or_later(conn, thread_id, turn_id);
}

void note_inserted(const Database& db, Connection& conn, RowFigures row, std::uint64_t before,
                   std::uint64_t after) {
  store_of(db)->note_inserted(db, conn, std::move(row), before, after);
}

}  // namespace larkspan::database::request_log_totals
