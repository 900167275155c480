/*
 * Exercises the round trips that carry Anthropic data through Responses fields: a tool use id
 * packed into a call id, and a signed thinking block packed into one prefixed string. Each
 * encoder's result is fed back to its decoder, and the decoders also get altered input that they
 * must refuse. Ids that are not packed go through a separate cleaning step that limits their
 * characters and length.
 */
#include "proxy/convert/anthropic/carriers.hpp"

#include <gtest/gtest.h>

#include "base/support/base64.hpp"
#include "json_helpers.hpp"

namespace larkspan::proxy::anthropic {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;

TEST(Carriers, SanitizedToolUseIds) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::string sixty_four(64, 'a');
  const std::string sixty_five(65, 'b');
  for (const auto& c : std::vector<Case>{
           {"toolu_01", "toolu_01"},
           {"", "call_e3b0c442"},
           {"fc:1", "fc_1_e6423344"},
           {sixty_four, sixty_four},
       }) {
    EXPECT_EQ(sanitize_tool_use_id(c.id), c.expected) << c.id;
  }
  // An overlong id is cut so that the result fits the limit exactly: 55 kept characters, one
  // underscore and an 8-character suffix make 64.
  const std::string long_id = sanitize_tool_use_id(sixty_five);
  EXPECT_EQ(long_id.size(), 64u);
  EXPECT_EQ(long_id.substr(0, 56), std::string(55, 'b') + "_");
  // A non-ASCII character counts as one character and becomes one "_".
  EXPECT_TRUE(sanitize_tool_use_id("é1").starts_with("_1_"));
}

TEST(Carriers, EnvelopedCallIdsAreRecognisedOnlyInCanonicalForm) {
  EXPECT_EQ(envelope_call_id("toolu_01"), "call_lk_ae1_dG9vbHVfMDE");
  EXPECT_EQ(decode_envelope_call_id("call_lk_ae1_dG9vbHVfMDE"), std::optional<std::string>("toolu_01"));
  // Packing toolu_01 gives the form without padding, so the padded spelling is refused even though
  // it stands for the same bytes.
  EXPECT_EQ(decode_envelope_call_id("call_lk_ae1_dG9vbHVfMDE="), std::nullopt);
  EXPECT_EQ(decode_envelope_call_id("call_lk_ae1_"), std::nullopt);
  EXPECT_EQ(decode_envelope_call_id("call_lk_ae1_-w"), std::nullopt);  // not UTF-8
  EXPECT_EQ(decode_envelope_call_id("call_abc"), std::nullopt);
}

TEST(Carriers, ThinkingBlocksRoundTripThroughTheCarrier) {
  auto block = J(R"({"type":"thinking","thinking":"plan","signature":"sig=="})");
  auto carrier = encode_thinking_carrier(block);
  ASSERT_TRUE(carrier);
  EXPECT_TRUE(carrier->starts_with("larkspan-anthropic-thinking-v1:"));
  EXPECT_EQ(C(*decode_thinking_carrier(*carrier)), C(block));

  std::string sibling = "fennick-anthropic-thinking-v1:" + carrier->substr(kThinkingCarrierPrefix.size());
  EXPECT_EQ(C(*decode_thinking_carrier(sibling)), C(block));

  auto redacted = J(R"({"type":"redacted_thinking","data":"xyz"})");
  EXPECT_TRUE(encode_thinking_carrier(redacted));
  for (const char* refused :
       {R"({"type":"thinking","thinking":"p","signature":""})", R"({"type":"thinking"})",
        R"({"type":"redacted_thinking","data":""})", R"({"type":"text","text":"x"})", "[1]"}) {
    EXPECT_FALSE(encode_thinking_carrier(J(refused))) << refused;
    // A known prefix and well-formed base64 are not enough: decoding repeats the block checks that
    // encoding makes.
    std::string forged(kThinkingCarrierPrefix);
    forged += base64::url_encode(refused);
    EXPECT_FALSE(decode_thinking_carrier(forged)) << refused;
  }
  EXPECT_FALSE(decode_thinking_carrier("gAAAAABencrypted-by-someone-else"));
  // Nothing after the prefix is checked here, so an empty payload gives an empty view and not
  // nullopt.
  EXPECT_EQ(thinking_signature("larkspan-anthropic-thinking-v1:"), std::optional<std::string_view>(""));
}

}  // namespace
}  // namespace larkspan::proxy::anthropic
