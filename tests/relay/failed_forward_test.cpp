/*
 * Checks how a forward that failed is answered: the proxy's own faults and the upstream's error
 * replies become a JSON error with a status, a type, a code and a message that names the endpoint,
 * provider and model. A notice can be wrapped around that message when the request had been moved
 * away from ChatGPT. The tests build a fixed context, make the reply and read its body back as
 * JSON. In these calls the last argument picks the language, 0 for English and 1 for Chinese.
 */
#include "proxy/relay/failed_forward.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace larkspan::proxy;
using namespace larkspan::proxy::relay;

namespace {
// The name and the model show up word for word in the expected messages, so a change here must be
// made there too.
handler_context::HandlerContext ctx() {
  handler_context::HandlerContext c;
  larkspan::app_config::Provider provider;
  provider.id = "p1";
  provider.name = "Gateway One";
  c.provider = upstream::prepare_provider(std::move(provider));
  c.model = "m1";
  return c;
}
// Throws when the body isn't JSON or has no "error" object, which fails the calling test.
json::object error_of(const core::Reply& r) { return json::parse(r.body).at("error").as_object(); }
}  // namespace

TEST(FailedForward, ProxyOwnErrors) {
  auto r = proxy_error_response(ctx(), "/responses", ProxyError::no_available_provider(), std::nullopt, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  auto e = error_of(*r);
  EXPECT_EQ(e.at("type").as_string(), "proxy_error");
  EXPECT_EQ(e.at("code").as_string(), "larkspan_no_available_provider");
  EXPECT_TRUE(e.at("param").is_null());
  EXPECT_EQ(e.at("endpoint").as_string(), "/responses");
  // Left out because no upstream answered; the field would otherwise suggest a status that nobody
  // sent.
  EXPECT_FALSE(e.contains("upstream_status"));
  std::string message(e.at("message").as_string());
  EXPECT_TRUE(
      message.starts_with("Larkspan local proxy failed while handling Codex endpoint /responses. Provider: "
                          "Gateway One; model: m1; cause: "))
      << message;
  // The summary travels beside the reply as an extension, not in the body the client reads.
  EXPECT_TRUE(r->extensions.contains<core::ResponseErrorSummary>());
}

// An upstream error keeps its own status, type and code where the body gives them, and its message
// becomes the cause at the end of the proxy's text.
TEST(FailedForward, UpstreamErrors) {
  auto limited = proxy_error_response(
      ctx(), "/responses",
      ProxyError::upstream_error(
          429, std::string(R"({"error":{"message":"slow down","type":"rate","code":"rl"}})")),
      std::nullopt, 0);
  auto e = error_of(*limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(e.at("type").as_string(), "rate");
  EXPECT_EQ(e.at("code").as_string(), "rl");
  EXPECT_EQ(e.at("upstream_status").as_int64(), 429);
  EXPECT_NE(std::string(e.at("message").as_string()).find("; upstream_status: HTTP 429; cause: slow down"),
            std::string::npos);

  // Without a body there is no type or code to pass on, so the proxy's own names stand in, while
  // the status is still the upstream's.
  auto empty = proxy_error_response(ctx(), "/responses", ProxyError::upstream_error(500, std::nullopt),
                                    std::nullopt, 0);
  auto ee = error_of(*empty);
  EXPECT_EQ(ee.at("type").as_string(), "upstream_error");
  EXPECT_EQ(ee.at("code").as_string(), "larkspan_upstream_error");

  // 1000 isn't a valid HTTP status, so the reply goes out as 500 and the real number is kept in
  // "upstream_status".
  auto odd = proxy_error_response(ctx(), "/responses", ProxyError::upstream_error(1000, std::string("x")),
                                  std::nullopt, 0);
  EXPECT_EQ(odd->status, 500);
  EXPECT_EQ(error_of(*odd).at("upstream_status").as_int64(), 1000);

  // This code gets a message of its own, which takes the count of replaced images from
  // "images_removed".
  auto big = proxy_error_response(
      ctx(), "/responses",
      ProxyError::upstream_error(
          413, std::string(R"({"error":{"code":"larkspan_payload_still_too_large","images_removed":2}})")),
      std::nullopt, 0);
  EXPECT_NE(std::string(error_of(*big).at("message").as_string()).find("replaced 2 image(s)"),
            std::string::npos);
}

// Every shape a provider reports an error in becomes one OpenAI error object; the message is
// the first of "message", "detail" and "status_msg" present, taken only when it is a string.
TEST(FailedForward, ErrorBodiesMapToOneErrorObject) {
  const struct {
    // The "Bad Gateway" case is a JSON string with its quotes, since the text is parsed before it
    // is mapped.
    std::optional<std::string> body;  // JSON text; none: no body
    // When no usable message is found, the error is written out as text. In the case with an
    // object as "message", the "detail" beside it isn't tried, because "message" was present. The
    // code is read where the message came from: 1004 comes along with the "base_resp" message, but
    // a top-level "status_msg" leaves it null.
    const char* mapped;
  } cases[] = {
      {std::nullopt,
       R"({"error":{"message":"Upstream returned an empty error response","type":"upstream_error","code":null,"param":null}})"},
      {R"("Bad Gateway")",
       R"({"error":{"message":"Bad Gateway","type":"upstream_error","code":null,"param":null}})"},
      {R"({"error":{"message":"bad key","type":"invalid_request_error","code":"invalid_api_key","param":null}})",
       R"({"error":{"message":"bad key","type":"invalid_request_error","code":"invalid_api_key","param":null}})"},
      {R"({"detail":"Not found"})",
       R"({"error":{"message":"Not found","type":"upstream_error","code":null,"param":null}})"},
      {R"({"base_resp":{"status_code":1004,"status_msg":"login fail"}})",
       R"({"error":{"message":"login fail","type":"upstream_error","code":1004,"param":null}})"},
      {R"({"status_msg":"busy","base_resp":{"status_msg":"other"}})",
       R"({"error":{"message":"busy","type":"upstream_error","code":null,"param":null}})"},
      {R"({"error":"quota exceeded"})",
       R"({"error":{"message":"quota exceeded","type":"upstream_error","code":null,"param":null}})"},
      {R"({"error":{"message":{"text":"x"},"detail":"y"}})",
       R"({"error":{"message":"{\"message\":{\"text\":\"x\"},\"detail\":\"y\"}","type":"upstream_error","code":null,"param":null}})"},
      {R"({"error":{"code":429}})",
       R"({"error":{"message":"{\"code\":429}","type":"upstream_error","code":429,"param":null}})"},
      {"[1,2]", R"({"error":{"message":"[1,2]","type":"upstream_error","code":null,"param":null}})"},
  };
  for (const auto& c : cases) {
    std::optional<json::value> body;
    // Stays empty when the case has no body, so that a null pointer is passed, which differs from
    // a JSON null.
    if (c.body) body = json::parse(*c.body);
    // Serialized text is compared, so the order of the four keys is checked as well.
    EXPECT_EQ(json::serialize(map_chat_error(body ? &*body : nullptr, 0)), c.mapped)
        << c.body.value_or("<none>");
  }
}

// The notice goes before the usual message, and with a used-up quota a closing sentence about the
// return to ChatGPT follows it.
TEST(FailedForward, OfficialFirstNotice) {
  OfficialFirstReason used{OfficialFirstReason::QuotaUsedUp};
  auto zh = proxy_error_response(ctx(), "/responses", ProxyError::no_available_provider(), used, 1);
  std::string m(error_of(*zh).at("message").as_string());
  EXPECT_TRUE(m.starts_with("ChatGPT 额度已用完，官方优先已将此对话改发至 Gateway One。Larkspan 本地代理"))
      << m;
  EXPECT_TRUE(m.ends_with("额度重置后会自动回到 ChatGPT。"));
  // The 1 is worded as the weekly window here. The 7.6 left is shown as 8% beside the reserve of
  // 10%.
  OfficialFirstReason low{OfficialFirstReason::BelowReserve, 1, 7.6, 10};
  auto en = proxy_error_response(ctx(), "/responses", ProxyError::no_available_provider(), low, 0);
  std::string me(error_of(*en).at("message").as_string());
  EXPECT_TRUE(
      me.starts_with("Your ChatGPT weekly quota is down to 8% (reserve 10%), so Official first sent this "
                     "conversation to Gateway One. Larkspan local proxy"))
      << me;
  EXPECT_EQ(whole_percent(37.5), "38");
  // Halves go to the even neighbour: 37.5 gives 38, but 36.5 gives 36, where rounding half up
  // would give 37.
  EXPECT_EQ(whole_percent(36.5), "36");
  EXPECT_EQ(whole_percent(40.0), "40");
}
