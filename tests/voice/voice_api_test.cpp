// The local voice API and the voice commands against a fake ChatGPT back end on
// loopback: start, stop and status, the token check, body limits, the request forms of
// the transcription route, the realtime handshake and the failures of the back end.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/support/base64.hpp"
#include "voice/voice_api_server.hpp"
#include "voice_fixture.hpp"

namespace larkspan::voice::testing {
namespace {

namespace json = boost::json;
using larkspan::testing::MockReply;
using larkspan::testing::SeenRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

bool is_v4_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Counting from 1: characters 13 and 45 are the version, 17 and 49 the variant.
  const std::string_view variants = "89ab";
  return token[12] == '4' && token[44] == '4' && variants.find(token[16]) != std::string_view::npos &&
         variants.find(token[48]) != std::string_view::npos;
}

json::value stopped() { return json::parse(R"({"running":false,"port":null,"token":null})"); }

TEST_F(VoiceTest, StartStopStatusAndTokens) {
  EXPECT_EQ(call("voice_api_stop"), stopped());
  EXPECT_EQ(call("voice_api_status"), stopped());

  auto first = call("voice_api_start", R"({"port":0})").as_object();
  EXPECT_EQ(first["running"], true);
  const auto first_port = static_cast<std::uint16_t>(first["port"].to_number<int>());
  EXPECT_NE(first_port, 0);
  const std::string token(first["token"].as_string());
  EXPECT_TRUE(is_v4_token(token)) << token;
  // Another port while running: the running server's status, unchanged.
  EXPECT_EQ(call("voice_api_start", R"({"port":0})"), json::value(first));
  EXPECT_EQ(call("voice_api_status"), json::value(first));
  EXPECT_EQ(request(first_port, "GET", "/healthz", {bearer(token)}).status, 200);

  EXPECT_EQ(call("voice_api_stop"), stopped());
  auto [port, fresh] = start_api();
  EXPECT_NE(fresh, token);
  EXPECT_TRUE(is_v4_token(fresh));
  EXPECT_EQ(request(port, "GET", "/healthz", {bearer(token)}).status, 401) << "the old token is refused";
  EXPECT_EQ(request(port, "GET", "/healthz", {bearer(fresh)}).status, 200);

  // Stop then start on the same given port at once, several times over.
  for (int round = 0; round < 3; ++round) {
    call("voice_api_stop");
    auto again = call("voice_api_start", fmt::format(R"({{"port":{}}})", port)).as_object();
    EXPECT_EQ(again["port"].to_number<int>(), port) << "round " << round;
    EXPECT_EQ(request(port, "GET", "/healthz", {bearer(again["token"].as_string())}).status, 200);
  }
}

// Without a port the API listens on 8760. That port may be in use on this machine (a running
// Larkspan), so the case runs again in a network of its own (a new network namespace with only
// its loopback), where nothing else listens; where no such namespace can be made it is skipped.
TEST_F(VoiceTest, WithoutAPortTheApiListensOnTheDefaultPort) {
  if (std::getenv("LK_TEST_OWN_NETWORK") == nullptr) {
    if (std::system("unshare --net --map-root-user ip link set lo up > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "no network namespace of its own can be made here";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = fmt::format(
        "LK_TEST_OWN_NETWORK=1 unshare --net --map-root-user sh -c 'ip link set lo up && exec \"$0\" "
        "--gtest_filter=VoiceTest.WithoutAPortTheApiListensOnTheDefaultPort' '{}'",
        self);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return;
  }
  auto first = call("voice_api_start").as_object();
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["port"], 8760);
  EXPECT_EQ(request(8760, "GET", "/healthz", {bearer(std::string(first["token"].as_string()))}).status, 200);
  EXPECT_EQ(call("voice_api_stop"), stopped());
}

TEST_F(VoiceTest, StartOnAPortInUseFailsWithTheAddress) {
  auto [port, token] = start_api();
  call("voice_api_stop");
  // Hold the port with a listener of our own.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), port});
  auto failure = call_failing("voice_api_start", fmt::format(R"({{"port":{}}})", port));
  ASSERT_TRUE(failure.is_string());
  EXPECT_TRUE(std::string(failure.as_string()).starts_with(fmt::format("无法监听 127.0.0.1:{}。\n", port)))
      << failure;
  EXPECT_EQ(call("voice_api_status"), stopped());
}

TEST_F(VoiceTest, BearerCheckAndRouting) {
  sign_out();
  auto [port, token] = start_api();
  const struct {
    const char* name;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"no header", {}, 401},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, 401},
      {"trailing space", {{"Authorization", "Bearer " + token + " "}}, 401},
      {"one character short", {{"Authorization", "Bearer " + token.substr(1)}}, 401},
      {"another token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, 401},
      {"the exact token", {bearer(token)}, 200},
  };
  for (const auto& c : cases) {
    auto reply = request(port, "GET", "/healthz", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    const auto expected = c.status == 401 ? json::parse(R"({"error":"unauthorized"})")
                                          : json::parse(R"({"ok":false,"auth":false})");
    EXPECT_EQ(reply.json(), expected) << c.name;
  }
  sign_in();
  EXPECT_EQ(request(port, "GET", "/healthz", {bearer(token)}).json(),
            json::parse(R"({"ok":true,"auth":true})"));
  auto head = request(port, "HEAD", "/healthz", {bearer(token)});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(request(port, "POST", "/v1/transcribe/", {bearer(token)}, "x").status, 404);
  EXPECT_EQ(request(port, "GET", "/v1/transcribe", {bearer(token)}).status, 405);
  EXPECT_EQ(request(port, "GET", "/v1/realtime/calls", {bearer(token)}).status, 405);
  EXPECT_EQ(request(port, "GET", "/", {bearer(token)}).status, 404);
  EXPECT_EQ(chatgpt.request_count(), 0u);
}

TEST_F(VoiceTest, KeptAliveConnectionServesRequestsInTurn) {
  sign_out();
  auto [port, token] = start_api();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  // Two requests sent at once: the second waits in the buffer while the first is answered.
  const std::string one =
      fmt::format("GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", token);
  const std::string two =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(one + two));
  boost::beast::flat_buffer buffer;
  for (unsigned expected : {200u, 401u}) {
    boost::beast::http::response<boost::beast::http::string_body> reply;
    boost::beast::error_code ec;
    boost::beast::http::read(socket, buffer, reply, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply.result_int(), expected);
  }
}

// The token is checked from the request head: without it a request gets its 401 before
// any body byte is sent, whatever the body's size; with it, a body declared over the
// limit gets 413, also before it is sent.
TEST_F(VoiceTest, TheTokenIsCheckedFromTheHeadBeforeAnyBody) {
  auto [port, token] = start_api();
  const struct {
    const char* name;
    Headers headers;
    std::uint64_t length;
    unsigned status;
  } cases[] = {
      {"no token, a body at the limit", {}, voice_api::kBodyLimit, 401},
      {"no token, a body over the limit", {}, voice_api::kBodyLimit + 1, 401},
      {"a wrong token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, 1 << 20, 401},
      {"the token, a body over the limit", {bearer(token)}, voice_api::kBodyLimit + 1, 413},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request_announcing(port, "/v1/transcribe", c.length, c.headers).status, c.status) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
  // A client that sends its whole body anyway still reads its 401.
  const std::string at_limit(voice_api::kBodyLimit, 'a');
  EXPECT_EQ(request(port, "POST", "/v1/transcribe", {}, at_limit).status, 401);
  // The server still serves afterwards.
  EXPECT_EQ(request(port, "GET", "/healthz", {bearer(token)}).status, 200);
}

// Bodies that arrive with the token are held up to a cap of bytes at once (the next is
// refused before its body), and connections past the cap are closed as they come; the
// server serves again once they are gone.
TEST_F(VoiceTest, BodyBytesHeldAndConnectionsAreCapped) {
  auto [port, token] = start_api();
  boost::asio::io_context io;
  auto open = [&] {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    return socket;
  };
  const std::string head = fmt::format(
      "POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
      token, voice_api::kBodyLimit);
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  for (std::uint64_t i = 0; i < voice_api::kBodyBytesHeldLimit / voice_api::kBodyLimit; ++i) {
    held.push_back(open());
    boost::asio::write(*held.back(), boost::asio::buffer(head + "a"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(request_announcing(port, "/v1/transcribe", voice_api::kBodyLimit, {bearer(token)}).status, 503);

  // Every connection the cap allows is open (the held bodies among them): one more is closed.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  while (held.size() + idle.size() < voice_api::kMaxOpenConnections) idle.push_back(open());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto extra = open();
  char byte = 0;
  boost::system::error_code ec;
  extra->read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();

  held.clear();
  idle.clear();
  extra.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = request(port, "GET", "/healthz", {bearer(token)}).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST_F(VoiceTest, InvalidJsonBodies) {
  sign_in();
  auto [port, token] = start_api();
  const struct {
    const char* path;
    const char* content_type;
    const char* body;
    const char* prefix;
    const char* names;
  } cases[] = {
      {"/v1/transcribe", "application/json", R"({"language":"en"})", "JSON 无效。\n", "audio_base64"},
      {"/v1/transcribe", "application/json", R"({"audio_base64":"AAAA","audio_base64":"AAAA"})",
       "JSON 无效。\n", "audio_base64"},
      {"/v1/transcribe", "application/json", "not json", "JSON 无效。\n", ""},
      {"/v1/realtime/calls", "application/json", R"({"voice":"alloy"})",
       "JSON 无效（需要 {\"sdp\": \"...\"}）。\n", "sdp"},
      {"/v1/realtime/calls", "text/plain", "v=0", "JSON 无效（需要 {\"sdp\": \"...\"}）。\n", ""},
  };
  for (const auto& c : cases) {
    auto reply = request(port, "POST", c.path, {bearer(token), {"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    auto body = reply.json().as_object();
    EXPECT_EQ(body["kind"], "internal") << c.body;
    const std::string message(body["message"].as_string());
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
    EXPECT_FALSE(body.contains("status"));
  }
  EXPECT_EQ(chatgpt.request_count(), 0u);
}

/// The file part and the language part of the multipart body the back end received.
struct Sent {
  std::string file_type;
  std::string file_bytes;
  std::optional<std::string> language;
};

Sent parse_multipart(const SeenRequest& seen) {
  const auto type = seen.header("content-type").value_or("");
  const auto boundary = "--" + type.substr(type.find("boundary=") + 9);
  Sent sent;
  std::size_t at = seen.body.find(boundary);
  while (at != std::string::npos) {
    const auto start = at + boundary.size();
    const auto next = seen.body.find(boundary, start);
    if (next == std::string::npos) break;
    const std::string part = seen.body.substr(start + 2, next - start - 4);  // after CRLF, before CRLF
    const auto split = part.find("\r\n\r\n");
    const std::string head = part.substr(0, split);
    const std::string content = part.substr(split + 4);
    if (head.find("name=\"file\"") != std::string::npos) {
      const auto type_at = head.find("Content-Type: ");
      sent.file_type = head.substr(type_at + 14);
      sent.file_bytes = content;
    } else if (head.find("name=\"language\"") != std::string::npos) {
      sent.language = content;
    }
    at = next;
  }
  return sent;
}

TEST_F(VoiceTest, TranscriptionRequestForms) {
  sign_in();
  chatgpt.set_reply(MockReply::json(200, R"({"text":"hello there","extra":{"x":1}})"));
  auto [port, token] = start_api();
  const std::string audio = std::string("RIFF\0\0\0\0WAVEdata", 16);
  const std::string json_body = json::serialize(
      json::object{{"audio_base64", base64::encode(audio)}, {"language", "en"}, {"other", 1}});
  const struct {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::string sent_type;
    std::string sent_bytes;
    std::optional<std::string> language;
  } cases[] = {
      {"JSON with a charset", "application/json; charset=utf-8", json_body, "audio/wav", audio, "en"},
      {"other letter case is raw audio", "Application/JSON", json_body, "Application/JSON", json_body,
       std::nullopt},
      {"webm audio", "audio/webm", audio, "audio/webm", audio, std::nullopt},
      {"no content type", std::nullopt, audio, "audio/wav", audio, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers headers{bearer(token)};
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const auto before = chatgpt.request_count();
    auto reply = request(port, "POST", "/v1/transcribe", headers, c.body);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    auto body = reply.json().as_object();
    EXPECT_EQ(body["text"], "hello there") << c.name;
    EXPECT_TRUE(body["elapsedMs"].is_number()) << c.name;
    ASSERT_EQ(chatgpt.request_count(), before + 1) << c.name;
    const auto seen = chatgpt.requests().back();
    EXPECT_EQ(seen.target, "/backend-api/transcribe");
    EXPECT_EQ(seen.header("authorization"), "Bearer " + login_token("plus"));
    EXPECT_EQ(seen.header("chatgpt-account-id"), "acct-voice");
    const auto sent = parse_multipart(seen);
    EXPECT_EQ(sent.file_type, c.sent_type) << c.name;
    EXPECT_EQ(sent.file_bytes, c.sent_bytes) << c.name;
    EXPECT_EQ(sent.language, c.language) << c.name;
  }
  // The command: a blank language is no language; a bad media type never leaves.
  chatgpt.set_reply(MockReply::json(200, R"({"text":"dictated"})"));
  auto result =
      call("voice_transcribe",
           json::serialize(json::object{{"audioBase64", base64::encode(audio)}, {"language", "  "}}));
  EXPECT_EQ(result.as_object()["text"], "dictated");
  EXPECT_EQ(parse_multipart(chatgpt.requests().back()).language, std::nullopt);
  // Nothing said is an answer, not a failure: the text comes back as it is, on both roads.
  for (std::string_view said : {R"({"text":"  "})", R"({})"}) {
    chatgpt.set_reply(MockReply::json(200, std::string(said)));
    auto quiet =
        call("voice_transcribe", json::serialize(json::object{{"audioBase64", base64::encode(audio)}}));
    EXPECT_EQ(quiet.as_object()["text"], said.size() > 2 ? "  " : "") << said;
    auto reply =
        request(port, "POST", "/v1/transcribe", {bearer(token), {"Content-Type", "audio/wav"}}, "RIFF");
    EXPECT_EQ(reply.status, 200) << said << ": " << reply.body;
    EXPECT_TRUE(reply.json().as_object()["elapsedMs"].is_number()) << said;
  }
  const auto before = chatgpt.request_count();
  auto bad = call_failing("voice_transcribe", R"({"audioBase64":"AAAA","mime":"not a type"})").as_object();
  EXPECT_EQ(bad["kind"], "internal");
  EXPECT_TRUE(std::string(bad["message"].as_string()).starts_with("无效的 Content-Type 'not a type'。\n"));
  EXPECT_EQ(chatgpt.request_count(), before);
  // The media type is checked before the login is read: signed out, the answer is the same.
  sign_out();
  auto bad_signed_out =
      call_failing("voice_transcribe", R"({"audioBase64":"AAAA","mime":"not a type"})").as_object();
  EXPECT_TRUE(
      std::string(bad_signed_out["message"].as_string()).starts_with("无效的 Content-Type 'not a type'。\n"))
      << json::serialize(bad_signed_out);
  auto missing = call_failing("voice_transcribe", R"({"language":"en"})");
  EXPECT_NE(std::string(missing.as_string()).find("audioBase64"), std::string::npos) << missing;
}

TEST_F(VoiceTest, BackEndFailuresMapToKindsAndStatuses) {
  sign_in();
  auto [port, token] = start_api();
  MockReply cloudflare = MockReply::html(403, "<html>Just a moment...</html>");
  cloudflare.headers.emplace_back("cf-mitigated", "challenge");
  MockReply reset;
  reset.reset_before_head = true;
  const struct {
    const char* name;
    MockReply reply;
    unsigned api_status;
    const char* kind;
    unsigned upstream;
    const char* message_start;
  } cases[] = {
      {"login refused", MockReply::json(401, R"({"detail":"expired"})"), 401, "auth_rejected", 401, ""},
      {"cloudflare", cloudflare, 502, "cloudflare", 403, ""},
      {"server error", MockReply::json(500, R"({"error":"boom"})"), 502, "http", 500,
       "The voice service answered HTTP 500"},
      {"connection reset", reset, 502, "network", 0, ""},
      {"not JSON", MockReply::html(200, "<p>hi</p>"), 400, "internal", 200, "响应不是 JSON:"},
  };
  for (const auto& c : cases) {
    chatgpt.set_reply(c.reply);
    auto reply =
        request(port, "POST", "/v1/transcribe", {bearer(token), {"Content-Type", "audio/wav"}}, "RIFF");
    EXPECT_EQ(reply.status, c.api_status) << c.name << ": " << reply.body;
    auto body = reply.json().as_object();
    EXPECT_EQ(body["kind"], c.kind) << c.name;
    if (c.upstream != 0) {
      EXPECT_EQ(body["status"], c.upstream) << c.name;
    } else {
      EXPECT_FALSE(body.contains("status")) << c.name;
    }
    EXPECT_TRUE(std::string(body["message"].as_string()).starts_with(c.message_start)) << body["message"];
    EXPECT_EQ(body["message"].as_string().find(login_token("plus")), json::string::npos)
        << "no token in a message";
  }
  sign_out();
  auto reply = request(port, "POST", "/v1/transcribe", {bearer(token)}, "RIFF");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json().as_object()["kind"], "auth_missing");
}

TEST_F(VoiceTest, RealtimeHandshakeAndPlans) {
  auto [port, token] = start_api();
  const std::string offer = R"({"sdp":"v=0 offer","voice":"alloy","instructions":"be brief"})";
  sign_in("pro");
  chatgpt.set_reply(MockReply::json(200, R"({"sdp":"v=0 answer","id":"rtc_123"})"));
  auto reply =
      request(port, "POST", "/v1/realtime/calls", {bearer(token), {"Content-Type", "text/plain"}}, offer);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"sdp":"v=0 answer","rtcId":"rtc_123"})");
  const auto seen = chatgpt.requests().back();
  EXPECT_EQ(seen.target, "/backend-api/realtime/calls");
  EXPECT_EQ(json::parse(seen.body), json::parse(offer));

  chatgpt.set_reply(MockReply::json(200, R"({"sdp":"v=0 answer"})"));
  EXPECT_EQ(request(port, "POST", "/v1/realtime/calls", {bearer(token)}, R"({"sdp":"o"})").body,
            R"({"sdp":"v=0 answer","rtcId":null})");
  EXPECT_EQ(call("voice_realtime_start", R"({"sdpOffer":"o"})"),
            json::parse(R"({"sdp":"v=0 answer","rtcId":null})"));

  const auto before = chatgpt.request_count();
  const struct {
    std::optional<std::string_view> plan;
    unsigned status;
    const char* kind;
  } plans[] = {{"free", 403, "plan_unsupported"}, {std::nullopt, 503, "plan_unknown"}};
  for (const auto& p : plans) {
    sign_in(p.plan);
    auto refused = request(port, "POST", "/v1/realtime/calls", {bearer(token)}, R"({"sdp":"o"})");
    EXPECT_EQ(refused.status, p.status);
    EXPECT_EQ(refused.json().as_object()["kind"], p.kind);
  }
  EXPECT_EQ(chatgpt.request_count(), before);
}

TEST_F(VoiceTest, WorkspacePolicyTurnsVoiceOff) {
  sign_in();
  disable_voice_by_policy();
  const auto policy = json::parse(R"({"kind":"internal","message":"Voice is disabled by workspace policy"})");
  EXPECT_EQ(call_failing("voice_transcribe", R"({"audioBase64":"AAAA"})"), policy);
  EXPECT_EQ(call_failing("voice_realtime_start", R"({"sdpOffer":"o"})"), policy);
  // The API still starts; its voice routes answer the policy.
  auto [port, token] = start_api();
  for (const auto* path : {"/v1/transcribe", "/v1/realtime/calls"}) {
    auto reply = request(port, "POST", path, {bearer(token), {"Content-Type", "application/json"}},
                         R"({"audio_base64":"AAAA","sdp":"o"})");
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(reply.json(), policy) << path;
  }
  EXPECT_EQ(chatgpt.request_count(), 0u);
  auto status = call("voice_status").as_object();
  EXPECT_EQ(status["auth"], true);
  EXPECT_EQ(status["policyAllowed"], false);
  EXPECT_EQ(status["planType"], "plus");
}

}  // namespace
}  // namespace larkspan::voice::testing
