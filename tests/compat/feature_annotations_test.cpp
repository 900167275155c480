// The annotation dataset: reading it, the view, and the feed against a loopback data host.
#include "compat/feature_annotations.hpp"

#include <gtest/gtest.h>

#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::compat {
namespace {

using testing::MockReply;
using testing::MockUpstream;
using testing::read_file;
using testing::run_on_runtime;
using testing::TempHome;
using testing::write_file;

// Follows annotation data from the downloaded text to the view. The first tests feed text straight
// into the dataset reader and the cache record; the fixture's tests run a whole feed against a
// mock server and a cache file in a temporary home. The feed shows cached data while it is fresh,
// and otherwise asks the server, sending the stored ETag if there is one. Tests move the stored
// fetch time instead of waiting, and count requests to see whether the cache was used.
TEST(AnnotationDataset, Refusals) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"dataset":"codex-feature-flags","flags":[]})", "功能列表为空，或内容无法读取。"},
      {R"({"dataset":"codex-feature-flags","flags":[{"stage":"x"},3]})", "功能列表为空，或内容无法读取。"},
      {R"([{"dataset":"codex-feature-flags"}])", "返回内容不是 Codex 功能列表。"},
      {R"({"dataset":"Codex-feature-flags","flags":[{"key":"a"}]})", "返回内容不是 Codex 功能列表。"},
      {R"({"dataset":"codex-feature-flags"})", "返回内容缺少功能列表（flags）。"},
      {R"({"dataset":"codex-feature-flags","flags":{}})", "返回内容缺少功能列表（flags）。"},
  };
  // An entry without a key and an entry that is not an object are both dropped, so a list of only
  // such entries reads as empty. The dataset name is compared with case. A flags value that is not
  // an array gets the same text as a missing one.
  for (const auto& c : cases) {
    auto read = parse_dataset(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
  auto not_json = parse_dataset("{} x");
  ASSERT_FALSE(not_json);
  // Only the start is compared, because details of the parse error follow on the next line.
  EXPECT_TRUE(not_json.error().starts_with("无法识别返回内容。\n"));
  // Small faults do not refuse the whole dataset. A numeric snapshot_tag reads as absent, the last
  // of two equal keys wins ("b"), and the entry whose legacy_aliases is null is dropped, which
  // leaves one flag.
  auto numeric_tag = parse_dataset(
      R"({"dataset":"codex-feature-flags","snapshot_tag":5,"flags":[{"key":"a","key":"b"},{"key":"c","legacy_aliases":null}]})");
  ASSERT_TRUE(numeric_tag);
  EXPECT_FALSE(numeric_tag->snapshot_tag);
  ASSERT_EQ(numeric_tag->flags.size(), 1u);
  EXPECT_EQ(numeric_tag->flags[0].key, "b");
}

TEST(AnnotationCache, ReadsStrictlyAndWritesCompact) {
  auto cache = record::from_text<AnnotationsCache>(
      R"({"url":"u","fetched_at":"2026-01-02T03:04:05.5+02:00","flags":[{"key":"a","x":1}]})");
  ASSERT_TRUE(cache) << cache.error().text();
  // The time is rewritten in UTC with milliseconds: 03:04:05.5 at +02:00 becomes 01:04:05.500Z.
  // Absent etag and snapshot_tag are written as null, and the unknown key x is lost.
  EXPECT_EQ(
      record::to_compact(*cache),
      R"({"url":"u","fetched_at":"2026-01-02T01:04:05.500Z","etag":null,"snapshot_tag":null,"flags":[{"key":"a"}]})");
  EXPECT_FALSE(record::from_text<AnnotationsCache>(R"({"url":"u","fetched_at":"yesterday","flags":[]})"));
  // The cache is stricter than the dataset reader: a repeated key, which the reader above accepts,
  // refuses the record here.
  EXPECT_FALSE(record::from_text<AnnotationsCache>(
      R"({"url":"u","fetched_at":"2026-01-02T03:04:05Z","flags":[{"key":"a","key":"b"}]})"));
  // A record may also be given as an array in field order, but then all five positions are needed.
  // Four elements lack the flags and are refused; an empty fifth is enough.
  EXPECT_FALSE(record::from_text<AnnotationsCache>(R"(["u","2026-01-02T03:04:05Z",null,null])"));
  EXPECT_TRUE(record::from_text<AnnotationsCache>(R"(["u","2026-01-02T03:04:05Z",null,null,[]])"));
}

// Key b occurs twice and out of order, to show that the cache keeps the list as received while the
// view is sorted by key and takes the last b.
constexpr std::string_view kAnnotationsDataset =
    R"({"dataset":"codex-feature-flags","snapshot_tag":"s1","flags":[{"key":"b","stage":"beta"},{"key":"a"},{"key":"b","stage":"stable"}]})";

class AnnotationsFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ModelCatalogSourceSettings source = settings::get_model_catalog_source();
    source.mirror_url = mock.base_url() + "/models.json";
    ASSERT_TRUE(settings::set_model_catalog_source(source));
  }
  // The feed receives its cache path, address and clock as functions. A second feed in the same
  // test acts like a restart: it has only the cache file to go on.
  std::unique_ptr<AnnotationsFeed> new_feed() {
    return std::make_unique<AnnotationsFeed>([] { return annotations_cache_path(); },
                                             [] { return annotations_dataset_url(); },
                                             [] { return std::chrono::system_clock::now(); });
  }
  std::string view(AnnotationsFeed& feed) { return record::to_compact(run_on_runtime(feed.annotations())); }
  // Moves the stored fetch time back by the given duration; a negative one puts it in the future.
  // The cache file must already exist, so a successful fetch has to come first.
  void age_cache(std::chrono::system_clock::duration by) {
    auto cache = record::from_text<AnnotationsCache>(read_file(annotations_cache_path()));
    ASSERT_TRUE(cache);
    cache->fetched_at.at = std::chrono::system_clock::now() - by;
    write_file(annotations_cache_path(), record::to_compact(*cache));
  }

  TempHome home;
  MockUpstream mock;
};

TEST_F(AnnotationsFeedTest, EmptyViewWithoutDataThenPause) {
  mock.set_reply(MockReply::json(500, "no"));
  auto feed = new_feed();
  EXPECT_EQ(view(*feed), R"({"flags":{}})");
  // The second view comes right after a failed fetch and must not ask the server again, hence one
  // request in total.
  EXPECT_EQ(view(*feed), R"({"flags":{}})");
  EXPECT_EQ(mock.request_count(), 1u);
}

TEST_F(AnnotationsFeedTest, FetchKeyByFlagRevalidate) {
  mock.set_handler([](const testing::SeenRequest& seen) {
    // The mock answers 304 only if the ETag is sent back exactly, quotes included; any other
    // request gets the full body.
    if (seen.header("If-None-Match") == "\"e1\"") return MockReply::json(304, "");
    auto reply = MockReply::json(200, std::string(kAnnotationsDataset));
    reply.headers.emplace_back("ETag", "\"e1\"");
    return reply;
  });
  testing::LogCapture log;
  auto feed = new_feed();
  const std::string expected =
      R"({"snapshotTag":"s1","flags":{"a":{"key":"a"},"b":{"key":"b","stage":"stable"}}})";
  EXPECT_EQ(view(*feed), expected);
  // The logged count is of received entries, so it is 3 although the view holds two flags.
  EXPECT_TRUE(log.contains("[features] 注释数据拉取成功: 3 条（snapshot s1）"));
  EXPECT_EQ(mock.requests()[0].target, "/v1/features/codex/latest.json");
  const std::string file = read_file(annotations_cache_path());
  EXPECT_NE(
      file.find(
          R"("etag":"\"e1\"","snapshot_tag":"s1","flags":[{"key":"b","stage":"beta"},{"key":"a"},{"key":"b","stage":"stable"}]})"),
      std::string::npos)
      << file;
  // The same feed asked again right away answers without a request.
  EXPECT_EQ(view(*feed), expected);
  EXPECT_EQ(mock.request_count(), 1u);

  // At an age of 3600 seconds the cache is already stale. The new feed asks again with the stored
  // ETag, and on the 304 it shows the flags it already had.
  age_cache(std::chrono::seconds(3600));
  auto second = new_feed();
  EXPECT_EQ(view(*second), expected);
  ASSERT_EQ(mock.request_count(), 2u);
  EXPECT_EQ(mock.requests()[1].header("If-None-Match"), "\"e1\"");

  age_cache(-std::chrono::hours(1));
  auto third = new_feed();
  EXPECT_EQ(view(*third), expected);
  EXPECT_EQ(mock.request_count(), 2u) << "a fetch time in the future counts as fresh";
}

TEST_F(AnnotationsFeedTest, UnusableEtagIsNotStoredAndOversizedBodyFails) {
  mock.set_handler([](const testing::SeenRequest&) {
    auto reply = MockReply::json(200, std::string(kAnnotationsDataset));
    // The tag holds the two UTF-8 bytes of a non-ASCII letter. It is stored as null, so the next
    // request goes out without If-None-Match.
    reply.headers.emplace_back("ETag", "\"\xc3\xa9\"");
    return reply;
  });
  auto feed = new_feed();
  view(*feed);
  EXPECT_NE(read_file(annotations_cache_path()).find(R"("etag":null)"), std::string::npos);
  age_cache(std::chrono::hours(2));
  std::string big = R"({"dataset":"codex-feature-flags","flags":[{"key":"a","doc":")";
  // Fills the doc text so that the whole body is exactly the cap. The 4 stands for the closing
  // characters "}]} that are added after the filler.
  big += std::string(kMaxAnnotationsBytes - big.size() - 4, 'x') + "\"}]}";
  ASSERT_EQ(big.size(), kMaxAnnotationsBytes);
  mock.set_reply(MockReply::json(200, big));
  auto second = new_feed();
  EXPECT_NE(view(*second).find(R"("a":{"key":"a","doc":"xx)"), std::string::npos)
      << "a body of exactly the cap is accepted";
  EXPECT_FALSE(mock.requests()[1].header("If-None-Match"));
  age_cache(std::chrono::hours(2));
  // A trailing space keeps the JSON valid, so the size alone makes this body fail.
  mock.set_reply(MockReply::json(200, big + " "));
  auto third = new_feed();
  // One byte more fails; the cache file of the earlier body is itself above the cap, so it
  // reads as absent and the view is empty.
  EXPECT_EQ(view(*third), R"({"flags":{}})");
  EXPECT_EQ(mock.request_count(), 3u);
}

}  // namespace
}  // namespace larkspan::compat
