// The request-log writer under a burst. A database whose request log already holds
// 100,000 rows of one Codex session, thread and turn (the real Codex request names all
// three, so every row of a long session lands there) gets rounds of request-log records
// handed over as the proxy hands them over (the usage recorder: priced, written through
// the write queue, the turn-cost step at each turn end), each round at most what the
// queue holds. Printed: the rows per second the writer commits (median and slowest
// round), the longest wait of another reader for the database lock meanwhile (what a
// request that needs a fresh settings snapshot waits at most), and whether every row
// was stored. Then the access-log writer the same way: rounds of streamed requests' rows (the
// row at the stream's first bytes, its completion at the end) into a log that holds the
// 20,000 rows it keeps; and rounds of whole requests with both rows each, as the proxy hands
// them over together.
//
//   bench_request_log_writer [--rows N] [--burst N] [--rounds N]
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "database/database.hpp"
#include "proxy/access_log/writer.hpp"
#include "proxy/relay/usage_recorder.hpp"

using namespace larkspan;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSession = "01a280a1-789d-7e22-a43b-fdc2ca961a43";
constexpr const char* kTurn = "01a280a1-793b-7e62-9942-aecf8e1b9bf8";
constexpr const char* kModel = "bench-model";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool exec(database::Database& db, const std::string& sql) {
  auto lock = db.lock();
  auto ok = lock->exec(sql);
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().message.c_str());
  return ok.has_value();
}

std::int64_t count_rows(database::Database& db) {
  auto lock = db.lock();
  auto n = lock->query_int("SELECT COUNT(*) FROM proxy_request_logs");
  return n ? *n : -1;
}

// Rows of one session, thread and turn over the last day, priced like the ones written
// later (costs stored as text, as the writer stores them).
std::string fill_thread(int rows) {
  const std::int64_t first = std::time(nullptr) - 86'400;
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
      "pricing_model, input_tokens, output_tokens, cache_read_tokens, input_token_semantics, "
      "input_cost_usd, output_cost_usd, cache_read_cost_usd, total_cost_usd, latency_ms, status_code, "
      "session_id, is_streaming, cost_multiplier, created_at, data_source, thread_id, turn_id) "
      "SELECT 'session:codex:bench:old_' || i, 'bench', 'codex', '{2}', '{2}', '{2}', 30000 + i % 700, "
      "300 + i % 50, 20000, 1, printf('%.6f', 0.0125 + (i % 97) * 0.000001), '0.003', '0.005', "
      "printf('%.6f', 0.0205 + (i % 97) * 0.000001), 900, 200, '{3}', 0, '1', {1} + i * 86400 / {0}, "
      "'proxy', '{3}', '{4}' FROM n",
      rows, first, kModel, kSession, kTurn);
}

proxy::relay::UsageHandover handover(int round, int i) {
  proxy::relay::UsageHandover h;
  h.provider_id = "bench";
  h.app_type = "codex";
  h.upstream_model = kModel;
  h.reply_model = kModel;
  h.request_model = kModel;
  h.turn.session_id = kSession;
  h.turn.thread_id = kSession;
  h.turn.turn_id = kTurn;
  h.turn.request_kind = "turn";
  h.turn.agent_name = "/root";
  h.turn.thread_source = "user";
  h.turn.turn_trigger = "exec";
  proxy::usage::UsageTokens usage;
  usage.response_id = fmt::format("resp_{}_{}", round, i);
  usage.input_tokens = 30'000 + static_cast<std::uint32_t>(i % 700);
  usage.cache_read_tokens = 20'000;
  usage.output_tokens = 300;
  h.usage = usage;
  h.status_code = 200;
  h.turn_end = proxy::usage::TurnEnd::Yes;
  h.latency_ms = 900;
  return h;
}

struct Round {
  double rows_per_second = 0;
  double longest_reader_wait_ms = 0;
};

Round one_round(const std::shared_ptr<database::Database>& db,
                const std::shared_ptr<proxy::relay::UsageRecorder>& recorder, int round, int burst) {
  std::atomic<bool> done{false};
  double longest = 0;
  // Another reader of the database, as a request rebuilding its settings snapshot is.
  std::thread reader([&] {
    while (!done.load()) {
      const auto asked = Clock::now();
      {
        auto lock = db->lock();
        (void)lock->query_int("SELECT COUNT(*) FROM providers");
      }
      longest = std::max(longest, ms(Clock::now() - asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto started = Clock::now();
  for (int i = 0; i < burst; ++i) recorder->spawn_usage_record(handover(round, i));
  if (!recorder->wait_idle(std::chrono::minutes(30))) std::fprintf(stderr, "the writer did not settle\n");
  const auto took = Clock::now() - started;
  done = true;
  reader.join();
  return Round{burst / std::chrono::duration<double>(took).count(), longest};
}

/// A streamed request's access-log row as the proxy makes it (its completion comes later).
proxy::access_log::AccessLogEntry access_entry(int round, int i) {
  proxy::access_log::AccessLogEntry e;
  e.request_id = fmt::format("bench-{:04}-{:08}-{}", round, i, kSession);
  e.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  e.method = "POST";
  e.path = "/v1/responses";
  e.auth_source = "path";
  e.route_matched = true;
  e.status_code = 200;
  e.headers_ms = 3;
  e.is_streaming = true;
  e.originator = "codex_exec";
  e.user_agent = "codex_exec/0.177.3 (Debian 12; x86_64) xterm-256color";
  e.session_id = kSession;
  e.turn_id = kTurn;
  e.thread_id = kSession;
  e.content_length = 40'960;
  e.request_bytes = 40'960;
  e.request_model = kModel;
  e.outbound_model = kModel;
  e.provider_id = "bench";
  e.provider_name = "Bench";
  e.upstream = "http://127.0.0.1:18081/whole/v1";
  e.attempts = 1;
  e.project_dir = "/home/bench/project";
  e.thread_opener = "Fix the failing test in the request writer";
  e.prompt_excerpt = "Run the tests again and tell me what failed";
  e.client_headers = fmt::format(
      R"({{"accept":"text/event-stream","content-type":"application/json","originator":"codex_exec",)"
      R"("session_id":"{0}","user-agent":"codex_exec/0.177.3","x-codex-turn-metadata":"{{\"session_id\":)"
      R"(\"{0}\",\"thread_id\":\"{0}\",\"turn_id\":\"{1}\",\"request_kind\":\"turn\"}}"}})",
      kSession, kTurn);
  return e;
}

proxy::access_log::AccessCompletion access_completion(const std::string& request_id) {
  proxy::access_log::AccessCompletion c;
  c.request_id = request_id;
  c.total_ms = 900;
  c.response_bytes = 2'400;
  c.completed = true;
  return c;
}

/// Waits until `done` holds; false after 30 minutes.
template <typename Done>
bool settle(Done done) {
  const auto until = Clock::now() + std::chrono::minutes(30);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// Access-log rows per second: `burst` streamed requests' rows, each handed over at the
/// stream's first bytes and completed at its end.
double access_round(const std::shared_ptr<proxy::access_log::AccessLogWriter>& writer, int round, int burst) {
  const auto before = writer->written();
  const auto started = Clock::now();
  for (int i = 0; i < burst; ++i) {
    auto entry = access_entry(round, i);
    const std::string id = entry.request_id;
    database::WriteBundle rows;
    writer->send_event(std::move(entry), &rows);
    rows.hand_off();
    writer->send_event(access_completion(id), &rows);
  }
  if (!settle([&] { return writer->written() >= before + 2 * static_cast<std::uint64_t>(burst); }))
    std::fprintf(stderr, "the access-log writer did not settle\n");
  return burst / std::chrono::duration<double>(Clock::now() - started).count();
}

/// Whole requests per second, each with its access-log row and its request-log row handed
/// over together, as the proxy does once a whole reply is out.
double request_round(const std::shared_ptr<proxy::access_log::AccessLogWriter>& writer,
                     const std::shared_ptr<proxy::relay::UsageRecorder>& recorder, int round, int burst) {
  const auto started = Clock::now();
  for (int i = 0; i < burst; ++i) {
    auto entry = access_entry(round, i);
    entry.is_streaming = false;
    entry.total_ms = 900;
    entry.response_bytes = 2'400;
    entry.completed = true;
    database::WriteBundle rows;
    writer->send_event(std::move(entry), &rows);
    recorder->spawn_usage_record(handover(round, i), &rows);
  }
  if (!recorder->wait_idle(std::chrono::minutes(30))) std::fprintf(stderr, "the writer did not settle\n");
  return burst / std::chrono::duration<double>(Clock::now() - started).count();
}

/// The median and the slowest of the rounds' figures.
std::pair<double, double> median_and_slowest(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return {rates[rates.size() / 2], rates.front()};
}

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int prefilled = arg(argc, argv, "--rows", 100'000);
  const int burst =
      std::min<int>(arg(argc, argv, "--burst", 8'000), static_cast<int>(database::kMostQueuedWrites));
  const int rounds = std::max(1, arg(argc, argv, "--rounds", 3));
  spdlog::set_level(spdlog::level::warn);

  char folder_template[] = "/tmp/lk-writer-bench-XXXXXX";
  const char* made = mkdtemp(folder_template);
  if (made == nullptr) return 1;
  const std::filesystem::path folder(made);
  int status = 0;
  {
    auto opened = database::open_database_at(folder / "lk-bench.db");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
      return 1;
    }
    auto db = *opened;
    exec(*db,
         fmt::format("INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
                     "output_cost_per_million, cache_read_cost_per_million) VALUES ('{0}', '{0}', "
                     "'1.25', '10', '0.125')",
                     kModel));
    const auto filling = Clock::now();
    exec(*db, fill_thread(prefilled));
    std::printf("request log: %d rows of one session, thread and turn (made in %.1f s)\n", prefilled,
                std::chrono::duration<double>(Clock::now() - filling).count());

    auto recorder = std::make_shared<proxy::relay::UsageRecorder>(db, nullptr);
    std::vector<Round> runs;
    for (int r = 0; r < rounds; ++r) {
      runs.push_back(one_round(db, recorder, r, burst));
      std::printf("round %d: %d rows at %.0f rows/s; longest lock wait of another reader %.1f ms\n", r + 1,
                  burst, runs.back().rows_per_second, runs.back().longest_reader_wait_ms);
    }
    const auto stored = count_rows(*db);
    const auto expected = static_cast<std::int64_t>(prefilled) + std::int64_t{burst} * rounds;
    std::vector<double> rates;
    double longest = 0;
    for (const auto& run : runs) {
      rates.push_back(run.rows_per_second);
      longest = std::max(longest, run.longest_reader_wait_ms);
    }
    std::sort(rates.begin(), rates.end());
    std::printf(
        "request-log writer, %d rows in one thread: %.0f rows/s (median of %d rounds of %d; slowest %.0f); "
        "longest lock wait of another reader %.1f ms; rows stored %lld of %lld\n",
        prefilled, rates[rates.size() / 2], rounds, burst, rates.front(), longest,
        static_cast<long long>(stored), static_cast<long long>(expected));
    if (stored != expected) status = 1;

    // The access log, holding the rows it keeps.
    exec(*db,
         fmt::format(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
             "INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, auth_source, "
             "status_code, headers_ms, total_ms, completed, response_bytes, is_streaming, session_id, "
             "thread_id, client_headers) SELECT 'earlier-' || i || '-{0}', {1} - 20000 + i, 'POST', "
             "'/v1/responses', 'path', 200, 3, 900, 1, 2400, 1, '{0}', '{0}', printf('%.600c', 'h') FROM n",
             kSession, static_cast<long long>(std::time(nullptr)) * 1000));
    auto writer = proxy::access_log::AccessLogWriter::create(db);
    std::vector<double> access_rates;
    for (int r = 0; r < rounds; ++r) {
      access_rates.push_back(access_round(writer, r, burst));
      std::printf("access-log round %d: %d streamed requests' rows at %.0f rows/s\n", r + 1, burst,
                  access_rates.back());
    }
    const auto [access_median, access_slowest] = median_and_slowest(access_rates);
    std::int64_t kept = -1;
    {
      auto lock = db->lock();
      kept = lock->query_int("SELECT COUNT(*) FROM proxy_access_logs").value_or(-1);
    }
    std::printf(
        "access-log writer, 20000 rows kept: %.0f rows/s (median of %d rounds of %d; slowest %.0f); rows "
        "kept %lld\n",
        access_median, rounds, burst, access_slowest, static_cast<long long>(kept));

    std::vector<double> request_rates;
    for (int r = 0; r < rounds; ++r) {
      request_rates.push_back(request_round(writer, recorder, rounds + r, burst));
      std::printf("whole-request round %d: %d requests at %.0f requests/s\n", r + 1, burst,
                  request_rates.back());
    }
    const auto [request_median, request_slowest] = median_and_slowest(request_rates);
    std::printf(
        "both writers, whole requests (an access-log row and a request-log row each): %.0f requests/s "
        "(median of %d rounds of %d; slowest %.0f)\n",
        request_median, rounds, burst, request_slowest);
  }
  runtime::shutdown();
  std::filesystem::remove_all(folder);
  return status;
}
