/*
 * Drives the host side of a remote session without any socket: frames built by a phone client go
 * into handle_frame, and the returned Actions show what the host would do next. A session first
 * goes through hello, host hello and finish, and only then do sealed data frames count. The tests
 * cover that path, the fault sent or withheld at each stage, reassembly of segmented messages, the
 * splitting of replies and the removal of secret-like members. The small helpers pull the sent
 * frames, the end reason and the fault text out of an action list.
 */
#include "remote/session.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "phone_client.hpp"

namespace larkspan::remote::session {
namespace {

using testing::PhoneClient;

// Both ends of one pairing. Members initialise in declaration order, so psk has to stay first:
// host and phone are both built from it.
struct Pair {
  crypto::SecretBytes psk = *crypto::new_pairing_secret();
  RemoteSession host{psk, Clock::now()};
  PhoneClient phone{psk};
};

// Keeps the order of the SendToClient actions and drops other kinds, so an empty result means that
// nothing goes to the phone.
std::vector<std::string> sent(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    if (auto* s = std::get_if<SendToClient>(&a)) out.push_back(s->bytes);
  }
  return out;
}

// Gives the reason of the first EndSession action. nullopt means that these actions leave the
// session open.
std::optional<std::string> ended(const Actions& actions) {
  for (const auto& a : actions) {
    if (auto* e = std::get_if<EndSession>(&a)) return e->reason;
  }
  return std::nullopt;
}

// Looks at the first sent frame only. A fault frame is the type byte 17 (0x11) followed by its
// JSON, which is returned without that byte; any other outcome gives an empty string, so a
// comparison with the expected JSON fails.
std::string fault_of(const Actions& actions) {
  auto frames = sent(actions);
  if (frames.empty() || frames[0][0] != 17) return "";
  return frames[0].substr(1);
}

// Runs the full handshake. The order is fixed: the phone has to take in the host hello before it
// can build its finish frame. A failed ASSERT leaves only this helper, not the test that called
// it.
void establish(Pair& p, std::optional<std::string> name = std::nullopt) {
  auto ack = handle_frame(p.host, p.phone.hello(std::move(name)), Clock::now());
  ASSERT_EQ(sent(ack).size(), 1u);
  ASSERT_TRUE(p.phone.accept_host_hello(sent(ack)[0]));
  auto done = handle_frame(p.host, p.phone.finish(), Clock::now());
  // An accepted finish yields a single action, the start of the app-server; the phone gets no
  // frame in return.
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StartAppServer>(done[0]));
  ASSERT_TRUE(p.host.established());
}

TEST(RemoteSession, HandshakeThenMessagesBothWays) {
  Pair p;
  establish(p, std::string(70, 'x'));
  // The 70-character name given in the hello is cut to 64 rather than refused.
  EXPECT_EQ(p.host.client_name()->size(), 64u);
  auto frames =
      p.phone.seal(boost::json::parse(R"({"id":1,"method":"thread/start","params":{"b":1,"a":2}})"));
  auto actions = handle_frame(p.host, frames[0], Clock::now());
  ASSERT_EQ(actions.size(), 1u);
  // The text is compared, not the parsed value, so the forwarded message must also keep its member
  // order: "b" stays before "a".
  EXPECT_EQ(boost::json::serialize(std::get<ForwardToAppServer>(actions[0]).message),
            R"({"id":1,"method":"thread/start","params":{"b":1,"a":2}})");
  // A request for a method that may not pass is answered by the host itself with the JSON-RPC code
  // -32601 (method not found), sealed like any other reply. The session stays open.
  auto refused = handle_frame(p.host, p.phone.seal(boost::json::parse(R"({"id":2,"method":"fs/read"})"))[0],
                              Clock::now());
  ASSERT_EQ(sent(refused).size(), 1u);
  auto reply = p.phone.open(sent(refused)[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("error").at("code"), -32601);
  auto host_method = handle_frame(
      p.host, p.phone.seal(boost::json::parse(R"({"id":3,"method":"larkspan/x"})"))[0], Clock::now());
  EXPECT_EQ(std::get<LocalMethod>(host_method[0]).method, "larkspan/x");
  // The same refused method without an id is a notification. There is no id to answer to, so it is
  // dropped without a reply and without ending the session.
  auto notification =
      handle_frame(p.host, p.phone.seal(boost::json::parse(R"({"method":"fs/read"})"))[0], Clock::now());
  EXPECT_TRUE(notification.empty());
  EXPECT_TRUE(p.host.established());
}

// Each row is a first frame that breaks the handshake, with the exact fault JSON and the end
// reason it must produce.
TEST(RemoteSession, HandshakeFaultsCloseWithTheirCodes) {
  struct Case {
    std::function<std::string(PhoneClient&)> frame;
    std::string fault;
    std::string reason;
  };
  // The version must be the integer 1: 1.0, "1", 2 and a hello that is no object all give
  // unsupported_version, while text that does not parse gives bad_hello. The 0x10 row joins two
  // strings because the letter a is a hex digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {[](PhoneClient&) { return std::string(); }, R"({"v":1,"t":"fault","code":"bad_frame"})", "空帧"},
      {[](PhoneClient&) { return std::string("\x03{}"); }, R"({"v":1,"t":"fault","code":"unexpected_frame"})",
       "帧与当前握手阶段对不上"},
      {[](PhoneClient&) { return std::string("\x10") + std::string(40, 'a'); },
       R"({"v":1,"t":"fault","code":"unexpected_frame"})", "帧与当前握手阶段对不上"},
      {[](PhoneClient&) { return std::string("\x09{}"); }, R"({"v":1,"t":"fault","code":"unexpected_frame"})",
       "帧与当前握手阶段对不上"},
      {[](PhoneClient&) { return std::string("\x01not json"); }, R"({"v":1,"t":"fault","code":"bad_hello"})",
       "hello 不是 JSON"},
      {[](PhoneClient&) { return std::string("\x01{\"v\":1.0}"); },
       R"({"v":1,"t":"fault","code":"unsupported_version","supported":[1]})", "协议版本不认识"},
      {[](PhoneClient&) { return std::string("\x01{\"v\":\"1\"}"); },
       R"({"v":1,"t":"fault","code":"unsupported_version","supported":[1]})", "协议版本不认识"},
      {[](PhoneClient&) { return std::string("\x01{\"v\":2}"); },
       R"({"v":1,"t":"fault","code":"unsupported_version","supported":[1]})", "协议版本不认识"},
      {[](PhoneClient&) { return std::string("\x01[1]"); },
       R"({"v":1,"t":"fault","code":"unsupported_version","supported":[1]})", "协议版本不认识"},
      {[](PhoneClient& c) {
         // Starts from a genuine hello, with its type byte cut off for parsing, so that the
         // changed key is the only thing wrong with it.
         auto hello = boost::json::parse(c.hello().substr(1)).as_object();
         // The key is expected in unpadded base64, so one added "=" already makes the field
         // unusable.
         hello["e"] = std::string(hello["e"].as_string()) + "=";
         return "\x01" + boost::json::serialize(hello);
       },
       R"({"v":1,"t":"fault","code":"bad_hello"})", "hello 缺少临时公钥或随机数"},
      {[](PhoneClient& c) {
         auto hello = boost::json::parse(c.hello().substr(1)).as_object();
         // 43 unpadded base64 characters carry 258 bits, enough for a 32-byte key. The field
         // therefore passes the format check and fails later, in the key agreement, with bad_key
         // instead of bad_hello.
         hello["e"] = std::string(43, 'A');  // the all-zero point: no shared secret
         return "\x01" + boost::json::serialize(hello);
       },
       R"({"v":1,"t":"fault","code":"bad_key"})", "对端临时公钥不可用"},
  };
  for (const auto& c : cases) {
    // A fault closes the session for good, so each row needs a new pair.
    Pair p;
    auto actions = handle_frame(p.host, c.frame(p.phone), Clock::now());
    EXPECT_EQ(fault_of(actions), c.fault) << c.reason;
    EXPECT_EQ(ended(actions), c.reason);
    EXPECT_TRUE(p.host.closed());
    // Once closed, the host does not even answer a valid hello: the action list is empty, without
    // a second fault or end.
    EXPECT_TRUE(handle_frame(p.host, p.phone.hello(), Clock::now()).empty());
  }
}

TEST(RemoteSession, FinishFaultsAndTheClientErrorFrame) {
  {
    Pair p;
    p.phone.accept_host_hello(sent(handle_frame(p.host, p.phone.hello(), Clock::now()))[0]);
    // The argument makes the phone send a well-formed finish with a MAC that does not match, which
    // tells bad_mac apart from the malformed finish below.
    auto actions = handle_frame(p.host, p.phone.finish(true), Clock::now());
    EXPECT_EQ(fault_of(actions), R"({"v":1,"t":"fault","code":"bad_mac"})");
    EXPECT_EQ(ended(actions), "客户端 MAC 不对");
  }
  {
    Pair p;
    // The host cannot tell from a hello that the secret differs, so it still answers. The mismatch
    // first shows when the stranger checks the host's proof.
    crypto::SecretBytes other = *crypto::new_pairing_secret();
    PhoneClient stranger(other);
    auto ack = sent(handle_frame(p.host, stranger.hello(), Clock::now()));
    EXPECT_FALSE(stranger.accept_host_hello(ack[0]));  // the host proof does not check out either
  }
  {
    Pair p;
    handle_frame(p.host, p.phone.hello(), Clock::now());
    // A MAC that is a number is a malformed finish and is reported as bad_finish, before there is
    // anything to compare.
    auto actions = handle_frame(p.host, "\x03{\"mac\":5}", Clock::now());
    EXPECT_EQ(fault_of(actions), R"({"v":1,"t":"fault","code":"bad_finish"})");
  }
  {
    Pair p;
    handle_frame(p.host, p.phone.hello(), Clock::now());
    // After the first hello the host waits for a finish, so even a valid second hello is out of
    // place.
    auto second = handle_frame(p.host, p.phone.hello(), Clock::now());
    EXPECT_EQ(fault_of(second), R"({"v":1,"t":"fault","code":"unexpected_frame"})");
  }
  {
    Pair p;
    // 0x11 is the same type byte the host uses for its own faults. Such a frame ends the session
    // without an answer, so the two ends do not reply to faults with faults.
    auto actions = handle_frame(p.host, "\x11whatever", Clock::now());
    EXPECT_TRUE(sent(actions).empty());
    EXPECT_EQ(ended(actions), "对端报告握手失败");
  }
}

// After the handshake a bad data frame ends the session with one common reason and sends nothing,
// whatever the cause was.
TEST(RemoteSession, DataFrameFaultsEndTheSessionSilently) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(PhoneClient&)> frames;
  };
  // The arguments of seal_raw are sequence number, message id, segment index, segment count and
  // text. Apart from the rows about the sequence or a damaged frame, the sequence runs 0, 1, 2 as
  // required, so that the named defect is what the host trips over.
  const std::vector<Case> cases = {
      {"sequence 1 first", [](PhoneClient& c) { return std::vector{c.seal_raw(1, 0, 0, 1, "{}")}; }},
      {"replay",
       [](PhoneClient& c) {
         auto f = c.seal_raw(0, 0, 0, 1, "{}");
         return std::vector{f, f};
       }},
      {"bare header", [](PhoneClient& c) { return std::vector{c.seal_raw(0, 0, 0, 1, "{}").substr(0, 17)}; }},
      {"count 0", [](PhoneClient& c) { return std::vector{c.seal_raw(0, 0, 0, 0, "{}")}; }},
      {"tampered",
       [](PhoneClient& c) {
         auto f = c.seal_raw(0, 0, 0, 1, "{}");
         // Flips one bit behind the first 17 bytes, so the frame has its full length but no longer
         // authenticates.
         f[18] ^= 1;
         return std::vector{f};
       }},
      {"257 segments", [](PhoneClient& c) { return std::vector{c.seal_raw(0, 0, 0, 257, "{")}; }},
      {"duplicate segment",
       [](PhoneClient& c) {
         return std::vector{c.seal_raw(0, 0, 0, 2, "{"), c.seal_raw(1, 0, 0, 2, "{")};
       }},
      {"count changes",
       [](PhoneClient& c) {
         return std::vector{c.seal_raw(0, 0, 0, 2, "{"), c.seal_raw(1, 0, 1, 3, "}")};
       }},
      {"over 64 MiB",
       [](PhoneClient& c) {
         // Neither segment is over the limit alone; 40 MiB + 30 MiB = 70 MiB passes 64 MiB when
         // the second one arrives.
         return std::vector{c.seal_raw(0, 0, 0, 2, std::string(40u << 20, 'a')),
                            c.seal_raw(1, 0, 1, 2, std::string(30u << 20, 'a'))};
       }},
      {"five partial messages",
       [](PhoneClient& c) {
         std::vector<std::string> out;
         // Each message has segment 0 of 2 and so stays incomplete. Four such messages may wait at
         // once; the fifth ends the session.
         for (std::uint32_t id = 0; id < 5; ++id) out.push_back(c.seal_raw(id, id, 0, 2, "{"));
         return out;
       }},
  };
  for (const auto& c : cases) {
    Pair p;
    establish(p);
    Actions last;
    // Only the last frame's actions are kept. The reason must therefore come from that frame,
    // which also shows that the frames before it were accepted.
    for (const auto& frame : c.frames(p.phone)) last = handle_frame(p.host, frame, Clock::now());
    EXPECT_TRUE(sent(last).empty()) << c.name;
    EXPECT_EQ(ended(last), "数据帧解不开（重放、乱序或被改过）") << c.name;
    EXPECT_TRUE(p.host.closed()) << c.name;
  }
}

// Segments are placed by message id and index, not by arrival, and a message is handed on as soon
// as its last missing segment is there.
TEST(RemoteSession, SegmentsArriveInAnyOrderInterleavedAndNonJsonIsRefused) {
  Pair q;
  establish(q);
  std::vector<std::string> texts = {R"({"id":1,"method":"thread/list","params":{"p":"aaaaaaaa"}})",
                                    R"({"id":2,"method":"thread/read","params":{"q":"bbbbbbbb"}})"};
  std::vector<std::vector<std::string>> segments(2);
  for (int m = 0; m < 2; ++m) {
    // Cuts each text into 8-byte pieces. Both are 57 bytes long, which gives 8 segments, the last
    // with a single byte.
    for (std::size_t i = 0; i * 8 < texts[m].size(); ++i) segments[m].push_back(texts[m].substr(i * 8, 8));
  }
  std::vector<std::pair<int, std::size_t>> plan;
  // Counts down from the highest index and alternates the messages: (0,7), (1,7), (0,6), (1,6) and
  // so on. The test i-- > 0 lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = std::max(segments[0].size(), segments[1].size()); i-- > 0;) {
    if (i < segments[0].size()) plan.push_back({0, i});
    if (i < segments[1].size()) plan.push_back({1, i});
  }
  std::vector<std::string> forwarded;
  for (const auto& [m, i] : plan) {
    // The sequence number still rises by one per frame. Only the segment index is out of order, as
    // a gap in the sequence would end the session.
    auto frame = q.phone.seal_raw(q.phone.next_sequence++, static_cast<std::uint32_t>(m),
                                  static_cast<std::uint16_t>(i),
                                  static_cast<std::uint16_t>(segments[m].size()), segments[m][i]);
    for (const auto& action : handle_frame(q.host, frame, Clock::now())) {
      // std::get throws on any other kind of action, so a fault or an end in the middle of the run
      // fails the test.
      forwarded.push_back(boost::json::serialize(std::get<ForwardToAppServer>(action).message));
    }
  }
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), texts[0]), forwarded.end());
  EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), texts[1]), forwarded.end());

  // A message of 256 segments is accepted.
  const std::string head = R"({"id":9,"method":"thread/list","params":{"pad":")";
  // The 3 subtracted bytes are the closing quote and two braces. The text is exactly 4096 bytes,
  // which at 16 bytes per segment makes 256 segments, one below the refused 257.
  std::string big = head + std::string(4096 - head.size() - 3, 'x') + R"("}})";
  ASSERT_EQ(big.size(), 4096u);
  auto frames = q.phone.seal_text(big, 16);
  ASSERT_EQ(frames.size(), 256u);
  Actions last;
  for (const auto& f : frames) last = handle_frame(q.host, f, Clock::now());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ForwardToAppServer>(last[0]));

  // The frame itself opens correctly, but its text is no JSON. Unlike a broken data frame, this is
  // reported to the phone with a fault.
  auto bad = handle_frame(q.host, q.phone.seal_text("not json")[0], Clock::now());
  EXPECT_EQ(fault_of(bad), R"({"v":1,"t":"fault","code":"bad_payload"})");
}

TEST(RemoteSession, RepliesAreSegmentedAt256KiB) {
  Pair p;
  establish(p);
  // At exactly 262144 bytes the reply fits one frame; one byte more makes it two.
  for (std::size_t extra : {0u, 1u}) {
    // {"x":"..."} is 8 bytes of framing around the padding.
    boost::json::value message = {{"x", std::string(262'144 - 8 + extra, 'y')}};
    ASSERT_EQ(boost::json::serialize(message).size(), 262'144 + extra);
    auto frames = sent(seal_reply(p.host, message));
    EXPECT_EQ(frames.size(), 1u + extra);
    std::optional<boost::json::value> opened;
    // The phone yields a value only once the last segment is in, so after the loop the variable
    // holds the whole message.
    for (const auto& f : frames) opened = p.phone.open(f);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, message);
  }
  // This host has had no handshake and so has no session keys: sealing fails and ends the session.
  Pair fresh;
  auto early = seal_reply(fresh.host, boost::json::value(1));
  EXPECT_EQ(ended(early), "回包加密失败");
}

// Checks which members are taken out of a message, at any depth shown here, including objects
// inside a list.
TEST(RemoteSession, ScrubRemovesSecretLikeMembers) {
  auto message = boost::json::parse(
      R"({"id":1,"result":{"apiKey":"k","OPENAI_TOKEN":"t","env":{"A":"1"},"environment":"e","list":[{"env":"s","client_secret":"x","http-headers":{}}],"keep":1}})");
  ASSERT_TRUE(contains_secret_keys(message));
  // The value matters as well as the name: "env" goes when it holds an object but stays when it
  // holds a string. "environment" is kept, as names are not matched by a mere prefix.
  EXPECT_EQ(boost::json::serialize(strip_secret_keys(message)),
            R"({"id":1,"result":{"environment":"e","list":[{"env":"s"}],"keep":1}})");
  EXPECT_FALSE(contains_secret_keys(boost::json::parse(R"({"env":"s","environment":{"a":1},"tokens":3})")));
  struct Case {
    std::string key;
    bool secret;
  };
  // Case and the separator style make no difference: "private-key", "db_password" and
  // "accessKeyId" all count as secret. The plural "tokens" does not.
  for (const auto& c : std::vector<Case>{{"Authorization", true},
                                         {"proxy_authorization", true},
                                         {"ENV_KEY", true},
                                         {"refreshToken", true},
                                         {"db_password", true},
                                         {"passwd", true},
                                         {"private-key", true},
                                         {"accessKeyId", true},
                                         {"tokens", false},
                                         {"name", false}}) {
    EXPECT_EQ(redact_params(c.key, boost::json::value("v")), c.secret) << c.key;
  }
  // "envVars" follows the same rule as "env": it is redacted as an object and kept as a string.
  EXPECT_TRUE(redact_params("envVars", boost::json::object{}));
  EXPECT_FALSE(redact_params("envVars", boost::json::value("x")));
}

}  // namespace
}  // namespace larkspan::remote::session
