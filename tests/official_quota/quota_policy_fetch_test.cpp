#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/support/record.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/quota_policy.hpp"
#include "official_quota/refresh.hpp"
#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::official_quota::quota_policy {
namespace {

using larkspan::testing::LogCapture;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

constexpr std::string_view kPath = "/v1/quotas/codex/latest.json";

/// The built-in dataset with another revision (and a marker note on "pro").
Policy dataset(std::uint64_t revision) {
  Policy p = builtin_policy();
  p.revision = revision;
  p.plans["pro"].windows = {QuotaWindow::Short, QuotaWindow::Weekly};
  return p;
}

std::string dataset_text(std::uint64_t revision) { return record::to_compact(dataset(revision)); }

class QuotaPolicyFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    point_mirror_at(mock);
  }
  void TearDown() override { reset_for_tests(); }

  static void point_mirror_at(const MockUpstream& server) {
    settings::ModelCatalogSourceSettings source = settings::get_model_catalog_source();
    source.mirror_url = server.base_url() + "/ignored?q=1";
    ASSERT_TRUE(settings::set_model_catalog_source(source));
  }
  static void fetch() { larkspan::testing::run_on_runtime(fetch_policy()); }
  static QuotaPolicyStatus status() { return current_policy(std::nullopt, {}).status; }

  /// Writes a cache file before the state first loads it.
  void write_cache(std::int64_t fetched_at, std::optional<std::string> etag, std::uint64_t revision) {
    Cache c{policy_url(), fetched_at, std::move(etag), dataset(revision)};
    write_file(policy_path(), record::to_compact(c));
  }
  Cache stored_cache() const {
    auto parsed = record::from_text<Cache>(read_file(policy_path()));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Cache{};
  }

  official_quota::TrackerScope quota_scope;  // a fresh quota for each test
  TempHome home;
  MockUpstream mock;
  const std::uint64_t builtin = builtin_policy().revision;
};

TEST_F(QuotaPolicyFetch, FirstDownloadWritesTheCacheAndPutsTheDatasetInForce) {
  mock.set_reply([&] {
    auto r = MockReply::json(200, dataset_text(builtin + 1));
    r.headers.emplace_back("ETag", "W/\"rev-1\"");
    return r;
  }());
  ASSERT_EQ(status().source, "bundled");
  const auto before = official_quota::now_unix_secs();
  fetch();

  ASSERT_EQ(mock.request_count(), 1u);
  const auto seen = mock.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, kPath);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_FALSE(seen.header("If-None-Match"));

  const auto s = status();
  EXPECT_EQ(s.source, "codexData");
  EXPECT_EQ(s.revision, builtin + 1);
  ASSERT_TRUE(s.fetched_at);
  EXPECT_GE(*s.fetched_at, before);
  EXPECT_FALSE(s.stale);
  const auto view = current_policy(std::string("Pro "), {});
  EXPECT_EQ(view.applicable_windows, (std::vector<QuotaWindow>{QuotaWindow::Short, QuotaWindow::Weekly}));

  const Cache c = stored_cache();
  EXPECT_EQ(c.url, mock.base_url() + std::string(kPath));
  EXPECT_EQ(c.etag, "W/\"rev-1\"");
  EXPECT_EQ(c.fetched_at, *s.fetched_at);
  EXPECT_EQ(c.payload.revision, builtin + 1);
  struct stat st {};
  ASSERT_EQ(::stat(policy_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Fresh now: the next wake-up downloads nothing.
  fetch();
  EXPECT_EQ(mock.request_count(), 1u);
}

TEST_F(QuotaPolicyFetch, FreshCacheFileDownloadsNothing) {
  write_cache(official_quota::now_unix_secs() - 60, "\"e\"", builtin);
  fetch();
  EXPECT_EQ(mock.request_count(), 0u);
  EXPECT_EQ(status().source, "codexData");
}

TEST_F(QuotaPolicyFetch, StaleCacheAsksWithItsEtagAndA304RefreshesTheTime) {
  const auto old = official_quota::now_unix_secs() - 7'200;
  write_cache(old, "\"abc\" ", builtin + 3);
  const std::string file_before = read_file(policy_path());
  ASSERT_TRUE(status().stale);
  mock.set_reply(MockReply::json(304, ""));
  fetch();

  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests()[0].header("If-None-Match"), "\"abc\"");
  const auto s = status();
  EXPECT_EQ(s.source, "codexData");
  EXPECT_EQ(s.revision, builtin + 3);
  EXPECT_FALSE(s.stale);
  ASSERT_TRUE(s.fetched_at);
  EXPECT_GT(*s.fetched_at, old);
  const Cache c = stored_cache();
  EXPECT_EQ(c.etag, "\"abc\" ");
  EXPECT_EQ(c.fetched_at, *s.fetched_at);
  EXPECT_EQ(record::to_compact(c.payload), dataset_text(builtin + 3));
  EXPECT_NE(read_file(policy_path()), file_before);
}

TEST_F(QuotaPolicyFetch, CacheFromTheFutureCountsAsStale) {
  write_cache(official_quota::now_unix_secs() + 86'400, std::nullopt, builtin);
  EXPECT_TRUE(status().stale);
  mock.set_reply(MockReply::json(200, dataset_text(builtin)));
  fetch();
  EXPECT_EQ(mock.request_count(), 1u);
  EXPECT_FALSE(mock.requests()[0].header("If-None-Match"));
  EXPECT_FALSE(status().stale);
}

struct FailureCase {
  const char* name;
  bool stale_cache;  // a stale usable cache (revision builtin + 2) exists beforehand
  std::function<MockReply()> reply;
  std::string logged;  // part of the failure text
};

TEST_F(QuotaPolicyFetch, FailuresKeepTheOldStateAndRestForTenMinutes) {
  std::string padded = dataset_text(builtin + 5);
  padded.append(65'537 - padded.size(), ' ');
  const std::vector<FailureCase> cases = {
      {"server error", true, [] { return MockReply::json(500, "{}"); }, "HTTP 500 Internal Server Error"},
      {"not found", false, [] { return MockReply::json(404, "{}"); }, "HTTP 404 Not Found"},
      {"not json", true, [] { return MockReply::json(200, "{\"dataset\":"); }, "Keeping local policy: "},
      {"invalid content", true,
       [] {
         Policy p = dataset(builtin_policy().revision + 9);
         p.schema_version = 2;
         return MockReply::json(200, record::to_compact(p));
       },
       "invalid quota policy"},
      {"older than the cache", true, [&] { return MockReply::json(200, dataset_text(builtin + 1)); },
       "older policy revision"},
      {"older than the built-in", false, [&] { return MockReply::json(200, dataset_text(builtin - 1)); },
       "older policy revision"},
      {"304 without a cache", false, [] { return MockReply::json(304, ""); }, "304 without policy"},
      {"too large", true, [&] { return MockReply::json(200, padded); }, "Keeping local policy: "},
      {"connection reset", true,
       [] {
         MockReply r;
         r.reset_before_head = true;
         return r;
       },
       "quota policy request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_for_tests();
    std::filesystem::remove(policy_path());
    if (c.stale_cache) write_cache(official_quota::now_unix_secs() - 4'000, "\"old\"", builtin + 2);
    const std::string file_before = read_file(policy_path());
    const auto status_before = status();
    const auto requests_before = mock.request_count();
    mock.set_reply(c.reply());

    LogCapture log;
    fetch();
    EXPECT_EQ(mock.request_count(), requests_before + 1);
    EXPECT_NE(log.text().find("[quota-policy] Keeping local policy: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(read_file(policy_path()), file_before);
    const auto after = status();
    EXPECT_EQ(after.source, status_before.source);
    EXPECT_EQ(after.revision, status_before.revision);
    EXPECT_EQ(after.fetched_at, status_before.fetched_at);

    fetch();  // the failure marker holds the next attempt back
    EXPECT_EQ(mock.request_count(), requests_before + 1);
  }
}

TEST_F(QuotaPolicyFetch, MirrorChangeAsksAtOnceWithoutTheOldEtag) {
  write_cache(official_quota::now_unix_secs() - 4'000, "\"old\"", builtin + 2);
  mock.set_reply(MockReply::json(503, "{}"));
  fetch();
  ASSERT_EQ(mock.request_count(), 1u);

  MockUpstream other;
  other.set_reply(MockReply::json(200, dataset_text(builtin)));
  point_mirror_at(other);
  fetch();
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].header("If-None-Match"));
  const auto s = status();
  EXPECT_EQ(s.source, "codexData");
  EXPECT_EQ(s.revision, builtin);
  EXPECT_EQ(stored_cache().url, other.base_url() + std::string(kPath));
}

TEST_F(QuotaPolicyFetch, BodyOfExactlyTheLimitIsAccepted) {
  std::string padded = dataset_text(builtin + 1);
  padded.append(65'536 - padded.size(), ' ');
  mock.set_reply(MockReply::json(200, padded));
  fetch();
  EXPECT_EQ(status().revision, builtin + 1);
}

TEST_F(QuotaPolicyFetch, ConcurrentCallersDownloadOnce) {
  auto reply = MockReply::json(200, dataset_text(builtin + 1));
  reply.delay_before_head = std::chrono::milliseconds(200);
  mock.set_reply(reply);
  auto first = boost::asio::co_spawn(runtime::executor(), fetch_policy(), boost::asio::use_future);
  auto second = start_fetch_policy();
  first.get();
  second.get();
  EXPECT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(status().revision, builtin + 1);
}

TEST_F(QuotaPolicyFetch, TheRefreshTaskDownloadsOnlyWhileAQuotaSwitchIsOn) {
  mock.set_reply(MockReply::json(200, dataset_text(builtin + 1)));
  // Signed out: the task's quota read is skipped, only the policy download remains.
  official_quota::set_login_probe(official_quota::LoginProbe{
      [] { return false; }, []() -> AppResult<std::optional<std::string>> { return std::nullopt; },
      [] { return std::optional<std::string>(); }});
  official_quota::QuotaSettings all_off;
  all_off.reminder = false;
  all_off.recovery_notice = false;
  official_quota::set_settings(all_off);
  official_quota::TaskMemory memory;
  larkspan::testing::run_on_runtime(official_quota::task_iteration(memory, nullptr));
  EXPECT_EQ(mock.request_count(), 0u);
  EXPECT_EQ(status().source, "bundled");

  official_quota::QuotaSettings reminder_on = all_off;
  reminder_on.reminder = true;
  official_quota::set_settings(reminder_on);
  larkspan::testing::run_on_runtime(official_quota::task_iteration(memory, nullptr));
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests()[0].target, kPath);
  EXPECT_EQ(status().source, "codexData");
}

}  // namespace
}  // namespace larkspan::official_quota::quota_policy
