// Model facts from the public catalogue, model id matching, and the merge of
// a fetched gateway list into a stored pool.
#include "proxy/model_routing/models_dev.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "proxy/forward/model_capabilities.hpp"
#include "proxy/model_routing/pool_edits.hpp"

namespace larkspan::proxy::model_routing {
namespace {

namespace json = boost::json;
namespace caps = model_capabilities;
using services::model_fetch::FetchedModel;
using settings::CapabilitySource;
using settings::ModelDialect;
using settings::ModelEntry;

constexpr std::string_view kName = "models.dev";
const json::value kCatalogue = json::parse(R"({
  "azure": {"models": {"gpt-5": {"id":"gpt-5","name":"Azure GPT-5","limit":{"context":1000000}}}},
  "openai": {"models": {"gpt-5": {"id":"gpt-5","name":" GPT-5 ","reasoning":true,
      "reasoning_options":[{"type":"effort","values":["low"," high","low",""]},{"type":"other","values":["x"]}],
      "modalities":{"input":["text","image"]},"limit":{"context":400000,"output":128000},"tool_call":true}}},
  "deepseek": {"models": {"deepseek-chat": {"id":"deepseek-chat","reasoning":false,
      "reasoning_options":[{"type":"effort","values":["high"]}],"limit":{"context":4096,"output":8000.7},
      "modalities":{"input":["text"]}}}},
  "nobody": {"models": {"solo": {"id":"solo","limit":{"context":-1}}}}
})");

TEST(ModelsDevFacts, PicksTheRankedProviderAndReadsFacts) {
  const auto e = models_dev_facts(" models/GPT-5 ", std::string("hint"), true, false, ModelDialect::Auto,
                                  {"responses"}, &kCatalogue, kName);
  EXPECT_EQ(e.id, " models/GPT-5 ");
  EXPECT_EQ(e.display_name, "GPT-5");
  EXPECT_EQ(e.owned_by, "openai");
  EXPECT_EQ(e.capability_source, CapabilitySource::ModelsDev);
  EXPECT_EQ(e.capabilities.reasoning, true);
  EXPECT_EQ(e.capabilities.reasoning_efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(e.capabilities.image_input, true);
  EXPECT_EQ(e.capabilities.context_window, 400000u);
  EXPECT_EQ(e.capabilities.max_output_tokens, 128000u);
  EXPECT_EQ(e.capabilities.tool_call, true);
  EXPECT_TRUE(e.exposed);
  EXPECT_EQ(e.supported_endpoint_types, std::vector<std::string>{"responses"});

  const auto d = models_dev_facts("deepseek-chat", std::nullopt, false, false, ModelDialect::Auto, {},
                                  &kCatalogue, kName);
  EXPECT_EQ(d.capabilities.reasoning, false);
  EXPECT_TRUE(d.capabilities.reasoning_efforts.empty());
  EXPECT_FALSE(d.capabilities.context_window) << "below the trust floor";
  EXPECT_EQ(d.capabilities.max_output_tokens, 8000u) << "fraction truncated";
  EXPECT_EQ(d.capabilities.image_input, false);

  const auto solo =
      models_dev_facts("solo", std::string("mine"), false, false, ModelDialect::Auto, {}, &kCatalogue, kName);
  EXPECT_EQ(solo.owned_by, "mine") << "an unknown provider key keeps the hint";
  EXPECT_FALSE(solo.capabilities.context_window);

  const auto none =
      models_dev_facts("missing", std::string("o"), false, true, ModelDialect::Chat, {}, &kCatalogue, kName);
  EXPECT_EQ(none.capability_source, CapabilitySource::Unknown);
  EXPECT_EQ(none.owned_by, "o");
  EXPECT_TRUE(none.picker_hidden);
  EXPECT_EQ(none.upstream_dialect, ModelDialect::Chat);
  EXPECT_EQ(models_dev_facts("gpt-5", std::nullopt, false, false, ModelDialect::Auto, {}, nullptr, kName)
                .capability_source,
            CapabilitySource::Unknown);
}

TEST(ModelsDevFacts, CanonicalOwnersAndIds) {
  EXPECT_EQ(canonical_owner(" Google-Vertex "), "google");
  EXPECT_EQ(canonical_owner("qwen"), "alibaba");
  EXPECT_FALSE(canonical_owner("azure"));
  EXPECT_TRUE(caps::ids_match("models/GPT-4o[1m]", "openai/gpt-4o"));
  EXPECT_FALSE(caps::ids_match("", "gpt-4o"));
  EXPECT_EQ(caps::normalize_model_id(" models/Claude-X [1m] "), "claude-x");
  EXPECT_EQ(caps::supports_image_input("deepseek/deepseek-chat", std::nullopt, true),
            caps::ImageInput::TextOnly);
  EXPECT_EQ(caps::supports_image_input("deepseek/deepseek-chat", std::nullopt, false),
            caps::ImageInput::Unknown);
  EXPECT_EQ(caps::supports_image_input("x", true, true), caps::ImageInput::Accepted);
  EXPECT_EQ(caps::entry_supports_image(json::parse(R"({"vision":false,"input":["image"]})")), false);
  EXPECT_EQ(caps::entry_supports_image(json::parse(R"({"vision":"yes","input":[" Image "]})")), true);
  EXPECT_EQ(caps::entry_supports_image(json::parse(R"({"input_modalities":[]})")), false);
  EXPECT_EQ(caps::entry_supports_image(json::parse(R"({"name":"x"})")), std::nullopt);
  EXPECT_TRUE(caps::entry_matches_model(json::parse(R"({"id":"openai/gpt-5"})"), std::nullopt, "gpt-5"));
}

FetchedModel fetched(std::string id, std::optional<std::string> dialect = std::nullopt) {
  FetchedModel m;
  m.id = std::move(id);
  m.server_dialect = std::move(dialect);
  return m;
}

ModelEntry stored(std::string id) {
  ModelEntry e;
  e.id = std::move(id);
  return e;
}

TEST(FetchMerge, KeepsWhatTheUserMadeMatter) {
  auto manual = stored("gpt-5");
  manual.capability_source = CapabilitySource::Manual;
  manual.capabilities.context_window = 9000;
  manual.display_name = "Mine";
  manual.exposed = true;
  manual.server_dialect = ModelDialect::Chat;
  auto gone_exposed = stored("old-exposed");
  gone_exposed.exposed = true;
  gone_exposed.server_dialect = ModelDialect::Anthropic;
  auto gone_quiet = stored("old-quiet");
  auto gone_judge = stored("quorvel");
  gone_judge.exposed = true;
  const auto merged = merge_fetched_models(
      {manual, gone_exposed, gone_quiet, gone_judge},
      {fetched(" gpt-5 ", "chat"), fetched("deepseek-chat", "Chat"), fetched("gpt-5"), fetched("")},
      &kCatalogue, kName);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "gpt-5");
  EXPECT_EQ(merged[0].capability_source, CapabilitySource::Manual);
  EXPECT_EQ(merged[0].capabilities.context_window, 9000u);
  EXPECT_EQ(merged[0].display_name, "Mine");
  EXPECT_TRUE(merged[0].exposed);
  EXPECT_EQ(merged[0].server_dialect, ModelDialect::Chat);
  EXPECT_EQ(merged[1].id, "deepseek-chat");
  EXPECT_EQ(merged[1].capability_source, CapabilitySource::ModelsDev);
  EXPECT_FALSE(merged[1].server_dialect) << "only the exact dialect words count";
  EXPECT_EQ(merged[2].id, "old-exposed");
  EXPECT_FALSE(merged[2].server_dialect);
}

}  // namespace
}  // namespace larkspan::proxy::model_routing
