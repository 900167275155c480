/*
 * Runs the host's relay connection and reconnect loop against a FakeRelay, with PhoneClient acting
 * as the remote clients. Host owns the context, the stop token and the future of the connection
 * coroutine, while Phone wraps client payloads in relay frames under its own client id. Tests set
 * timings, environment and locator before start(), wait for the status to show progress, then
 * exchange frames from the test thread. Most of the host's state is observed through
 * context->status, which changes on runtime threads and is therefore polled with wait_for. A
 * connection ended by its stop token or a normal close yields a value, other endings a RelayError.
 */
#include "remote/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <random>

#include "base/runtime/runtime.hpp"
#include "fake_relay.hpp"
#include "phone_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote::relay {
namespace {

using testing::FakeRelay;
using testing::PhoneClient;
using testing::RelayBehaviour;
using namespace std::chrono_literals;

TEST(RemoteRelayUrl, MapsSchemesAndKeepsHostAndPort) {
  struct Case {
    std::string endpoint;
    std::string want;
  };
  // Surrounding spaces and the endpoint's own path are dropped, while host and port stay: "/base/"
  // gives way to "/api/remote/host". http becomes ws and https becomes wss. For a bad scheme, want
  // holds the error text instead of a URL.
  const std::vector<Case> cases = {
      {"  https://relay.example:8443/base/ ", "wss://relay.example:8443/api/remote/host?room=r1"},
      {"http://127.0.0.1:9", "ws://127.0.0.1:9/api/remote/host?room=r1"},
      {"wss://relay.example", "wss://relay.example/api/remote/host?room=r1"},
      {"ftp://relay.example", "中继地址无效：不支持的协议 ftp"},
  };
  for (const auto& c : cases) {
    auto url = relay_ws_url(c.endpoint, "r1");
    EXPECT_EQ(url ? *url : url.error().display(), c.want) << c.endpoint;
  }
  EXPECT_EQ(classify_relay_error(401, "{\"error\":\"unauthorized\"}").kind, RelayError::Kind::Rejected);
  EXPECT_EQ(classify_relay_error(401, "{\"error\":\"unauthorized\"}").display(),
            "中继拒绝连接：中继不接受当前访问密钥。请在设置页重新生成密钥。\n本机已停止连接。处理后，请先关闭"
            "再打开「允许连接」。");
  // The status and the lowercase word are both needed for Rejected. A 401 saying "Unauthorized"
  // and a 403 saying "unauthorized" stay ordinary HTTP failures, which matters because a rejection
  // ends the reconnect loop.
  EXPECT_EQ(classify_relay_error(401, "Unauthorized").display(), "无法连接中继：HTTP 401");
  EXPECT_EQ(classify_relay_error(403, "unauthorized").display(), "无法连接中继：HTTP 403");
}

TEST(RemoteRelayStatus, FramesAndStatusFields) {
  ClientId id{};
  id[0] = 7;
  // A relay frame is one kind byte, a 16-byte client id and the payload, so an empty payload gives
  // 17 bytes. The next check has 2, then 7 and fifteen zeros for the id, then "ab".
  EXPECT_EQ(relay_frame(1, id, "").size(), 17u);
  EXPECT_EQ(relay_frame(2, id, "ab"), std::string("\x02\x07") + std::string(15, '\0') + "ab");
  RelayStatus status;
  status.set_last_error("e");
  // Not connected yet, so the error has to survive this call; mark_connected below is what clears
  // it.
  status.clear_error_if_connected();
  EXPECT_EQ(status.last_error(), "e");
  status.mark_connected();
  EXPECT_FALSE(status.last_error());
  status.set_clients({"a", "b"});
  EXPECT_EQ(status.client_count.load(), 2u);
  status.set_last_error("x");
  // Disconnecting drops both the error recorded while connected and the client names.
  status.mark_disconnected();
  EXPECT_FALSE(status.last_error());
  EXPECT_TRUE(status.connected_clients().empty());
  status.set_clients({});
  EXPECT_EQ(status.client_count.load(), 0u);
}

/// One host connection to a fake relay, run on a strand of the shared runtime.
struct Host {
  explicit Host(const std::string& endpoint, RelayTimings timings = {}) {
    // Members are initialised before this body runs, so the temporary home already exists. It is
    // declared before context and so also outlives it.
    context = build_host_context(
        {endpoint, LK_FAKE_CODEX_APP_SERVER, home.path() / ".codex", *crypto::new_pairing_secret()});
    // Replaces the lookup of the Codex tool with the fake server's path. A test may swap it again,
    // as long as it does so before start().
    context->codex_locator = []() -> std::expected<std::filesystem::path, std::string> {
      return std::filesystem::path(LK_FAKE_CODEX_APP_SERVER);
    };
    context->timings = timings;
  }
  void start() {
    // The strand keeps the connection coroutine's own steps from running at the same time on a
    // multi-threaded runtime.
    outcome = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                    run_relay_connection(context, stop), boost::asio::use_future);
  }
  // Call once for each start(), because get() empties the future. On a timeout it records a
  // failure and asks the connection to stop, but get() still blocks until the coroutine has really
  // ended.
  RelayOutcome finish(std::chrono::milliseconds limit = 10s) {
    if (outcome.wait_for(limit) != std::future_status::ready) {
      stop->stop();
      ADD_FAILURE() << "connection did not end";
    }
    return outcome.get();
  }
  larkspan::testing::TempHome home;
  std::shared_ptr<RelayHostContext> context;
  std::shared_ptr<StopToken> stop = std::make_shared<StopToken>();
  std::future<RelayOutcome> outcome;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

/// A paired client talking through the fake relay.
struct Phone {
  Phone(FakeRelay& relay, const crypto::SecretBytes& psk, std::uint8_t id_byte) : relay(relay), client(psk) {
    // The other 15 bytes stay zero, so phones on the same relay need different id bytes.
    id[0] = id_byte;
  }
  void send(const std::string& payload) { relay.send(relay_frame(1, id, payload)); }
  std::optional<std::string> next_payload() {
    auto frame = relay.receive();
    if (!frame) return std::nullopt;
    // A frame meant for another client fails the test here. Tests where several clients get
    // traffic use next_payload_for instead.
    EXPECT_EQ(frame->substr(1, 16), std::string(reinterpret_cast<const char*>(id.data()), 16));
    return frame->substr(17);
  }
  bool pair(std::optional<std::string> name) {
    send(client.hello(std::move(name)));
    auto ack = next_payload();
    if (!ack || !client.accept_host_hello(*ack)) return false;
    // Returns without waiting for the host's verdict on the finish. If the host refuses the
    // session afterwards, pair() is still true and the fault arrives as the next payload.
    send(client.finish());
    return true;
  }
  // Returns the first whole message that opens and does not compare ids, so have one request
  // outstanding at a time. A fault or otherwise unreadable frame is skipped like an incomplete
  // one, and the loop goes on until the relay delivers nothing more, which gives a null value.
  boost::json::value call(const std::string& request) {
    for (auto& frame : client.seal(boost::json::parse(request))) send(frame);
    for (;;) {
      auto payload = next_payload();
      if (!payload) return nullptr;
      if (auto message = client.open(*payload)) return *message;
    }
  }
  FakeRelay& relay;
  PhoneClient client;
  ClientId id{};
};

TEST(RemoteRelayConnection, PairedClientsReachTheirAppServerThroughTheFilter) {
  FakeRelay relay;
  Host host(relay.endpoint());
  // Must be set before a phone pairs, because the app server that writes this log is started for a
  // paired session and takes the path from its environment.
  larkspan::testing::ScopedEnv log("FAKE_APP_SERVER_LOG", (host.home.path() / "app-server.log").string());
  host.start();
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected.load(); }));
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The room travels in the URL, while the authenticator goes in the WebSocket subprotocol list
  // and so stays out of the request target.
  EXPECT_EQ(requests[0].target, "/api/remote/host?room=" + host.context->room_id);
  EXPECT_EQ(requests[0].protocol, "lks1, auth." + std::string(host.context->relay_authenticator.view()));

  // A stranger with the wrong finish proof is refused.
  Phone stranger(relay, host.context->pre_shared_key, 9);
  // This stranger holds the right key, so the host's hello verifies; the flipped bit in the finish
  // is what gets it refused.
  stranger.send(stranger.client.hello());
  auto ack = stranger.next_payload();
  ASSERT_TRUE(ack && stranger.client.accept_host_hello(*ack));
  stranger.send(stranger.client.finish(true));
  // Faults are sent unencrypted, as byte 0x11 and JSON, so the raw payload can be compared without
  // client.open.
  EXPECT_EQ(stranger.next_payload(), "\x11{\"v\":1,\"t\":\"fault\",\"code\":\"bad_mac\"}");

  Phone phone(relay, host.context->pre_shared_key, 1);
  ASSERT_TRUE(phone.pair("phone"));
  auto init =
      phone.call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"t"}}})");
  EXPECT_EQ(init.at("result").at("userAgent"), "fake-codex/0.77.0");
  auto echoed = phone.call(R"({"id":2,"method":"thread/start","params":{"b":1,"a":2}})");
  // "b" comes before "a" to show that forwarding keeps the order of members instead of sorting
  // them.
  EXPECT_EQ(boost::json::serialize(echoed.at("result")),
            R"({"method":"thread/start","params":{"b":1,"a":2},"environment":"kept"})");
  auto refused = phone.call(R"({"id":3,"method":"thread/shellCommand","params":{}})");
  EXPECT_EQ(refused.at("error").at("code"), -32601);
  EXPECT_EQ(refused.at("error").at("message"), "thread/shellCommand is not available over remote access");
  EXPECT_EQ(refused.at("error").at("data").at("reason"), "denied_by_larkspan");
  auto info = phone.call(R"({"id":4,"method":"larkspan/host/info"})");
  // The same count as in the published deny list that the method filter test checks, so the two
  // numbers change together.
  EXPECT_EQ(info.at("result").at("policyDenied").as_array().size(), 25u);
  EXPECT_EQ(info.at("result").at("platform"), "linux");
  auto unknown = phone.call(R"({"id":5,"method":"larkspan/unknown"})");
  // The host answers an unknown name under its own prefix itself, with an error, rather than
  // passing it to the app server.
  EXPECT_EQ(unknown.at("error").at("message"), "larkspan/unknown is not a host method");
  auto projects = phone.call(R"({"id":6,"method":"larkspan/projects/list"})");
  EXPECT_EQ(boost::json::serialize(projects.at("result")), R"({"projects":[],"assignments":{}})");
  // The name comes from the phone's hello. The stranger is absent because its handshake never
  // completed.
  EXPECT_TRUE(wait_for(
      [&] { return host.context->status->connected_clients() == std::vector<std::string>{"phone"}; }));

  // The child saw each forwarded message re-serialised on one line, in order.
  const auto lines = larkspan::testing::read_file(host.home.path() / "app-server.log");
  // Two lines for six requests: the refused call 3 and the host methods 4 to 6 must not reach the
  // child.
  EXPECT_EQ(lines, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"t"}}})"
                   "\n"
                   R"({"id":2,"method":"thread/start","params":{"b":1,"a":2}})"
                   "\n");

  // The child exits: the client gets the app-server fault and its session ends.
  for (auto& frame : phone.client.seal(
           boost::json::parse(R"({"id":7,"method":"thread/archive","params":{"exit":true}})"))) {
    phone.send(frame);
  }
  auto fault = phone.next_payload();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->substr(0, 1), "\x11");
  EXPECT_EQ(boost::json::parse(fault->substr(1)).at("code"), "app_server_unavailable");
  EXPECT_TRUE(wait_for([&] { return host.context->status->connected_clients().empty(); }));

  host.stop->stop();
  EXPECT_TRUE(host.finish().has_value());
}

TEST(RemoteRelayConnection, AMissingCodexToolRefusesTheSessionAndTheTableHasLimits) {
  FakeRelay relay;
  RelayTimings timings;
  // Short timings make the sweep quick. They are copied into the context by Host's constructor, so
  // set them before creating it.
  timings.tick = 100ms;
  timings.handshake_limit = 150ms;
  Host host(relay.endpoint(), timings);
  const std::string missing = "找不到可用的 Codex CLI（上次使用 /gone/codex）。请先在「诊断」里检查运行时。";
  host.context->codex_locator = [missing]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(missing);
  };
  host.start();
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected.load(); }));
  Phone phone(relay, host.context->pre_shared_key, 1);
  ASSERT_TRUE(phone.pair("phone"));
  auto fault = phone.next_payload();
  ASSERT_TRUE(fault);
  // The phone gets a general message, while the full text with the local path goes to the host's
  // own status, checked below. Members are serialised in insertion order, so the order in this
  // list is part of the comparison.
  EXPECT_EQ(*fault, "\x11" + boost::json::serialize(boost::json::object{
                                 {"v", 1},
                                 {"t", "fault"},
                                 {"code", "app_server_unavailable"},
                                 {"message", "桌面端无法启动 Codex。请在桌面端的「远程接入」页查看原因。"}}));
  EXPECT_EQ(host.context->status->last_error(), missing);

  // A handshake left unfinished past its limit is swept: the late finish meets a fresh session.
  Phone slow(relay, host.context->pre_shared_key, 2);
  slow.send(slow.client.hello());
  auto ack = slow.next_payload();
  ASSERT_TRUE(ack && slow.client.accept_host_hello(*ack));
  // Longer than the 150 ms limit plus a 100 ms tick, with room for a slow machine. A shorter sleep
  // could let the finish arrive while the handshake is still open.
  std::this_thread::sleep_for(400ms);
  slow.send(slow.client.finish());
  EXPECT_EQ(slow.next_payload(), "\x11{\"v\":1,\"t\":\"fault\",\"code\":\"unexpected_frame\"}");

  host.stop->stop();
  EXPECT_TRUE(host.finish().has_value());
}

/// The next payload the host sent to `id`, skipping what it sent to other clients.
std::optional<std::string> next_payload_for(FakeRelay& relay, const ClientId& id,
                                            std::chrono::milliseconds limit = 10s) {
  const std::string wanted(reinterpret_cast<const char*>(id.data()), id.size());
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = relay.receive(50ms);
    // A frame for another client is taken off the relay and lost here. Do not wait for one phone
    // while another's reply is still expected.
    if (frame && frame->size() >= 17 && frame->substr(1, 16) == wanted) return frame->substr(17);
  }
  return std::nullopt;
}

/// A paired client that reads only what the host sends to it.
struct CrowdedPhone : Phone {
  using Phone::Phone;
  bool pair_among_others() {
    send(client.hello("phone"));
    auto ack = next_payload_for(relay, id);
    if (!ack || !client.accept_host_hello(*ack)) return false;
    send(client.finish());
    return true;
  }
  boost::json::value call_among_others(const std::string& request) {
    for (auto& frame : client.seal(boost::json::parse(request))) send(frame);
    for (;;) {
      auto payload = next_payload_for(relay, id);
      if (!payload) return nullptr;
      if (auto message = client.open(*payload)) return *message;
    }
  }
};

// Hellos from thousands of client ids that never finish their handshake fill only the quota
// of half-open sessions, each newcomer pushing out the oldest: a phone paired before the flood
// keeps its session, and one that pairs right after it gets in at once.
TEST(RemoteRelayConnection, AHelloFloodDoesNotKeepThePairedPhoneOut) {
  FakeRelay relay;
  Host host(relay.endpoint());
  host.start();
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected.load(); }));
  CrowdedPhone before(relay, host.context->pre_shared_key, 1);
  ASSERT_TRUE(before.pair_among_others());
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected_clients().size() == 1; }));

  std::mt19937_64 random(7);
  // Has an unrelated pairing secret, which a hello does not use, so the host cannot tell at this
  // stage. One hello serves for all 2000 ids because the ids are part of the relay frame and not
  // of the hello.
  PhoneClient stranger(*crypto::new_pairing_secret());
  const auto hello = stranger.hello();
  for (int i = 0; i < 2000; ++i) {
    ClientId id{};
    // The fixed seed makes the ids the same on each run.
    for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
    id[0] = 0xF0;  // never one of the phones' ids
    relay.send(relay_frame(1, id, hello));
  }
  CrowdedPhone after(relay, host.context->pre_shared_key, 2);
  const auto started = std::chrono::steady_clock::now();
  // Answers to the flood may still be queued ahead of this phone's, hence the reading methods that
  // skip other clients' frames.
  ASSERT_TRUE(after.pair_among_others());
  const auto info = after.call_among_others(R"({"id":1,"method":"larkspan/host/info"})");
  EXPECT_EQ(info.at("result").at("platform"), "linux");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The reply can be opened only with the keys and counters of the session made before the flood,
  // so a replaced session would fail here.
  EXPECT_EQ(before.call_among_others(R"({"id":1,"method":"larkspan/host/info"})").at("result").at("platform"),
            "linux");
  host.stop->stop();
  EXPECT_TRUE(host.finish().has_value());
}

// A paired client's messages left in pieces are bounded: by bytes across the connection's
// sessions (the session that passes the budget ends) and by time (an old partial message
// ends its session at the next sweep).
TEST(RemoteRelayConnection, PartialMessagesHaveAByteBudgetAndATimeLimit) {
  FakeRelay relay;
  RelayTimings timings;
  timings.tick = 100ms;
  // With a sweep every 100 ms, a partial message should be gone roughly 300 to 400 ms after it
  // began, well inside the 3 s waited for below.
  timings.partial_message_limit = 300ms;
  Host host(relay.endpoint(), timings);
  host.start();
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected.load(); }));

  // Four messages of 256 segments, each sent but for its last segment.
  CrowdedPhone hoarder(relay, host.context->pre_shared_key, 1);
  ASSERT_TRUE(hoarder.pair_among_others());
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected_clients().size() == 1; }));
  const std::string segment(session::kSegmentSize, 'x');
  std::uint64_t sent = 0;
  bool ended = false;
  for (std::uint32_t message = 0; message < 4 && !ended; ++message) {
    // Stops at index 254 of a declared 256 segments, so no message completes and the host has to
    // keep the pieces. The sequence number is advanced by hand because seal_raw does not do it,
    // and a gap would be a fault of its own.
    for (std::uint16_t index = 0; index + 1 < 256 && !ended; ++index) {
      hoarder.send(hoarder.client.seal_raw(hoarder.client.next_sequence++, message, index, 256, segment));
      sent += segment.size();
      // Looks at the status after 32 segments, at index 31, 63 and so on, since waiting up to 200
      // ms after each one would make the test far slower.
      if (index % 32 == 31) {
        // The host ends a session without a word: a frame after it meets a fresh session.
        ended = wait_for([&] { return host.context->status->connected_clients().empty(); }, 200ms);
      }
    }
  }
  EXPECT_TRUE(ended) << sent << " bytes in pieces kept";
  // The extra 32 segments match the step between two looks at the status: that many may be sent
  // before the loop can notice the end.
  EXPECT_LE(sent, kReassemblyBudgetBytes + 32 * session::kSegmentSize);

  CrowdedPhone slow(relay, host.context->pre_shared_key, 2);
  ASSERT_TRUE(slow.pair_among_others());
  ASSERT_TRUE(wait_for([&] { return host.context->status->connected_clients().size() == 1; }));
  // A single byte of a two-segment message, far from any byte budget, so age is what must end this
  // session.
  slow.send(slow.client.seal_raw(slow.client.next_sequence++, 0, 0, 2, "{"));
  EXPECT_TRUE(wait_for([&] { return host.context->status->connected_clients().empty(); }, 3s));
  host.stop->stop();
  // Ending sessions must leave the relay connection itself in order, so the stop still yields a
  // value.
  EXPECT_TRUE(host.finish().has_value());
}

TEST(RemoteRelayConnection, CloseCodesAndRefusalsEndTheConnectionAsTheyShould) {
  {
    FakeRelay relay;
    Host host(relay.endpoint());
    host.start();
    // The close code can reach the host only over an upgraded connection, so wait for the upgrade
    // first.
    ASSERT_TRUE(wait_for([&] { return relay.upgrades() == 1; }));
    relay.close(4002);
    auto outcome = host.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, RelayError::Kind::KeyInUseElsewhere);
  }
  {
    FakeRelay relay;
    Host host(relay.endpoint());
    host.start();
    ASSERT_TRUE(wait_for([&] { return relay.upgrades() == 1; }));
    // Five frames the host must ignore: text, a binary frame one byte short of the 17-byte header,
    // a control frame holding an array, a client_left for an id that never connected, and an
    // unknown kind. If one of them broke the connection, the outcome below would be an error
    // instead of the value a close with 1000 gives.
    relay.send_text("hello");
    relay.send(std::string(16, '\x01'));
    relay.send(std::string("\x02") + std::string(16, '\0') + "[1]");
    relay.send(std::string("\x02") + std::string(16, '\0') + R"({"t":"client_left"})");
    relay.send(std::string("\x05") + std::string(16, '\0'));
    relay.close(1000);
    EXPECT_TRUE(host.finish().has_value());
  }
  struct Refusal {
    RelayBehaviour behaviour;
    RelayError::Kind kind;
    std::string display;
  };
  // The 1000 trailing spaces check that a long body is still recognised as a rejection. In the
  // last row the relay never answers; its text says 20 seconds although the limit below is 300 ms,
  // because the wording does not follow connect_limit.
  const std::vector<Refusal> refusals = {
      {{401, "{\"error\":\"unauthorized\"}" + std::string(1000, ' ')},
       RelayError::Kind::Rejected,
       "中继拒绝连接：中继不接受当前访问密钥。请在设置页重新生成密钥。\n本机已停止连接。处理后，请先关闭再打"
       "开「允许连接」。"},
      {{403, "forbidden"}, RelayError::Kind::Connect, "无法连接中继：HTTP 403"},
      {{0, "", true}, RelayError::Kind::Connect, "无法连接中继：中继在 20 秒内未响应"},
  };
  for (const auto& c : refusals) {
    FakeRelay relay(c.behaviour);
    RelayTimings timings;
    timings.connect_limit = 300ms;
    Host host(relay.endpoint(), timings);
    host.start();
    auto outcome = host.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().display(), c.display);
  }
}

// With a unit of 20 ms the pauses are 1, 2, 4, 8, 16, 30 and 30 units: the sixth would be 32 but
// is capped at 30, which gives 600 ms.
TEST(RemoteReconnectLoop, BacksOffByDoublingUpToThirtyUnitsAndStopsOnRejection) {
  RelayBehaviour forbidden;
  forbidden.reject_status = 403;
  FakeRelay relay(forbidden);
  RelayTimings timings;
  timings.backoff_unit = 20ms;
  Host host(relay.endpoint(), timings);
  auto loop = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                    reconnect_loop(host.context, host.stop), boost::asio::use_future);
  // Eight requests give the seven gaps measured below. The pauses add up to 1820 ms, so 10 s
  // leaves ample room.
  ASSERT_TRUE(wait_for([&] { return relay.requests().size() >= 8; }, 10s));
  host.stop->stop();
  // The stop most likely falls within a 600 ms pause, and the loop must still end promptly.
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.context->status->last_error(), "无法连接中继：HTTP 403");
  const auto requests = relay.requests();
  const std::vector<long> pauses = {20, 40, 80, 160, 320, 600, 600};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    const long gap = requests[i + 1].at_ms - requests[i].at_ms;
    // The lower bound allows 5 ms for clock rounding. The upper one is wide because a gap also
    // includes the connection attempt itself.
    EXPECT_GE(gap, pauses[i] - 5) << i;
    EXPECT_LT(gap, pauses[i] + 250) << i;
  }

  RelayBehaviour unauthorized;
  unauthorized.reject_status = 401;
  unauthorized.reject_body = "unauthorized";
  FakeRelay rejecting(unauthorized);
  Host rejected(rejecting.endpoint(), timings);
  auto ended =
      boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                            reconnect_loop(rejected.context, rejected.stop), boost::asio::use_future);
  // Nobody calls stop here: the loop has to end by itself on a rejection, after a single request,
  // since trying again with the same key would be refused again.
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rejecting.requests().size(), 1u);
  EXPECT_FALSE(rejected.context->status->connected.load());
}

TEST(RemoteRelayConnection, HeartbeatPingsThreeTimesThenGivesUp) {
  RelayBehaviour raw;
  // In this mode the relay records incoming frames with their opcode and time and leaves pings
  // unanswered.
  raw.raw = true;
  FakeRelay relay(raw);
  RelayTimings timings;
  timings.tick = 150ms;
  // Three ticks of 150 ms: pings go out at about 150, 300 and 450 ms, then the host gives up.
  // Changing either value changes the number of pings expected below.
  timings.silence_limit = 450ms;
  Host host(relay.endpoint(), timings);
  host.start();
  auto outcome = host.finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "中继连接已断开：中继已停止响应心跳");
  std::vector<long> pings;
  for (const auto& [opcode, ms] : relay.raw_frames()) {
    // 0x9 is the WebSocket opcode for a ping; other frames, such as a close, are left out of the
    // count.
    if (opcode == 0x9) pings.push_back(ms);
  }
  ASSERT_EQ(pings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Ping times must fall within 130 to 270, 280 to 420 and 430 to 570 ms. The windows do not
    // overlap, so a skipped or doubled tick is noticed.
    EXPECT_GE(pings[i], static_cast<long>(150 * (i + 1)) - 20);
    EXPECT_LT(pings[i], static_cast<long>(150 * (i + 1)) + 120);
  }
}

}  // namespace
}  // namespace larkspan::remote::relay
