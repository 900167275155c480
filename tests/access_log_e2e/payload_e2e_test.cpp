// Payload shaping through the real proxy: refused tool results never leave, a 413
// is cured by sending fewer images, and an image rejection is retried without images.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "base/config/paths.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Proxy {
  std::uint16_t port = 0;
  std::string token;

  std::string post(std::string_view path, std::string_view body) const {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const auto request = fmt::format(
        "POST /u/{}/v1{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        token, path, body.size(), body);
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }
};

Proxy take_over(MainRoadFixture& f, MockUpstream& mock) {
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-payload-secret");
  f.take_over();
  static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/u/([^/]+)/.*)");
  std::smatch m;
  const auto url = f.route_url();
  EXPECT_TRUE(std::regex_match(url, m, shape)) << url;
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

/// A turn with an image in an earlier user turn and one in the last.
const std::string kImageTurn =
    R"({"model":"gpt-test","input":[{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,EARLIER"}]},)"
    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"seen"}]},)"
    R"({"role":"user","content":[{"type":"input_text","text":"and this?"},{"type":"input_image","image_url":"data:image/png;base64,LATEST"}]}]})";

TEST(PayloadEndToEnd, ToolResultsWithoutCallIdStopLocally) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  const auto proxy = take_over(f, mock);
  const auto reply = proxy.post("/responses",
                                R"({"model":"gpt-test","input":[{"type":"function_call_output","output":"done"}]})");
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
  EXPECT_EQ(mock.request_count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(config::get_app_config_dir() / "diagnostics" / "call-output-latest.json"));
}

TEST(PayloadEndToEnd, TooLargeIsCuredByReplacingImagesEarlierTurnsFirst) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_handler([](const SeenRequest& seen) {
    if (seen.body.find("data:image") != std::string::npos) return MockReply::json(413, R"({"error":{"message":"too big"}})");
    return main_road_answer_stream();
  });
  const auto proxy = take_over(f, mock);
  const auto reply = proxy.post("/responses", kImageTurn);
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  ASSERT_EQ(mock.request_count(), 3u);
  const auto sends = mock.requests();
  EXPECT_EQ(sends[1].body.find("EARLIER"), std::string::npos);
  EXPECT_NE(sends[1].body.find("LATEST"), std::string::npos);
  EXPECT_NE(sends[2].body.find("request body limit"), std::string::npos);
}

TEST(PayloadEndToEnd, StillTooLargeAfterBothPhasesAnswers413WithTheCount) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(MockReply::json(413, R"({"error":{"message":"too big"}})"));
  const auto proxy = take_over(f, mock);
  const auto reply = proxy.post("/responses", kImageTurn);
  EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos) << reply;
  EXPECT_EQ(mock.request_count(), 3u);
  // Codex sees the failed-forward reply built from the still-too-large body: its code, and
  // the count of replaced images in the explanation (the default language is Simplified Chinese).
  const auto body = boost::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  const auto& error = body.at("error").as_object();
  EXPECT_EQ(error.at("code"), "larkspan_payload_still_too_large") << reply;
  EXPECT_EQ(error.at("upstream_status"), 413) << reply;
  EXPECT_NE(std::string_view(error.at("message").as_string()).find("2 张图片"), std::string_view::npos) << reply;
}

TEST(PayloadEndToEnd, ImageRejectionIsRetriedOnceWithoutImages) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_handler([](const SeenRequest& seen) {
    if (seen.body.find("input_image") != std::string::npos) {
      return MockReply::json(400, R"({"error":{"message":"This model does not support image input"}})");
    }
    return main_road_answer_stream();
  });
  const auto proxy = take_over(f, mock);
  const auto reply = proxy.post("/responses", kImageTurn);
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  ASSERT_EQ(mock.request_count(), 2u);
  EXPECT_NE(mock.requests()[1].body.find("[Unsupported Image]"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::testing
