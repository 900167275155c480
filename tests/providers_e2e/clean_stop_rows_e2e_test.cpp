// The built `larkspan` binary answering Codex's requests through its proxy (a loopback fake
// provider behind it) and stopped with SIGTERM the moment the last reply arrived: every reply it
// answered has its request-log row in the database file once the program has ended.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "codex/config/codex_config.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/temp_home.hpp"

namespace larkspan::clean_stop {
namespace {

using namespace std::chrono_literals;

// Runs the built program against a loopback provider and checks that a stop right after the last
// reply loses no log rows. Each case prepares a fresh home and database, starts the program, saves
// a connection and turns the takeover on through the command line, then reads the proxy's address
// from Codex's config. Client threads post requests and count complete answers. Only after the
// program has exited are the rows in the database counted and compared with that number.
testing::EnvOverrides codex_home(const std::filesystem::path& home) {
  return {{"CODEX_HOME", (home / "codex-home").string()}};
}

testing::BinaryRun run(const std::filesystem::path& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home, std::move(args), codex_home(home));
}

/// A whole Responses reply or a Responses stream, each with its own response id and usage.
testing::MockReply answer(const testing::SeenRequest& seen, int n) {
  // The number makes each id distinct, and the fixed part is what the row query looks for: n = 7
  // gives "resp_stop_7", which LIKE '%resp_stop_%' matches.
  const std::string id = fmt::format("resp_stop_{}", n);
  const std::string usage = R"({"input_tokens":120,"output_tokens":30,"total_tokens":150})";
  const std::string done = fmt::format(
      R"({{"id":"{}","object":"response","model":"gpt-test","status":"completed","output":[],"usage":{}}})",
      id, usage);
  // A plain text search, so it depends on the request body having no space after the colon, as the
  // test writes it.
  if (seen.body.find("\"stream\":true") == std::string::npos) return testing::MockReply::json(200, done);
  return testing::MockReply::sse({
      fmt::format(
          "event: response.created\ndata: {{\"type\":\"response.created\",\"response\":{{\"id\":\"{}\","
          "\"model\":\"gpt-test\"}}}}\n\n",
          id),
      "event: response.output_text.delta\ndata: "
      "{\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
      fmt::format("event: response.completed\ndata: {{\"type\":\"response.completed\",\"response\":{}}}\n\n",
                  done),
  });
}

// Gives -1 when the database can't be opened or the query yields no value. No count of answers can
// be -1, so the comparison then fails instead of passing on an empty result.
std::int64_t count_rows(const testing::TempHome& home, const char* sql) {
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  if (!db) return -1;
  auto lock = (*db)->lock();
  return lock->query_int(sql).value_or(-1);
}

TEST(CleanStopRows, EveryAnsweredReplyHasItsRowAfterAStopRightAfterTheReplies) {
  struct Case {
    int clients;
    int requests_each;
  } cases[] = {{1, 1}, {1, 10}, {32, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} clients x {} requests", c.clients, c.requests_each));
    // A new home for each case starts with an empty database, so the counts at the end hold this
    // case's rows alone.
    testing::TempHome home;
    testing::write_file(home.path() / "codex-home" / "config.toml", "approval_policy = \"on-request\"\n");
    {
      std::filesystem::create_directories(home.data_dir());
      auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
      ASSERT_TRUE(db);
      auto global = database::dao::proxy::get_global_proxy_config(**db);
      global->listen_port = 0;  // an ephemeral port
      ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(**db, *global));
    }
    testing::MockUpstream mock;
    std::atomic<int> served{0};
    // Requests from up to 32 clients overlap, hence the atomic counter. The increment comes first,
    // so ids start at 1 and no two replies share one.
    mock.set_handler([&served](const testing::SeenRequest& seen) { return answer(seen, ++served); });

    testing::BinaryChild program(LK_BINARY, home.path(), {"run"}, "program", codex_home(home.path()));
    ASSERT_TRUE(testing::wait_until([&] {
      return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
    })) << program.err();
    auto saved = run(home.path(), {"invoke", "save_custom_codex_connection",
                                   fmt::format(R"({{"name":"Relay","baseUrl":"{}/v1","apiKey":"sk-stop",)"
                                               R"("model":"gpt-test","apiFormat":"openai_responses",)"
                                               R"("routingEnabled":true}})",
                                               mock.base_url())});
    ASSERT_EQ(saved.code, 0) << saved.err;
    auto on =
        run(home.path(), {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})"});
    ASSERT_EQ(on.code, 0) << on.err;
    // With listen_port 0 the port isn't known beforehand. The takeover writes the proxy's address
    // into config.toml, so this read must come after it.
    const auto route = codex_config::get_model_provider_base_url(
        testing::read_file(home.path() / "codex-home" / "config.toml"));
    ASSERT_TRUE(route);

    std::vector<std::future<int>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::async(std::launch::async, [&, i] {
        int answered = 0;
        for (int r = 0; r < c.requests_each; ++r) {
          // Alternates plain and streamed replies: one client with ten requests gets five of each,
          // and each of 32 clients with two requests gets one of each. The single request of the
          // first case (0 + 0) is plain.
          const bool streamed = (i + r) % 2 == 1;
          const auto body = fmt::format(
              R"({{"model":"gpt-test","stream":{},"input":[{{"role":"user","content":"hi"}}]}})", streamed);
          const auto reply = testing::raw_post(*route + "/responses", body);
          // A stream's 200 arrives before its body, so a streamed reply counts only once its
          // completion event was received too.
          if (reply.head.find(" 200 ") != std::string::npos &&
              (!streamed || reply.tail.find("response.completed") != std::string::npos))
            ++answered;
        }
        return answered;
      }));
    }
    int answered = 0;
    // get() blocks until that client has finished, so no request is still in flight when the stop
    // is sent.
    for (auto& client : clients) answered += client.get();
    // The stop comes the moment the last reply is in.
    program.terminate();
    ASSERT_EQ(program.wait(30s), 0) << program.err();
    // All requests must have been answered, 64 in the last case. Otherwise the row checks could
    // pass with fewer replies, or even with none.
    ASSERT_EQ(answered, c.clients * c.requests_each);
    // Each answered reply: its request-log row (its usage) and its access-log row.
    EXPECT_EQ(
        count_rows(home, "SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE '%resp_stop_%'"),
        answered);
    EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM proxy_access_logs WHERE status_code = 200"), answered);
  }
}

}  // namespace
}  // namespace larkspan::clean_stop
