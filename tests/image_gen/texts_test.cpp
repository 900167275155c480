// The localized failure prefixes, the error value's JSON and log forms, and the
// diagnostic headers kept with a failed ChatGPT image answer.
#include <gtest/gtest.h>

#include "base/support/json_text.hpp"
#include "image_gen/diagnostic_headers.hpp"
#include "image_gen/messages.hpp"
#include "settings/accessors.hpp"
#include "support/temp_home.hpp"

namespace larkspan::image_gen {
namespace {

TEST(ImageGenTexts, PrefixTableRowsAndColumns) {
  const struct {
    std::uint8_t language;
    ImageGenMessage message;
    std::string_view detail;
    std::string_view expected;
  } cases[] = {
      {0, ImageGenMessage::Download, "the download address is invalid",
       "Could not download the image: the download address is invalid"},
      {3, ImageGenMessage::NoImage, "{}", "レスポンスに画像がありません：{}"},
      {0, ImageGenMessage::ClientBuild, "", "Could not build the HTTP client: "},
      {1, ImageGenMessage::DataUrlBase64, "x", "图片 data URL 不是有效的 base64：x"},
      {2, ImageGenMessage::SettingsSave, "e", "未能儲存生圖設定：e"},
      {0, ImageGenMessage::EditRequestParse, "bad", "Could not parse the image edit request: bad"},
      {3, ImageGenMessage::ImageBase64, "", "画像が正しい base64 ではありません："},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_text(c.language, c.message, c.detail), c.expected) << c.expected;
  }
}

TEST(ImageGenTexts, LanguageIsReadForEachCall) {
  testing::TempHome home;
  ASSERT_TRUE(settings::set_language("en"));
  const auto english = localized_message(ImageGenMessage::RequestSend, "boom");
  ASSERT_TRUE(settings::set_language("ja"));
  EXPECT_EQ(localized_message(ImageGenMessage::RequestSend, "boom"),
            "リクエストを完了できませんでした：boom");
  EXPECT_EQ(english, "The request did not go through: boom") << "a text already built keeps its language";
  ASSERT_TRUE(settings::set_language("fr"));
  EXPECT_EQ(localized_message(ImageGenMessage::RequestSend, ""), "请求未能完成：")
      << "other languages: Simplified Chinese";
}

TEST(ImageGenTexts, ErrorJsonAndLogDescription) {
  EXPECT_EQ(json_text::compact(to_json(make_error(ImageGenErrorKind::BadConfig, "x"))),
            R"({"kind":"bad_config","message":"x"})");
  ImageGenError http{ImageGenErrorKind::Http, "The gateway said: sk-secret-echo", 429};
  EXPECT_EQ(json_text::compact(to_json(http)),
            R"({"kind":"http","message":"The gateway said: sk-secret-echo","status":429})");
  EXPECT_EQ(describe_error(http), "http status=429 (32 chars, content omitted)");
  EXPECT_EQ(describe_error(ImageGenError{ImageGenErrorKind::Cloudflare, "日本", 0}),
            "cloudflare status=- (2 chars, content omitted)");
  EXPECT_EQ(describe_error(make_error(ImageGenErrorKind::Network, "down")), "down (network)");
  const struct {
    ImageGenErrorKind kind;
    std::uint16_t status;
  } statuses[] = {{ImageGenErrorKind::AuthMissing, 401}, {ImageGenErrorKind::AuthRejected, 401},
                  {ImageGenErrorKind::Cloudflare, 502},  {ImageGenErrorKind::BadConfig, 400},
                  {ImageGenErrorKind::Network, 502},     {ImageGenErrorKind::Http, 502},
                  {ImageGenErrorKind::Internal, 500}};
  for (const auto& s : statuses) EXPECT_EQ(http_status_of(s.kind), s.status) << kind_name(s.kind);
}

TEST(ImageGenDiagnosticHeaders, KeepsExplainingHeadersOfAFailure) {
  Headers headers;
  headers.append("X-Codex-Imagegen-Request-Id", "req-1");
  headers.append("x-codex-primary-used-percent", "87");
  headers.append("cf-ray", "8a1b-LHR");
  headers.append("x-request-id", "one");
  headers.append("x-request-id", "two");
  headers.append("retry-after", "\t30");
  headers.append("x-error-json", "caf\xC3\xA9");
  headers.append("x-openai-authorization-error", "bad\x01");
  headers.append("x-ratelimit-remaining-requests", "0");
  headers.append("content-type", "application/json");
  const std::vector<std::pair<std::string, std::string>> expected{{"x-codex-primary-used-percent", "87"},
                                                                  {"cf-ray", "8a1b-LHR"},
                                                                  {"x-request-id", "one"},
                                                                  {"x-request-id", "two"},
                                                                  {"retry-after", "\t30"}};
  EXPECT_EQ(diagnostic_headers(429, headers), expected);
  EXPECT_TRUE(diagnostic_headers(200, headers).empty());
  EXPECT_TRUE(diagnostic_headers(299, headers).empty());
  EXPECT_EQ(diagnostic_headers(300, headers), expected);
}

}  // namespace
}  // namespace larkspan::image_gen
