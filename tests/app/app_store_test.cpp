// The data-folder override read from the shell's store file.
#include "app/app_store.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "app/commands/frontend_commands/frontend_commands.hpp"
#include "base/config/paths.hpp"
#include "commands/command_table.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app {
namespace {

/// Captures the default logger's lines while alive.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

class AppStore : public ::testing::Test {
 protected:
  void TearDown() override { config::set_app_config_dir_override(std::nullopt); }
  void write_store(std::string_view text) {
    testing::write_file(home_.path() / ".config" / "lk-dev" / "app_paths.json", text);
  }
  testing::TempHome home_;
};

TEST_F(AppStore, OverrideValues) {
  std::filesystem::create_directories(home_.path() / "data");
  testing::write_file(home_.path() / "file", "x");
  const struct {
    std::string store;  // empty: no store file
    std::optional<std::filesystem::path> expected;
    const char* warning;  // expected part of a warning, or nullptr
  } cases[] = {
      {"", std::nullopt, nullptr},
      {R"({})", std::nullopt, nullptr},
      {R"({"app_config_dir_override":"   "})", std::nullopt, nullptr},
      {R"({"app_config_dir_override":5})", std::nullopt,
       "Store 中的 app_config_dir_override 类型不正确，应为字符串"},
      {R"({"app_config_dir_override":"~"})", home_.path(), nullptr},
      {R"({"app_config_dir_override":" ~/data "})", home_.path() / "data", nullptr},
      {R"({"app_config_dir_override":"~\\data"})", home_.path() / "data", nullptr},
      {R"({"app_config_dir_override":"/nonexistent/lk"})", std::nullopt,
       "Store 中配置的 app_config_dir 不存在: /nonexistent/lk"},
      {"{\"app_config_dir_override\":\"" + (home_.path() / "file").string() + "\"}", home_.path() / "file",
       nullptr},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_.path() / ".config" / "lk-dev" / "app_paths.json");
    if (!c.store.empty()) write_store(c.store);
    LogCapture log;
    EXPECT_EQ(apply_app_config_dir_override(), c.expected) << c.store;
    EXPECT_EQ(config::get_app_config_dir_override(), c.expected) << c.store;
    if (c.warning) {
      EXPECT_NE(log.text().find(std::string("warning ") + c.warning), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
    }
  }
}

TEST(FrontendMounted, LogsTheFirstFrameWhenInfoPasses) {
  commands::CommandTable table;
  ASSERT_TRUE(commands::frontend_commands::register_commands(table));
  LogCapture log;
  spdlog::set_level(spdlog::level::info);
  auto outcome =
      commands::invoke_and_wait(table, "frontend_mounted", boost::json::parse(R"({"elapsedMs":812})"));
  ASSERT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.value.is_null());
  EXPECT_NE(log.text().find("info [startup] 前端首帧已挂载：距页面导航 812 ms"), std::string::npos)
      << "[" << log.text() << "]";

  spdlog::set_level(spdlog::level::warn);
  commands::invoke_and_wait(table, "frontend_mounted", boost::json::parse(R"({"elapsedMs":9})"));
  EXPECT_EQ(log.text().find("9 ms"), std::string::npos);
  spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace larkspan::app
