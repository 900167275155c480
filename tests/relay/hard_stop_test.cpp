/*
 * Checks the refusal a client gets when the hard stop keeps a request from being sent to OpenAI.
 * One reason value yields three texts: a long one for the user in the chosen language, a summary
 * with the figures and a short fixed rejection text, the last two attached to the reply as
 * extensions.
 */
#include "proxy/relay/hard_stop.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace larkspan::proxy;
using namespace larkspan::proxy::relay;

TEST(HardStop, RefusalReplies) {
  auto en = hard_stop_reply(OfficialFirstReason{OfficialFirstReason::QuotaNotRead}, 0);
  EXPECT_EQ(en.status, 403);
  // Keeps caches from storing the refusal, which would otherwise outlast the quota state it
  // describes.
  EXPECT_EQ(en.headers.get("cache-control"), "no-store");
  auto e = json::parse(en.body).at("error").as_object();
  EXPECT_EQ(e.at("type").as_string(), "official_quota_hard_stop");
  EXPECT_EQ(
      std::string(e.at("message").as_string()),
      "Larkspan cannot confirm your ChatGPT quota: there is no reading, or the last reading is more than 10 "
      "minutes "
      "old. Hard stop is on, so Larkspan rejected this request; nothing was sent to OpenAI. Please press "
      "Refresh "
      "under Official quota in Larkspan, then try again. To continue right away, switch to an AI gateway "
      "connection.");
  auto zh = hard_stop_reply(OfficialFirstReason{OfficialFirstReason::QuotaNotRead}, 1);
  std::string zm(json::parse(zh.body).at("error").at("message").as_string());
  EXPECT_TRUE(
      zm.starts_with("Larkspan 无法确认 ChatGPT 额度：没有读数，或读数已超过 10 分钟未更新。硬性停用已打开"))
      << zm;

  // 37.5 is shown as 38% in both the message and the summary, next to the stop line of 40%.
  auto low = hard_stop_reply(OfficialFirstReason{OfficialFirstReason::BelowReserve, 1, 37.5, 40}, 0);
  std::string lm(json::parse(low.body).at("error").at("message").as_string());
  EXPECT_TRUE(
      lm.starts_with("Your ChatGPT weekly quota is down to 38%, at or below the hard reserve of 40%."))
      << lm;
  // Has to hold before the next check, which reads the text through the pointer that get returns.
  ASSERT_TRUE(low.extensions.contains<core::ResponseErrorSummary>());
  EXPECT_EQ(low.extensions.get<core::ResponseErrorSummary>()->text,
            "official quota hard stop: the weekly window is down to 38% (stop line 40%)");
  EXPECT_EQ(low.extensions.get<server::AccessRejection>()->text, "official quota hard stop");
}
