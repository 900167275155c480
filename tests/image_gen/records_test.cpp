// Reading the image-generation wire records: presence, null, the array form,
// the Gemini key spelling, repeated keys and trailing values.
#include "image_gen/records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace larkspan::image_gen {
namespace {

TEST(ImageGenRecords, GenerateRequestFromACommandArgument) {
  auto minimal =
      record::from_value<GenerateRequest>(boost::json::parse(R"({"channel":"relay","prompt":"a cat"})"));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->use_custom_relay);
  EXPECT_FALSE(minimal->model || minimal->size || minimal->quality || minimal->api_format ||
               minimal->base_url || minimal->api_key);

  auto null_model =
      record::from_value<GenerateRequest>(boost::json::parse(R"({"channel":"p","prompt":"x","model":null})"));
  ASSERT_TRUE(null_model);
  EXPECT_FALSE(null_model->model);
  EXPECT_FALSE(record::from_value<GenerateRequest>(
      boost::json::parse(R"({"channel":"p","prompt":"x","useCustomRelay":null})")));

  auto pair = record::from_value<GenerateRequest>(boost::json::parse(R"(["personal","a dog"])"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->channel, "personal");
  EXPECT_EQ(pair->prompt, "a dog");
  auto one = record::from_value<GenerateRequest>(boost::json::parse(R"(["personal"])"));
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().text().find("struct GenerateRequest with 9 elements"), std::string::npos)
      << one.error().text();
  EXPECT_FALSE(record::from_value<GenerateRequest>(
      boost::json::parse(R"(["a","b",null,null,null,null,false,null,null,"extra"])")));
}

TEST(ImageGenRecords, BodiesReadStrictly) {
  const struct {
    const char* label;
    bool ok;
    std::string_view body;
  } cli[] = {
      {"no images", true, R"({"prompt":"p"})"},
      {"images null", false, R"({"prompt":"p","images":null})"},
      {"image without url", false, R"({"prompt":"p","images":[{"image_url":"data:,"},{}]})"},
      {"repeated key", false, R"({"prompt":"p","prompt":"q"})"},
      {"second value", false, R"({"prompt":"p"} {})"},
      {"trailing blanks", true, "{\"prompt\":\"p\"} \n\t"},
  };
  for (const auto& c : cli) {
    auto read = record::from_text<CliImagesRequest>(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << c.label;
    if (read && std::string_view(c.label) == "no images") {
      EXPECT_TRUE(read->images.empty());
    }
  }

  auto both = record::from_text<ImagesResponse>(
      R"({"data":[{"b64_json":"QQ==","url":"https://x/y","extra":{"a":[1]}}]})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->data.at(0).b64_json, "QQ==");
  EXPECT_EQ(both->data.at(0).url, "https://x/y");

  auto snake = record::from_text<GeminiPart>(R"({"inline_data":{"data":"QQ==","mimeType":"image/png"}})");
  auto camel = record::from_text<GeminiPart>(R"({"inlineData":{"data":"QQ=="}})");
  ASSERT_TRUE(snake && camel);
  EXPECT_EQ(snake->inline_data->data, camel->inline_data->data);
  auto twice =
      record::from_text<GeminiPart>(R"({"inlineData":{"data":"QQ=="},"inline_data":{"data":"QQ=="}})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("inlineData"), std::string::npos) << twice.error().text();
  auto empty = record::from_text<GeminiInlineData>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());

  for (const auto* none : {R"({"data":null})", "{}"}) {
    auto models = record::from_text<ModelsResponse>(none);
    ASSERT_TRUE(models) << none;
    EXPECT_FALSE(models->data) << none;
  }
  EXPECT_FALSE(record::from_text<ModelsResponse>(R"({"data":[{"id":"a"},{"owned_by":"b"}]})"));
}

}  // namespace
}  // namespace larkspan::image_gen
