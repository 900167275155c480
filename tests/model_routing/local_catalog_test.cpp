// The local model catalogue /models serves without a provider: only this program's own
// catalogue file named in Codex's config.toml, read whole up to 32 MiB; every failure is
// the empty catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "proxy/endpoints/models_endpoint.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace json = boost::json;

class LocalCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(codex_home_);
    testing::write_file(codex_home_ / "config.toml",
                        "model_catalog_json = \"larkspan-model-catalog.json\"\n");
  }
  void write_catalog(const std::string& bytes) {
    testing::write_file(codex_home_ / "larkspan-model-catalog.json", bytes);
  }

  testing::TempHome home_;
  std::filesystem::path codex_home_ = home_.path() / ".codex";
  testing::ScopedEnv codex_env_{"CODEX_HOME", codex_home_.string()};
};

const json::value kEmptyLocalCatalog = json::parse(R"({"models":[]})");

TEST_F(LocalCatalog, ServedAsItIsOrEmpty) {
  write_catalog(R"([{"slug":"a"}])");
  EXPECT_EQ(load_local_catalog(), json::parse(R"([{"slug":"a"}])")) << "an array is returned as that array";

  write_catalog("{not json");
  {
    testing::LogCapture log;
    EXPECT_EQ(load_local_catalog(), kEmptyLocalCatalog);
    EXPECT_FALSE(log.contains("[models]")) << log.text();
  }

  std::filesystem::remove(codex_home_ / "larkspan-model-catalog.json");
  EXPECT_EQ(load_local_catalog(), kEmptyLocalCatalog) << "a missing file";

  testing::write_file(codex_home_ / "config.toml", "model_catalog_json = \"other-catalog.json\"\n");
  write_catalog(R"({"models":[{"slug":"a"}]})");
  testing::write_file(codex_home_ / "other-catalog.json", R"({"models":[{"slug":"b"}]})");
  testing::LogCapture log;
  EXPECT_EQ(load_local_catalog(), kEmptyLocalCatalog) << "a file that is not this program's";
  EXPECT_TRUE(log.contains("[models] stale guard: local catalog not served")) << log.text();
}

TEST_F(LocalCatalog, ReadUpTo32MiBAndRefusedAboveWithAWarning) {
  constexpr std::size_t kLimit = 33'554'432;
  // {"models":[],"pad":"xxx..."} of exactly the limit.
  const std::string head = R"({"models":[],"pad":")";
  const std::string tail = "\"}";
  std::string at_limit = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kLimit);
  write_catalog(at_limit);
  {
    testing::LogCapture log;
    const auto read = load_local_catalog();
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.as_object().at("pad").as_string().size(), kLimit - head.size() - tail.size());
    EXPECT_FALSE(log.contains("拒绝读取越界或过大的目录文件")) << log.text();
  }
  at_limit.insert(head.size(), "x");
  ASSERT_EQ(at_limit.size(), kLimit + 1);
  write_catalog(at_limit);
  testing::LogCapture log;
  EXPECT_EQ(load_local_catalog(), kEmptyLocalCatalog);
  EXPECT_TRUE(log.contains("[models] 拒绝读取越界或过大的目录文件: ")) << log.text().substr(0, 400);
}

}  // namespace
}  // namespace larkspan::proxy::endpoints
