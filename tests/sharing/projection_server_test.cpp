// The projection's loopback provider: the token guard, the one answer per projected
// turn, and the refusals, through a real HTTP client on loopback.
#include "sharing/projection_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "net/http_client/http_client.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::sharing {
namespace {

struct Answer {
  unsigned status = 0;
  std::string body;
};

class ProjectionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<ProjectionServerState>();
    state->token = new_token();
    state->model = "gpt-5.6-sol";
    state->pending_answer = "The answer";
    auto started = ProviderServer::start(state);
    ASSERT_TRUE(started);
    server = std::move(*started);
    auto built = http_client::Client::build({});
    ASSERT_TRUE(built);
    client.emplace(std::move(*built));
  }

  Answer send(std::string method, std::vector<std::pair<std::string, std::string>> headers,
              std::string body = "{}", std::string path = "/responses") {
    http_client::Request request;
    request.method = std::move(method);
    request.url = server->base_url() + path;
    for (auto& [name, value] : headers) request.headers.append(name, value);
    request.body = std::move(body);
    request.total_timeout = std::chrono::seconds(60);
    auto task = [](http_client::Client c, http_client::Request r) -> boost::asio::awaitable<Answer> {
      auto sending = c.send(std::move(r));
      auto sent = co_await std::move(sending);
      if (!sent) co_return Answer{0, sent.error().message};
      auto reading = sent->read_all(1 << 20);
      auto body_read = co_await std::move(reading);
      co_return Answer{sent->status(), body_read ? *body_read : std::string()};
    };
    return testing::run_on_runtime(task(*client, std::move(request)));
  }
  std::pair<std::string, std::string> bearer() { return {"authorization", "Bearer " + state->token}; }

  std::shared_ptr<ProjectionServerState> state;
  std::unique_ptr<ProviderServer> server;
  std::optional<http_client::Client> client;
};

TEST_F(ProjectionServerTest, TokenShape) {
  const auto token = new_token();
  ASSERT_EQ(token.size(), 64U);
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token[44], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  EXPECT_NE(token, new_token());
}

TEST_F(ProjectionServerTest, OneAnswerPerTurn) {
  auto first = send("POST", {bearer(), {"content-type", "application/json"}});
  ASSERT_EQ(first.status, 200U) << first.body;
  std::vector<std::string> types;
  for (std::size_t at = first.body.find("event: "); at != std::string::npos;
       at = first.body.find("event: ", at + 1)) {
    types.push_back(first.body.substr(at + 7, first.body.find('\n', at) - at - 7));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"response.created", "response.output_item.added",
                                             "response.content_part.added", "response.output_text.delta",
                                             "response.output_text.done", "response.output_item.done",
                                             "response.completed"}));
  // Every event carries its sequence number, counted from 0.
  std::int64_t expected_number = 0;
  for (std::size_t at = first.body.find("data: "); at != std::string::npos;
       at = first.body.find("data: ", at + 1)) {
    const auto event = boost::json::parse(first.body.substr(at + 6, first.body.find('\n', at) - at - 6));
    EXPECT_EQ(event.at("sequence_number").to_number<std::int64_t>(), expected_number++);
  }
  const auto last = first.body.rfind("data: ");
  auto completed = boost::json::parse(first.body.substr(last + 6)).as_object();
  EXPECT_EQ(completed["response"].as_object()["model"], "gpt-5.6-sol");
  EXPECT_EQ(completed["response"]
                .as_object()["output"]
                .as_array()[0]
                .as_object()["content"]
                .as_array()[0]
                .as_object()["text"],
            "The answer");
  EXPECT_EQ(send("POST", {bearer()}).status, 404U);
}

TEST_F(ProjectionServerTest, Refusals) {
  std::string wrong = state->token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(send("POST", {{"authorization", "Bearer " + wrong}}).status, 404U);
  EXPECT_EQ(send("POST", {{"authorization", "Bearer " + state->token + "0"}}).status, 404U);
  EXPECT_EQ(send("GET", {bearer()}, "").status, 404U);
  EXPECT_EQ(send("POST", {bearer(), {"origin", "http://127.0.0.1"}}).status, 404U);
  EXPECT_EQ(send("POST", {bearer()}, "{}", "/other").status, 404U);
  EXPECT_EQ(send("POST", {{"authorization", "Bearer " + wrong}, {"upgrade", "websocket"}}).status, 426U);
  {
    std::lock_guard lock(state->mutex);
    state->pending_answer.reset();
  }
  EXPECT_EQ(send("POST", {bearer()}).status, 404U);
  EXPECT_FALSE(state->claimed.load());
}

TEST_F(ProjectionServerTest, OversizedBodyStaysClaimed) {
  auto answer = send("POST", {bearer()}, std::string(kProjectionBodyLimit + 1, 'x'));
  EXPECT_EQ(answer.status, 413U);
  EXPECT_TRUE(state->claimed.load());
}

}  // namespace
}  // namespace larkspan::sharing
