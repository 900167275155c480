// The proxy's image endpoints end to end: the real proxy on loopback (taken
// over, with the image routes), a fake AI gateway and a fake ChatGPT back end
// on loopback, a real database. Codex's POST /images/generations gets the
// image from the gateway or through this computer's login, identical requests
// share one job, a client that leaves does not end its job, failures are not
// replayed, and policy and reserve refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <future>
#include <regex>
#include <string>

#include "app/commands/settings_commands/settings_commands.hpp"
#include "base/support/base64.hpp"
#include "base/support/json_text.hpp"
#include "image_gen/endpoint.hpp"
#include "image_gen/jobs.hpp"
#include "settings/accessors.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

using Reply = larkspan::testing::RawReply;

Reply send_to_proxy(std::uint16_t port, const std::string& request) {
  return larkspan::testing::raw_exchange(port, request);
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x08\0\0\0\x08\x08\x06\0\0\0", 29);

class ImageEndpointsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    image_gen::clear_jobs_for_tests();
    ASSERT_TRUE(settings::set_language("en"));
    f.takeover.service().add_route_registration(&image_gen::install_routes);
    image_gen::install_endpoint_services({f.takeover.db(),
                                          [this] {
                                            return image_gen::QuotaVerdict{quota_allows, "quota verdict"};
                                          },
                                          [this] {
                                            return image_gen::QuotaVerdict{reserve_allows, "reserve verdict"};
                                          }});
    gateway.set_handler([this](const SeenRequest& seen) {
      if (seen.target.find("/models") != std::string::npos) {
        return MockReply::json(200, R"({"data":[{"id":"gpt-4o"},{"id":"gpt-image-1"}]})");
      }
      return gateway_reply;
    });
    settings::CatalogHostsSettings hosts;
    hosts.chatgpt_origin = chatgpt.base_url();
    ASSERT_TRUE(settings::set_catalog_hosts(hosts));
    f.takeover.save_connection("Mock relay", gateway.base_url() + "/v1", "sk-gateway-secret");
    f.take_over();
    static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/u/([^/]+)/.*)");
    std::smatch m;
    const auto url = f.route_url();
    ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    token = m[2];
  }
  void TearDown() override {
    image_gen::install_endpoint_services({});
    image_gen::clear_jobs_for_tests();
  }

  Reply post(std::string_view path, std::string_view body) {
    return send_to_proxy(
        port, fmt::format("POST /u/{}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                          token, path, body.size(), body));
  }
  void use_channel(std::string channel) {
    auto image = settings::load_image_gen_settings();
    image.channel = std::move(channel);
    ASSERT_TRUE(settings::set_image_gen(image));
  }
  void sign_in() {
    const auto auth = f.takeover.codex_home() / "auth.json";
    write_file(auth,
               R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-image","account_id":"acct-9"}})");
    ::chmod(auth.c_str(), 0600);
  }

  MainRoadFixture f;
  MockUpstream gateway;
  MockUpstream chatgpt;
  MockReply gateway_reply =
      MockReply::json(200, fmt::format(R"({{"data":[{{"b64_json":"{}"}}]}})", base64::encode(kPng)));
  bool quota_allows = true;
  bool reserve_allows = true;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(ImageEndpointsEndToEnd, CodexGetsTheImageFromTheGateway) {
  use_channel("relay");
  const auto reply =
      post("/v1/images/generations", R"({"prompt":"a cat","model":"gpt-image-1","size":"1024x1024"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body.at("data").at(0).at("b64_json"), json::value(base64::encode(kPng)));
  ASSERT_EQ(gateway.request_count(), 1u);
  const auto seen = gateway.requests().front();
  EXPECT_EQ(seen.target, "/v1/images/generations");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-gateway-secret");
  EXPECT_EQ(json::parse(seen.body).at("size"), "1024x1024");
  EXPECT_EQ(chatgpt.request_count(), 0u);

  gateway_reply = MockReply::json(502, "upstream broke");
  const auto failed = post("/images/generations", R"({"prompt":"a dog","model":"gpt-image-1"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(json::parse(failed.body).at("error").at("message"),
            "The AI gateway answered HTTP 502: upstream broke");
  const auto again = post("/images/generations", R"({"prompt":"a dog","model":"gpt-image-1"})");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(gateway.request_count(), 3u) << "a failure is not replayed";

  const auto unparsable = post("/images/generations", R"({"model":"gpt-image-1"})");
  EXPECT_EQ(unparsable.status, 400);
  EXPECT_NE(unparsable.body.find("Could not parse the image generation request: "), std::string::npos)
      << unparsable.body;
}

// The gateway address the user saved may carry a query: the images path goes before it and
// the query is kept. A fragment is refused when saved; one stored before is never sent.
TEST_F(ImageEndpointsEndToEnd, TheGatewayIsAskedAtItsImagesPathWithTheSavedQueryKept) {
  ASSERT_TRUE(commands::settings_commands::register_commands(f.takeover.table()));
  const auto save_relay = [&](const std::string& address) {
    return f.takeover.invoke("image_gen_save_settings",
                             json::object{{"settings", json::object{{"channel", "relay"},
                                                                    {"useCustomRelay", true},
                                                                    {"relayBaseUrl", address},
                                                                    {"relayApiKey", "sk-relay"}}}});
  };
  struct Row {
    std::string address, target;
  };
  const Row rows[] = {
      {"/v1?q=1", "/v1/images/generations?q=1"},
      {"/v1/?q=1", "/v1/images/generations?q=1"},
      {"?q=1", "/v1/images/generations?q=1"},
      {"/v1?api-version=2024-02-01&q=1", "/v1/images/generations?api-version=2024-02-01&q=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const auto saved = save_relay(gateway.base_url() + row.address);
    ASSERT_TRUE(saved.ok) << saved.error_text();
    const auto before = gateway.request_count();
    const auto reply =
        post("/v1/images/generations", R"({"prompt":"a cat )" + row.address + R"(","model":"gpt-image-1"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(gateway.request_count(), before + 1);
    EXPECT_EQ(gateway.requests().back().target, row.target);
    EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer sk-relay");
  }

  const auto refused = save_relay(gateway.base_url() + "/v1#frag");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.error_text(),
      R"(Could not save the image generation settings: Upstream URL must not carry a fragment ("#frag"))");
  auto image = settings::load_image_gen_settings();
  EXPECT_EQ(image.relay_base_url, gateway.base_url() + rows[std::size(rows) - 1].address);
  image.relay_base_url = gateway.base_url() + "/v1?q=2#frag";  // stored before the save refused it
  ASSERT_TRUE(settings::set_image_gen(image));
  const auto before = gateway.request_count();
  const auto reply = post("/v1/images/generations", R"({"prompt":"a fragment","model":"gpt-image-1"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(gateway.request_count(), before + 1);
  EXPECT_EQ(gateway.requests().back().target, "/v1/images/generations?q=2");
}

/// The parts of a multipart/form-data body: (header block, content) in order.
std::vector<std::pair<std::string, std::string>> form_parts(const SeenRequest& seen) {
  const std::string type = seen.header("content-type").value_or("");
  const auto at = type.find("boundary=");
  EXPECT_NE(at, std::string::npos) << type;
  const std::string delimiter = "--" + type.substr(at + 9);
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t start = seen.body.find(delimiter);
  while (start != std::string::npos) {
    start += delimiter.size();
    if (seen.body.compare(start, 2, "--") == 0) break;
    const auto next = seen.body.find("\r\n" + delimiter, start);
    if (next == std::string::npos) break;
    const std::string part = seen.body.substr(start + 2, next - start - 2);
    const auto blank = part.find("\r\n\r\n");
    parts.emplace_back(part.substr(0, blank), part.substr(blank + 4));
    start = next + 2;
  }
  return parts;
}

TEST_F(ImageEndpointsEndToEnd, AnEditReachesTheGatewayAsOneFieldPerValue) {
  use_channel("relay");
  // A prompt shaped like more form fields, under the boundary the program once used.
  const std::string prompt =
      "a cat\r\n--larkspan-image-form-7b1c2e\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n10";
  const std::string image = "data:image/png;base64," + base64::encode(kPng);
  std::vector<std::string> boundaries;
  for (int i = 0; i < 2; ++i) {
    // Two different asks: identical ones would share one job.
    const std::string asked = prompt + std::string(i, '!');
    const json::object ask{
        {"prompt", asked}, {"model", "gpt-image-1"}, {"images", json::array{{{"image_url", image}}}}};
    const auto reply = post("/v1/images/edits", json_text::compact(ask));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto seen = gateway.requests().back();
    EXPECT_EQ(seen.target, "/v1/images/edits");
    boundaries.push_back(seen.header("content-type").value_or(""));
    const auto parts = form_parts(seen);
    ASSERT_EQ(parts.size(), 3u) << seen.body;
    EXPECT_EQ(parts[0].first, R"(Content-Disposition: form-data; name="model")");
    EXPECT_EQ(parts[1].first, R"(Content-Disposition: form-data; name="prompt")");
    EXPECT_EQ(parts[1].second, asked) << "the prompt is its part's content, whole";
    EXPECT_EQ(parts[2].first,
              "Content-Disposition: form-data; name=\"image[]\"; filename=\"image0.png\"\r\nContent-Type: "
              "image/png");
    EXPECT_EQ(parts[2].second, kPng);
  }
  EXPECT_NE(boundaries[0], boundaries[1]) << "a new boundary for every request";

  // A media type that would add a part header never reaches the gateway.
  const auto before = gateway.request_count();
  const json::object forged{
      {"prompt", "x"},
      {"model", "gpt-image-1"},
      {"images",
       json::array{{{"image_url", "data:image/png\r\nX-Extra: 1;base64," + base64::encode(kPng)}}}}};
  const auto refused = post("/v1/images/edits", json_text::compact(forged));
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_EQ(gateway.request_count(), before);
}

TEST_F(ImageEndpointsEndToEnd, PersonalRouteSharesOneJobAndKeepsFailureHeaders) {
  sign_in();
  MockReply image =
      MockReply::json(200, fmt::format(R"({{"data":[{{"b64_json":"{}"}}]}})", base64::encode(kPng)));
  image.headers.push_back({"x-codex-imagegen-request-id", "img-req-1"});
  image.headers.push_back({"x-codex-primary-used-percent", "42"});
  image.delay_before_head = 400ms;
  chatgpt.set_reply(image);
  const std::string body = R"({"prompt":"two cats"})";
  auto first = std::async(std::launch::async, [&] { return post("/images/generations", body); });
  std::this_thread::sleep_for(100ms);
  auto second = std::async(std::launch::async, [&] { return post("/v1/images/generations", body); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_NE(a.head.find("x-codex-imagegen-request-id: img-req-1"), std::string::npos) << a.head;
  EXPECT_EQ(a.head.find("x-codex-primary-used-percent"), std::string::npos) << "a 2xx answer has none";
  ASSERT_EQ(chatgpt.request_count(), 1u) << "one job for both";
  const auto seen = chatgpt.requests().front();
  EXPECT_EQ(seen.target, "/backend-api/codex/images/generations");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok-image");
  EXPECT_EQ(seen.header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(post("/images/generations", body).status, 200);
  EXPECT_EQ(chatgpt.request_count(), 1u) << "the finished job answers the repeat";

  MockReply refused = MockReply::json(429, R"({"detail":"rate limited"})");
  refused.headers = {{"cf-ray", "ray-1"},
                     {"x-codex-imagegen-request-id", "img-req-2"},
                     {"x-ratelimit-limit", "5"},
                     {"retry-after", "30"},
                     {"x-codex-primary-used-percent", "100"}};
  chatgpt.set_reply(refused);
  const auto limited = post("/images/generations", R"({"prompt":"limited"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.head.find("cf-ray: ray-1"), std::string::npos) << limited.head;
  EXPECT_NE(limited.head.find("retry-after: 30"), std::string::npos) << limited.head;
  EXPECT_EQ(limited.head.find("x-ratelimit-limit"), std::string::npos) << limited.head;
  const auto used = limited.head.find("x-codex-primary-used-percent: 100");
  ASSERT_NE(used, std::string::npos) << limited.head;
  EXPECT_EQ(limited.head.find("x-codex-primary-used-percent", used + 1), std::string::npos)
      << "listed once: " << limited.head;
  EXPECT_EQ(post("/images/generations", R"({"prompt":"limited"})").status, 429);
  EXPECT_EQ(chatgpt.request_count(), 3u);

  // A value the filter does not take is left out alone: the 429 and its retry-after reach Codex.
  refused.headers.back().second = "100\x80";
  chatgpt.set_reply(refused);
  const auto unlisted = post("/images/generations", R"({"prompt":"limited again"})");
  EXPECT_EQ(unlisted.status, 429) << unlisted.body;
  EXPECT_NE(unlisted.head.find("retry-after: 30"), std::string::npos) << unlisted.head;
  EXPECT_EQ(unlisted.head.find("x-codex-primary-used-percent"), std::string::npos) << unlisted.head;
}

// Codex leaves while its image is made through this computer's login: its request ends there and
// says so in the log, the generation goes on into its entry, and the same request sent again gets
// that image without another one being made.
TEST_F(ImageEndpointsEndToEnd, AClientThatLeavesDuringAGenerationLeavesTheJobRunning) {
  sign_in();
  MockReply image =
      MockReply::json(200, fmt::format(R"({{"data":[{{"b64_json":"{}"}}]}})", base64::encode(kPng)));
  image.delay_before_head = 600ms;
  chatgpt.set_reply(image);
  const std::string body = R"({"prompt":"a cat that waits"})";
  LogCapture logs;
  {
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(client,
                asio::buffer(fmt::format("POST /u/{}/images/generations HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                         token, body.size(), body)));
    ASSERT_TRUE(eventually([&] { return chatgpt.request_count() == 1; }));
  }
  EXPECT_TRUE(eventually([&] {
    return logs.contains("[codex-images] 客户端在响应完成前断开连接（生成任务不受影响，继续后台执行）");
  })) << logs.text();
  EXPECT_TRUE(eventually([&] {
    return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE status_code = 499 AND completed = 0") == 1;
  }));
  const auto again = post("/images/generations", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).at("data").at(0).at("b64_json"), json::value(base64::encode(kPng)));
  EXPECT_EQ(chatgpt.request_count(), 1u) << "the job the client left answers the repeat";
}

TEST_F(ImageEndpointsEndToEnd, RefusalsOfPolicyLoginAndReserve) {
  const struct {
    const char* label;
    std::function<void()> arrange;
    int status;
    std::string message;
  } cases[] = {
      {"no login", [] {}, 401,
       "There is no ChatGPT login on this computer. Please sign in to ChatGPT on the Home page first."},
      {"hard stop, gateway failing",
       [this] {
         quota_allows = false;
         reserve_allows = false;
         gateway_reply = MockReply::json(429, "busy");
       },
       400,
       "The ChatGPT quota is at or below the hard reserve, and no AI gateway with an image model is "
       "available, so "
       "Larkspan did not send this image request to OpenAI. To continue, connect an AI gateway with an image "
       "model, "
       "or lower the reserve or turn off Hard stop on the ChatGPT Account page."},
      {"workspace policy",
       [this] {
         write_file(
             f.takeover.codex_home().parent_path() / ".lk-dev" / "workspace-state.json",
             R"({"configured":true,"workspace":true,"channelCount":0,"projectCount":0,"pendingDeliveries":0,"pendingReclaim":false,"voiceEnabled":false,"imageGenerationEnabled":false})");
       },
       400,
       "Image generation is disabled by workspace policy. If needed, please contact your workspace "
       "administrator."},
  };
  for (const auto& c : cases) {
    c.arrange();
    for (const auto* path : {"/images/generations", "/codex/v1/images/edits"}) {
      const auto reply = post(path, R"({"prompt":"x"})");
      EXPECT_EQ(reply.status, c.status) << c.label << " " << path;
      EXPECT_EQ(reply.body, json::serialize(json::object{{"error", json::object{{"message", c.message}}}}))
          << c.label << " " << path;
    }
  }
  EXPECT_EQ(chatgpt.request_count(), 0u);
}

// Each image request's access-log row names the route that made the image: the configured
// route first, then the one that served when the automatic choice went elsewhere.
TEST_F(ImageEndpointsEndToEnd, TheAccessLogNamesTheRouteThatMadeTheImage) {
  sign_in();
  chatgpt.set_reply(
      MockReply::json(200, fmt::format(R"({{"data":[{{"b64_json":"{}"}}]}})", base64::encode(kPng))));
  const struct {
    const char* channel;
    bool quota;
    std::string expected;
  } cases[] = {
      {"relay", true, "image-gen:relay relay"},
      {"personal", true, "image-gen:personal https://chatgpt.com"},
      {"personal", false, "image-gen:relay relay"},  // the quota sends it to the gateway
  };
  int n = 0;
  for (const auto& c : cases) {
    use_channel(c.channel);
    quota_allows = c.quota;
    const auto prompt = fmt::format("picture {}", n++);
    const auto reply = post("/v1/images/generations",
                            json::serialize(json::object{{"prompt", prompt}, {"model", "gpt-image-1"}}));
    ASSERT_EQ(reply.status, 200) << c.expected << ": " << reply.body;
    const std::string where =
        "WHERE path = '/v1/images/generations' AND completed = 1 AND rowid = "
        "(SELECT MAX(rowid) FROM proxy_access_logs)";
    ASSERT_TRUE(eventually([&] {
      return f.count(
                 "SELECT COUNT(*) FROM proxy_access_logs WHERE path = '/v1/images/generations' AND "
                 "completed = 1") == n;
    }));
    EXPECT_EQ(f.text("SELECT provider_id || ' ' || upstream FROM proxy_access_logs " + where), c.expected);
  }
}

// A body over the limit is refused like every other unreadable image request body: 400 with a
// message and no type.
TEST_F(ImageEndpointsEndToEnd, ABodyOverTheLimitIsAnUnreadableBody) {
  use_channel("relay");
  for (const auto* path : {"/images/generations", "/v1/images/edits"}) {
    const auto reply = send_to_proxy(
        port, fmt::format("POST /u/{}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: 209715201\r\n\r\n{{}}",
                          token, path));
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(
        reply.body,
        R"({"error":{"message":"Failed to read request body: Invalid request: Request body is larger than )"
        R"(209715200 bytes"}})")
        << path;
  }
  EXPECT_EQ(gateway.request_count(), 0u);
}

}  // namespace
}  // namespace larkspan::testing
