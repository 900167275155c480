#include "usage/codex_usage_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/temp_home.hpp"
#include "usage/codex_session_file.hpp"
#include "usage_db.hpp"

namespace larkspan::codex_usage_import {
namespace {

using codex_session_file::read_session_file;
using codex_session_file::Rollout;

std::string meta(const std::string& id, const std::string& extra = "") {
  return R"({"type":"session_meta","timestamp":"2026-01-01T00:00:00Z","payload":{"id":")" + id +
         R"(","model_provider":"openai","cwd":"/work")" + extra + "}}\n";
}
std::string turn(const std::string& turn_id, const std::string& model) {
  return R"({"type":"turn_context","payload":{"turn_id":")" + turn_id + R"(","model":")" + model + "\"}}\n";
}
std::string tokens(int total_in, int total_out, int last_in, int last_out,
                   const std::string& at = "2026-01-01T00:01:00Z", const std::string& limit = "") {
  std::string rate = limit.empty() ? "" : R"(,"rate_limits":{"limit_id":")" + limit + "\"}";
  return R"({"type":"event_msg","timestamp":")" + at +
         R"(","payload":{"type":"token_count","info":{)"
         R"("total_token_usage":{"input_tokens":)" +
         std::to_string(total_in) + R"(,"cached_input_tokens":1,"output_tokens":)" +
         std::to_string(total_out) + R"(},"last_token_usage":{"input_tokens":)" + std::to_string(last_in) +
         R"(,"cached_input_tokens":1,"output_tokens":)" + std::to_string(last_out) + "}}" + rate + "}}\n";
}

Rollout read(const std::string& text) {
  std::istringstream in(text);
  auto r = read_session_file(in);
  EXPECT_TRUE(r);
  return r ? *r : Rollout{};
}

TEST(CodexSessionFile, RepeatsMalformedLinesAndUnfinishedLines) {
  const auto r = read(meta("s1") + turn("u1", "gpt-5") + tokens(10, 2, 10, 2) + tokens(10, 2, 10, 2) +
                      "not json\n" + "   \n" + tokens(20, 4, 10, 2) + tokens(30, 6, 10, 2));
  EXPECT_EQ(r.id, "s1");
  EXPECT_TRUE(r.official);
  EXPECT_EQ(r.project, "/work");
  EXPECT_EQ(r.malformed_lines, 1u);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].model, "gpt-5");
  EXPECT_EQ(r.events[0].turn_id, "u1");
  EXPECT_EQ(r.events[2].index, 3u);
  EXPECT_EQ(r.events[0].at, 1767225660);

  // Two rate-limit ids interleaving their own reports: only the first report of each counts.
  const auto interleaved = read(meta("s2") + tokens(10, 2, 10, 2, "2026-01-01T00:01:00Z", "A") +
                                tokens(20, 4, 10, 2, "2026-01-01T00:01:00Z", "B") +
                                tokens(10, 2, 10, 2, "2026-01-01T00:01:00Z", "A") +
                                tokens(20, 4, 10, 2, "2026-01-01T00:01:00Z", "B"));
  EXPECT_EQ(interleaved.events.size(), 2u);

  const auto unfinished = read(meta("s3") + tokens(10, 2, 10, 2) + R"({"type":"event_msg")");
  EXPECT_EQ(unfinished.events.size(), 1u);
  EXPECT_EQ(unfinished.malformed_lines, 0u);
}

// Reading the file itself gives what the stream gives, and a 600 MB line (a pasted image, a
// huge tool output) is passed over without being held: the usage after it still counts.
TEST(CodexSessionFile, FromTheFileLineByLineWithAHugeLineInBetween) {
  testing::TempHome home;
  const auto path = home.path() / "rollout.jsonl";
  const std::string head = meta("s1") + turn("u1", "gpt-5") + tokens(10, 2, 10, 2);
  const std::string tail = tokens(20, 4, 10, 2) + "unfinished";
  testing::write_file(path, head);
  {
    // The huge line: 600 MB of a sparse file, then its line end and the rest.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t end = static_cast<off_t>(head.size()) + 600LL * 1024 * 1024;
    ASSERT_EQ(::ftruncate(fd, end), 0);
    const std::string rest = "\n" + tail;
    ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), end), static_cast<ssize_t>(rest.size()));
    ::close(fd);
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto from_file = read_session_file(path);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(record::to_compact(*from_file), record::to_compact(read(head + tail)));
  EXPECT_EQ(from_file->malformed_lines, 0u);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";

  const auto fifo = home.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_session_file(fifo));
}

TEST(CodexSessionFile, TotalsOnlyAndLineage) {
  const std::string totals_only =
      meta("t") +
      R"({"type":"event_msg","timestamp":"2026-01-01T00:01:00+01:00","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"output_tokens":10,"cached_input_tokens":200}}}})"
      "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:02:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":150,"output_tokens":15}}}})"
      "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:03:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":120,"output_tokens":12}}}})"
      "\n"
      R"({"type":"event_msg","timestamp":"2026-01-01T00:03:00Z","payload":{"type":"token_count","info":null}})"
      "\n";
  const auto r = read(totals_only);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].usage.input, 100u);
  EXPECT_EQ(r.events[0].usage.cached, 100u);  // lowered to the input
  EXPECT_EQ(r.events[0].at, 1767222060);
  EXPECT_EQ(r.events[1].usage.input, 50u);

  struct Case {
    std::string extra;
    bool ambiguous, referenced;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"(,"history_mode":"legacy","history_base":{"thread_id":"p"})", true, false},
          {R"(,"history_mode":"legacy","history_base":null)", false, false},
          {R"(,"history_mode":"weird")", true, false},
          {R"(,"history_mode":"paginated")", false, false},
          {R"(,"history_mode":"paginated","history_base":{"thread_id":"p","end_ordinal_exclusive":3,"end_byte_offset":9})",
           false, true},
          {R"(,"history_mode":"paginated","history_base":{"thread_id":""})", true, false},
          {R"(,"forked_from_id":"x")", false, false},
      }) {
    const auto m = read(meta("c", c.extra));
    EXPECT_EQ(m.ambiguous, c.ambiguous) << c.extra;
    EXPECT_EQ(m.referenced_history, c.referenced) << c.extra;
  }
  EXPECT_TRUE(read(meta("same", R"(,"forked_from_id":"same")")).ambiguous);
  EXPECT_TRUE(read(R"({"type":"session_meta","payload":{"cwd":"/x"}})"
                   "\n")
                  .id.empty());
}

class CodexUsageImportTest : public larkspan::testing::UsageDb {
 protected:
  std::filesystem::path codex() const { return home.path() / ".codex"; }
  void file(const std::string& rel, const std::string& text) {
    larkspan::testing::write_file(codex() / rel, text);
  }
  CodexUsageSyncResult run() {
    auto r = import_codex_usage(*db, codex());
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : CodexUsageSyncResult{};
  }
};

TEST_F(CodexUsageImportTest, ImportsOnceGrowsAndPricesRows) {
  price("gpt-5", "1.25", "10", "0.125");
  const std::string parent = meta("s1") + turn("u1", "gpt-5") + tokens(1000, 100, 1000, 100) +
                             tokens(2000, 200, 1000, 100, "2026-01-01T00:02:00Z");
  file("sessions/2026/01/01/rollout-a.jsonl", parent + "broken\n");
  file("archived_sessions/rollout-a.jsonl", parent);
  file("sessions/2026/01/01/notes.txt", "ignored");
  auto first = run();
  EXPECT_EQ(first.scanned_files, 2u);
  EXPECT_EQ(first.changed_files, 2u);
  EXPECT_EQ(first.imported_requests, 2u);
  EXPECT_EQ(first.warnings, 1u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = 'codex_session' AND provider_id = "
            "'codex-official' AND thread_id = 's1' AND project_dir = '/work'"),
      2);
  EXPECT_EQ(text("SELECT request_id || ' ' || input_cost_usd || ' ' || output_cost_usd || ' ' || "
                 "cache_read_cost_usd "
                 "|| ' ' || total_cost_usd FROM proxy_request_logs WHERE request_id = 'codex-usage:s1:1'"),
            "codex-usage:s1:1 0.00124875 0.001 0.000000125 0.002248875");

  auto second = run();
  EXPECT_EQ(second.changed_files, 0u);
  EXPECT_EQ(second.imported_requests, 0u);
  EXPECT_EQ(second.scanned_files, 2u);
  EXPECT_EQ(second.warnings, 1u);

  file("sessions/2026/01/01/rollout-a.jsonl", parent + "broken\n" +
                                                  tokens(3000, 300, 1000, 100, "2026-01-01T00:03:00Z") +
                                                  tokens(4000, 400, 1000, 100, "2026-01-01T00:04:00Z"));
  auto grown = run();
  EXPECT_EQ(grown.changed_files, 1u);
  EXPECT_EQ(grown.imported_requests, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs"), 4);
}

TEST_F(CodexUsageImportTest, ForksWaitForTheirParent) {
  const std::string parent_events = turn("u1", "m") + tokens(10, 1, 10, 1) +
                                    tokens(20, 2, 10, 1, "2026-01-01T00:02:00Z") +
                                    tokens(30, 3, 10, 1, "2026-01-01T00:03:00Z");
  const std::string fork = meta("child", R"(,"forked_from_id":"parent","model_provider":"azure")") +
                           parent_events + turn("u2", "m") + tokens(50, 5, 20, 2, "2026-01-01T00:05:00Z");
  file("sessions/child.jsonl", fork);
  auto waiting = run();
  EXPECT_EQ(waiting.imported_requests, 0u);
  EXPECT_EQ(waiting.skipped_files, 1u);
  EXPECT_EQ(count("SELECT pending FROM codex_usage_files"), 1);

  file("sessions/parent.jsonl", meta("parent") + parent_events);
  auto decided = run();
  EXPECT_EQ(decided.imported_requests, 4u);  // three parent events and the fork's own one
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE thread_id = 'child' AND provider_id = "
                  "'_codex_session' AND total_cost_usd = '0'"),
            1);
  EXPECT_EQ(count("SELECT SUM(pending) FROM codex_usage_files"), 0);
}

}  // namespace
}  // namespace larkspan::codex_usage_import
