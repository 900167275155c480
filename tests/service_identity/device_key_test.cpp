// The device key: created only when a signature is first needed, reused across
// restarts, private and sealed on disk, set aside when corrupt; signatures a
// loopback service can check with the public key; the service's rejection codes,
// its clock and the keys of a claim.
#include "service_identity/device_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/notices.hpp"
#include "net/http_client/http_client.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::service_identity::device_key {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

// Whole seconds since the Unix epoch, the same unit as the timestamp header, so the two can be
// subtracted directly.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives each test its own home and puts the settings and the key module back to their starting
// state on both sides of it. The home is a member, so it is built before SetUp and removed after
// TearDown, and both resets run while it exists.
class DeviceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    testing::reset();
  }
  void TearDown() override {
    testing::reset();
    settings::testing::reset_settings_store();
  }
  // Puts the mock service in force as the data plane origin and leaves the control plane text
  // empty. Signing depends on this, because a URL off the service gets no headers. A failed
  // assertion here returns from this helper, not from the test that called it.
  void use_loopback_service(const MockUpstream& service) {
    ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", service.base_url()}));
  }
  larkspan::testing::TempHome home;
};

/// What a service does with the three headers: rebuild the signed text and check it.
bool signature_verifies(const SeenRequest& seen, std::string_view public_key_b64) {
  auto signature = seen.header(kSignatureHeader);
  auto timestamp = seen.header(kTimestampHeader);
  auto nonce = seen.header(kNonceHeader);
  // A request without one of the three headers counts as unsigned and gives false, so a handler
  // can pass it whatever arrives.
  if (!signature || !timestamp || !nonce) return false;
  // The signature and the public key travel as base64 text, while the check below works on raw
  // bytes.
  auto raw_signature = base64::decode(*signature);
  auto raw_key = base64::decode(public_key_b64);
  if (!raw_signature || !raw_key) return false;
  // The signed text is rebuilt from what arrived, in the signer's argument order: method, target,
  // timestamp, nonce, body. The target is the path with its query, without scheme or host.
  return crypto::ed25519_verify(
      *raw_key, signing_text(seen.method, seen.target, *timestamp, *nonce, seen.body), *raw_signature);
}

TEST_F(DeviceKey, KeyIsMadeOnFirstSignatureAndKeptAcrossRestarts) {
  MockUpstream service;
  use_loopback_service(service);
  // Naming a service creates no key. The file is looked for again after the two calls that have
  // nothing to sign, so the signature further down is what creates it.
  EXPECT_FALSE(fs::exists(key_file_path()));

  // Nothing to sign: no credential, or a URL off the service.
  EXPECT_TRUE(signature_headers("GET", service.base_url() + "/v1/x", "", "").empty());
  EXPECT_TRUE(signature_headers("GET", "https://example.com/v1/x", "tok", "").empty());
  EXPECT_FALSE(fs::exists(key_file_path()));

  auto headers = signature_headers("POST", service.base_url() + "/v1/x?a=1", "tok", "{}");
  // The size is asserted first because the lines below index the list. The order is part of what
  // is tested: signature, timestamp, nonce.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].first, kSignatureHeader);
  EXPECT_EQ(headers[1].first, kTimestampHeader);
  EXPECT_EQ(headers[2].first, kNonceHeader);
  ASSERT_TRUE(fs::exists(key_file_path()));

  struct stat st {};
  ASSERT_EQ(::stat(key_file_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = load_key_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->keys.size(), 1u);
  EXPECT_TRUE(file->keys[0].private_key.starts_with("lkdp1:")) << "the private key is sealed on disk";
  const std::string first_public = file->keys[0].public_key;

  // The reset drops what the module holds in memory and leaves the file alone. An equal public key
  // afterwards therefore means the key was read back from disk, not made anew.
  testing::reset();  // a restart
  auto again = signature_headers("POST", service.base_url() + "/v1/x", "tok", "{}");
  ASSERT_EQ(again.size(), 3u);
  auto reloaded = load_key_file();
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->keys.size(), 1u);
  EXPECT_EQ(reloaded->keys[0].public_key, first_public);
  EXPECT_NE(headers[2].second, again[2].second) << "every signature has its own nonce";
}

TEST_F(DeviceKey, AWebSocketUrlIsSignedAsItsHttpTwinWouldBe) {
  MockUpstream service;
  use_loopback_service(service);
  const std::string authority = service.base_url().substr(std::string_view("http://").size());
  struct Case {
    std::string url;
    bool signed_;
  };
  // The service here is plain http, so ws matches it in either letter case. The same authority
  // under wss counts as https, which is another origin.
  const Case cases[] = {
      {"ws://" + authority + "/desktop/v1/egress/tunnel?host=%3A%3A1&port=443", true},
      {"WS://" + authority + "/desktop/v1/egress/tunnel?host=a&port=80", true},
      // Off the service: TLS to the service's host and port, another port, another host.
      {"wss://" + authority + "/desktop/v1/egress/tunnel?host=a&port=443", false},
      {"ws://127.0.0.1:1/desktop/v1/egress/tunnel?host=a&port=443", false},
      {"wss://example.com/desktop/v1/egress/tunnel?host=a&port=443", false},
  };
  for (const auto& c : cases) {
    // A URL on the service gets the full set of three headers and one off it gets none; there is
    // no partial signature.
    EXPECT_EQ(signature_headers("GET", c.url, "tok", "").size(), c.signed_ ? 3u : 0u) << c.url;
  }
  // What is signed is the handshake's own path and query.
  auto headers = signature_headers("GET", cases[0].url, "tok", "");
  ASSERT_EQ(headers.size(), 3u);
  // Asked for after the signature was made, this must return the public half of the key that
  // signed for the same token.
  auto public_key = public_key_for("tok");
  ASSERT_TRUE(public_key);
  SeenRequest handshake;
  handshake.method = "GET";
  // The query keeps its percent escapes. Were %3A%3A1 decoded to ::1 before signing, the signed
  // text would differ from the target on the wire and the check would fail.
  handshake.target = "/desktop/v1/egress/tunnel?host=%3A%3A1&port=443";
  handshake.headers = headers;
  EXPECT_TRUE(signature_verifies(handshake, *public_key));
}

TEST_F(DeviceKey, CorruptKeyFileIsSetAsideAndReplaced) {
  MockUpstream service;
  use_loopback_service(service);
  fs::create_directories(home.data_dir());
  // The file is written before the module has loaded a key, so the first read meets text that is
  // not JSON.
  larkspan::testing::write_file(key_file_path(), "{not json");
  EXPECT_FALSE(load_key_file()) << "loading reports the corrupt file";
  // Signing goes on where loading reported an error: the bad file is moved away, a new key is
  // written and the usual three headers come back.
  EXPECT_EQ(signature_headers("GET", service.base_url() + "/", "tok", "").size(), 3u);
  auto file = load_key_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->keys.size(), 1u);
  int aside = 0;
  // The bad file is kept under the key file's name plus ".corrupt-" and a suffix. Its content must
  // be unchanged, and the count of one shows that the failed load and the signature did not each
  // leave a copy.
  for (const auto& entry : fs::directory_iterator(home.data_dir())) {
    if (entry.path().filename().string().starts_with(std::string(kKeyFileName) + ".corrupt-")) {
      ++aside;
      EXPECT_EQ(larkspan::testing::read_file(entry.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(DeviceKey, LoopbackServiceVerifiesTheSignedRequest) {
  MockUpstream service;
  use_loopback_service(service);
  // The home is empty, so this call makes the key itself. The request signed below for the same
  // token must use that key, or the handler answers 401.
  auto public_key = public_key_for("tok");
  ASSERT_TRUE(public_key);
  // The handler turns the check into a status, so the 200 expected below is the verdict on the
  // signature. It holds public_key by reference, which is declared before the request is sent and
  // outlives it.
  service.set_handler([&](const SeenRequest& seen) {
    return signature_verifies(seen, *public_key) ? MockReply::json(200, "{}") : MockReply::json(401, "{}");
  });

  http_client::Request request;
  request.method = "POST";
  request.url = service.base_url() + "/desktop/v1/egress/whoami?x=1";
  request.body = R"({"hello":"world"})";
  request.headers.set("authorization", "Bearer tok");
  // Signing comes after method, URL and body are set, because it covers all three; a later change
  // to one of them would break the signature. The token is passed separately from the
  // authorization header.
  sign_request_builder(request, "tok");
  auto client = http_client::Client::build({});
  ASSERT_TRUE(client);
  // The coroutine runs on the runtime's executor while get() blocks this thread until it ends.
  // That wait is what lets the lambda use client and request by reference.
  auto status = boost::asio::co_spawn(
                    runtime::executor(),
                    [&]() -> boost::asio::awaitable<std::uint16_t> {
                      auto reply = co_await client->send(request);
                      // A failed send becomes status 0, so it shows up as a mismatch with 200 and
                      // no empty reply is read.
                      co_return reply ? reply->status() : 0;
                    },
                    boost::asio::use_future)
                    .get();
  EXPECT_EQ(status, 200);
  ASSERT_EQ(service.request_count(), 1u);
  const auto seen = service.requests()[0];
  // The same headers over another body or path do not verify.
  SeenRequest tampered = seen;
  // Each variant starts from a fresh copy of the request seen, so just one field differs from what
  // was signed.
  tampered.body = R"({"hello":"mallory"})";
  EXPECT_FALSE(signature_verifies(tampered, *public_key));
  tampered = seen;
  tampered.target = "/desktop/v1/egress/whoami?x=2";
  EXPECT_FALSE(signature_verifies(tampered, *public_key));
  // The timestamp header is decimal text in Unix seconds. Five seconds of slack cover the time
  // between signing and this line.
  const auto stamp = std::stoll(*seen.header(kTimestampHeader));
  EXPECT_LE(std::llabs(stamp - unix_now()), 5);
}

TEST_F(DeviceKey, RejectionCodes) {
  // One answer of the service and its expected reading; an empty kind means that the answer is no
  // device rejection.
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::optional<Rejection::Kind> kind;
    std::string_view code;
  };
  // A code counts with status 401 or 403, not with 400. It is read from error.code, or from the
  // top-level code when error is a string or an object without one. Spaces around it are trimmed,
  // so " credential_revoked " matches. A number, an unknown code, an array or text that is not
  // JSON gives no rejection.
  const Case cases[] = {
      {401, R"({"error":{"code":"device_signature_expired"}})", Rejection::Kind::ClockSkew,
       "device_signature_expired"},
      {403, R"({"code":" credential_revoked "})", Rejection::Kind::Reconnect, "credential_revoked"},
      {401, R"({"error":{"code":"device_binding_required"}})", Rejection::Kind::Reconnect,
       "device_binding_required"},
      {401, R"({"error":{"code":"device_signature_required"}})", Rejection::Kind::Reconnect,
       "device_signature_required"},
      {403, R"({"error":{"code":"device_signature_invalid"}})", Rejection::Kind::Reconnect,
       "device_signature_invalid"},
      {400, R"({"error":{"code":"credential_revoked"}})", std::nullopt, ""},
      {401, R"({"error":{"code":"other"}})", std::nullopt, ""},
      {401, R"({"error":{"code":5}})", std::nullopt, ""},
      {401, R"({"error":"x","code":"credential_revoked"})", Rejection::Kind::Reconnect, "credential_revoked"},
      {401, R"({"error":{"message":"m"},"code":"credential_revoked"})", Rejection::Kind::Reconnect,
       "credential_revoked"},
      {401, "not json", std::nullopt, ""},
      {401, R"(["credential_revoked"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = classify_rejection(c.status, c.body);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.body;
    // An expected "no rejection" ends here, since kind and code can be read only from a value that
    // is there.
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind) << c.body;
    EXPECT_EQ(r->code, c.code) << c.body;
  }
  // A code that is blank after trimming counts as no code.
  EXPECT_FALSE(service_error_code(R"({"code":"   "})"));
  // The length limit is 64 and includes its end: 65 characters give nothing rather than a
  // shortened code, and 64 come back whole. The doubled braces are how fmt writes a literal one.
  EXPECT_FALSE(service_error_code(fmt::format(R"({{"code":"{}"}})", std::string(65, 'a'))));
  EXPECT_EQ(service_error_code(fmt::format(R"({{"code":"{}"}})", std::string(64, 'a'))),
            std::string(64, 'a'));
}

TEST_F(DeviceKey, ServerTimeCorrectsTheSigningClockWithinSevenDays) {
  const std::int64_t now = unix_now();
  // A server time header and whether it may move the signing clock.
  struct Case {
    std::string value;
    bool applied;
  };
  // Seven days are 604,800 seconds. An offset of -604,000 lies inside the limit and +604,900 is
  // 100 seconds past it. Text that is not a number, or is empty, changes nothing.
  const Case cases[] = {{std::to_string(now + 7200), true},
                        {std::to_string(now - 604'000), true},
                        {std::to_string(now + 604'900), false},
                        {"abc", false},
                        {"", false}};
  for (const auto& c : cases) {
    // An offset applied in one round would carry into the next, and the refused cases expect
    // exactly zero.
    testing::reset();
    http_client::Headers headers;
    headers.set(kServerTimeHeader, c.value);
    // The result says whether the clock was corrected, not whether the response was a rejection.
    EXPECT_EQ(observe_response(401, headers, R"({"error":{"code":"device_signature_expired"}})"), c.applied)
        << c.value;
    if (c.applied) {
      // The offset is server time minus device time: a header of now + 7200 gives about 7200. The
      // tolerance of 3 is there because now was read once, before the loop.
      EXPECT_NEAR(static_cast<double>(clock_offset_seconds()), double(std::stoll(c.value) - now), 3.0);
    } else {
      EXPECT_EQ(clock_offset_seconds(), 0);
    }
  }
  // A revocation records the reconnect marker instead.
  EXPECT_FALSE(reconnect_required_state());
  // False here means that no clock correction was made; the response still has its effect, the
  // marker read next.
  EXPECT_FALSE(observe_response(403, {}, R"({"error":{"code":"credential_revoked"}})"));
  auto marker = read_reconnect_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->code, "credential_revoked");
  EXPECT_TRUE(marker->revoked);
}

// The service's verdict is told to the user where it is recorded: a revoked credential, or a
// connection the device must make again.
TEST_F(DeviceKey, TheServicesVerdictIsANotice) {
  const struct {
    std::string_view body;
    std::string_view kind;
    notices::NoticeSeverity severity;
  } cases[] = {
      {R"({"error":{"code":"credential_revoked"}})", "lk_dev_credential_revoked",
       notices::NoticeSeverity::Error},
      {R"({"error":{"code":"device_binding_required"}})", "lk_dev_reconnect_required",
       notices::NoticeSeverity::Warning},
      {R"({"error":{"code":"device_signature_invalid"}})", "lk_dev_reconnect_required",
       notices::NoticeSeverity::Warning},
  };
  for (const auto& c : cases) {
    // Without this the notices of earlier rounds would still be listed and the count of one would
    // fail.
    notices::clear();
    EXPECT_FALSE(observe_response(401, {}, c.body));
    const auto told = notices::snapshot();
    ASSERT_EQ(told.size(), 1u) << c.body;
    EXPECT_EQ(told[0].kind, c.kind) << c.body;
    EXPECT_EQ(told[0].severity, c.severity) << c.body;
    // The marker is not cleared between rounds, so it is read after the response and compared with
    // the notice that the same response raised.
    EXPECT_EQ(told[0].detail, read_reconnect_marker()->code) << c.body;
  }
  notices::clear();
  EXPECT_FALSE(observe_response(401, {}, R"({"error":{"code":"device_signature_expired"}})"));
  EXPECT_TRUE(notices::snapshot().empty()) << "a clock correction is no verdict";
}

TEST_F(DeviceKey, FinishClaimKeepsOneBoundKeyOrDiscardsUnboundOnes) {
  // The repeated call for c1 succeeds without adding a second key: the file holds two entries
  // further down, one for c1 and one for c2.
  ASSERT_TRUE(create_claim_key("c1"));
  ASSERT_TRUE(create_claim_key("c1"));
  ASSERT_TRUE(create_claim_key("c2"));
  // A claim key made but not yet finished is tied to no token, so no bearer finds it.
  EXPECT_FALSE(bearer_has_device_key("Bearer t1"));

  // Finishing with true binds the key to the tokens given. The empty one is skipped, so three
  // entries leave two hashes.
  ASSERT_TRUE(finish_claim("c1", true, {"t1", "", "t2"}));
  auto file = load_key_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->keys.size(), 2u);
  EXPECT_EQ(file->keys[0].claim_id, "c1");  // file order is kept
  EXPECT_EQ(file->keys[1].claim_id, "c2");
  EXPECT_TRUE(file->keys[0].bound);
  EXPECT_FALSE(file->keys[1].bound);
  // What is kept is the SHA-256 of each token in hex, in the order given.
  EXPECT_EQ(file->keys[0].token_hashes, (std::vector{crypto::sha256_hex("t1"), crypto::sha256_hex("t2")}));
  EXPECT_TRUE(bearer_has_device_key("Bearer t2"));
  // The scheme matches in either letter case and spaces around the token are ignored, but a scheme
  // other than Bearer finds no key even with a known token.
  EXPECT_TRUE(bearer_has_device_key("bearer  t1 "));
  EXPECT_FALSE(bearer_has_device_key("Basic t1"));
  EXPECT_FALSE(bearer_has_device_key(std::nullopt));

  // Keeping again without tokens keeps the hashes it has.
  ASSERT_TRUE(finish_claim("c1", true, {}));
  EXPECT_TRUE(bearer_has_device_key("Bearer t1"));

  // Finishing with false drops the unbound key of this claim and leaves the bound one of c1 in
  // place.
  ASSERT_TRUE(finish_claim("c2", false, {}));
  file = load_key_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->keys.size(), 1u);
  EXPECT_EQ(file->keys[0].claim_id, "c1");

  // Keeping a claim that has no key is an error; it does not create a key on the spot.
  auto missing = finish_claim("c9", true, {"t"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "device key for this connection is missing");

  // The bound key signs for its token; its file never holds the token itself.
  EXPECT_EQ(larkspan::testing::read_file(key_file_path()).find("t1\""), std::string::npos);
}

}  // namespace
}  // namespace larkspan::service_identity::device_key
