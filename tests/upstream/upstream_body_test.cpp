// Reply forms: one uniform body stream, the whole body under a limit, content types.
#include "proxy/upstream/upstream_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::proxy::upstream {
namespace {
namespace asio = boost::asio;
using testing::run_on_runtime;

UpstreamResponse buffered(std::string body, std::string content_type = "application/json") {
  HeaderMap h;
  if (!content_type.empty()) h.append("Content-Type", content_type);
  return UpstreamResponse(BufferedForm{200, std::move(h), std::move(body)});
}

TEST(UpstreamBody, BufferedEmptyBodyYieldsOneEmptyChunk) {
  auto items = run_on_runtime([]() -> asio::awaitable<std::vector<StreamItem>> {
    auto s = into_body_stream(buffered(""));
    std::vector<StreamItem> out;
    while (auto i = co_await s->next()) out.push_back(std::move(*i));
    co_return out;
  }());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<std::string>(items[0]), "");
}

TEST(UpstreamBody, CollectBodyHonoursTheLimit) {
  EXPECT_EQ(*run_on_runtime(collect_body(buffered("0123456789"), 10)), "0123456789");
  auto over = run_on_runtime(collect_body(buffered("0123456789A"), 10));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ProxyErrorKind::UpstreamBodyTooLarge);
  EXPECT_EQ(over.error().number, 11u);

  auto streamed = run_on_runtime(collect_body(
      UpstreamResponse(StreamedForm{
          200, {}, stream_of({StreamItem(std::string(6, 'a')), StreamItem(std::string(6, 'b'))})}),
      10));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().number, 12u);

  auto broken = run_on_runtime(collect_body(
      UpstreamResponse(StreamedForm{
          200, {}, stream_of({StreamItem(std::string("ab")), StreamItem(StreamError{"reset"})})}),
      10));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ProxyErrorKind::ForwardFailed);
  EXPECT_EQ(broken.error().detail, "Failed to read response body: reset");
}

TEST(UpstreamBody, PrefixItemsComeFirst) {
  auto text = run_on_runtime([]() -> asio::awaitable<std::string> {
    auto r = streamed_with_first(200, {}, "first;", stream_of({StreamItem(std::string("rest"))}));
    auto body = co_await collect_body(std::move(r), 100);
    co_return *body;
  }());
  EXPECT_EQ(text, "first;rest");
}

TEST(UpstreamBody, ContentTypeTests) {
  struct Case {
    std::string value;
    bool json;
    bool sse;
  };
  for (const auto& c : std::vector<Case>{{"application/problem+json; charset=utf-8", true, false},
                                         {"Application/JSON", true, false},
                                         {"application/jsonp", false, false},
                                         {"text/event-stream; charset=utf-8", false, true},
                                         {"Text/Event-Stream", false, false},
                                         {"application/json\xC3\xA9", false, false}}) {
    auto r = buffered("", c.value);
    EXPECT_EQ(is_json_content_type(r), c.json) << c.value;
    EXPECT_EQ(is_event_stream(r), c.sse) << c.value;
  }
  EXPECT_FALSE(content_type(buffered("", "application/json\xC3\xA9")));
  EXPECT_FALSE(content_type(buffered("", "")));
}

}  // namespace
}  // namespace larkspan::proxy::upstream
