// The built `larkspan` binary with a stream in flight through its proxy when the takeover is turned
// off: the stream goes on through the stopped server, and a SIGTERM that comes meanwhile cuts it
// with its format's failure event and its row, and the program still ends in bounded time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "codex/config/codex_config.hpp"
#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/temp_home.hpp"

namespace larkspan::exit_during_drain {
namespace {

using namespace std::chrono_literals;

// Checks what happens to a stream that is still open when the takeover is switched off and the
// program is then told to end. The fake provider sends two events and goes silent, so the reply
// can't finish by itself. One thread reads that reply while the test turns the takeover off, sees
// the stream stay open for six seconds and sends SIGTERM. The client's bytes must then end with a
// failure event and a proper close, and the request log must hold the matching error.
testing::EnvOverrides codex_home(const std::filesystem::path& home) {
  return {{"CODEX_HOME", (home / "codex-home").string()}};
}

testing::BinaryRun run(const std::filesystem::path& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home, std::move(args), codex_home(home));
}

/// A Responses stream that sends two numbered events, then nothing more.
testing::MockReply stalled_stream() {
  auto reply = testing::MockReply::sse({
      "event: response.created\ndata: "
      R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_drain","status":"in_progress"}})"
      "\n\n",
      "event: response.output_text.delta\ndata: "
      R"({"type":"response.output_text.delta","sequence_number":1,"delta":"partial "})"
      "\n\n",
  });
  // Holds the reply open after the two events, so that whatever ends the stream at the client
  // comes from the program.
  reply.stall_after_body = true;
  return reply;
}

// The bracketed texts stand in for a database that won't open or a query without a value, so a
// failed comparison shows which of the two happened.
std::string text_of(const testing::TempHome& home, const char* sql) {
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  if (!db) return "<no database>";
  auto lock = (*db)->lock();
  return lock->query_text(sql).value_or("<no row>");
}

TEST(ExitDuringDrain, ASigtermCutsTheStreamATakeoverOffLeftRunningAndTheProgramEnds) {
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
  mock.set_handler([](const testing::SeenRequest&) { return stalled_stream(); });

  testing::BinaryChild program(LK_BINARY, home.path(), {"run"}, "program", codex_home(home.path()));
  ASSERT_TRUE(testing::wait_until([&] {
    return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
  })) << program.err();
  auto saved = run(home.path(), {"invoke", "save_custom_codex_connection",
                                 fmt::format(R"({{"name":"Relay","baseUrl":"{}/v1","apiKey":"sk-drain",)"
                                             R"("model":"gpt-test","apiFormat":"openai_responses",)"
                                             R"("routingEnabled":true}})",
                                             mock.base_url())});
  ASSERT_EQ(saved.code, 0) << saved.err;
  auto on =
      run(home.path(), {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})"});
  ASSERT_EQ(on.code, 0) << on.err;
  const auto route = codex_config::get_model_provider_base_url(
      testing::read_file(home.path() / "codex-home" / "config.toml"));
  ASSERT_TRUE(route);

  // The 60 s limit is longer than the six-second check and the waits after it, so the client
  // doesn't give up first. The url is moved into the lambda by value. A future from std::async
  // blocks in its destructor, so an assertion that fails early still waits for this thread.
  auto answer = std::async(std::launch::async, [url = *route + "/responses"] {
    return testing::raw_post(url,
                             R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})",
                             65536, false, 60s);
  });
  // Turning the takeover off before the request reached the provider would leave no stream to
  // test. The short sleep then gives the two events time to pass through to the client.
  ASSERT_TRUE(testing::wait_until([&] { return mock.request_count() >= 1; }, 30s));
  std::this_thread::sleep_for(300ms);
  auto off =
      run(home.path(), {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":false})"});
  ASSERT_EQ(off.code, 0) << off.err;
  // The stream outlives every limit of a stop: the takeover off left it running.
  EXPECT_EQ(answer.wait_for(6s), std::future_status::timeout);

  // Sent while the client is still reading, which the timeout above has just shown.
  program.terminate();
  ASSERT_EQ(program.wait(30s), 0) << program.err();
  // The program has already exited here, so the client should see its stream end soon. Waiting
  // with a limit turns a hang into a failure, where get() alone would block.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto reply = answer.get();
  ASSERT_NE(reply.head.find(" 200 "), std::string::npos) << reply.head;
  // A zero-length chunk ends a chunked body in HTTP/1.1. Its presence shows that the stream was
  // finished properly and the connection not simply dropped.
  ASSERT_TRUE(reply.tail.ends_with("0\r\n\r\n")) << "the stream has its closing chunk: " << reply.tail;
  // The later searches start at this position, so they can match only text in or after the failure
  // event. The provider's events carried numbers 0 and 1, so the program's own must continue with
  // 2.
  const auto failed = reply.tail.rfind("event: response.failed");
  ASSERT_NE(failed, std::string::npos) << reply.tail;
  EXPECT_NE(reply.tail.find("\"sequence_number\":2", failed), std::string::npos) << reply.tail;
  EXPECT_NE(reply.tail.find("the local proxy stopped while this request was in flight", failed),
            std::string::npos);
  // The client's status stays 200 because the head was sent before the stop, while the row records
  // 503. COALESCE keeps the status visible if there is no message, since joining text with NULL in
  // SQL gives NULL.
  EXPECT_EQ(text_of(home, "SELECT status_code || ' ' || COALESCE(error_message, '') FROM proxy_request_logs"),
            "503 Server is not running: the local proxy stopped while this request was in flight");
}

}  // namespace
}  // namespace larkspan::exit_during_drain
