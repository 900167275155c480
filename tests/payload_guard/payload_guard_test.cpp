// Payload shaping before a send: the tool-call output guard and its report, the
// learned body-size limits and image shrinking, and the media sanitizer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/runtime/runtime.hpp"
#include "proxy/convert/media_sanitizer.hpp"
#include "proxy/forward/call_output_diagnostics.hpp"
#include "proxy/forward/call_output_guard.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/forward/model_capabilities.hpp"
#include "proxy/forward/payload_shrink.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

ProxyResult<std::uint64_t> guard(json::value& body) {
  return boost::asio::co_spawn(runtime::executor(),
                               call_output_guard::repair_tool_outputs(body, "forwarder_input"),
                               boost::asio::use_future)
      .get();
}

TEST(CallOutputGuard, ResultsWithoutCallIdAreRefusedWithAReport) {
  testing::TempHome home;
  auto body = json::parse(R"({"input":[{"type":"function_call_output","call_id":"  ","output":"x"},
    {"type":"custom_tool_call_output","namespace":"codex_app","output":"y"},
    {"type":"function_call_output","namespace":"codex_app","name":"create_thread","call_id":null,"output":"z"},
    {"type":"function_call","name":"no id is fine"}]})");
  const auto before = json::serialize(body);
  auto refused = guard(body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProxyErrorKind::InvalidRequest);
  EXPECT_EQ(json::serialize(body), before);
  std::ifstream file(call_output_diagnostics::report_path());
  ASSERT_TRUE(file.good());
  std::string text((std::istreambuf_iterator<char>(file)), {});
  auto report = json::parse(text).as_object();
  EXPECT_EQ(report.at("reason"), "local_tool_output_missing_call_id");
  EXPECT_EQ(report.at("invalid_tool_outputs"), 3);
  EXPECT_EQ(report.at("stage"), "forwarder_input");
  EXPECT_EQ(text.find("create_thread"), std::string::npos);  // names only as fingerprints
}

TEST(CallOutputGuard, AppNotificationsBecomeUserMessages) {
  auto body = json::parse(
      R"({"input":[{"type":"function_call_output","namespace":"codex_app","name":"create_thread","output":"hello"},
    {"type":"function_call_output","namespace":"codex_app","name":"new_notice","output":"n"},
    {"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  auto passed = guard(body);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 2u);
  EXPECT_EQ(
      body.at("input").at(0),
      json::parse(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]})"));
  EXPECT_EQ(body.at("input").at(2).at("call_id"), "c1");
  for (const char* plain : {R"({"input":"text"})", R"({"input":[]})", "[1]"}) {
    auto v = json::parse(plain);
    EXPECT_EQ(guard(v).value_or(99), 0u) << plain;
  }
}

TEST(CallOutputGuard, TheCheckSaysWhetherTheGuardWouldActOnABody) {
  testing::TempHome home;
  const char* bodies[] = {
      R"({"input":"text"})",
      R"({"input":[]})",
      "[1]",
      R"({"input":[{"type":"function_call_output","call_id":"c1","output":"ok"},{"type":"message"}]})",
      R"({"input":[{"type":"function_call_output","call_id":" ","output":"x"}]})",
      R"({"input":[{"type":"custom_tool_call_output","output":"x"}]})",
      R"({"input":[{"type":"function_call_output","namespace":"codex_app","name":"n","output":"hi"}]})",
      R"({"input":[{"type":"function_call_output","namespace":"codex_app","name":" ","output":"hi"}]})",
      R"({"input":[{"type":"function_call_output","namespace":"codex_app","name":"n","output":["hi"]}]})",
      R"({"input":[{"type":"function_call","name":"no id is fine"}]})",
  };
  for (const char* text : bodies) {
    auto body = json::parse(text);
    const bool needed = call_output_guard::needs_repair(body);
    auto guarded = guard(body);
    const bool acted = !guarded || *guarded > 0 || body != json::parse(text);
    EXPECT_EQ(needed, acted) << text;
  }
}

TEST(CallOutputDiagnostics, FingerprintStatesAndSaltedHashes) {
  const auto summary = call_output_diagnostics::summarize_request(
      json::parse(
          R"({"input":[{"type":"function_call_output","call_id":null},{"type":"function_call_output","call_id":42},
        {"type":"function_call_output","call_id":"  "},{"type":"function_call_output"},
        {"type":"function_call","call_id":"same"},{"type":"function_call_output","call_id":"same"}]})"),
      "salt");
  const auto& items = summary.at("items").as_array();
  EXPECT_EQ(items[0].at("call_id").at("state"), "null");
  EXPECT_EQ(items[1].at("call_id").at("state"), "invalid_type");
  EXPECT_EQ(items[2].at("call_id").at("state"), "blank");
  EXPECT_EQ(items[3].at("call_id").at("state"), "missing");
  EXPECT_EQ(items[4].at("call_id").at("fingerprint"), items[5].at("call_id").at("fingerprint"));
  const json::value same = "same";
  EXPECT_EQ(call_output_diagnostics::fingerprint(&same, "salt").at("fingerprint"),
            items[4].at("call_id").at("fingerprint"));
  EXPECT_NE(call_output_diagnostics::fingerprint(&same, "pepper").at("fingerprint"),
            items[4].at("call_id").at("fingerprint"));
  json::array many;
  for (int i = 0; i < 700; ++i)
    many.push_back(i % 7 == 0 ? json::object{{"role", "user"}} : json::object{{"type", "function_call"}});
  const auto big = call_output_diagnostics::summarize_request(json::object{{"input", many}}, "s");
  EXPECT_EQ(big.at("tool_items"), 600);
  EXPECT_EQ(big.at("omitted_items"), 88);
  EXPECT_EQ(big.at("items").as_array().size(), 512u);
}

TEST(CallOutputDiagnostics, UpstreamCallIdRejectionsAreReportedWhileTheSettingIsOn) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool rejection;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"No tool call found for function call output with Call_ID c1."}})", true},
      {400, R"({"error":"unknown call id"})", true},
      {400, R"({"message":"call_id missing"})", true},
      {400, R"({"error":{"message":"bad request"},"message":"call_id"})",
       false},  // the error's message is the one read
      {422, R"({"error":{"message":"call_id"}})", false},
      {400, "call_id is wrong", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_output_diagnostics::is_call_id_rejection(c.status, std::string(c.body)), c.rejection)
        << c.body;
  }
  EXPECT_FALSE(call_output_diagnostics::is_call_id_rejection(400, std::nullopt));

  testing::TempHome home;
  settings::testing::reset_settings_store();
  const auto received = json::parse(R"({"input":[{"type":"function_call","call_id":"c1"},
    {"type":"function_call_output","call_id":"c1","output":"secret output"}]})");
  const auto capture = call_output_diagnostics::take_capture(received, 2);
  const auto sent = json::parse(R"({"input":[{"type":"function_call_output","call_id":"c1"}]})");
  const auto report = call_output_diagnostics::build_report(capture, sent);
  EXPECT_EQ(report.at("reason"), "upstream_400_mentions_call_id");
  EXPECT_EQ(report.at("rewritten_client_notifications"), 2);
  // The same call id on both sides, fingerprinted with the capture's one salt.
  EXPECT_EQ(report.at("incoming").at("items").at(1).at("call_id"),
            report.at("outgoing").at("items").at(0).at("call_id"));
  EXPECT_EQ(json::serialize(report).find("secret output"), std::string::npos);
  EXPECT_EQ(json::serialize(report).find(capture.salt), std::string::npos);

  ASSERT_TRUE(settings::set_call_output_diagnostics(false));
  ASSERT_TRUE(call_output_diagnostics::save_report_if_enabled(report));
  EXPECT_FALSE(std::filesystem::exists(call_output_diagnostics::report_path()));
  ASSERT_TRUE(settings::set_call_output_diagnostics(true));
  ASSERT_TRUE(call_output_diagnostics::save_report_if_enabled(report));
  EXPECT_TRUE(std::filesystem::exists(call_output_diagnostics::report_path()));
  settings::testing::reset_settings_store();
}

TEST(PayloadShrink, LimitsAreLearnedLoweredAndForgotten) {
  const auto t0 = std::chrono::steady_clock::now();
  payload_shrink::set_clock_for_tests(t0);
  payload_shrink::remember_limit("p", 9'000'000);
  payload_shrink::remember_limit("p", 7'000'000);
  payload_shrink::set_clock_for_tests(t0 + 1h);
  payload_shrink::remember_limit("p", 8'000'000);  // above: no change, no longer life
  EXPECT_EQ(payload_shrink::learned_limit("p"), 7'000'000u);
  EXPECT_FALSE(payload_shrink::learned_limit("P"));
  payload_shrink::set_clock_for_tests(t0 + payload_shrink::kLifetime);
  EXPECT_EQ(payload_shrink::learned_limit("p"), 7'000'000u);
  payload_shrink::set_clock_for_tests(t0 + payload_shrink::kLifetime + 1s);
  EXPECT_FALSE(payload_shrink::learned_limit("p"));
  payload_shrink::set_clock_for_tests(std::nullopt);
  payload_shrink::remember_limit("q", 100);
  payload_shrink::clear_learned_limit("q", 99);
  EXPECT_EQ(payload_shrink::learned_limit("q"), 100u);
  payload_shrink::clear_learned_limit("q", 100);
  EXPECT_FALSE(payload_shrink::learned_limit("q"));
}

TEST(PayloadShrink, PhasesReplaceEarlierTurnsThenAll) {
  auto body = json::parse(R"({"input":[{"type":"input_image","image_url":"data:a"},
    {"role":"user","content":[{"type":"input_image","image_url":"data:b"},{"type":"input_text","text":"t"}]},
    {"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"data:c"}]},
    {"type":"image_generation_call","result":"AAAA"},
    {"role":"user","content":[{"type":"input_image","image_url":"data:d"}]}]})");
  EXPECT_EQ(payload_shrink::replace_images(body, payload_shrink::ShrinkPhase::EarlierTurns), 4u);
  EXPECT_EQ(body.at("input").at(0).at("role"), "user");
  EXPECT_EQ(body.at("input").at(4).at("content").at(0).at("type"), "input_image");
  EXPECT_EQ(payload_shrink::replace_images(body, payload_shrink::ShrinkPhase::AllImages), 1u);
  EXPECT_EQ(payload_shrink::replace_images(body, payload_shrink::ShrinkPhase::AllImages), 0u);
  auto only_first = json::parse(R"({"input":[{"role":"user","content":[{"type":"input_image"}]}]})");
  EXPECT_EQ(payload_shrink::replace_images(only_first, payload_shrink::ShrinkPhase::EarlierTurns), 0u);
}

TEST(PayloadShrink, StillTooLargeBody) {
  EXPECT_EQ(
      payload_shrink::still_too_large_body(std::nullopt, 3),
      R"({"error":{"message":"Payload Too Large","type":"payload_too_large","code":"larkspan_payload_still_too_large","images_removed":3}})");
  EXPECT_NE(
      payload_shrink::still_too_large_body(std::string("<html>413</html>"), 0).find("Payload Too Large"),
      std::string::npos);
  EXPECT_NE(payload_shrink::still_too_large_body(std::string(R"({"error":{"message":"body over 10MB"}})"), 0)
                .find("body over 10MB"),
            std::string::npos);
}

TEST(MediaSanitizer, ImagesOfEveryShapeBecomeText) {
  auto body =
      json::parse(R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]},
    {"role":"user","content":[{"type":"image","source":{},"cache_control":{"type":"ephemeral"}}]},{"role":"user","content":"plain"}],
    "input":[{"type":"input_image","image_url":"data:x"},{"role":"user","content":[{"type":"input_image","image_url":"y"}]}],
    "contents":[{"parts":[{"inline_data":{"mime_type":"IMAGE/PNG"}},{"inlineData":{"mimeType":"application/pdf"}},
      {"functionResponse":{"response":{},"parts":[{"inlineData":{"mimeType":"image/png"}},{"fileData":{"mimeType":"image/jpeg"}}]}}]}]})");
  ASSERT_TRUE(media_sanitizer::body_has_images(body));
  EXPECT_EQ(media_sanitizer::sanitize_media(body), 7u);
  EXPECT_FALSE(media_sanitizer::body_has_images(body));
  EXPECT_EQ(body.at("messages").at(0).at("content").at(0),
            json::parse(R"({"type":"text","text":"[Unsupported Image]"})"));
  EXPECT_EQ(body.at("messages").at(1).at("content").at(0).at("cache_control").at("type"), "ephemeral");
  EXPECT_EQ(body.at("input").at(0).at("type"), "input_text");
  EXPECT_EQ(body.at("contents").at(0).at("parts").at(1).at("inlineData").at("mimeType"), "application/pdf");
  EXPECT_EQ(
      body.at("contents").at(0).at("parts").at(2).at("functionResponse").at("response").at("larkspan_media"),
      "[Unsupported Image]");
}

TEST(MediaSanitizer, ToolOutputsCarryImagesToo) {
  // A tool message whose content is JSON text holding an image part; a user's plain text stays.
  auto chat = json::parse(R"({"messages":[{"role":"user","content":"look"},
    {"role":"tool","tool_call_id":"c1","content":"[{\"type\":\"input_image\",\"image_url\":\"data:image/png;base64,AAAA\"}]"}]})");
  ASSERT_TRUE(media_sanitizer::body_has_images(chat));
  EXPECT_GE(media_sanitizer::sanitize_media(chat), 1u);
  EXPECT_FALSE(media_sanitizer::body_has_images(chat));
  EXPECT_EQ(chat.at("messages").at(0).at("content"), "look");
  EXPECT_EQ(json::serialize(chat).find("AAAA"), std::string::npos);

  // An Anthropic tool_result block with an image inside.
  auto anthropic =
      json::parse(R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",
    "content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"BBBB"}}]}]}]})");
  ASSERT_TRUE(media_sanitizer::body_has_images(anthropic));
  EXPECT_EQ(media_sanitizer::sanitize_media(anthropic), 1u);
  EXPECT_EQ(anthropic.at("messages").at(0).at("content").at(0).at("content").at(0).at("text"),
            "[Unsupported Image]");

  // Without images there is nothing to retry, whatever the upstream said.
  auto plain = json::parse(R"({"input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}]})");
  EXPECT_FALSE(media_sanitizer::body_has_images(plain));
  EXPECT_EQ(media_sanitizer::sanitize_media(plain), 0u);
}

TEST(MediaSanitizer, RecognisesImageRejections) {
  EXPECT_TRUE(
      media_sanitizer::image_input_rejected(400, std::string("This model does not support image input")));
  EXPECT_TRUE(media_sanitizer::image_input_rejected(422, std::string("Model only supports text")));
  EXPECT_FALSE(
      media_sanitizer::image_input_rejected(400, std::string("Unsupported image format: image/bmp")));
  EXPECT_FALSE(media_sanitizer::image_input_rejected(500, std::string("only supports text")));
  EXPECT_FALSE(media_sanitizer::image_input_rejected(400, std::nullopt));
}

}  // namespace
}  // namespace larkspan::proxy

namespace larkspan::proxy {
namespace {

TEST(ModelCapabilities, IdsCatalogueEntriesAndTheBuiltInList) {
  using model_capabilities::ImageInput;
  EXPECT_EQ(model_capabilities::normalize_model_id("  models/DeepSeek-Chat[1m] "), "deepseek-chat");
  EXPECT_TRUE(model_capabilities::ids_match("openrouter/deepseek-chat", "DeepSeek-Chat"));
  EXPECT_FALSE(model_capabilities::ids_match("", ""));
  EXPECT_FALSE(model_capabilities::ids_match("deepseek-chat", "deepseek-chat-v2"));

  struct Case {
    const char* entry;
    std::optional<bool> support;
  };
  const Case entries[] = {
      {R"({"supportsImage":false,"input":["text","image"]})", false},  // the flag wins
      {R"({"vision":"yes","input":[" IMAGE "]})", true},               // not a flag: the lists decide
      {R"({"modalities":{"input":["text"]}})", false},
      {R"({"inputModalities":[]})", false},
      {R"({"name":"m"})", std::nullopt},
      {R"("image")", std::nullopt},
  };
  for (const auto& c : entries) {
    EXPECT_EQ(model_capabilities::entry_supports_image(json::parse(c.entry)), c.support) << c.entry;
  }

  EXPECT_EQ(model_capabilities::supports_image_input("x", false, false), ImageInput::TextOnly);
  EXPECT_EQ(model_capabilities::supports_image_input("deepseek-chat", true, true), ImageInput::Accepted);
  EXPECT_EQ(model_capabilities::supports_image_input("vendor/Qwen3-Coder-Plus", std::nullopt, true),
            ImageInput::TextOnly);
  EXPECT_EQ(model_capabilities::supports_image_input("qwen3-coder-plus", std::nullopt, false),
            ImageInput::Unknown);
  EXPECT_EQ(model_capabilities::supports_image_input("gpt-5", std::nullopt, true), ImageInput::Unknown);
}

TEST(ModelCapabilities, TextOnlyModelsLoseTheirImagesBeforeTheSend) {
  using RC = database::dao::settings::RectifierConfig;
  struct Case {
    const char* name;
    const char* settings;  // the provider's settingsConfig
    const char* model;
    RC rectifier;
    std::uint64_t replaced;
  };
  const Case cases[] = {
      {"catalogue list says text only",
       R"({"modelCatalog":{"models":[{"id":"m1","input":["text"]}]}})",
       "m1",
       {},
       1},
      {"catalogue keyed by model", R"({"models":{"m1":{"supports_image":false}}})", "m1", {}, 1},
      {"catalogue says images",
       R"({"models":[{"model":"deepseek-chat","vision":true}]})",
       "deepseek-chat",
       {},
       0},
      {"built-in list", "{}", "deepseek-chat", {}, 1},
      {"built-in list switched off", "{}", "deepseek-chat", {true, true, false}, 0},
      {"rectifier off", R"({"models":[{"id":"m1","supportsImage":false}]})", "m1", {false, true, true}, 0},
      {"media fallback off",
       R"({"models":[{"id":"m1","supportsImage":false}]})",
       "m1",
       {true, false, true},
       0},
      {"unknown model", "{}", "gpt-5", {}, 0},
  };
  for (const auto& c : cases) {
    app_config::Provider provider;
    provider.id = "p";
    provider.settings_config = json::parse(c.settings);
    auto body = json::parse(fmt::format(
        R"({{"model":"{}","messages":[{{"role":"user","content":[{{"type":"image_url","image_url":{{"url":"data:x"}}}}]}}]}})",
        c.model));
    EXPECT_EQ(forward::strip_images_for_text_only(c.rectifier, body, provider), c.replaced) << c.name;
    EXPECT_EQ(media_sanitizer::body_has_images(body), c.replaced == 0) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::proxy
