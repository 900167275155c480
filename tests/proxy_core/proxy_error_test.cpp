/*
 * Checks what a client and a log get to see of a ProxyError. The reply tests pass an error and a
 * language index through into_response, then look at the status, headers and JSON body. The text
 * tests call the formatting functions directly, since the same error is worded differently for
 * display, for the localized reply and for the log. The tests share no state, only the small
 * parsing helper.
 */
#include "proxy/core/proxy_error.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace larkspan::proxy::error {
namespace {

// A body that is not a JSON object throws here and fails the test. The callers' operator[] adds a
// null for a missing key, and the as_object or as_string after it then throws, so a missing field
// is noticed too.
boost::json::object body_of(const core::Reply& r) { return boost::json::parse(r.body).as_object(); }

TEST(ProxyErrorReply, UpstreamJsonBodyIsSentUnchanged) {
  // The number 1.0 could take another form if the body were parsed and written again, so comparing
  // the whole text shows that the upstream bytes are passed on.
  const std::string upstream = R"({"error":{"type":"rate_limit","message":"slow down","n":1.0}})";
  for (core::LanguageIndex idx : {0, 1, 3}) {
    auto r = into_response(ProxyError::upstream_error(429, upstream), idx);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, upstream);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // Asserted because the next line dereferences it. The summary has the same Chinese text for
    // each index tried, so it does not follow the language of the reply.
    ASSERT_NE(r.extensions.get<core::ResponseErrorSummary>(), nullptr);
    EXPECT_EQ(r.extensions.get<core::ResponseErrorSummary>()->text, "上游 HTTP 429");
  }
}

TEST(ProxyErrorReply, OutOfRangeUpstreamStatusBecomes502) {
  // Neither 0 nor 1200 can be sent as an HTTP status, so the reply uses 502, while the message
  // still reports the number that was received.
  for (std::uint16_t status : {0, 1200}) {
    auto r = into_response(ProxyError::upstream_error(status, std::nullopt), 0);
    EXPECT_EQ(r.status, 502);
    auto b = body_of(r);
    EXPECT_EQ(b["error"].as_object()["message"].as_string(),
              fmt::format("Upstream error (status {})", status));
    EXPECT_EQ(b["error"].as_object()["type"].as_string(), "upstream_error");
  }
  auto zh = into_response(ProxyError::upstream_error(0, std::nullopt), 1);
  EXPECT_EQ(body_of(zh)["error"].as_object()["message"].as_string(), "上游错误（HTTP 0）");
}

TEST(ProxyErrorReply, PlainTextUpstreamBodyIsWrappedWhole) {
  // 400 characters are more than the 300 that the display text keeps, so this shows that the reply
  // does not cut the body.
  const std::string text(400, 'x');
  for (core::LanguageIndex idx : {0, 2, 3}) {
    auto r = into_response(ProxyError::upstream_error(503, text), idx);
    EXPECT_EQ(r.status, 503);
    auto b = body_of(r);
    EXPECT_EQ(b["error"].as_object()["message"].as_string(), text);
    EXPECT_EQ(b["error"].as_object()["type"].as_string(), "upstream_error");
  }
  // An empty body is still a body and gives an empty message; only std::nullopt leads to the
  // built-in "Upstream error (status …)" text.
  auto empty = into_response(ProxyError::upstream_error(500, std::string()), 0);
  EXPECT_EQ(body_of(empty)["error"].as_object()["message"].as_string(), "");
}

TEST(ProxyErrorReply, KeysInOrderAndLocalized) {
  auto ja = into_response(ProxyError::no_available_provider(), 3);
  EXPECT_EQ(ja.status, 503);
  // Compared as raw text, because reading the fields one by one would not show that message comes
  // before type.
  EXPECT_EQ(ja.body, R"({"error":{"message":"利用できる接続がありません","type":"proxy_error"}})");
  // This error has no translation, so its English text has to come back for each of the four
  // languages.
  for (core::LanguageIndex idx : {0, 1, 2, 3}) {
    auto r = into_response(ProxyError::already_running(), idx);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_of(r)["error"].as_object()["message"].as_string(), "Server is already running");
  }
}

TEST(ProxyErrorText, TruncateCountsCharacters) {
  std::string s300;
  // Each "é" takes two bytes, so the text has 300 characters in 600 bytes. It must come back
  // whole; counting bytes would cut it in half. One more character brings the cut and the "…".
  for (int i = 0; i < 300; ++i) s300 += "é";
  EXPECT_EQ(truncate_chars(s300), s300);
  EXPECT_EQ(truncate_chars(s300 + "a"), s300 + "…");
  // Only the body is cut to 300 characters; the prefix with the status does not count towards
  // them.
  EXPECT_EQ(fmt_display(ProxyError::upstream_error(500, std::string(301, 'b'))),
            std::string("Upstream error (HTTP 500): ").append(300, 'b').append("…"));
  EXPECT_EQ(fmt_display(ProxyError::upstream_error(500, std::nullopt)), "Upstream error (HTTP 500)");
  EXPECT_EQ(proxy_error_localized(1, ProxyError::upstream_error(500, std::string("oops"))),
            "上游错误（HTTP 500）：oops");
}

TEST(ProxyErrorText, StatusCodeAndTexts) {
  struct Case {
    ProxyError error;
    std::uint16_t status;
    std::string_view code;
    std::string display;
  };
  // Most statuses are fixed by the kind of error, but an upstream error keeps the status it was
  // given, as the 429 in the last case shows. The too-large body has no code of its own and
  // reports the general larkspan_proxy_error.
  const std::vector<Case> cases = {
      {ProxyError::stream_idle_timeout(42), 504, "larkspan_timeout",
       "Streaming response idle timeout: no data for 42s"},
      {ProxyError::timeout("x"), 504, "larkspan_timeout", "Timeout: x"},
      {ProxyError::transform_error("t"), 422, "larkspan_transform_error", "Format conversion error: t"},
      {ProxyError::config_error("c"), 400, "larkspan_config_error", "Configuration error: c"},
      {ProxyError::invalid_request("bad"), 400, "larkspan_invalid_request", "Invalid request: bad"},
      {ProxyError::auth_error("a"), 401, "larkspan_auth_error", "Authentication failed: a"},
      {ProxyError::request_deadline_exceeded(), 504, "larkspan_request_deadline_exceeded",
       "The request reached its total waiting time limit. Please try again."},
      {ProxyError::upstream_body_too_large(99), 502, "larkspan_proxy_error",
       "Upstream response body exceeds the size limit: 99 bytes"},
      // A body over the read limit is kept empty: the text has nothing to add after the status.
      {ProxyError::upstream_error(429, std::string()), 429, "larkspan_upstream_error",
       "Upstream error (HTTP 429)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_code(c.error), c.status) << c.display;
    EXPECT_EQ(error_code(c.error), c.code) << c.display;
    EXPECT_EQ(fmt_display(c.error), c.display);
  }
  EXPECT_EQ(proxy_error_text(ProxyError::max_retries_exceeded()), "All providers failed; retries exhausted");
  // The same error has two English wordings: this text and the "Request forwarding failed" of
  // proxy_error_message below, so one function cannot stand in for the other.
  EXPECT_EQ(proxy_error_text(ProxyError::forward_failed("d")), "Forwarding failed: d");
  EXPECT_EQ(proxy_error_message(0, ProxyError::forward_failed("d")), "Request forwarding failed: d");
  EXPECT_EQ(proxy_error_localized(3, ProxyError::stream_idle_timeout(7)),
            "ストリーミング応答が 7 秒間途絶えたため、タイムアウトしました");
  // An error without a translation falls back to its English text, here for index 2.
  EXPECT_EQ(proxy_error_localized(2, ProxyError::bind_failed("port")), "Failed to bind address: port");
  EXPECT_EQ(proxy_error_localized(1, ProxyError::upstream_error(429, std::string())), "上游错误（HTTP 429）");
}

TEST(ProxyErrorText, LogSummaryCollapsesAndCuts) {
  // Each run of white space, line breaks included, becomes one space, so the summary stays on one
  // line in the log.
  EXPECT_EQ(error_log_summary(ProxyError::forward_failed("a \n\t b")), "请求转发失败: a b");
  const auto long_summary = error_log_summary(ProxyError::internal_error(std::string(300, 'z')));
  // The prefix has 16 characters, and 16 + 164 = 180 is where the summary is cut. The three dots
  // come on top, and they are plain full stops, not the "…" of the display text.
  EXPECT_EQ(long_summary, std::string("Internal error: ").append(164, 'z').append("..."));
}

}  // namespace
}  // namespace larkspan::proxy::error
