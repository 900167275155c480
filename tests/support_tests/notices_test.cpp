// Proxy notices: merge window, ring bound, detail rules and the pushed event.
#include "base/support/notices.hpp"

#include <gtest/gtest.h>

#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::notices {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(NoticeRing, MergesWithinTheWindow) {
  NoticeRing ring;
  const auto t0 = Clock::now();
  ring.record("payload_shrunk", "p1", "m", NoticeSeverity::Info, "d", 1000, t0);
  ring.record("other", std::nullopt, std::nullopt, NoticeSeverity::Info, std::nullopt, 1500, t0);
  ring.record("payload_shrunk", "p1", "m", NoticeSeverity::Info, "d", 2000, t0 + seconds(300));
  auto third =
      ring.record("payload_shrunk", "p1", "m", NoticeSeverity::Error, " d ", 3000, t0 + seconds(900));
  EXPECT_EQ(third.id, 1u);
  EXPECT_EQ(third.count, 3u);
  EXPECT_EQ(third.at_ms, 1000);
  EXPECT_EQ(third.last_at_ms, 3000);
  EXPECT_EQ(third.severity, NoticeSeverity::Error);
  auto snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.back().kind, "payload_shrunk");  // a merged notice moves to the newest end

  // Exactly 600 s still merges; 601 s later is a new entry.
  EXPECT_EQ(
      ring.record("payload_shrunk", "p1", "m", NoticeSeverity::Info, "d", 4000, t0 + seconds(1500)).count,
      4u);
  auto fresh = ring.record("payload_shrunk", "p1", "m", NoticeSeverity::Info, "d", 5000, t0 + seconds(2101));
  EXPECT_EQ(fresh.id, 3u);
  EXPECT_EQ(fresh.count, 1u);
}

TEST(NoticeRing, DistinctFieldsAreSeparate) {
  NoticeRing ring;
  const auto t0 = Clock::now();
  ring.record("k", "p", "m", NoticeSeverity::Info, "a", 1, t0);
  ring.record("k", "p", "m", NoticeSeverity::Info, "b", 1, t0);
  ring.record("k", "p", std::nullopt, NoticeSeverity::Info, "a", 1, t0);
  EXPECT_EQ(ring.snapshot().size(), 3u);
}

TEST(NoticeRing, DetailRules) {
  EXPECT_FALSE(normalize_detail(std::string(" \t\n ")));
  EXPECT_FALSE(normalize_detail(std::nullopt));
  std::string long_detail;
  for (int i = 0; i < 250; ++i) long_detail += "é";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "é";
  EXPECT_EQ(normalize_detail(long_detail), expected + "…");
}

TEST(NoticeRing, BoundedAndClearKeepsIds) {
  NoticeRing ring;
  const auto t0 = Clock::now();
  for (int i = 0; i < 201; ++i) ring.record("k" + std::to_string(i), {}, {}, NoticeSeverity::Info, {}, i, t0);
  auto snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 200u);
  EXPECT_EQ(snap.front().kind, "k1");
  ring.clear();
  EXPECT_TRUE(ring.snapshot().empty());
  EXPECT_EQ(ring.record("next", {}, {}, NoticeSeverity::Info, {}, 0, t0).id, 202u);
}

TEST(ProxyNotices, PushedAsProxyNoticeEvents) {
  EventRecorder recorder;
  clear();
  push_notice("catalog_stale", std::nullopt, "gpt-5", NoticeSeverity::Warning, std::string("stale"));
  auto merged =
      push_notice("catalog_stale", std::nullopt, "gpt-5", NoticeSeverity::Warning, std::string("stale "));
  EXPECT_EQ(merged.count, 2u);
  auto events = recorder.named("proxy-notice");
  ASSERT_EQ(events.size(), 2u);
  const auto text = json_text::compact(events[1].payload);
  EXPECT_EQ(text,
            fmt::format(R"({{"id":{},"kind":"catalog_stale","severity":"warning","atMs":{},"lastAtMs":{},)"
                        R"("count":2,"providerId":null,"model":"gpt-5","detail":"stale"}})",
                        merged.id, merged.at_ms, merged.last_at_ms));
  EXPECT_EQ(snapshot().size(), 1u);
}

}  // namespace
}  // namespace larkspan::notices
