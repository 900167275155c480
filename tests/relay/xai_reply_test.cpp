// The call repairs of xAI Responses replies: the stream adapter event by event
// (split chunks, a last event without its blank line, a cut character, the
// buffer limit, upstream errors) and the whole-body repair through the relay.
#include "proxy/endpoints/xai_reply.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "proxy/relay/response_processor.hpp"
#include "support/run_on_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace upstream = larkspan::proxy::upstream;
namespace ns = larkspan::proxy::responses_namespace;
using larkspan::proxy::endpoints::repair_xai_reply;
using larkspan::proxy::endpoints::xai_sanitized_stream;
using larkspan::testing::run_on_runtime;

ns::NamespaceMap srv_map() {
  return ns::build_namespace_map(json::parse(
      R"({"tools":[{"type":"namespace","name":"mcp__srv","tools":[{"type":"function","name":"do"}]}]})"));
}

/// Every item of the stream: bytes as they are, an error as "ERROR: text".
std::vector<std::string> drain(upstream::BodyStreamPtr stream) {
  return run_on_runtime([s = std::move(stream)]() mutable -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s->next()) {
      if (auto* bytes = std::get_if<std::string>(&*item)) {
        out.push_back(std::move(*bytes));
      } else {
        out.push_back("ERROR: " + std::get<upstream::StreamError>(*item).text);
      }
    }
    co_return out;
  }());
}

TEST(XaiReplyStream, EventsInOrderWithRepairs) {
  const std::string call =
      R"(data: {"type":"response.output_item.done","item":{"type":"function_call","name":"mcp__srv__do","arguments":"{\"n\": 2.0}"}})";
  std::vector<upstream::StreamItem> items = {
      std::string("event: response.created\ndata: {\"type\":\"response.created\"}\n\n\n\nevent: "
                  "response.output_item.done\n"),
      call.substr(0, 40),
      call.substr(40) + "\n\n",
      std::string(
          "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"5.0\"}\n\ndata: [DONE]"),
  };
  auto out = drain(xai_sanitized_stream(upstream::stream_of(std::move(items)), srv_map()));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "event: response.created\ndata: {\"type\":\"response.created\"}\n\n");
  EXPECT_EQ(out[1],
            "event: response.output_item.done\ndata: "
            "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\","
            "\"name\":\"do\",\"arguments\":\"{\\\"n\\\":2}\",\"namespace\":\"mcp__srv\"}}\n\n");
  EXPECT_EQ(out[2], "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"5.0\"}\n\n");
  EXPECT_EQ(out[3], "data: [DONE]\n\n");  // the last event lacked its blank line
}

TEST(XaiReplyStream, CutCharacterErrorsAndTheBufferLimit) {
  // A UTF-8 sequence cut by the end of the stream becomes a replacement character.
  auto cut = drain(xai_sanitized_stream(upstream::stream_of({std::string("data: x\xE2\x82")}), {}));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], "data: x\xEF\xBF\xBD\n\n");

  auto failed = drain(xai_sanitized_stream(
      upstream::stream_of({std::string("data: 1\n\n"), upstream::StreamError{"connection reset"},
                           std::string("data: 2\n\n")}),
      {}));
  EXPECT_EQ(failed, (std::vector<std::string>{"data: 1\n\n", "ERROR: connection reset"}));

  // The limit is inclusive: exactly the limit is still buffered, one byte more fails.
  auto at_limit =
      drain(xai_sanitized_stream(upstream::stream_of({std::string(16, 'a'), std::string("\n\n")}), {}, 16));
  EXPECT_EQ(at_limit, (std::vector<std::string>{std::string(16, 'a') + "\n\n"}));
  auto over =
      drain(xai_sanitized_stream(upstream::stream_of({std::string(17, 'a'), std::string("\n\n")}), {}, 16));
  EXPECT_EQ(
      over,
      (std::vector<std::string>{"ERROR: the upstream sent more than 16 bytes without ending an SSE event"}));
}

TEST(XaiReplyWhole, RepairedThroughTheRelay) {
  namespace rp = larkspan::proxy::relay;
  upstream::BufferedForm form;
  form.status = 200;
  form.headers.append("Content-Type", "application/json");
  form.headers.append("Content-Length", "999");
  form.body =
      R"({"id":"r","output":[{"type":"function_call","name":"mcp__srv__do","arguments":"{\"n\": 3.0}"}]})";
  rp::RelayContext context;
  auto map = srv_map();
  auto out =
      run_on_runtime(rp::relay_response(upstream::UpstreamResponse(std::move(form)), context, nullptr,
                                        larkspan::proxy::json_canonical::responses_descriptor(), {},
                                        [&](json::value& body) { return repair_xai_reply(body, map); }));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(
      out->body,
      R"({"id":"r","output":[{"type":"function_call","name":"do","arguments":"{\"n\":3}","namespace":"mcp__srv"}]})");
  EXPECT_FALSE(out->headers.contains("content-length"));
}

}  // namespace
