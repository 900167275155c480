#include "codex/models/model_selection.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/temp_home.hpp"

namespace larkspan::codex_models {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

/// Captures the log lines of one test.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

bool same(const std::optional<CodexModelSelection>& a, const CodexModelSelection& b) {
  return a && a->provider_id == b.provider_id && a->provider_name == b.provider_name && a->model == b.model &&
         a->reasoning_effort == b.reasoning_effort;
}

TEST(ModelSelection, SavedWithSortedKeysAndNulls) {
  TempHome home;
  save_model_selection({"custom", std::nullopt, "gpt-5.5", std::nullopt});
  EXPECT_EQ(get_model_selection_path(), home.data_dir() / "codex_model_selection.json");
  EXPECT_EQ(read_file(get_model_selection_path()),
            "{\n  \"model\": \"gpt-5.5\",\n  \"provider_id\": \"custom\",\n  \"provider_name\": null,\n"
            "  \"reasoning_effort\": null\n}");
  EXPECT_TRUE(
      same(read_model_selection(), CodexModelSelection{"custom", std::nullopt, "gpt-5.5", std::nullopt}));
  save_model_selection({"p", "Name", "m", "high"});
  EXPECT_TRUE(same(read_model_selection(), CodexModelSelection{"p", "Name", "m", "high"}));
}

TEST(ModelSelection, ReadingRules) {
  TempHome home;
  LogCapture log;
  EXPECT_FALSE(read_model_selection());
  EXPECT_EQ(log.text(), "");
  write_file(get_model_selection_path(), R"({"model":"m","provider_id":"p","other":1})");
  EXPECT_TRUE(same(read_model_selection(), CodexModelSelection{"p", std::nullopt, "m", std::nullopt}));
  write_file(get_model_selection_path(), R"({"provider_id":"p"})");
  EXPECT_FALSE(read_model_selection());
  EXPECT_NE(log.text().find("[codex] 持久化模型选择已损坏，忽略: missing field `model`"), std::string::npos)
      << log.text();
}

TEST(ModelSelection, ClearIsSilentWhenMissingAndSaveRecreatesTheFolder) {
  TempHome home;
  LogCapture log;
  clear_model_selection();
  EXPECT_EQ(log.text(), "");
  std::filesystem::remove_all(home.data_dir());
  save_model_selection({"p", std::nullopt, "m", std::nullopt});
  EXPECT_TRUE(std::filesystem::exists(get_model_selection_path()));
  clear_model_selection();
  EXPECT_FALSE(std::filesystem::exists(get_model_selection_path()));
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace larkspan::codex_models
