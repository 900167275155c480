// One upstream attempt end to end against the mock upstream on loopback.
#include "proxy/upstream/attempt.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/compressed_bodies.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_proxies.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificate.hpp"

namespace larkspan::proxy::upstream {
namespace {
namespace asio = boost::asio;
using testing::run_on_runtime;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::gzip;
using testing::LoopbackProxy;
using testing::MockReply;
using testing::MockUpstream;

// The settings are JSON text, so a malformed literal throws here. The id matters to the code under
// test: p1 stands for a provider the user added, while other tests pass ids that bring stricter
// rules, such as lk-dev-ws-team or custom-managed.
app_config::Provider provider(std::string settings,
                              std::optional<app_config::ProviderMeta> meta = std::nullopt,
                              std::string id = "p1") {
  app_config::Provider p;
  p.id = std::move(id);
  p.name = "Provider";
  p.settings_config = json::parse(settings);
  p.meta = std::move(meta);
  return p;
}

// Builds the request as a Codex client would hand it to the proxy, including headers that must not
// reach a provider: the client's own bearer, the x-lk-dev-token, the account id and the turn
// metadata. Tests then check that these were dropped or replaced.
AttemptRequest codex_request(app_config::Provider p,
                             std::string body = R"({"model":"gpt-5","stream":true,"input":"hi"})") {
  AttemptRequest r;
  r.provider = prepare_provider(std::move(p));
  // The parsed body is shared and const, so an attempt has to shape its own copy; several tests
  // reuse one request or provider.
  r.body = std::make_shared<const json::value>(json::parse(body));
  r.path = "/v1/responses";
  // This is the proxy's own address. The first test checks that the upstream sees its own host and
  // port instead.
  r.headers.append("host", "127.0.0.1:15721");
  r.headers.append("authorization", "Bearer FHJLX_BVRKMKC");
  r.headers.append("x-lk-dev-token", "Bearer lkdev_rtk_0123");
  r.headers.append("content-type", "application/json");
  r.headers.append("accept", "text/event-stream");
  r.headers.append("chatgpt-account-id", "acct-1");
  r.headers.append("x-codex-turn-metadata", "{\"turn\":1}");
  // The date differs from the one the Anthropic test expects, so that test can tell the client's
  // header from the one the proxy sets.
  r.headers.append("anthropic-version", "2020-01-01");
  return r;
}

// What is left of an attempt once its reply has been read. When status holds an error the other
// members keep their defaults, so tests check status first.
struct Outcome {
  ProxyResult<void> status;
  UpstreamDialect dialect = UpstreamDialect::Responses;
  std::optional<std::string> request_model;
  std::uint16_t http_status = 0;
  std::string body;
  // How the reply was held when the attempt returned: "client" when it is still the HTTP client's
  // unread response, "buffered" or "streamed" otherwise.
  std::string form;
};

Outcome attempt(const AttemptRequest& request, const AttemptServices& services = {}) {
  // The coroutine captures by reference and its lambda is a temporary. Both hold because
  // run_on_runtime returns the finished outcome, so the lambda and the arguments outlive the
  // coroutine.
  return run_on_runtime([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto reply = co_await forward_attempt(request, services);
    if (!reply) {
      out.status = std::unexpected(reply.error());
      co_return out;
    }
    // These are read before collect_body below, which takes the response by move.
    out.dialect = reply->dialect;
    out.request_model = reply->request_model;
    out.http_status = reply->response.status();
    out.form = reply->response.is_client()     ? "client"
               : reply->response.is_buffered() ? "buffered"
                                               : "streamed";
    // At most 64 MiB are collected. A body that fails to arrive leaves out.body empty and status
    // untouched, so a test that cares about a broken body has to compare the text.
    auto body = co_await collect_body(std::move(reply->response), 64u << 20);
    if (body) out.body = std::move(*body);
    co_return out;
  }());
}

// Joins the chunks so that a body can be compared without regard to how it was split on the way.
std::string joined(const MockReply& r) {
  std::string s;
  for (const auto& c : r.chunks) s += c;
  return s;
}

/// Stand-ins for the dialect converters of other modules: they only rename.
AttemptServices converting_services() {
  AttemptServices s;
  // Takes a body with model and input and wraps the input in one user message. at() throws when
  // either is missing, so tests that use these services must give both.
  s.to_chat = [](json::value body, const ChatConversion&) -> ProxyResult<json::value> {
    json::object out;
    out["model"] = body.at("model");
    out["messages"] = json::array{json::object{{"role", "user"}, {"content", body.at("input")}}};
    out["stream"] = true;
    return json::value(std::move(out));
  };
  s.to_anthropic = [](json::value body, const AnthropicConversion& conversion) -> ProxyResult<json::value> {
    json::object out;
    out["model"] = body.at("model");
    // The limit comes from the conversion settings that the attempt passes in, not from the
    // request.
    out["max_tokens"] = conversion.default_max_tokens;
    out["messages"] = json::array{json::object{{"role", "user"}, {"content", body.at("input")}}};
    out["stream"] = true;
    return json::value(std::move(out));
  };
  return s;
}

// The temporary home is made before the mock and outlives it, as members are destroyed in reverse
// order. A new pair for each test keeps request counts starting at zero.
class Attempt : public ::testing::Test {
 protected:
  testing::TempHome home;
  MockUpstream mock;
};

TEST_F(Attempt, ResponsesProviderGetsItsKeyHostAndTheStreamComesBackUnchanged) {
  auto reply = MockReply::responses_stream("hello");
  // The pause makes the stream arrive in pieces, so the body check below also covers chunks that
  // come one at a time.
  reply.delay_between_chunks = 5ms;
  mock.set_reply(reply);
  // The two _larkspan_ members are private to the proxy: the last check of this test expects the
  // body without them and with the other members in their order.
  auto req = codex_request(
      provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"sk-provider"}})", mock.base_url())),
      R"({"model":"gpt-5","stream":true,"input":"hi","_larkspan_sk":"secret","_larkspan_force_chat_dialect":false})");
  auto out = attempt(req);
  ASSERT_TRUE(out.status) << out.status.error().display();
  EXPECT_EQ(out.dialect, UpstreamDialect::Responses);
  EXPECT_EQ(out.request_model, "gpt-5");
  EXPECT_EQ(out.http_status, 200);
  EXPECT_EQ(out.body, joined(reply));

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses");
  // The provider's key takes the place of the client's bearer. The count guards against both being
  // sent side by side.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-provider");
  EXPECT_EQ(seen[0].header_count("authorization"), 1u);
  EXPECT_EQ(seen[0].header("host"), fmt::format("127.0.0.1:{}", mock.port()));
  EXPECT_FALSE(seen[0].header("x-lk-dev-token"));
  EXPECT_FALSE(seen[0].header("chatgpt-account-id"));
  EXPECT_FALSE(seen[0].header("x-codex-turn-metadata"));
  EXPECT_FALSE(seen[0].header("anthropic-version"));
  // The client sent no accept-encoding, so this value is set by the attempt.
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
  EXPECT_EQ(seen[0].body, R"({"model":"gpt-5","stream":true,"input":"hi"})");
}

// A workspace channel's base URL comes from the workspace service: whatever form of a
// loopback address it uses, its key never reaches this computer, directly or through a proxy.
TEST_F(Attempt, AWorkspaceChannelNeverConnectsToALocalAddress) {
  mock.set_reply(MockReply::responses_stream("hello"));
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name ends in a
  // null byte even if it is cut short.
  char machine[256] = {};
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  const auto port = std::to_string(mock.port());
  // The numeric entries are spellings of one address: 2130706433 is 127 × 16777216 + 1, 0x7f000001
  // is the same number in hex, 127.1 leaves out the middle zeros, and 0177 is 127 in octal. The
  // last two entries have to be resolved as names.
  const std::vector<std::string> hosts{"127.0.0.1",  "2130706433", "0x7f000001", "127.1",
                                       "0177.0.0.1", "localhost",  machine};
  auto channel = [&](const std::string& host, std::string id) {
    return codex_request(
        provider(fmt::format(R"({{"base_url":"http://{}:{}/v1","apiKey":"sk-channel"}})", host, port),
                 std::nullopt, id));
  };
  LoopbackProxy proxy(LoopbackProxy::Kind::HttpConnect);
  // The proxy leads this public address to loopback, so the attempt after the loop can succeed
  // against the mock without leaving the computer.
  proxy.alias_to_loopback("93.184.215.14");
  // Direct first, then proxied. The global proxy is set in the second round and stays set for the
  // public-address attempt after the loop.
  for (const bool proxied : {false, true}) {
    if (proxied) net::outbound_proxy::set_global_proxy_url(proxy.url());
    for (const auto& host : hosts) {
      auto out = attempt(channel(host, "lk-dev-ws-team"));
      EXPECT_FALSE(out.status) << host << (proxied ? " (proxied)" : "");
    }
    // The counts are never reset, so the zero in the second round covers the direct attempts of
    // the first as well.
    EXPECT_EQ(mock.request_count(), 0u) << "the channel's key never left";
    EXPECT_EQ(proxy.tunnel_count(), 0u);
  }
  // Through the proxy to a public address the channel is reached, and a provider the user
  // added keeps its loopback server.
  auto reached = attempt(channel("93.184.215.14", "lk-dev-ws-team"));
  // The proxy setting is global, so it is cleared before the checks. The p1 attempt below then
  // goes straight to the mock, and later tests do not inherit the proxy.
  net::outbound_proxy::set_global_proxy_url(std::nullopt);
  EXPECT_TRUE(reached.status) << reached.status.error().display();
  EXPECT_EQ(proxy.tunnel_count(), 1u);
  EXPECT_TRUE(attempt(channel("127.0.0.1", "p1")).status);
  // One request came through the tunnel and one directly from p1. The p1 attempt uses an address
  // that was refused above, so the provider id makes the difference.
  EXPECT_EQ(mock.request_count(), 2u);
}

TEST_F(Attempt, ChatProvidersGetChatCompletionsWithoutADoubledV1) {
  mock.set_reply(MockReply::chat_stream());
  // The version may be missing from the base, end it, or end it with a slash. The three have to
  // give the same target, with v1 in it once.
  for (std::string base : {mock.base_url(), mock.base_url() + "/v1", mock.base_url() + "/v1/"}) {
    auto req = codex_request(
        provider(fmt::format(R"({{"base_url":"{}","apiKey":"sk-chat","api_format":"openai_chat"}})", base)));
    // The query of the client's path has to survive the change of endpoint: /v1/responses?x=1
    // becomes /v1/chat/completions?x=1.
    req.path = "/v1/responses?x=1";
    auto out = attempt(req, converting_services());
    ASSERT_TRUE(out.status) << out.status.error().display();
    EXPECT_EQ(out.dialect, UpstreamDialect::ChatCompletions);
  }
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/v1/chat/completions?x=1");
    EXPECT_EQ(s.header("authorization"), "Bearer sk-chat");
    EXPECT_NE(s.body.find("\"messages\""), std::string::npos);
  }
}

TEST_F(Attempt, AnthropicProviderGetsMessagesWithItsKeyAndOneVersion) {
  mock.set_reply(MockReply::anthropic_stream());
  app_config::ProviderMeta meta;
  meta.api_format = "anthropic";
  // This field makes the key go out as x-api-key; the checks below expect no Authorization header
  // beside it.
  meta.api_key_field = "ANTHROPIC_API_KEY";
  auto req =
      codex_request(provider(fmt::format(R"({{"base_url":"{}","apiKey":"sk-ant"}})", mock.base_url()), meta));
  auto out = attempt(req, converting_services());
  ASSERT_TRUE(out.status) << out.status.error().display();
  EXPECT_EQ(out.dialect, UpstreamDialect::AnthropicMessages);
  EXPECT_EQ(out.body, joined(MockReply::anthropic_stream()));
  auto seen = mock.requests().at(0);
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
  EXPECT_FALSE(seen.header("authorization"));
  // The client sent a version too. Exactly one header may remain, with the proxy's value and not
  // the client's 2020-01-01.
  EXPECT_EQ(seen.header_count("anthropic-version"), 1u);
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  // The client asked for text/event-stream; the attempt replaces that for this dialect, though the
  // reply is still a stream.
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_FALSE(seen.header("x-codex-turn-metadata"));
  EXPECT_FALSE(seen.header("chatgpt-account-id"));
}

TEST_F(Attempt, HeaderOverridesApplyExceptToProtectedNames) {
  mock.set_reply(MockReply::responses_stream());
  app_config::ProviderMeta meta;
  meta.local_proxy_request_overrides = app_config::LocalProxyRequestOverrides{};
  // X-Custom is an ordinary name and is applied. The two names after it are protected: the
  // provider's key stays in place, and the account id is left out altogether.
  meta.local_proxy_request_overrides->headers.insert_or_assign("X-Custom", "1");
  meta.local_proxy_request_overrides->headers.insert_or_assign("Authorization", "Bearer stolen");
  meta.local_proxy_request_overrides->headers.insert_or_assign("chatgpt-account-id", "acct");
  // One member of each kind: stream is protected and stays true, the private _larkspan_x is
  // dropped, and temperature is added at the end of the body.
  meta.local_proxy_request_overrides->body =
      json::parse(R"({"stream":false,"_larkspan_x":1,"temperature":0.5})");
  auto req = codex_request(
      provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"sk-provider"}})", mock.base_url()), meta));
  ASSERT_TRUE(attempt(req).status);
  auto seen = mock.requests().at(0);
  EXPECT_EQ(seen.header("x-custom"), "1");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-provider");
  EXPECT_FALSE(seen.header("chatgpt-account-id"));
  EXPECT_EQ(seen.body, R"({"model":"gpt-5","stream":true,"input":"hi","temperature":0.5})");
}

TEST_F(Attempt, TheSameRequestArrivesThroughConnectAndSocks5Proxies) {
  for (auto kind : {LoopbackProxy::Kind::HttpConnect, LoopbackProxy::Kind::Socks5}) {
    // A new upstream and proxy for each kind, so the first request and the count of one tunnel
    // belong to this round.
    MockUpstream upstream;
    LoopbackProxy proxy(kind);
    AttemptServices services;
    // Replaces the attempt's general client with one built for this round's proxy. The lambda
    // holds the proxy by reference, which is enough because services ends with the same round.
    services.general_client = [&](std::string_view) -> ProxyResult<::larkspan::http_client::Client> {
      auto c = net::outbound_proxy::build_client(proxy.url());
      if (!c) return error::fail(ProxyError::internal_error(c.error().display()));
      return *c;
    };
    auto req = codex_request(
        provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"sk-provider"}})", upstream.base_url())));
    auto out = attempt(req, services);
    ASSERT_TRUE(out.status) << out.status.error().display();
    EXPECT_EQ(out.body, joined(MockReply::responses_stream()));
    // The reply alone would look the same on a direct connection; the tunnel count shows that the
    // proxy carried it.
    EXPECT_EQ(proxy.tunnel_count(), 1u);
    auto seen = upstream.requests().at(0);
    EXPECT_EQ(seen.target, "/v1/responses");
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-provider");
  }
}

/// The header names of a request exactly as the upstream read them.
std::vector<std::string> names_of(const testing::SeenRequest& seen) {
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  return names;
}

// Compares names with their case. SeenRequest::header cannot serve here, since it finds user-agent
// in the case where User-Agent was sent.
bool has_name(const testing::SeenRequest& seen, std::string_view name) {
  const auto names = names_of(seen);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The client's spelling of its header names reaches a provider through the raw HTTP/1.1 client;
// an OAuth provider, and any provider while a SOCKS proxy carries its route, takes the global
// client and the header set's lower-case names. The transport line says which client and why.
TEST_F(Attempt, TheRawClientSendsHeaderNamesAsTheClientSpelledThem) {
  // The egress proxy set in the loop lives in the settings store, which outlasts the test, so the
  // store is reset before and after.
  settings::testing::reset_settings_store();
  LoopbackProxy socks(LoopbackProxy::Kind::Socks5);
  app_config::ProviderMeta oauth;
  oauth.provider_type = "codex_oauth";
  struct Case {
    const char* name;
    std::optional<app_config::ProviderMeta> meta;
    bool socks_route;
    bool client_spelling;
    std::string line;
  };
  // Two conditions decide the client. The OAuth provider fails the first, as its header case is
  // not to be kept. The SOCKS case passes it, with preserve_exact_header_case=true, and still
  // takes the global client because of the proxy.
  const Case cases[] = {
      {"plain provider", std::nullopt, false, true,
       "[Forwarder] transport: raw HTTP/1.1 client (managed_network=false, preserve_exact_header_case=true, "
       "socks_proxy=false)"},
      {"OAuth provider", oauth, false, false,
       "[Forwarder] transport: global client (managed_network=false, preserve_exact_header_case=false, "
       "socks_proxy=false)"},
      {"SOCKS proxy on the route", std::nullopt, true, false,
       "[Forwarder] transport: global client (managed_network=false, preserve_exact_header_case=true, "
       "socks_proxy=true)"},
  };
  for (const auto& c : cases) {
    settings::EgressProxySettings egress;
    // The SOCKS address is stored for the three cases; this switch decides whether the route to
    // the provider uses it.
    egress.relay_via_proxy = c.socks_route;
    egress.proxy_url = socks.url();
    ASSERT_TRUE(settings::set_egress_proxy(egress));
    auto req = codex_request(
        provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"sk-provider"}})", mock.base_url()), c.meta));
    req.headers.append("user-agent", "codex_cli_rs/0.1");
    req.headers.append("x-custom-trace", "t1");
    // The request's headers are held in lower case, and this list maps them back to the client's
    // spelling. A sender that ignores it puts the lower-case names on the wire.
    auto cases_seen = std::make_shared<core::OriginalHeaderCases>();
    cases_seen->pairs = {{"host", "Host"},
                         {"authorization", "Authorization"},
                         {"user-agent", "User-Agent"},
                         {"x-custom-trace", "X-Custom-Trace"}};
    req.header_cases = cases_seen;
    // The capture has to exist before the attempt, which writes the transport line while it runs.
    testing::LogCapture log;
    auto out = attempt(req);
    ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().display();
    // The mock is shared by the cases, so the last request is the one this attempt sent.
    const auto seen = mock.requests().back();
    const auto names = fmt::format("{}", fmt::join(names_of(seen), ", "));
    // The two checks are opposites: a name must be there in one spelling and absent in the other,
    // so a header sent twice under both would fail.
    for (const char* spelled : {"Authorization", "User-Agent", "X-Custom-Trace"}) {
      EXPECT_EQ(has_name(seen, spelled), c.client_spelling) << c.name << ": " << spelled << " in " << names;
      EXPECT_EQ(has_name(seen, text::ascii_lower(spelled)), !c.client_spelling) << c.name << ": " << names;
    }
    EXPECT_EQ(seen.header("user-agent"), "codex_cli_rs/0.1") << c.name;
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-provider") << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name << ":\n" << log.text();
  }
  settings::testing::reset_settings_store();
}

// The raw client never offers HTTP/2: its names would be lower-cased on the wire. The global
// client offers it to a TLS upstream. (The test certificate is not trusted: the handshake
// shows the offer, and the attempt then fails on the certificate.)
TEST_F(Attempt, TheRawClientOffersOnlyHttp11) {
  const auto cert = testing::make_test_certificate(home.path() / "tls");
  MockUpstream tls(cert);
  app_config::ProviderMeta oauth;
  oauth.provider_type = "codex_oauth";
  // The lists are the protocols of the TLS handshake in the order offered, so h2 has to come first
  // for the global client.
  const std::pair<std::optional<app_config::ProviderMeta>, std::vector<std::string>> cases[] = {
      {std::nullopt, {"http/1.1"}},
      {oauth, {"h2", "http/1.1"}},
  };
  for (const auto& [meta, offered] : cases) {
    // The mock's list grows over both cases. Counting first lets the check below demand exactly
    // one handshake for this attempt, so a second connection would fail it.
    const auto before = tls.offered_protocols().size();
    auto out = attempt(codex_request(
        provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"sk-provider"}})", tls.base_url()), meta)));
    EXPECT_FALSE(out.status) << "the test certificate is not trusted";
    const auto seen = tls.offered_protocols();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), offered) << (meta ? "OAuth provider" : "plain provider");
  }
}

// A status outside the success range becomes an UpstreamError that keeps the status, along with
// the reply's text where that can be given.
TEST_F(Attempt, ErrorRepliesBecomeUpstreamErrorsWithTheirText) {
  auto base = provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url()));
  // The body is compressed, while the expected error text is plain: it has to be unpacked before
  // it is put in the error.
  MockReply gz = MockReply::json(502, gzip(R"({"error":{"message":"bad gateway"}})"));
  gz.headers.emplace_back("Content-Encoding", "gzip");
  struct Case {
    MockReply reply;
    std::uint16_t status;
    std::optional<std::string> body;
  };
  // The third reply is 5 MiB long. Its text is not kept, but its 429 is, so the status still tells
  // what happened.
  const std::vector<Case> cases = {
      {MockReply::json(429, R"({"error":{"message":"slow down"}})"), 429,
       R"({"error":{"message":"slow down"}})"},
      {MockReply::html(500, "<html>oops</html>"), 500, "<html>oops</html>"},
      {MockReply::json(429, std::string(5u << 20, 'x')), 429, std::nullopt},
      {gz, 502, R"({"error":{"message":"bad gateway"}})"},
  };
  for (const auto& c : cases) {
    mock.set_reply(c.reply);
    auto out = attempt(codex_request(base));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().kind, ProxyErrorKind::UpstreamError);
    EXPECT_EQ(out.status.error().status, c.status);
    // value_or makes a missing body and an empty one equal, so the oversized case accepts either.
    EXPECT_EQ(out.status.error().body.value_or(""), c.body.value_or(""));
  }
}

TEST_F(Attempt, StreamTimeLimitsAndEarlyEnds) {
  auto base = provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url()));
  MockReply slow = MockReply::responses_stream();
  // The head comes ten times later than the 300 ms limit set below, so the attempt can end early
  // just by that limit.
  slow.delay_before_head = 3s;
  mock.set_reply(slow);
  auto req = codex_request(base);
  req.first_byte_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto out = attempt(req);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().kind, ProxyErrorKind::Timeout);
  // Ended by the limit, before the reply's head (3 s) came; the margin is for sanitizer runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2800ms);

  // A stream that ends without a single event is a failed forward, not a timeout: the end is seen
  // at once, and the limit of 300 ms plays no part.
  mock.set_reply(MockReply::sse({}));
  auto empty = attempt(req);
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.status.error().kind, ProxyErrorKind::ForwardFailed);

  // Here the head arrives and the connection then stays open in silence. The limit therefore has
  // to cover the wait for the first body byte, not just the wait for the head.
  MockReply stalled = MockReply::sse({});
  stalled.stall_after_body = true;
  mock.set_reply(stalled);
  auto silent = attempt(req);
  ASSERT_FALSE(silent.status);
  EXPECT_EQ(silent.status.error().kind, ProxyErrorKind::Timeout);

  // A whole reply comes back with its head, its body unread: the relay reads it under the
  // whole-reply limit counted from the head.
  mock.set_reply(MockReply::responses_json());
  auto whole = codex_request(base, R"({"model":"gpt-5","input":"hi"})");
  // The body has no stream member, and codex_request adds an Accept for event streams. With that
  // removed too, nothing in the request asks for a stream.
  whole.headers.remove("accept");
  whole.whole_reply_limit = 2s;
  auto unread = attempt(whole);
  ASSERT_TRUE(unread.status) << unread.status.error().display();
  // "client" shows that the attempt returned before reading the body; collect_body then read it in
  // the helper above.
  EXPECT_EQ(unread.form, "client");
  EXPECT_EQ(unread.body, joined(MockReply::responses_json()));
}

TEST_F(Attempt, AnthropicErrorEnvelopeInA2xxReplyIsAnError) {
  // The HTTP status says success, so the failure can be found in the body alone.
  mock.set_reply(
      MockReply::json(200, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));
  app_config::ProviderMeta meta;
  meta.api_format = "anthropic";
  auto req =
      codex_request(provider(fmt::format(R"({{"base_url":"{}","apiKey":"k"}})", mock.base_url()), meta),
                    R"({"model":"claude","input":"hi"})");
  req.headers.remove("accept");
  auto out = attempt(req, converting_services());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().kind, ProxyErrorKind::TransformError);
  // The detail joins the envelope's error type and message, so the cause is still readable after
  // the reply itself is gone.
  EXPECT_EQ(out.status.error().detail,
            "Anthropic upstream returned a 2xx error envelope: overloaded_error: busy");
}

TEST_F(Attempt, StreamStartCheckRefusesAnErrorEventAndReplaysOtherwise) {
  AttemptServices services;
  // Answers yes for whatever request it is given, which switches on the check of the stream's
  // start for both attempts.
  services.preflight_check_request = [](const json::value&) { return true; };
  // Sees the text of an event and gives a verdict: rate_limit fails with an error of its own,
  // response.created passes, and other events keep the default verdict.
  services.classify_stream_start = [](std::string_view event) {
    StreamVerdict v;
    if (event.find("rate_limit") != std::string_view::npos) {
      v.kind = StreamVerdict::Kind::Fail;
      v.error = ProxyError::upstream_error(429, std::string("rate limited"));
    } else if (event.find("response.created") != std::string_view::npos) {
      v.kind = StreamVerdict::Kind::Pass;
    }
    return v;
  };
  auto base = provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url()));
  // The event uses CRLF line ends, so the check has to find the end of an event in that form as
  // well.
  mock.set_reply(
      MockReply::sse({"event: error\r\ndata: {\"type\":\"error\",\"code\":\"rate_limit\"}\r\n\r\n"}));
  auto refused = attempt(codex_request(base), services);
  ASSERT_FALSE(refused.status);
  // The status comes from the classifier's error. The provider had already begun an event stream,
  // so its HTTP status could not have told.
  EXPECT_EQ(refused.status.error().status, 429);

  auto ok = MockReply::responses_stream();
  mock.set_reply(ok);
  auto passed = attempt(codex_request(base), services);
  ASSERT_TRUE(passed.status);
  EXPECT_EQ(passed.form, "streamed");
  // The events read for the check must be handed on too: the body equals the mock's stream from
  // its first byte.
  EXPECT_EQ(passed.body, joined(ok));
}

TEST_F(Attempt, RefusalsHappenBeforeAnythingIsSent) {
  // Link-local base URL.
  auto meta_url = attempt(codex_request(provider(R"({"base_url":"http://0xA9FEA9FE/v1","apiKey":"k"})")));
  ASSERT_FALSE(meta_url.status);
  // The host is an address written as one hex number: its first two bytes, A9 and FE, are 169 and
  // 254, the link-local range. The check has to read such forms, not just dotted ones.
  EXPECT_EQ(meta_url.status.error().detail, "Upstream URL cannot target a link-local or metadata address");
  // Official provider without a login.
  auto official =
      provider(fmt::format(R"({{"base_url":"{}"}})", mock.base_url()), std::nullopt, "codex-official");
  official.category = "official";
  auto no_login = codex_request(official);
  // codex_request puts in a bearer, which would count as a login here, so it is taken out to reach
  // the AuthError.
  no_login.headers.remove("authorization");
  auto refused = attempt(no_login);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().kind, ProxyErrorKind::AuthError);
  // A managed provider on plain HTTP.
  auto managed = attempt(codex_request(
      provider(fmt::format(R"({{"base_url":"{}"}})", mock.base_url()), std::nullopt, "custom-managed")));
  ASSERT_FALSE(managed.status);
  // The mock speaks plain HTTP, so the id custom-managed is enough to have the attempt refused.
  EXPECT_EQ(managed.status.error().kind, ProxyErrorKind::ForwardFailed);
  // The request budget is used up.
  auto spent =
      codex_request(provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url())));
  // The hook is asked for leave before a request is sent. Its error has to come back as the
  // attempt's result, with its kind unchanged.
  spent.hooks.take_send = [] {
    return ProxyResult<void>(error::fail(ProxyError::request_send_budget_exceeded()));
  };
  auto budget = attempt(std::move(spent));
  ASSERT_FALSE(budget.status);
  EXPECT_EQ(budget.status.error().kind, ProxyErrorKind::RequestSendBudgetExceeded);
  // Checked once at the end for the three cases that point at the mock; a request from one of them
  // would show here.
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(Attempt, GetSendsNoBodyAndFullUrlsKeepTheirQuery) {
  mock.set_reply(MockReply::json(200, R"({"data":[]})"));
  auto get = codex_request(provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url())));
  // The request still carries the JSON body from codex_request; the upstream must see none of it.
  get.method = "GET";
  get.path = "/v1/models";
  get.headers.remove("content-type");
  get.headers.remove("accept");
  ASSERT_TRUE(attempt(get).status);
  auto seen = mock.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  // The client's content-type was removed above, so the attempt sets this one itself, even without
  // a body.
  EXPECT_EQ(seen.header("content-type"), "application/json");

  app_config::ProviderMeta full;
  // The base URL is then the complete endpoint: the request's path is not added to it, but its
  // query is. As the URL already has ?k=1, x=2 is joined with an ampersand.
  full.is_full_url = true;
  mock.set_reply(MockReply::responses_stream());
  auto req = codex_request(provider(
      fmt::format(R"({{"base_url":"{}/custom/endpoint?k=1","apiKey":"k"}})", mock.base_url()), full));
  req.path = "/v1/responses?x=2";
  ASSERT_TRUE(attempt(req).status);
  EXPECT_EQ(mock.requests().back().target, "/custom/endpoint?k=1&x=2");
}

}  // namespace
}  // namespace larkspan::proxy::upstream

namespace larkspan::proxy::upstream {
namespace {

TEST_F(Attempt, ErrorReplacementAndStoredToolCallsGoThroughTheirServices) {
  mock.set_reply(MockReply::json(401, R"({"error":"unauthorized"})"));
  AttemptServices services;
  // Turns a 401 into a 403 with its own text and leaves other statuses alone by returning nothing.
  services.replace_error =
      [](std::uint16_t status, const ::larkspan::http_client::Headers&,
         const std::optional<std::string>&) -> std::optional<std::pair<std::uint16_t, std::string>> {
    if (status == 401) return std::make_pair(std::uint16_t{403}, std::string("account needs attention"));
    return std::nullopt;
  };
  bool captured = false;
  // The flag is set for 403 and not for 401, so the test also fixes the order: the error is
  // replaced first and captured afterwards.
  services.capture_upstream_error = [&](std::uint16_t status, const std::optional<std::string>&,
                                        const json::value&) -> asio::awaitable<void> {
    captured = status == 403;
    co_return;
  };
  auto out =
      attempt(codex_request(provider(fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url()))),
              services);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().status, 403);
  EXPECT_EQ(out.status.error().body, "account needs attention");
  EXPECT_TRUE(captured);

  // A Chat request whose tool output answers a call stored from an earlier reply.
  mock.set_reply(MockReply::chat_stream());
  AttemptServices chat = converting_services();
  std::string converter_input;
  // The original converter is copied out before to_chat is replaced. The wrapper records the input
  // and passes the body on to the copy; calling chat.to_chat from inside would call the wrapper
  // itself.
  auto convert = chat.to_chat;
  chat.to_chat = [&](json::value body, const ChatConversion& c) {
    converter_input = json_text::compact(body.at("input"));
    return convert(std::move(body), c);
  };
  // This key reaches load_history as its scope, and previous_response_id as the second argument.
  // Both have to match for the stored call to be returned.
  chat.history_scope_key = "scope";
  chat.load_history = [](const std::string& scope, const std::optional<std::string>& previous,
                         std::set<std::string>) -> asio::awaitable<StoredCalls> {
    StoredCalls stored;
    if (scope == "scope" && previous == "resp_1") {
      stored.cached_calls["c1"] =
          json::parse(R"({"type":"function_call","call_id":"c1","name":"ls","arguments":"{}"})");
    }
    co_return stored;
  };
  auto req = codex_request(
      provider(
          fmt::format(R"({{"base_url":"{}","apiKey":"k","api_format":"openai_chat"}})", mock.base_url())),
      R"({"model":"m","stream":true,"previous_response_id":"resp_1","input":[{"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  ASSERT_TRUE(attempt(req, chat).status);
  // The stored call is put right before the output that answers it, and this happens before the
  // conversion, so the converter sees the pair in order.
  EXPECT_EQ(
      converter_input,
      R"([{"type":"function_call","call_id":"c1","name":"ls","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"ok"}])");
}

}  // namespace
}  // namespace larkspan::proxy::upstream

namespace larkspan::proxy::upstream {
namespace {

TEST(RequestBytes, TheParseTellsWhetherItDroppedARepeatedKey) {
  struct Case {
    std::string_view text;
    bool repeated;
  };
  // A repeat counts within one object: a may occur again in a nested object or in the next array
  // element. Equal values do not excuse it, and it is found at depth. The two long objects have 21
  // members; in the second the last one repeats k3.
  const Case cases[] = {
      {R"({})", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"a":1,"b":{"a":1},"c":[{"a":1},{"a":2}]})", false},
      {R"({"a":1,"a":1})", true},
      {R"({"a":1,"b":{"c":1,"c":2}})", true},
      {R"([{"a":1},[{"x":1,"y":2,"x":3}]])", true},
      // Objects past the size of a small table are hashed by the parser.
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
          "k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19,"k20":20})",
       false},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
          "k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19,"k3":20})",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dropped_repeated_keys(json::parse(c.text)), c.repeated) << c.text;
  }
}

TEST_F(Attempt, TheClientsBytesGoOutAsTheyCameOnlyWhenShapingChangesNothing) {
  mock.set_reply(MockReply::responses_stream());
  const std::string plain = fmt::format(R"({{"base_url":"{}/v1","apiKey":"k"}})", mock.base_url());
  // The env entry gives this provider a model name of its own, which replaces the one in the
  // request.
  const std::string mapped = fmt::format(
      R"({{"base_url":"{}/v1","apiKey":"k","env":{{"ANTHROPIC_MODEL":"mapped"}}}})", mock.base_url());
  app_config::ProviderMeta override_meta;
  override_meta.local_proxy_request_overrides = app_config::LocalProxyRequestOverrides{};
  override_meta.local_proxy_request_overrides->body = json::parse(R"({"temperature":0.5})");
  // Parsing and writing this body again would change it in three places: the spacing, 1.50 to 1.5,
  // and the escaped letter to a plain A. It arrives unchanged just when the original bytes are
  // sent.
  const std::string spaced =
      "{ \"model\": \"gpt-5\",\n  \"stream\": true, \"temperature\": 1.50,\n"
      "  \"input\": \"\\u0041BC\" }";
  struct Case {
    std::string name;
    std::string body;
    std::string settings;
    std::optional<app_config::ProviderMeta> meta;
    // Whether the request keeps the client's bytes beside the parsed body. Without them the body
    // is written from the parsed value, as the second case shows.
    bool with_bytes;
    std::string sent;  // empty: the body exactly as given
  };
  // An empty last member means the bytes must pass unchanged. Two cases come close to a change
  // without being one: the override sets a temperature the body already has, and _id is the name
  // of a schema property, not a private member. With a repeated key the body is written anew with
  // the last value, so the provider reads the same input as the proxy.
  const std::vector<Case> cases = {
      {"nothing changes", spaced, plain, std::nullopt, true, ""},
      {"no bytes kept", spaced, plain, std::nullopt, false,
       R"({"model":"gpt-5","stream":true,"temperature":1.5,"input":"ABC"})"},
      {"private member stripped",
       R"({ "model": "gpt-5", "stream": true, "input": "hi", "_larkspan_sk": "x" })", plain, std::nullopt,
       true, R"({"model":"gpt-5","stream":true,"input":"hi"})"},
      {"model mapped", R"({ "model": "gpt-5", "stream": true, "input": "hi" })", mapped, std::nullopt, true,
       R"({"model":"mapped","stream":true,"input":"hi"})"},
      {"body override", R"({ "model": "gpt-5", "stream": true, "input": "hi" })", plain, override_meta, true,
       R"({"model":"gpt-5","stream":true,"input":"hi","temperature":0.5})"},
      {"body override the body already has", R"({ "model": "gpt-5", "stream": true, "temperature": 0.5 })",
       plain, override_meta, true, ""},
      {"local 1m marker stripped", R"({ "model": "gpt-5[1m]", "stream": true, "input": "hi" })", plain,
       std::nullopt, true, R"({"model":"gpt-5","stream":true,"input":"hi"})"},
      {"schema property named like a private member", R"({ "model": "gpt-5", "stream": true,
       "tools": [{"type": "function", "parameters": {"properties": {"_id": {"type": "string"}}}}] })",
       plain, std::nullopt, true, ""},
      {"repeated key", R"({ "model": "gpt-5", "stream": true, "input": "first", "input": "hi" })", plain,
       std::nullopt, true, R"({"model":"gpt-5","stream":true,"input":"hi"})"},
      {"repeated nested key", R"({"model":"gpt-5","stream":true,"input":[{"role":"user","role":"user"}]})",
       plain, std::nullopt, true, R"({"model":"gpt-5","stream":true,"input":[{"role":"user"}]})"},
  };
  for (const auto& c : cases) {
    auto req = codex_request(provider(c.settings, c.meta), c.body);
    // Takes the text and the value parsed from it, so the two have to belong to the same body.
    if (c.with_bytes) req.body_bytes = keep_request_bytes(c.body, *req.body);
    auto out = attempt(req);
    ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().display();
    const auto seen = mock.requests().back();
    EXPECT_EQ(seen.body, c.sent.empty() ? c.body : c.sent) << c.name;
    // The client's bytes and the rewritten body differ in length, so the header has to be counted
    // from whichever was sent.
    EXPECT_EQ(seen.header("content-length"), std::to_string(seen.body.size())) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::proxy::upstream
