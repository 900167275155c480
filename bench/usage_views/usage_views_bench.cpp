// The usage views on a database of request-log rows and as many access-log
// rows, timed through the commands the user interface calls
// (`usage_overview_get`, `request_logs_list`, `access_logs_list`): argument
// reading, the query on the blocking pool and the JSON text of the answer.
// The database is created by the program's own open (schema at its current
// version) in a temporary folder and filled by the SQL below: 30 days of a
// busy user's traffic, seven providers, thirteen models, up to 5,000 threads, one
// row in twenty imported from Codex's session files, one in fifty failed.
// Prints the median and the slowest of several runs of each.
// Two fixtures: a heavy month of one user (350,000 rows), then a million rows.
// LK_BENCH_USAGE_DB=<file> keeps each filled database in <file>.<rows> and reuses
// it on later runs (filling takes minutes); without it a temporary folder is
// used and removed.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/usage_commands/usage_commands.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "commands/command_table.hpp"
#include "database/database.hpp"
#include "database/schema/schema.hpp"

using namespace larkspan;

namespace {

// 2,592,000 seconds. Both fills multiply by it before dividing by the row count, so the span stays
// 30 days at any size: neighbouring rows are about 7.4 s apart with 350,000 rows and about 2.6 s
// apart with a million.
constexpr std::int64_t kSpanSeconds = 30 * 86'400;

// Row i (1 = newest) was written i * 30 days / 1,000,000 before now. h(i, k) is a
// cheap deterministic hash, so the fill gives the same rows every run.
std::string fill_request_logs(std::int64_t now, int rows) {
  // The recursive query counts i from 1 to `rows`, and the other columns derive from i, h and g.
  // For i = 1, h is 2654435761 and g is 41480, which gives provider relay-b (h % 10 = 1), model
  // gpt-5.3-codex (h % 13 = 3), 37,761 input tokens and 2,530 output tokens. SQLite divides
  // integers without a remainder, so neighbours form groups: i / 3 is a turn, i / 40 a session, i
  // / 200 a thread. The i * 7919 part keeps request ids distinct, and a CASE without ELSE leaves
  // error_message null on rows that succeeded.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         "), r AS (SELECT i, (i * 2654435761) % 4294967296 AS h, (i * 40503 + 977) % 65536 AS g FROM n) "
         "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
         "pricing_model, "
         "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, "
         "input_cost_usd, output_cost_usd, cache_read_cost_usd, total_cost_usd, latency_ms, first_token_ms, "
         "duration_ms, status_code, error_message, session_id, provider_type, is_streaming, cost_multiplier, "
         "created_at, data_source, thread_id, project_dir, turn_id) SELECT "
         "printf('%08x-%04x-4%03x-a%03x-%012x', h, g, i % 4096, (h / 7) % 4096, i * 7919), "
         "CASE h % 10 WHEN 0 THEN 'relay-a' WHEN 1 THEN 'relay-b' WHEN 2 THEN 'deepseek' WHEN 3 THEN "
         "'anthropic-relay' WHEN 4 THEN 'chat-relay' WHEN 5 THEN 'local-vllm' ELSE 'codex-official' END, "
         "'codex', 'gpt-5.' || (h % 13) || '-codex', 'gpt-5.' || (h % 13) || '-codex', 'gpt-5.' || (h % 13) "
         "|| "
         "'-codex', 2000 + h % 60000, 50 + g % 3000, (2000 + h % 60000) / 2, 0, 0, "
         "printf('%.6f', (2000 + h % 60000) * 0.00000125), printf('%.6f', (50 + g % 3000) * 0.00001), "
         "printf('%.6f', (2000 + h % 60000) / 2 * 0.000000125), "
         "printf('%.6f', (2000 + h % 60000) * 0.00000125 + (50 + g % 3000) * 0.00001), 800 + g % 9000, "
         "300 + g % 2000, 1000 + g % 20000, CASE WHEN i % 50 = 0 THEN 502 ELSE 200 END, "
         "CASE WHEN i % 50 = 0 THEN 'upstream answered 502 Bad Gateway' END, "
         "printf('%08x-0000-4000-8000-%012x', (i / 40) * 31, i / 40), 'codex', 1, '1.0', " +
         std::to_string(now) + " - i * " + std::to_string(kSpanSeconds) + " / " + std::to_string(rows) +
         ", CASE WHEN i % 20 = 0 THEN 'codex_session' ELSE 'proxy' END, "
         "printf('019a%04x-0000-7000-8000-%012x', (i / 200) % 5000, (i / 200) % 5000), "
         "'/home/dev/src/project-' || ((i / 200) % 40), printf('turn-%x', i / 3) FROM r";
}

// Uses the same i, h and g formulas as fill_request_logs, so row i of both tables agrees on
// provider, model, status, session, turn, thread and project. A change to one of these formulas
// has to be made in both. The request ids differ on purpose in one digit: the fourth group starts
// with b here and with a there.
std::string fill_access_logs(std::int64_t now, int rows) {
  // The time is in milliseconds: the second of the matching request-log row times 1000, less g %
  // 1000, so a row lies up to 999 ms earlier than its counterpart. Every 25th row is a GET of
  // /v1/models, and since every 50th row fails, the failed rows are all among those. The text
  // searches in run_fixture depend on the wording here: every user_agent contains
  // "codex_cli_rs/0.177", and the thread id appears in both thread_id and client_headers.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         "), r AS (SELECT i, (i * 2654435761) % 4294967296 AS h, (i * 40503 + 977) % 65536 AS g FROM n) "
         "INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, route_matched, "
         "auth_source, "
         "status_code, headers_ms, total_ms, completed, response_bytes, is_streaming, originator, "
         "user_agent, "
         "session_id, turn_id, conversation_id, content_length, request_model, outbound_model, provider_id, "
         "provider_name, upstream, attempts, error_message, project_dir, thread_id, thread_opener, "
         "request_bytes, "
         "prompt_excerpt, client_headers) SELECT "
         "printf('%08x-%04x-4%03x-b%03x-%012x', h, g, i % 4096, (h / 7) % 4096, i * 7919), "
         "(" +
         std::to_string(now) + " - i * " + std::to_string(kSpanSeconds) + " / " + std::to_string(rows) +
         ") * 1000 - g % 1000, CASE WHEN i % 25 = 0 THEN 'GET' ELSE 'POST' END, "
         "CASE WHEN i % 25 = 0 THEN '/v1/models' ELSE '/v1/responses' END, 1, 'route', "
         "CASE WHEN i % 50 = 0 THEN 502 ELSE 200 END, 5 + g % 400, 800 + g % 30000, 1, 2000 + h % 90000, 1, "
         "'codex_cli_rs', 'codex_cli_rs/0.177.' || (i % 4) || ' (Debian 12.0.0; x86_64) xterm-256color "
         "(codex-exec; "
         "0.177.' || (i % 4) || ')', printf('%08x-0000-4000-8000-%012x', (i / 40) * 31, i / 40), "
         "printf('turn-%x', i / 3), printf('%08x-0000-4000-8000-%012x', (i / 40) * 31, i / 40), "
         "20000 + h % 60000, 'gpt-5.' || (h % 13) || '-codex', 'gpt-5.' || (h % 13) || '-codex', "
         "CASE h % 10 WHEN 0 THEN 'relay-a' WHEN 1 THEN 'relay-b' WHEN 2 THEN 'deepseek' WHEN 3 THEN "
         "'anthropic-relay' WHEN 4 THEN 'chat-relay' WHEN 5 THEN 'local-vllm' ELSE 'codex-official' END, "
         "CASE h % 10 WHEN 0 THEN 'Relay A' WHEN 1 THEN 'Relay B' WHEN 2 THEN 'DeepSeek' WHEN 3 THEN "
         "'Anthropic relay' WHEN 4 THEN 'Chat relay' WHEN 5 THEN 'Local vLLM' ELSE 'ChatGPT account' END, "
         "CASE h % 10 WHEN 0 THEN 'https://relay-a.example.com/v1/responses' WHEN 1 THEN "
         "'https://relay-b.example.net/v1/responses' WHEN 2 THEN "
         "'https://api.deepseek.example/chat/completions' "
         "WHEN 3 THEN 'https://anthropic-relay.example.org/v1/messages' WHEN 4 THEN "
         "'https://chat-relay.example.com/v1/chat/completions' WHEN 5 THEN "
         "'http://127.0.0.1:8000/v1/responses' "
         "ELSE 'https://chatgpt.com/backend-api/codex/responses' END, 1, "
         "CASE WHEN i % 50 = 0 THEN 'upstream answered 502 Bad Gateway' END, "
         "'/home/dev/src/project-' || ((i / 200) % 40), "
         "printf('019a%04x-0000-7000-8000-%012x', (i / 200) % 5000, (i / 200) % 5000), "
         "'Fix the failing test in module ' || ((i / 200) % 5000) || ' and explain the change', 20000 + h % "
         "60000, "
         "'Please look at src/module_' || (h % 997) || '.cpp: the parser drops the last field when the line "
         "ends "
         "without a newline. Write a test first, then fix it.', "
         "'{\"originator\":\"codex_cli_rs\",\"session_id\":\"' || printf('%08x-0000-4000-8000-%012x', (i / "
         "40) * "
         "31, i / 40) || '\",\"x-codex-window-id\":\"' || printf('019a%04x-0000-7000-8000-%012x', (i / 200) "
         "% "
         "5000, (i / 200) % 5000) || ':0\",\"x-codex-turn-metadata\":\"{\\\"turn_id\\\":\\\"' || "
         "printf('turn-%x', "
         "i / 3) || '\\\"}\"}' FROM r";
}

// The ids have to match the CASE lists of both log fills and the DELETE list in run_fixture.
// Residues 0 to 5 of h % 10 name one provider each and the other four fall to codex-official,
// which therefore gets about 40 % of the rows.
std::string fill_providers() {
  return "INSERT INTO providers (id, app_type, name, settings_config, category) VALUES "
         "('relay-a', 'codex', 'Relay A', '{}', 'custom'), ('relay-b', 'codex', 'Relay B', '{}', 'custom'), "
         "('deepseek', 'codex', 'DeepSeek', '{}', 'custom'), ('anthropic-relay', 'codex', 'Anthropic relay', "
         "'{}', "
         "'custom'), ('chat-relay', 'codex', 'Chat relay', '{}', 'custom'), ('local-vllm', 'codex', 'Local "
         "vLLM', "
         "'{}', 'custom'), ('codex-official', 'codex', 'ChatGPT account', '{}', 'official')";
}

// Ends the whole program on failure. std::exit does not destroy the locals of run_fixture, so the
// temporary folder stays until the next run removes it, and an open fill transaction is left
// uncommitted.
void check(const AppResult<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

// The times cover all runs of one command, while answer_bytes is the size of the last answer.
struct Timing {
  double median_ms = 0;
  double slowest_ms = 0;
  std::size_t answer_bytes = 0;
};

// Runs the command `runs` times and keeps the median and the slowest wall time of
// dispatch, query and the answer's JSON text.
Timing time_command(const commands::CommandTable& table, const char* name, const char* payload, int runs) {
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The payload is parsed inside the measured span, so reading the arguments counts too.
    auto outcome = commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
    // Must stay ahead of the clock reading below, otherwise the cost of writing the JSON text
    // would drop out of the result. For a failed command the same text serves as the error
    // message.
    const std::string text = json_text::compact(outcome.value);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!outcome.ok) {
      std::fprintf(stderr, "%s failed: %s\n", name, text.c_str());
      std::exit(1);
    }
    bytes = text.size();
  }
  std::sort(times.begin(), times.end());
  // The middle element is the exact median only for an odd number of runs, such as the 5, 9 and 21
  // used here (indexes 2, 4 and 10). `runs` must be at least 1, because an empty list has no
  // middle or last element.
  return {times[times.size() / 2], times.back(), bytes};
}

// `target` is printed directly after the closing bracket. The calls below pass an empty string and
// print the goal in the heading of each group instead.
void report(const char* label, const Timing& t, const char* target) {
  std::printf("  %-52s %9.2f ms  (slowest %9.2f ms, answer %7zu bytes)%s\n", label, t.median_ms, t.slowest_ms,
              t.answer_bytes, target);
}

}  // namespace

// True when the kept database already holds the full fixture.
bool fixture_present(database::Database& db, int rows) {
  auto lock = db.lock();
  // One statement reads both counts, so a single row answers the question.
  auto stmt = lock->prepare(
      "SELECT (SELECT COUNT(*) FROM proxy_request_logs), (SELECT COUNT(*) FROM proxy_access_logs)");
  // A query that cannot run counts as "not present", which leads to a fresh fill and not to an
  // error.
  if (!stmt || !stmt->step().value_or(false)) return false;
  // Both counts must equal `rows` exactly. A file with fewer or more rows is cleared and filled
  // again.
  return stmt->column_int(0).value_or(0) == rows && stmt->column_int(1).value_or(0) == rows;
}

// One fixture of `rows` request-log and access-log rows over 30 days, and the
// views timed on it. `overview_target` is the overview's goal at that size.
int run_fixture(int rows, const char* kept, const char* overview_target) {
  // An empty variable means the same as an unset one.
  const bool keep = kept != nullptr && *kept != '\0';
  // The folder name is fixed, so what an interrupted run left behind is removed before this one
  // starts.
  const auto dir = std::filesystem::temp_directory_path() / "lk-bench-usage-views";
  std::filesystem::remove_all(dir);
  // This empty folder becomes CODEX_HOME before the database is opened and the commands are
  // registered, so code that reads the variable finds no session files of the person running the
  // benchmark.
  std::filesystem::create_directories(dir / "codex");
  ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
  // The row count is part of the name because main passes the same `kept` for both sizes: /tmp/u
  // becomes /tmp/u.350000 and /tmp/u.1000000, and neither fixture overwrites the other.
  const std::filesystem::path db_path =
      keep ? std::filesystem::path(std::string(kept) + "." + std::to_string(rows)) : dir / "lk-dev.db";
  auto opened = database::open_database_at(db_path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto db = *opened;
  // A kept fixture keeps the times it was filled with: a day-old file puts a
  // day fewer of rows into the time windows of the overview.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // `keep` is tested first: a database in the temporary folder is new and goes straight to the
  // fill.
  if (keep && fixture_present(*db, rows)) {
    std::printf("fixture: reusing %s\n", db_path.c_str());
  } else {
    {
      // Clearing comes first because the fill only inserts. Rows left from an earlier fill would
      // add to the new ones, and the counts would no longer equal `rows`. Of the providers only
      // the seven fixture ids are removed. The inner braces release the lock before it is taken
      // again for the fill.
      auto lock = db->lock();
      check(lock->exec("DELETE FROM proxy_request_logs"), "clear request log");
      check(lock->exec("DELETE FROM proxy_access_logs"), "clear access log");
      check(lock->exec(
                "DELETE FROM providers WHERE id IN ('relay-a', 'relay-b', 'deepseek', 'anthropic-relay', "
                "'chat-relay', 'local-vllm', 'codex-official')"),
            "clear providers");
    }
    auto lock = db->lock();
    // Read only for the line printed below, where -1 stands for a version that could not be read.
    auto version = database::schema::get_user_version(lock.conn());
    const auto fill_start = std::chrono::steady_clock::now();
    // One transaction makes the fill all or nothing. If an insert fails, `check` ends the program
    // before COMMIT, so a kept file cannot show one full table beside a missing one to the next
    // run. It also spares a commit per statement.
    check(lock->exec("BEGIN"), "begin");
    check(lock->exec(fill_providers()), "providers");
    check(lock->exec(fill_request_logs(now, rows)), "request log");
    check(lock->exec(fill_access_logs(now, rows)), "access log");
    check(lock->exec("COMMIT"), "commit");
    std::printf(
        "fixture: schema version %d, %d request-log rows and %d access-log rows over 30 days, %.1f s\n",
        version ? *version : -1, rows, rows,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());
  }

  commands::CommandTable table;
  // The commands reach the database through this callback, which holds its own copy of `db`.
  check(commands::usage_commands::register_commands(table, [db] { return db; }), "register");

  // A page cursor in the middle of the log.
  const int middle = rows / 2;
  // Stays empty if the row cannot be read, and the deep page is then left out of the timings.
  std::string deep_page;
  {
    // The lock lives only in this block, so it is free again before the timed commands need the
    // database.
    auto lock = db->lock();
    // request_id breaks ties between rows of the same second, so the order is unambiguous and the
    // cursor needs both values. The OFFSET skips `middle` rows: with 350,000 rows the cursor is
    // the 175,001st newest, about 15 days old. This slow way of finding it is not timed.
    auto stmt = lock->prepare(
        "SELECT created_at, request_id FROM proxy_request_logs ORDER BY created_at DESC, request_id DESC "
        "LIMIT 1 OFFSET " +
        std::to_string(middle));
    if (stmt && stmt->step().value_or(false)) {
      auto at = stmt->column_int(0);
      auto id = stmt->column_text(1);
      if (at && id) {
        // The id is joined in without escaping, which works because the fill builds it from hex
        // digits and hyphens only.
        deep_page = R"({"query":{"limit":50,"beforeCreatedAt":)" + std::to_string(*at) +
                    R"(,"beforeRequestId":")" + *id + R"("}})";
      }
    }
  }

  // The target is only printed for the reader. No timing is compared with it, and a slow result
  // does not change the exit status.
  std::printf("usage_overview_get (target: %s)\n", overview_target);
  report("all rows (empty query)", time_command(table, "usage_overview_get", R"({"query":{}})", 5), "");
  // 604,800 seconds are 7 of the 30 days. On a fresh fill that is about 81,700 of 350,000 rows, or
  // 233,000 of a million.
  report("last 7 days", time_command(table, "usage_overview_get", R"({"query":{"withinSeconds":604800}})", 5),
         "");
  // One day in thirty: about 11,700 of 350,000 rows, or 33,000 of a million on a fresh fill.
  report("last 24 hours",
         time_command(table, "usage_overview_get", R"({"query":{"withinSeconds":86400}})", 9), "");
  // relay-a is the case h % 10 = 0, about a tenth of the rows.
  report("all rows, one provider",
         time_command(table, "usage_overview_get", R"({"query":{"providerId":"relay-a"}})", 5), "");
  std::printf("request_logs_list, one page of 50 (target: under 20 ms)\n");
  report("newest page", time_command(table, "request_logs_list", R"({"query":{}})", 21), "");
  if (!deep_page.empty()) {
    const std::string label = "page at row " + std::to_string(middle) + " (keyset)";
    report(label.c_str(), time_command(table, "request_logs_list", deep_page.c_str(), 21), "");
  }
  report("newest page, one provider",
         time_command(table, "request_logs_list", R"({"query":{"providerId":"deepseek"}})", 21), "");
  // Only gpt-5.7-codex contains this text, one of the thirteen generated models.
  report("newest page, model text",
         time_command(table, "request_logs_list", R"({"query":{"modelQuery":"5.7-codex"}})", 21), "");
  // Failures are every 50th row, so 50 of them are spread over the newest 2,500 rows.
  report("newest page, errors only",
         time_command(table, "request_logs_list", R"({"query":{"status":"error"}})", 21), "");
  std::printf("access_logs_list, text search (no target)\n");
  report("newest page, no text", time_command(table, "access_logs_list", R"({"query":{}})", 21), "");
  report("text in every row (\"codex_cli_rs/0.177\")",
         time_command(table, "access_logs_list", R"({"query":{"textQuery":"codex_cli_rs/0.177"}})", 9), "");
  // Hex 1234 is 4660, so the text belongs to the rows with i / 200 = 4660. In the million-row
  // fixture these are rows 932,000 to 932,199, about 28 days old, and a search from the newest row
  // passes most of the log before it meets them.
  report("text of one old thread (200 rows)",
         time_command(table, "access_logs_list", R"({"query":{"textQuery":"019a1234-0000"}})", 5), "");
  // With no match there is no full page at which the search could stop early.
  report("text in no row (whole table read)",
         time_command(table, "access_logs_list", R"({"query":{"textQuery":"no-such-text"}})", 5), "");

  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

int main() {
  // LK_BENCH_USAGE_ROWS=<n> times one fixture of that size instead of both.
  const char* only = std::getenv("LK_BENCH_USAGE_ROWS");
  const char* kept = std::getenv("LK_BENCH_USAGE_DB");
  int status = 0;
  if (only != nullptr && *only != '\0') {
    // The target text stays the same whatever size is asked for.
    status = run_fixture(std::atoi(only), kept, "under 500 ms");
  } else {
    // A heavy month of one user, then a million rows.
    std::printf("== a heavy month: 350,000 rows\n");
    status = run_fixture(350'000, kept, "under 500 ms");
    // The larger fixture runs only after the smaller one succeeded, so `status` keeps the first
    // failure.
    if (status == 0) {
      std::printf("== a million rows\n");
      status = run_fixture(1'000'000, kept, "under 200 ms");
    }
  }
  // Runs after the last fixture on both paths, once no command is waiting for an answer. A failure
  // inside `check` exits earlier and does not come here.
  runtime::shutdown();
  return status;
}
