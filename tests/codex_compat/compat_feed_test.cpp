// The compatibility feed against a loopback fake data host: caching, revalidation, pauses.
#include <gtest/gtest.h>

#include <chrono>

#include "base/support/record.hpp"
#include "proxy/core/time_text.hpp"
#include "settings/accessors.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::codex_compat {
namespace {

using testing::MockReply;
using testing::MockUpstream;
using testing::read_file;
using testing::run_on_runtime;
using testing::TempHome;
using testing::write_file;

// The advisory window is exactly 0.50.0, the version report() passes by default, so the advisory
// counts as affecting the installed version. The advisory has no body, kind or client action,
// which shows how absent fields are reported.
constexpr std::string_view kDataset =
    R"({"dataset":"codex-compat","schemaVersion":1,"codex":{"latestStable":"0.51.0","maxProbedStable":"0.50.0"},)"
    R"("keys":[{"key":"old_key","table":"top","status":"removed","action":"remove"}],)"
    R"("advisories":[{"id":"a1","severity":"warn","status":"open","affects":{"min":"0.50.0","max":"0.50.0"},)"
    R"("links":["https://example.invalid/a1"],"i18n":{"zh":{"title":"t"}}}],"versions":[]})";

// Gives each test its own home folder and loopback host. The cache file is the state that passes
// from one CompatFeed to the next within a test.
class CompatFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ModelCatalogSourceSettings source = settings::get_model_catalog_source();
    // feed_url() keeps only the origin of this address, so the path and query here must not show
    // up in the requests the mock sees.
    source.mirror_url = mock.base_url() + "/catalog/models.json?x=1";
    ASSERT_TRUE(settings::set_model_catalog_source(source));
  }

  // A new feed starts without what an earlier object remembers, such as a pause after a failure,
  // and has to work from the cache file. Tests build one when they need another request to be
  // possible.
  std::unique_ptr<CompatFeed> new_feed() {
    return std::make_unique<CompatFeed>([] { return cache_path(); }, [] { return feed_url(); },
                                        [] { return std::chrono::system_clock::now(); });
  }
  CompatReport report(CompatFeed& feed, std::optional<std::string> installed = "0.50.0") {
    return run_on_runtime(feed.compat_status(std::move(installed)));
  }
  // A cache that does not parse is reported as a test failure, and an empty record is returned so
  // that the caller can carry on.
  CompatCache stored() {
    auto cache = record::from_text<CompatCache>(read_file(cache_path()));
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().text());
    return cache ? *cache : CompatCache{};
  }
  // Rewrites only the fetch time, so a test can make the cache old without waiting or replacing
  // the clock. A negative duration puts the time in the future.
  void age_cache(std::chrono::system_clock::duration by) {
    CompatCache cache = stored();
    cache.fetched_at.at = std::chrono::system_clock::now() - by;
    write_file(cache_path(), record::to_compact(cache));
  }

  // Declared before the mock, so the home folder is created first and removed last.
  TempHome home;
  MockUpstream mock;
};

TEST_F(CompatFeedTest, MissingFeedGivesTheEmptyReportAndPauses) {
  mock.set_reply(MockReply::json(404, "{}"));
  auto feed = new_feed();
  // With neither a cache nor a reply there is no error, just an unavailable report whose unset
  // optional fields are left out of the JSON.
  EXPECT_EQ(record::to_compact(report(*feed)),
            R"({"available":false,"installedUnverified":false,"staleKeys":[],"advisories":[]})");
  EXPECT_EQ(record::to_compact(report(*feed)),
            R"({"available":false,"installedUnverified":false,"staleKeys":[],"advisories":[]})");
  // The second report on the same feed sent nothing: a failed fetch pauses further attempts.
  EXPECT_EQ(mock.request_count(), 1u);
}

TEST_F(CompatFeedTest, FetchesCachesAndRevalidates) {
  // The dataset's old_key is reported as stale only because the config file contains it.
  write_file(home.path() / ".codex" / "config.toml", "old_key = 1\n");
  mock.set_handler([](const testing::SeenRequest& seen) {
    // The quotes are part of the ETag value, so the feed must store them and send them back
    // unchanged to get the 304.
    if (seen.header("If-None-Match") == "\"v1\"") return MockReply::json(304, "");
    auto reply = MockReply::json(200, std::string(kDataset));
    reply.headers.emplace_back("ETag", "\"v1\"");
    return reply;
  });
  auto feed = new_feed();
  const auto first = report(*feed);
  const std::string text = record::to_compact(first);
  EXPECT_TRUE(text.starts_with(R"({"available":true,"fetchedAt":")")) << text;
  // The report writes the UTC offset as "+00:00", while the cache file checked below ends its time
  // with "Z".
  EXPECT_TRUE(first.fetched_at->ends_with("+00:00"));
  // The link, title and severity come from the dataset, and missing text such as the body becomes
  // an empty string. installedUnverified is false because 0.50.0 does not exceed the highest
  // probed version.
  EXPECT_NE(
      text.find(
          R"(","latestStable":"0.51.0","maxProbedStable":"0.50.0","installedVersion":"0.50.0",)"
          R"("installedUnverified":false,"staleKeys":[{"key":"old_key","status":"removed","removable":true}],)"
          R"("advisories":[{"id":"a1","severity":"warn","kind":"","clientAction":"","affectsInstalled":true,)"
          R"("upgradeRisk":false,"links":["https://example.invalid/a1"],"i18n":{"zh":{"title":"t","body":""}}}]})"),
      std::string::npos)
      << text;
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests()[0].target, "/v1/compat/codex/latest.json");
  EXPECT_EQ(mock.requests()[0].header("Accept"), "application/json");

  const std::string file = read_file(cache_path());
  EXPECT_TRUE(
      file.starts_with(R"({"url":")" + mock.base_url() + R"(/v1/compat/codex/latest.json","fetched_at":")"))
      << file;
  EXPECT_NE(file.find(R"(Z","etag":"\"v1\"","schema_version":1,"payload":{"codex":)"), std::string::npos)
      << file;
  EXPECT_EQ(file.find('\n'), std::string::npos);

  report(*feed);
  EXPECT_EQ(mock.request_count(), 1u) << "a fresh cache is served without a request";

  // Two hours old: revalidated; the 304 renews only the fetch time.
  age_cache(std::chrono::hours(2));
  // Read after ageing, so the later comparison is against the two-hour-old time.
  const CompatCache before = stored();
  auto second = new_feed();
  report(*second);
  ASSERT_EQ(mock.request_count(), 2u);
  EXPECT_EQ(mock.requests()[1].header("If-None-Match"), "\"v1\"");
  CompatCache after = stored();
  EXPECT_GT(after.fetched_at.at, before.fetched_at.at);
  // Levelling the fetch time lets one comparison prove that the 304 left the URL, ETag and payload
  // alone.
  after.fetched_at = before.fetched_at;
  EXPECT_EQ(after, before);

  // A fetch time in the future (a clock set back) counts as an age of zero: served fresh.
  age_cache(-std::chrono::hours(5));
  auto third = new_feed();
  EXPECT_TRUE(report(*third).available);
  EXPECT_EQ(mock.request_count(), 2u);
}

TEST_F(CompatFeedTest, FailuresKeepTheCacheAndItsVerdict) {
  mock.set_reply(MockReply::json(200, std::string(kDataset)));
  auto feed = new_feed();
  ASSERT_TRUE(report(*feed).available);
  // Without this the cache would still be fresh and the failing reply would never be requested.
  age_cache(std::chrono::hours(2));
  mock.set_reply(MockReply::json(500, "down"));
  auto second = new_feed();
  const auto stale = report(*second);
  EXPECT_TRUE(stale.available) << "a stale cache is still reported after a failed fetch";
  EXPECT_EQ(run_on_runtime(second->version_compatibility("0.50.0")).status, "unverified")
      << "no probe of 0.50.0";
  // One request filled the cache and one failed. The verdict call right after the failure sent no
  // third, so the pause covers both entry points of the feed.
  EXPECT_EQ(mock.request_count(), 2u);

  // A body that is not the dataset refuses the document and keeps the old file.
  const std::string file = read_file(cache_path());
  // Valid JSON of the wrong shape, so a successful status and parse are not enough to replace the
  // cache. The cache is still two hours old, and a new feed is needed because the second one is
  // paused.
  mock.set_reply(MockReply::json(200, "[1]"));
  auto third = new_feed();
  EXPECT_TRUE(report(*third).available);
  EXPECT_EQ(read_file(cache_path()), file);
}

TEST_F(CompatFeedTest, CacheForAnotherUrlIsNotUsed) {
  mock.set_reply(MockReply::json(200, std::string(kDataset)));
  // The entry is fresh and complete apart from its URL, so the request that follows can only be
  // due to the URL mismatch.
  CompatCache other{"http://127.0.0.1:1/v1/compat/codex/latest.json",
                    UtcInstant{std::chrono::system_clock::now()},
                    "\"old\"",
                    1,
                    {}};
  write_file(cache_path(), record::to_compact(other));
  auto feed = new_feed();
  EXPECT_TRUE(report(*feed).available);
  ASSERT_EQ(mock.request_count(), 1u);
  // The stored ETag belongs to another address. Sending it could earn a 304 for a document this
  // cache does not hold.
  EXPECT_FALSE(mock.requests()[0].header("If-None-Match"));
  EXPECT_EQ(stored().url, feed_url());
}

}  // namespace
}  // namespace larkspan::codex_compat
