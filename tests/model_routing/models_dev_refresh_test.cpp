// The public model catalogue's local copy against a loopback catalogue host:
// download and cache file, a day's freshness, a copy from the future or one
// that does not parse or is too large, and the stale copy with its notice when
// the host fails or the host setting cannot be used.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "proxy/core/notices.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/endpoints/mirror_cache.hpp"
#include "proxy/model_routing/models_dev.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "proxy/upstream/catalog_hosts.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::model_routing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kDocument = R"({"openai":{"models":{"gpt-5":{"id":"gpt-5","name":"GPT-5"}}}})";

class ModelsDevRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    reset_models_dev_for_tests();
    notices::clear();
    host.set_reply(testing::MockReply::json(200, std::string(kDocument)));
    settings::CatalogHostsSettings hosts;
    hosts.models_dev_origin = host.base_url();
    ASSERT_TRUE(settings::set_catalog_hosts(hosts));
  }
  void TearDown() override {
    reset_models_dev_for_tests();
    settings::testing::reset_settings_store();
  }
  SharedModelsDev refresh() { return testing::run_on_runtime(refresh_models_dev_cache()); }
  void write_cache(std::chrono::system_clock::time_point fetched_at) {
    json::object record;
    record["fetchedAt"] = core::rfc3339_utc(fetched_at);
    record["body"] = json::parse(kDocument);
    testing::write_file(models_dev_cache_path(), json::serialize(record));
    reset_models_dev_for_tests();
  }

  testing::TempHome home;
  testing::MockUpstream host;
};

TEST_F(ModelsDevRefreshTest, DownloadsOnceADayIntoTheCacheFile) {
  auto first = refresh();
  ASSERT_TRUE(first);
  ASSERT_EQ(host.request_count(), 1u);
  const auto seen = host.requests()[0];
  EXPECT_EQ(seen.target, "/api.json");
  EXPECT_EQ(seen.header("accept"), "application/json");
  const auto file = json::parse(testing::read_file(models_dev_cache_path()));
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file.as_object().begin()->key(), "fetchedAt");
  EXPECT_EQ(file.at("body"), json::parse(kDocument));
  EXPECT_EQ(first->body, json::parse(kDocument));

  // Fresh: no download, also after the in-memory copy is gone.
  reset_models_dev_for_tests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(host.request_count(), 1u);

  // A copy a day old or stamped in the future is not fresh.
  for (const auto fetched_at :
       {std::chrono::system_clock::now() - 25h, std::chrono::system_clock::now() + 1h}) {
    const auto before = host.request_count();
    write_cache(fetched_at);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(host.request_count(), before + 1);
  }
}

TEST_F(ModelsDevRefreshTest, UnusableCopyIsNoneAndAFailedDownloadKeepsTheStaleCopy) {
  testing::write_file(models_dev_cache_path(), R"({"fetchedAt":)");
  EXPECT_FALSE(load_models_dev_cache());
  testing::write_file(models_dev_cache_path(), R"({"fetchedAt":"2026-01-01T00:00:00Z","body":{"x":{}}})");
  reset_models_dev_for_tests();
  EXPECT_FALSE(load_models_dev_cache()) << "a body without a provider's models is not a catalogue";

  host.set_reply(testing::MockReply::json(500, R"({"error":"down"})"));
  EXPECT_FALSE(refresh()) << "no copy and no download";
  write_cache(std::chrono::system_clock::now() - 48h);
  auto stale = refresh();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->body, json::parse(kDocument));
  const auto pushed = notices::snapshot();
  EXPECT_TRUE(std::any_of(pushed.begin(), pushed.end(),
                          [](const auto& n) { return n.kind == "models_dev_fetch_failed"; }));
}

// A local catalogue copy past its size limit is ignored, and the warning names its size.
TEST_F(ModelsDevRefreshTest, OversizeCopiesAreIgnoredWithTheirSize) {
  struct Case {
    std::filesystem::path path;
    std::uintmax_t size;
    std::function<bool()> loads;
    std::string line;
  };
  const Case cases[] = {
      {models_dev_cache_path(), kModelsDevMaxBytes + 1, [] { return load_models_dev_cache() != nullptr; },
       "[ModelCatalog] 127.0.0.1 缓存文件过大（16777217 字节），忽略"},
      {endpoints::mirror_cache_path(), kMaxCatalogBytes + 1,
       [] { return endpoints::load_mirror_cache().has_value(); },
       "[models] 忽略过大的 models-mirror-cache.json（8388609 字节）"},
  };
  for (const auto& c : cases) {
    testing::write_file(c.path, "{}");
    std::filesystem::resize_file(c.path, c.size);
    reset_models_dev_for_tests();
    endpoints::clear_mirror_slot();
    testing::LogCapture log;
    EXPECT_FALSE(c.loads()) << c.path;
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
  endpoints::clear_mirror_slot();
}

TEST_F(ModelsDevRefreshTest, AHostSettingEditedIntoSomethingUnusableFailsTheDownloadOnly) {
  // settings.json edited by hand: plain HTTP to a host off this computer.
  testing::write_file(settings::get_settings_path(),
                      R"({"catalogHosts":{"modelsDevOrigin":"http://models.example"}})");
  settings::testing::reset_settings_store();
  write_cache(std::chrono::system_clock::now() - 48h);
  auto stale = refresh();
  ASSERT_TRUE(stale) << "the stale copy is still served";
  EXPECT_EQ(host.request_count(), 0u) << "nothing is sent to a refused host";
  const auto pushed = notices::snapshot();
  const auto failed = std::find_if(pushed.begin(), pushed.end(),
                                   [](const auto& n) { return n.kind == "models_dev_fetch_failed"; });
  ASSERT_NE(failed, pushed.end());
  EXPECT_NE(failed->detail.value_or("").find(
                "catalogHosts.modelsDevOrigin \"http://models.example\" is not a usable address"),
            std::string::npos)
      << failed->detail.value_or("");
  EXPECT_EQ(upstream::models_dev_name(), "models.dev") << "log texts name the default host meanwhile";
}

}  // namespace
}  // namespace larkspan::proxy::model_routing
