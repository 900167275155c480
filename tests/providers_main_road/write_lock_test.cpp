// The proxy keeps answering while another connection holds the database's write
// lock: 16 concurrent streamed requests through the taken-over route are each
// answered at once, and their request-log rows land once the lock is released. The same
// while the database refuses writes (its disk full): every reply is answered, and its rows
// land once, when there is room again; a stop while the disk is still full says which rows
// were lost.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/support/notices.hpp"
#include "database/request_writes.hpp"
#include "net/http_client/http_client.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/binary_child.hpp"
#include "support/log_capture.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A second connection to the database file holding its write lock until released.
class ForeignWriteLock {
 public:
  explicit ForeignWriteLock(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // The proxy may still be finishing the first request's rows: wait our turn for the lock.
    sqlite3_busy_timeout(db_, 5000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  void release() {
    if (db_ == nullptr) return;
    EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~ForeignWriteLock() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

/// main_road_answer_stream with its own response id (request-log rows are keyed by it).
MockReply numbered_answer(int n) {
  auto reply = main_road_answer_stream();
  for (auto& chunk : reply.chunks) {
    for (auto at = chunk.find("\"resp_1\""); at != std::string::npos; at = chunk.find("\"resp_1\"", at + 1)) {
      chunk.replace(at, 8, "\"resp_" + std::to_string(n) + "\"");
    }
  }
  return reply;
}

struct Timed {
  int status = 0;
  std::string body;
  Clock::duration took{};
};

/// A whole Responses reply with its own response id.
MockReply numbered_whole_answer(int n) {
  auto reply = MockReply::responses_json(kMainRoadAnswer);
  for (auto& chunk : reply.chunks) {
    if (auto at = chunk.find("\"resp_1\""); at != std::string::npos)
      chunk.replace(at, 8, "\"resp_" + std::to_string(n) + "\"");
  }
  return reply;
}

std::future<Timed> send_stream(const http_client::Client& client, const std::string& url, int n,
                               bool stream = true) {
  http_client::Request request;
  request.method = "POST";
  request.url = url + "/responses";
  request.headers.append("content-type", "application/json");
  request.headers.append("x-codex-turn-id", "turn-" + std::to_string(n));
  request.body = stream ? R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})"
                        : R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})";
  request.total_timeout = 30s;
  return boost::asio::co_spawn(
      runtime::executor(),
      [client, request = std::move(request)]() mutable -> boost::asio::awaitable<Timed> {
        Timed out;
        const auto start = Clock::now();
        auto response = co_await client.send(std::move(request));
        if (response) {
          out.status = response->status();
          auto all = co_await response->read_all(1 << 24);
          if (all) out.body = std::move(*all);
        }
        out.took = Clock::now() - start;
        co_return out;
      },
      boost::asio::use_future);
}

TEST(WriteLockedDatabase, ConcurrentStreamsAreAnsweredAtOnceAndLoggedAfterTheLockIsReleased) {
  MainRoadFixture f;
  MockUpstream mock;
  std::atomic<int> served{0};
  mock.set_handler([&](const SeenRequest&) { return numbered_answer(++served); });
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  auto client = http_client::Client::build({});
  ASSERT_TRUE(client);
  // One request first, so the proxy has read its settings before the lock is taken.
  ASSERT_EQ(send_stream(*client, url, 0).get().status, 200);
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));

  const auto locked_at = Clock::now();
  ForeignWriteLock lock(f.takeover.db()->path());
  constexpr int kRequests = 16;
  std::vector<std::future<Timed>> answers;
  for (int i = 1; i <= kRequests; ++i) answers.push_back(send_stream(*client, url, i));
  for (auto& answer : answers) {
    const auto got = answer.get();
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find(kMainRoadAnswer), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("response.completed"), std::string::npos) << got.body;
    // Not held to the connection's 5 s wait for the lock.
    EXPECT_LT(got.took, 3s);
  }
  EXPECT_EQ(mock.request_count(), static_cast<std::size_t>(kRequests + 1));
  // Every answer came while the lock was still held.
  EXPECT_LT(Clock::now() - locked_at, 5s);

  // Held for six seconds (longer than the connection's usual wait for a lock).
  std::this_thread::sleep_until(locked_at + 6s);
  lock.release();
  ASSERT_TRUE(
      eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == kRequests + 1; }, 30s))
      << f.count("SELECT COUNT(*) FROM proxy_request_logs");
}

/// Each request answered with its own response id, streamed or whole as it asked.
void answer_numbered(MockUpstream& mock, std::atomic<int>& served) {
  mock.set_handler([&served](const SeenRequest& seen) {
    const int n = ++served;
    return seen.body.find("\"stream\":true") != std::string::npos ? numbered_answer(n)
                                                                  : numbered_whole_answer(n);
  });
}

/// One reply first, with both its rows stored, before the disk is made full.
void first_reply_stored(MainRoadFixture& f, const http_client::Client& client, const std::string& url) {
  ASSERT_EQ(send_stream(client, url, 0).get().status, 200);
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs") == 1; }));
}

// The database refuses writes the way a full disk does: the proxy's own connection may not
// grow the file past the pages it has (the engine answers SQLITE_FULL, "database or disk is
// full"). Streamed and whole replies are answered all the while, and their rows wait (a few
// may find room in pages not full yet); once there is room again, every reply has its request-log row and its
// access-log row, each once, and an error line said when the refusal began.
TEST(WriteLockedDatabase, RepliesAnsweredWhileTheDiskIsFullHaveTheirRowsOnceThereIsRoomAgain) {
  MainRoadFixture f;
  MockUpstream mock;
  std::atomic<int> served{0};
  answer_numbered(mock, served);
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  auto client = http_client::Client::build({});
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(first_reply_stored(f, *client, url));

  LogCapture log;
  FullDisk disk(f.takeover.db());
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the disk was not made full";
  constexpr int kRequests = 40;
  for (int i = 1; i <= kRequests; i += 8) {
    std::vector<std::future<Timed>> answers;
    for (int j = i; j < i + 8; ++j) answers.push_back(send_stream(*client, url, j, j % 2 == 1));
    for (auto& answer : answers) {
      const auto got = answer.get();
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_NE(got.body.find(kMainRoadAnswer), std::string::npos) << got.body;
    }
  }
  EXPECT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
  EXPECT_NE(log.errors().find("database or disk is full"), std::string::npos) << log.errors();
  EXPECT_LT(f.count("SELECT COUNT(*) FROM proxy_request_logs"), kRequests + 1);
  disk.make_room();
  ASSERT_TRUE(
      eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == kRequests + 1; }, 30s))
      << f.count("SELECT COUNT(*) FROM proxy_request_logs");
  ASSERT_TRUE(eventually(
      [&] {
        return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE total_ms IS NOT NULL") == kRequests + 1;
      },
      30s))
      << f.count("SELECT COUNT(*) FROM proxy_access_logs");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_access_logs"), kRequests + 1);
  EXPECT_EQ(f.count("SELECT COUNT(DISTINCT request_id) FROM proxy_request_logs"), kRequests + 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200"), kRequests + 1);
  EXPECT_EQ(log.errors().find("could not be stored"), std::string::npos) << log.errors();
}

/// Set in the child process that runs the stop below.
constexpr std::string_view kStopChildVariable = "LK_FULL_DISK_STOP_CHILD";

/// The stop's side, in a process of its own (the stop ends the runtime, which the outbound
/// clients of this process outlive): replies while the disk is full, then the proxy's and the
/// runtime's clean stop while it is still full. Prints the loss line the stop must have told,
/// worked out from the rows the database holds.
void stop_while_the_disk_is_full() {
  MainRoadFixture f;
  MockUpstream mock;
  std::atomic<int> served{0};
  answer_numbered(mock, served);
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  LogCapture log;
  notices::clear();
  constexpr int kRequests = 24;
  std::optional<FullDisk> disk;
  {
    // The client goes before the runtime it runs on stops.
    auto client = http_client::Client::build({});
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(first_reply_stored(f, *client, url));
    disk.emplace(f.takeover.db());
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the disk was not made full";
    for (int i = 1; i <= kRequests; i += 8) {
      std::vector<std::future<Timed>> answers;
      for (int j = i; j < i + 8; ++j) answers.push_back(send_stream(*client, url, j, j % 2 == 1));
      for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
    }
  }
  ASSERT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
  ASSERT_TRUE(providers::takeover::stop_proxy_server(f.takeover.service()));
  runtime::shutdown();
  disk.reset();  // room again, so the rows that were stored can be counted

  const auto request_rows_lost = kRequests + 1 - f.count("SELECT COUNT(*) FROM proxy_request_logs");
  const auto access_rows_lost = kRequests + 1 - f.count("SELECT COUNT(*) FROM proxy_access_logs");
  EXPECT_GT(request_rows_lost, 0);
  EXPECT_GT(access_rows_lost, 0);
  const auto lost = fmt::format("{} request-log rows and {} access-log rows could not be stored",
                                request_rows_lost, access_rows_lost);
  const auto errors = log.errors();
  EXPECT_NE(errors.find(lost), std::string::npos) << errors;
  EXPECT_NE(errors.find("until the stop (database or disk is full)"), std::string::npos) << errors;
  bool noticed = false;
  for (const auto& notice : notices::snapshot()) {
    if (notice.kind != database::kRowsLostNotice) continue;
    noticed = true;
    EXPECT_EQ(notice.severity, notices::NoticeSeverity::Error);
    EXPECT_TRUE(notice.detail && notice.detail->starts_with(lost)) << notice.detail.value_or("");
  }
  EXPECT_TRUE(noticed);
  std::printf("told on standard error: %s\n", lost.c_str());
}

// A clean stop while the disk is still full: the rows still waiting cannot be stored, and the
// stop says how many the user lost, the request-log and access-log rows apart (each reply has
// one of each), in the log, as a proxy notice and on the process's standard error.
TEST(WriteLockedDatabase, AStopWhileTheDiskIsFullTellsTheRequestLogAndAccessLogRowsLost) {
  if (std::getenv(std::string(kStopChildVariable).c_str()) != nullptr) {
    stop_while_the_disk_is_full();
    return;
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  TempHome outer;
  BinaryChild child(self, outer.path(), {"--gtest_filter=WriteLockedDatabase.AStopWhileTheDiskIsFull*"},
                    "stopping", {{std::string(kStopChildVariable), "1"}});
  const auto code = child.wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << child.out() << child.err();
  EXPECT_EQ(*code, 0) << child.out() << child.err();
  const auto out = child.out();
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  constexpr std::string_view kTold = "told on standard error: ";
  const auto at = out.find(kTold);
  ASSERT_NE(at, std::string::npos) << out;
  const auto lost = out.substr(at + kTold.size(), out.find('\n', at) - at - kTold.size());
  EXPECT_NE(child.err().find("larkspan: " + lost), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("until the stop (database or disk is full)"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace larkspan::testing
