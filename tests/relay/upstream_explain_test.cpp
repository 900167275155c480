#include "proxy/relay/upstream_explain.hpp"

#include <gtest/gtest.h>

#include "proxy/relay/reply_texts.hpp"

using namespace larkspan::proxy::relay;

namespace {
std::optional<std::string> explain(std::uint8_t lang, std::uint16_t status, bool html,
                                   std::string_view message, bool official = false, bool still = false,
                                   std::uint64_t images = 0,
                                   std::optional<std::string_view> endpoint = std::nullopt) {
  return explain_upstream_error(lang, status, "GW", "m1", endpoint, html, message, still, images, official);
}
bool has(const std::optional<std::string>& text, std::string_view piece) {
  return text && text->find(piece) != std::string::npos;
}
}  // namespace

TEST(UpstreamExplain, PayloadTooLarge) {
  auto plain = explain(0, 413, true, "", true);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with("The upstream AI gateway rejected the request with HTTP 413"));
  EXPECT_TRUE(has(plain, "Provider: GW; model: m1."));
  auto three = explain(0, 413, false, "", false, true, 3);
  EXPECT_TRUE(has(three, "(Payload Too Large). Provider: GW; model: m1. Larkspan replaced 3 image(s)"));
  auto none = explain(0, 413, false, "", false, true, 0);
  EXPECT_TRUE(has(none, "could not find any images to remove"));
  auto ja = explain(3, 413, false, "", false, true, 0);
  EXPECT_TRUE(has(ja, "で拒否しました。接続：GW／モデル：m1。会話履歴に"));
}

TEST(UpstreamExplain, ChannelsHtmlAndStatusFamilies) {
  EXPECT_TRUE(has(explain(0, 503, false, " No Available Channels for m1 "),
                  "Upstream message: \"No Available Channels for m1\"."));
  EXPECT_TRUE(has(explain(1, 503, false, "no available channel"), "上游原话：「no available channel」。"));
  EXPECT_TRUE(has(explain(1, 500, false, "无可用渠道"), "当前无可用的 m1 渠道"));
  EXPECT_FALSE(explain(1, 429, false, "无可用渠道"));
  auto html503 = explain(0, 503, true, "no available channel");
  EXPECT_TRUE(has(html503, "HTML error page instead of JSON"));
  EXPECT_TRUE(has(explain(0, 403, true, "", true), "ChatGPT rejected the request with HTTP 403"));
  EXPECT_FALSE(explain(0, 403, false, "x", true));
  struct Case {
    std::uint16_t status;
    std::string_view meaning;
    std::string_view where;
  } cases[] = {{525, texts::kMeaningEdgeGateway[0], texts::kWhereStoppedBeforeGateway[0]},
               {530, texts::kMeaningEdgeGateway[0], texts::kWhereStoppedBeforeGateway[0]},
               {529, texts::kMeaningOverloadedGateway[0], texts::kWhereFailedThereGateway[0]},
               {520, texts::kMeaningBackendGateway[0], texts::kWhereFailedThereGateway[0]},
               {504, texts::kMeaningBackendGateway[0], texts::kWhereFailedThereGateway[0]},
               {501, texts::kMeaningInternalGateway[0], texts::kWhereFailedThereGateway[0]},
               {527, texts::kMeaningInternalGateway[0], texts::kWhereFailedThereGateway[0]},
               {503, texts::kMeaning503Gateway[0], texts::kWhereFailedThereGateway[0]}};
  for (const auto& c : cases) {
    auto text = explain(0, c.status, false, "boom");
    EXPECT_TRUE(has(text, c.meaning) && has(text, c.where)) << c.status;
  }
  EXPECT_TRUE(has(explain(0, 500, false, "   "), "The AI gateway did not include an error message."));
  for (std::uint16_t status : {200, 302, 404, 600}) EXPECT_FALSE(explain(0, status, false, "x")) << status;
  EXPECT_TRUE(has(explain(0, 502, false, "x", false, false, 0, "/responses"), "endpoint: /responses."));
}
