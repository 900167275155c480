// Payload shaping through the real proxy: refused tool results never leave, a 413
// is cured by sending fewer images, and an image rejection is retried without images.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/config/paths.hpp"
#include "database/dao/providers.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/forward/payload_shrink.hpp"
#include "settings/accessors.hpp"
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
        "POST /u/{}/v1{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
        "close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        token, path, body.size(), body);
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }
};

/// The connection's provider id.
std::string provider_id(MainRoadFixture& f) {
  auto id = database::dao::providers::get_current_provider_id(*f.takeover.db(), "codex");
  EXPECT_TRUE(id && *id);
  return id && *id ? **id : std::string();
}

Proxy take_over(MainRoadFixture& f, MockUpstream& mock) {
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-payload-secret");
  // Learned limits live as long as the process: none from an earlier test.
  proxy::payload_shrink::clear_learned_limit(provider_id(f), UINT64_MAX);
  f.take_over();
  static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/u/([^/]+)/.*)");
  std::smatch m;
  const auto url = f.route_url();
  EXPECT_TRUE(std::regex_match(url, m, shape)) << url;
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

/// A turn with an image in an earlier user turn and one in the last (each far larger than
/// the text that replaces it).
const std::string kPixels(4000, 'A');
const std::string kImageTurn =
    R"({"model":"gpt-test","input":[{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,EARLIER)" +
    kPixels +
    R"("}]},)"
    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"seen"}]},)"
    R"({"role":"user","content":[{"type":"input_text","text":"and this?"},{"type":"input_image","image_url":"data:image/png;base64,LATEST)" +
    kPixels + R"("}]}]})";

TEST(PayloadEndToEnd, ToolResultsWithoutCallIdStopLocally) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  const auto proxy = take_over(f, mock);
  const auto reply = proxy.post(
      "/responses", R"({"model":"gpt-test","input":[{"type":"function_call_output","output":"done"}]})");
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
  EXPECT_EQ(mock.request_count(), 0u);
  EXPECT_TRUE(
      std::filesystem::exists(config::get_app_config_dir() / "diagnostics" / "call-output-latest.json"));
  const auto body = boost::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  const std::string message(body.at("error").at("message").as_string());
  const auto saved = proxy::core::diagnostic_saved_text(proxy::core::ui_language_index(), 1, true);
  EXPECT_NE(message.find(saved), std::string::npos) << message;
}

TEST(PayloadEndToEnd, TooLargeIsCuredByReplacingImagesEarlierTurnsFirst) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_handler([](const SeenRequest& seen) {
    if (seen.body.find("data:image") != std::string::npos)
      return MockReply::json(413, R"({"error":{"message":"too big"}})");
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

  // The refused sizes are remembered: the same turn again leaves with its images already
  // replaced, in one send.
  const auto id = provider_id(f);
  ASSERT_TRUE(proxy::payload_shrink::learned_limit(id));
  EXPECT_NE(proxy.post("/responses", kImageTurn).find("HTTP/1.1 200"), std::string::npos);
  ASSERT_EQ(mock.request_count(), 4u);
  EXPECT_EQ(mock.requests()[3].body.find("data:image"), std::string::npos);

  // A body at least as large as the limit that the provider accepts makes it forget the limit.
  const auto limit = proxy::payload_shrink::learned_limit(id);
  ASSERT_TRUE(limit);
  const std::string large =
      R"({"model":"gpt-test","input":[{"role":"user","content":")" + std::string(*limit, 'x') + R"("}]})";
  EXPECT_NE(proxy.post("/responses", large).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_FALSE(proxy::payload_shrink::learned_limit(id));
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
  EXPECT_NE(std::string_view(error.at("message").as_string()).find("2 张图片"), std::string_view::npos)
      << reply;
}

TEST(PayloadEndToEnd, ImageRejectionIsRetriedOnceWithoutImages) {
  constexpr std::string_view kRejection =
      R"({"error":{"message":"This model does not support image input"}})";
  struct Case {
    const char* name;
    bool rejects_placeholder_too;  // the provider refuses the resend as well
    const char* status;
  };
  for (const auto& c : {Case{"cured", false, "HTTP/1.1 200"}, Case{"still refused", true, "HTTP/1.1 400"}}) {
    MainRoadFixture f;
    MockUpstream mock;
    mock.set_handler([&](const SeenRequest& seen) {
      if (seen.body.find("input_image") != std::string::npos || c.rejects_placeholder_too) {
        return MockReply::json(400, std::string(kRejection));
      }
      return main_road_answer_stream();
    });
    const auto proxy = take_over(f, mock);
    const auto reply = proxy.post("/responses", kImageTurn);
    EXPECT_NE(reply.find(c.status), std::string::npos) << c.name << reply;
    ASSERT_EQ(mock.request_count(), 2u) << c.name;
    EXPECT_NE(mock.requests()[1].body.find("[Unsupported Image]"), std::string::npos) << c.name;
    EXPECT_EQ(mock.requests()[1].body.find("input_image"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

TEST(PayloadEndToEnd, TextOnlyModelsGetTheirImagesReplacedBeforeTheFirstSend) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  const auto proxy = take_over(f, mock);
  std::string turn = kImageTurn;
  turn.replace(turn.find("gpt-test"), 8, "deepseek-chat");  // on the built-in list of text-only models
  EXPECT_NE(proxy.post("/responses", turn).find("HTTP/1.1 200"), std::string::npos);
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests()[0].body.find("input_image"), std::string::npos) << mock.requests()[0].body;
  EXPECT_NE(mock.requests()[0].body.find("[Unsupported Image]"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

TEST(PayloadEndToEnd, AnUpstreamCallIdRejectionLeavesAReportWhileDiagnosticsAreOn) {
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_call_output_diagnostics(true));
  MockUpstream mock;
  mock.set_reply(MockReply::json(
      400, R"({"error":{"message":"No tool call found for function call output with call_id c9."}})"));
  const auto proxy = take_over(f, mock);
  const auto reply = proxy.post(
      "/responses",
      R"({"model":"gpt-test","input":[{"type":"function_call_output","call_id":"c9","output":"private"}]})");
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
  EXPECT_EQ(mock.request_count(), 1u);
  const auto path = config::get_app_config_dir() / "diagnostics" / "call-output-latest.json";
  ASSERT_TRUE(std::filesystem::exists(path));
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  const auto report = boost::json::parse(text);
  EXPECT_EQ(report.at("reason"), "upstream_400_mentions_call_id");
  EXPECT_EQ(report.at("incoming").at("items").at(0).at("call_id"),
            report.at("outgoing").at("items").at(0).at("call_id"));
  EXPECT_EQ(text.find("private"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::testing
