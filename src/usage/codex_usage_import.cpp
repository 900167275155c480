/*
 * Turns session files into usage rows in two passes. The first takes each file's parse from the
 * cache or reads the file, and collects the rollouts by id. The second asks how many leading
 * events of each queued rollout are inherited and writes the rest; it must wait for the complete
 * map, because that prefix is worked out against the other rollouts. Each queued file has its own
 * transaction, so a run that stops midway keeps the files already committed. A process-wide mutex
 * keeps runs apart, while the database lock is taken only for single steps.
 */
#include "usage/codex_usage_import.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/runtime/exit_signal.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/usage/cost.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"
#include "usage/codex_session_file.hpp"

namespace larkspan::codex_usage_import {

namespace {

namespace fs = std::filesystem;
using codex_session_file::inherited_prefix;
using codex_session_file::kParserVersion;
using codex_session_file::read_session_file;
using codex_session_file::Rollout;
using proxy::usage::Decimal;

constexpr std::string_view kTarget = "lk_dev_lib::services::codex_usage_import";
constexpr int kMaxDepth = 12;

std::mutex& import_lock() {
  static std::mutex m;
  return m;
}

// Together these decide whether a cached parse still fits its file. `modified` is the write time
// as a nanosecond count in text, or "" for a time before 1970.
struct FileFacts {
  std::int64_t size = 0;
  std::string modified;
};

// A file whose rows are still to be written. `facts` were taken before the file was read, so if it
// grows during the parse, the stored size no longer matches and the next run reads it again.
struct Queued {
  fs::path path;
  FileFacts facts;
  Rollout rollout;
};

/// A run the program's exit cut: no result, and no time of a completed run stored.
std::unexpected<AppError> cut_at_exit() {
  return std::unexpected(AppError::msg(std::string(runtime::kStoppedAtExitText)));
}

std::string cost_text(const Decimal& d) { return d.is_zero() ? "0" : d.to_string(); }

std::optional<FileFacts> facts_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  FileFacts f;
  // The size is capped because SQLite integers are signed 64-bit.
  f.size = size > static_cast<std::uintmax_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
  f.modified = nanos < 0 ? "" : std::to_string(nanos);
  return f;
}

/// The cached rollout of a file when its size and time still match.
AppResult<std::optional<std::pair<Rollout, bool>>> cached(database::Database& db, const fs::path& path,
                                                          const FileFacts& facts) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("SELECT size,modified,parsed_usage,pending FROM codex_usage_files WHERE path=?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, path.string()); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::pair<Rollout, bool>>{};
  auto size = stmt->column_int(0);
  auto modified = stmt->column_text(1);
  auto parsed = stmt->column_text(2);
  auto pending = stmt->column_int(3);
  // A column that can't be read counts as a miss, not an error: the file is parsed again and its
  // entry overwritten.
  if (!size || !modified || !parsed || !pending) return std::optional<std::pair<Rollout, bool>>{};
  if (*size != facts.size || *modified != facts.modified) return std::optional<std::pair<Rollout, bool>>{};
  auto rollout = record::from_text<Rollout>(*parsed);
  // An entry of another parser version is a miss even for an unchanged file, so a new
  // kParserVersion makes old parses be redone.
  if (!rollout || rollout->parser_version != kParserVersion) return std::optional<std::pair<Rollout, bool>>{};
  return std::optional<std::pair<Rollout, bool>>{{std::move(*rollout), *pending != 0}};
}

// Returns the number of rows added. Without `inherited` no usage row is written and the parse is
// stored with pending 1, so a later run can try again without reading the file.
AppResult<std::uint64_t> write_file_rows(database::Database& db, const Queued& q,
                                         std::optional<std::uint64_t> inherited) {
  auto lock = db.lock(kTarget);
  auto& conn = lock.conn();
  // Rows and cache entry are committed together. An entry stored without its rows would make the
  // next run take the file as done, and its events would stay out of the log.
  auto tx = database::Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  std::uint64_t inserted = 0;
  if (inherited) {
    // ?3 fills all three model columns and ?11 both session and thread. The fixed 1 for
    // input_token_semantics tells the cost back-fill to take cache tokens off the input before
    // pricing it.
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO proxy_request_logs "
        "(request_id,provider_id,app_type,model,request_model,pricing_model,"
        "input_tokens,output_tokens,cache_read_tokens,input_token_semantics,input_cost_usd,output_cost_usd,"
        "cache_read_cost_usd,total_cost_usd,latency_ms,status_code,session_id,thread_id,project_dir,is_"
        "streaming,"
        "created_at,data_source) VALUES "
        "(?1,?2,'codex',?3,?3,?3,?4,?5,?6,1,?7,?8,?9,?10,0,0,?11,?11,?12,1,?13,"
        "'codex_session')");
    if (!insert) return fail(insert.error());
    const std::string provider = q.rollout.official ? "codex-official" : "_codex_session";
    // With 5 events and 3 inherited, only events 3 and 4 are written; a prefix as long as the list
    // writes none.
    for (std::size_t i = *inherited; i < q.rollout.events.size(); ++i) {
      const auto& e = q.rollout.events[i];
      auto row = services::usage_stats::lookup_model_pricing(conn, e.model);
      if (!row) return fail(row.error());
      // The costs stay "0" when the model has no price, or its prices or the calculation fail. The
      // row is stored all the same, and the cost back-fill can price it later.
      std::string input_cost = "0", output_cost = "0", read_cost = "0", total_cost = "0";
      if (*row) {
        auto prices = proxy::usage::parse_model_prices((*row)->input, (*row)->output, (*row)->cache_read,
                                                       (*row)->cache_creation);
        if (prices) {
          proxy::usage::UsageTokens tokens;
          tokens.input_tokens = e.usage.input;
          tokens.output_tokens = e.usage.output;
          tokens.cache_read_tokens = e.usage.cached;
          auto costs = proxy::usage::compute_costs("codex", tokens, *prices, Decimal::from_integer(1));
          if (costs) {
            input_cost = cost_text(costs->input);
            output_cost = cost_text(costs->output);
            read_cost = cost_text(costs->cache_read);
            total_cost = cost_text(costs->total);
          }
        }
      }
      // Built from the rollout id and the event's own index, with nothing from the clock or this
      // run, so that parsing a file again gives the same id and OR IGNORE can drop the repeat.
      const std::string request_id = "codex-usage:" + q.rollout.id + ":" + std::to_string(e.index);
      auto bound = insert->bind_all(request_id, provider, e.model, static_cast<std::int64_t>(e.usage.input),
                                    static_cast<std::int64_t>(e.usage.output),
                                    static_cast<std::int64_t>(e.usage.cached), input_cost, output_cost,
                                    read_cost, total_cost, q.rollout.id, q.rollout.project, e.at);
      if (!bound) return fail(bound.error());
      auto changed = insert->run();
      if (!changed) return fail(changed.error());
      inserted += static_cast<std::uint64_t>(*changed);
      // SQLite refuses new bindings on a statement that has run until it is reset.
      if (auto reset = insert->reset(); !reset) return fail(reset.error());
    }
  }
  auto cache = conn.prepare(
      "INSERT INTO codex_usage_files(path,size,modified,parsed_usage,pending) VALUES (?1,?2,?3,?4,?5) ON "
      "CONFLICT(path) DO UPDATE SET "
      "size=excluded.size,modified=excluded.modified,parsed_usage=excluded.parsed_usage,"
      "pending=excluded.pending");
  if (!cache) return fail(cache.error());
  auto bound = cache->bind_all(q.path.string(), q.facts.size, q.facts.modified, record::to_compact(q.rollout),
                               static_cast<std::int64_t>(inherited ? 0 : 1));
  if (!bound) return fail(bound.error());
  if (auto ran = cache->run(); !ran) return fail(ran.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return inserted;
}

}  // namespace

// Callers start at depth 0. A folder below the limit is passed over without a warning.
void collect_session_files(const fs::path& folder, int depth, std::vector<fs::path>& out,
                           std::uint64_t& warnings) {
  if (depth > kMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder is normal, for example a home where nothing was archived yet.
    if (ec != std::errc::no_such_file_or_directory) ++warnings;
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ++warnings;
      break;
    }
    const auto& entry = *it;
    std::error_code type_ec;
    const auto status = entry.symlink_status(type_ec);
    if (type_ec) {
      ++warnings;
      continue;
    }
    // The status is that of the link itself. Links are neither followed nor listed, so a linked
    // folder can't lead the walk in a circle.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      collect_session_files(entry.path(), depth + 1, out, warnings);
    } else if (entry.path().extension() == ".jsonl") {
      out.push_back(entry.path());
    }
  }
}

AppResult<CodexUsageSyncResult> import_codex_usage(database::Database& db, const fs::path& codex_home) {
  // Held for the whole run, file reading included; a second caller waits here.
  std::lock_guard run_lock(import_lock());
  CodexUsageSyncResult result;
  std::vector<fs::path> files;
  collect_session_files(codex_home / "sessions", 0, files, result.warnings);
  collect_session_files(codex_home / "archived_sessions", 0, files, result.warnings);
  // Gives a fixed order whatever the file system returns, which settles the file that wins when
  // two hold the same rollout with equally many events.
  std::sort(files.begin(), files.end());
  result.scanned_files = files.size();

  std::map<std::string, Rollout> rollouts;
  std::vector<Queued> queued;
  for (const auto& path : files) {
    if (runtime::exit_begun()) return cut_at_exit();
    auto facts = facts_of(path);
    if (!facts) {
      ++result.warnings;
      continue;
    }
    // A database error ends the run, while a file that can't be examined or read costs only a
    // warning.
    auto hit = cached(db, path, *facts);
    if (!hit) return fail(hit.error());
    Rollout rollout;
    bool read_now = false, pending = false;
    if (*hit) {
      rollout = std::move((*hit)->first);
      pending = (*hit)->second;
    } else {
      ++result.changed_files;
      std::optional<Rollout> parsed = read_session_file(path);
      if (!parsed) {
        ++result.warnings;
        continue;
      }
      rollout = std::move(*parsed);
      read_now = true;
    }
    result.warnings += rollout.malformed_lines;
    // Without an id no request id can be built. The file isn't queued, so it gets no cache entry
    // and is read again next run.
    if (rollout.id.empty()) {
      ++result.skipped_files;
      ++result.warnings;
      continue;
    }
    // Two files can carry the same rollout id. The map keeps the longer one: 12 events replace 10,
    // and a tie keeps the first.
    auto [it, fresh] = rollouts.try_emplace(rollout.id, rollout);
    if (!fresh && rollout.events.size() > it->second.events.size()) it->second = rollout;
    // Files already done aren't written again, but their rollouts stay in the map for the prefix
    // lookup of others.
    if (read_now || pending) queued.push_back({path, *facts, std::move(rollout)});
  }
  for (const auto& q : queued) {
    // Files written before the cut keep their rows and cache; the next run imports the rest.
    if (runtime::exit_begun()) return cut_at_exit();
    std::set<std::string> visited;
    auto inherited = inherited_prefix(q.rollout, rollouts, visited);
    // Counted as skipped, yet still passed on so that its parse is cached as pending.
    if (!inherited) {
      ++result.skipped_files;
      ++result.warnings;
    }
    auto inserted = write_file_rows(db, q, inherited);
    if (!inserted) return fail(inserted.error());
    result.imported_requests += *inserted;
  }
  // Reached only after every queued file is written; an error or the exit returns earlier and
  // leaves the stored time unchanged.
  result.last_synced_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    auto lock = db.lock(kTarget);
    auto stmt = lock->prepare(
        "INSERT INTO settings(key,value) VALUES ('codex_usage_last_synced_at',?1) ON CONFLICT(key) DO UPDATE "
        "SET "
        "value=excluded.value");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, std::to_string(result.last_synced_at)); !b) return fail(b.error());
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
  }
  return result;
}

AppResult<CodexUsageSyncResult> sync_codex_usage(database::Database& db) {
  return import_codex_usage(db, codex_config::get_codex_config_dir());
}

}  // namespace larkspan::codex_usage_import
