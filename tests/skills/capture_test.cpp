#include "skills/capture.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/json.hpp>

#include "net/http_client/http_client.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::skills::capture {
namespace {

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = CaptureServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    client = *http_client::Client::build({});
  }

  Answer send(std::string method, std::string path, std::string body = {},
              std::optional<std::string> encoding = std::nullopt) {
    http_client::Request request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    request.body = std::move(body);
    if (encoding) request.headers.append("content-encoding", *encoding);
    request.headers.append("content-type", "application/json");
    auto task = [](http_client::Client client,
                   http_client::Request request) -> boost::asio::awaitable<Answer> {
      auto send_op = client.send(std::move(request));
      auto response = co_await std::move(send_op);
      if (!response) co_return Answer{};
      auto read_op = response->read_all(1 << 20);
      auto body = co_await std::move(read_op);
      co_return Answer{response->status(), std::string(response->headers().get("content-type").value_or("")),
                       body ? *body : std::string()};
    };
    return testing::run_on_runtime(task(client, std::move(request)));
  }

  static std::string zstd(std::string_view plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
    return out;
  }

  std::unique_ptr<CaptureServer> server;
  http_client::Client client = *http_client::Client::build({});
};

TEST_F(CaptureTest, AnswersOnlyResponsesWithTheFixedEvents) {
  EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/v1");
  auto refused = send("GET", "/v1/responses");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, "skills scan capture only answers /responses");
  EXPECT_EQ(send("POST", "/v1/chat/completions", "{}").status, 404u);
  EXPECT_EQ(send("POST", "/v1/responses/compact", "{}").status, 404u);

  auto answered = send("POST", "/v1/responses?stream=true", R"({"model":"x","input":[]})");
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.content_type, "text/event-stream");
  const auto first = answered.body.find("event: response.created\ndata: ");
  const auto second = answered.body.find("event: response.output_item.done\ndata: ");
  const auto third = answered.body.find("event: response.completed\ndata: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(answered.body.find(R"("text":"ok")"), std::string::npos);
  EXPECT_TRUE(answered.body.ends_with("\n\n"));
  EXPECT_EQ(send("POST", "/responses", "{}").status, 200u);
  auto taken = take_captured(server->store());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].as_object().at("model").as_string(), "x");
  EXPECT_TRUE(take_captured(server->store()).empty());
}

TEST_F(CaptureTest, BodiesEncodingsAndLimits) {
  EXPECT_EQ(send("POST", "/v1/responses", zstd(R"({"z":1})"), "ZSTD").status, 200u);
  EXPECT_EQ(send("POST", "/v1/responses", zstd(R"({"z":2})"), "gzip").status, 200u);
  EXPECT_EQ(send("POST", "/v1/responses", "not json").status, 200u);
  auto taken = take_captured(server->store());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].as_object().at("z").as_int64(), 1);

  // More than 64 MiB once decompressed is not kept, and still answered.
  const std::string huge = "{\"a\":\"" + std::string(kMaxBodyBytes, 'a') + "\"}";
  EXPECT_EQ(send("POST", "/v1/responses", zstd(huge), "zstd").status, 200u);
  EXPECT_TRUE(take_captured(server->store()).empty());

  // An uncompressed body over 64 MiB is not read to its end nor kept; the server goes on.
  send("POST", "/v1/responses", "{\"a\":\"" + std::string(kMaxBodyBytes + 16, 'a') + "\"}");
  EXPECT_TRUE(take_captured(server->store()).empty());
  EXPECT_EQ(send("POST", "/v1/responses", "{}").status, 200u);
  EXPECT_EQ(take_captured(server->store()).size(), 1u);

  for (int i = 0; i < 33; ++i) EXPECT_EQ(send("POST", "/v1/responses", "{}").status, 200u);
  EXPECT_EQ(take_captured(server->store()).size(), kMaxCaptured);
}

TEST_F(CaptureTest, StoppingClosesTheListener) {
  const auto port = server->port();
  server.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  http_client::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/responses";
  auto task = [](http_client::Client client, http_client::Request request) -> boost::asio::awaitable<bool> {
    auto send_op = client.send(std::move(request));
    auto response = co_await std::move(send_op);
    co_return response.has_value();
  };
  EXPECT_FALSE(testing::run_on_runtime(task(client, std::move(request))));
}

}  // namespace
}  // namespace larkspan::skills::capture
