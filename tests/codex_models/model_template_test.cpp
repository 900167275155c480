#include "codex/models/model_template.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_models {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using larkspan::testing::ScopedEnv;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

fs::path fake_codex(const fs::path& dir, std::string_view models_body) {
  const auto path = dir / "codex";
  write_file(path, "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 'codex-cli 990.0.0'; exit 0; fi\n" +
                       std::string(models_body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ModelTemplate, BuiltInRecords) {
  const auto builtin = load_builtin_model_template();
  ASSERT_TRUE(builtin);
  const auto& b = builtin->as_object();
  EXPECT_EQ(b.begin()->key(), "slug");
  EXPECT_EQ(b.at("slug"), "gpt-5.5");
  EXPECT_EQ(b.at("priority"), 0);
  EXPECT_EQ(b.at("context_window"), 272000);
  EXPECT_GT(b.at("base_instructions").as_string().size(), 15000u);
  EXPECT_TRUE(b.at("model_messages").as_object().contains("instructions_template"));
  EXPECT_EQ((b.end() - 1)->key(), "supports_search_tool");

  const auto neutral = neutral_template();
  EXPECT_EQ(neutral.at("slug"), "native-responses-template");
  EXPECT_EQ(neutral.at("context_window"), 262144);
  EXPECT_EQ(neutral.as_object().size(), 22u);

  const auto deepseek = deepseek_catalog();
  const auto& models = deepseek.at("models").as_array();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("slug"), "deepseek-v4-flash");
  EXPECT_EQ(models[1].at("display_name"), "DeepSeek-V4-Pro");
  EXPECT_EQ(models[1].at("priority"), 2);
  EXPECT_EQ(models[0].as_object().size(), 39u);
}

TEST(ModelTemplate, FindAndFill) {
  const auto list =
      json::parse(R"({"models":[{"slug":"gpt-5.5x"},5,{"slug":"gpt-5.5","n":1},{"slug":"gpt-5.5","n":2}]})");
  EXPECT_EQ(find_gpt55_template(list), json::parse(R"({"slug":"gpt-5.5","n":1})"));
  EXPECT_FALSE(find_gpt55_template(json::parse(R"({"models":{}})")));
  json::value record = json::parse(R"({"slug":"gpt-5.5"})");
  fill_template_from_builtin(record);
  EXPECT_EQ(record, json::parse(R"({"slug":"gpt-5.5","supports_reasoning_summaries":true})"));
  json::value kept = json::parse(R"({"supports_reasoning_summaries":false})");
  fill_template_from_builtin(kept);
  EXPECT_EQ(kept.at("supports_reasoning_summaries"), false);
}

TEST(ModelTemplate, CacheRecordsGeneratedHereAreIgnored) {
  TempHome home;
  const auto codex_home = home.path() / ".codex";
  EXPECT_FALSE(template_from_cache(codex_home));
  write_file(codex_home / "models_cache.json", R"({"models":[{"slug":"gpt-5.5","priority":1000}]})");
  EXPECT_FALSE(template_from_cache(codex_home));
  write_file(codex_home / "models_cache.json", R"({"models":[{"slug":"gpt-5.5","priority":5}]})");
  EXPECT_EQ(template_from_cache(codex_home), json::parse(R"({"slug":"gpt-5.5","priority":5})"));
  write_file(codex_home / "models_cache.json", "{not json");
  EXPECT_FALSE(template_from_cache(codex_home));
  // Larger than the limit: refused without reading it.
  fs::resize_file(codex_home / "models_cache.json", kMaxModelFileBytes + 1);
  EXPECT_FALSE(template_from_cache(codex_home));
}

TEST(ModelTemplate, ProbeReadsTheToolsBundledList) {
  TempHome home;
  const auto bin = home.path() / "bin";
  fake_codex(bin, R"(echo '{"models":[{"slug":"gpt-5.5","from":"cli"}]}')");
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(probe_template_on_thread(home.path() / ".codex"),
            json::parse(R"({"slug":"gpt-5.5","from":"cli"})"));
}

TEST(ModelTemplate, ProbeWithoutTheRecordOrFailingGivesNothing) {
  TempHome home;
  const auto a = home.path() / "a", b = home.path() / "b";
  fake_codex(a, R"(echo '{"models":[{"slug":"other"}]}')");
  fake_codex(b, "echo broken >&2; exit 1");
  {
    ScopedEnv path("PATH", a.string());
    EXPECT_FALSE(probe_template_on_thread(home.path() / ".codex"));
  }
  ScopedEnv path("PATH", b.string());
  EXPECT_FALSE(probe_template_on_thread(home.path() / ".codex"));
}

TEST(ModelTemplate, SlowProbeIsAbandonedAfterFiveSeconds) {
  TempHome home;
  const auto bin = home.path() / "bin";
  fake_codex(bin, "/bin/sleep 6; echo '{\"models\":[{\"slug\":\"gpt-5.5\"}]}'");
  ScopedEnv path("PATH", bin.string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_template_on_thread(home.path() / ".codex"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(ModelTemplate, ResolvedOnceFromTheCache) {
  TempHome home;
  const auto codex_home = home.path() / ".codex";
  write_file(codex_home / "models_cache.json", R"({"models":[{"slug":"gpt-5.5","priority":5}]})");
  auto first = resolve_model_template(codex_home);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json::parse(R"({"slug":"gpt-5.5","priority":5,"supports_reasoning_summaries":true})"));
  fs::remove(codex_home / "models_cache.json");
  auto second = resolve_model_template(codex_home);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace larkspan::codex_models

namespace larkspan::codex_models {
namespace {

// The template is process state: these run in a child process of their own.
int resolve_in_child(const std::function<bool()>& body) { std::_Exit(body() ? 0 : 1); }

TEST(ModelTemplateResolution, WithoutCacheOrToolTheBuiltInRecordIsUsed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(resolve_in_child([] {
                TempHome home;
                ScopedEnv path("PATH", (home.path() / "nowhere").string());
                auto resolved = resolve_model_template(home.path() / ".codex");
                return resolved && resolved->at("description") ==
                                       "Frontier model for complex coding, research, and real-world work.";
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ModelTemplateResolution, ConcurrentFirstCallersConsultTheSourcesOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(resolve_in_child([] {
                TempHome home;
                const auto bin = home.path() / "bin";
                const auto log = home.path() / "probes.log";
                fake_codex(
                    bin,
                    "echo probe >> '" + log.string() +
                        "'; /bin/sleep 0.3; echo '{\"models\":[{\"slug\":\"gpt-5.5\",\"from\":\"cli\"}]}'");
                ScopedEnv path("PATH", bin.string());
                std::vector<std::thread> threads;
                std::atomic<int> from_cli{0};
                for (int i = 0; i < 4; ++i) {
                  threads.emplace_back([&] {
                    auto resolved = resolve_model_template(home.path() / ".codex");
                    if (resolved && resolved->at("from") == "cli") ++from_cli;
                  });
                }
                for (auto& t : threads) t.join();
                return from_cli == 4 && larkspan::testing::read_file(log) == "probe\n";
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace larkspan::codex_models
