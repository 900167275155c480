// The log configuration commands and the level rule.
#include "app/commands/log_settings/log_settings.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/support/json_text.hpp"
#include "commands/command_table.hpp"

namespace larkspan::commands::log_settings {
namespace {

TEST(LogLevel, FollowsTheRule) {
  const struct {
    bool enabled;
    const char* level;
    spdlog::level::level_enum expected;
  } cases[] = {
      {false, "debug", spdlog::level::off},   {true, "error", spdlog::level::err},
      {true, "Warn", spdlog::level::warn},    {true, "DEBUG", spdlog::level::debug},
      {true, "trace", spdlog::level::trace},  {true, " warn", spdlog::level::info},
      {true, "verbose", spdlog::level::info}, {true, "info", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(level_filter({c.enabled, c.level}), c.expected) << c.level;
}

// The commands' store, kept in memory for the test.
class MemoryLogConfigStore final : public LogConfigStore {
 public:
  AppResult<LogConfig> get() override {
    std::lock_guard lock(mutex_);
    return stored_.value_or(LogConfig{});
  }
  AppResult<void> set(const LogConfig& config) override {
    std::lock_guard lock(mutex_);
    stored_ = config;
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<LogConfig> stored_;
};

class LogCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(register_commands(table_, store_)); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
  CommandOutcome call(std::string_view name, std::string_view payload) {
    return invoke_and_wait(table_, name, boost::json::parse(payload));
  }
  CommandTable table_;
  std::shared_ptr<MemoryLogConfigStore> store_ = std::make_shared<MemoryLogConfigStore>();
};

TEST_F(LogCommands, GetAnswersTheDefaultWhenNothingIsStored) {
  auto outcome = call("log_config_get", "{}");
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(json_text::compact(outcome.value), R"({"enabled":true,"level":"info"})");
}

TEST_F(LogCommands, SaveNormalisesTheLevelAndAppliesIt) {
  auto outcome = call("log_config_save", R"({"config":{"enabled":true,"level":"  WARN "}})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(json_text::compact(outcome.value), R"({"enabled":true,"level":"warn"})");
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  EXPECT_EQ(json_text::compact(call("log_config_get", "{}").value), R"({"enabled":true,"level":"warn"})");

  // The array form, and a disabled log.
  outcome = call("log_config_save", R"({"config":[false,"debug"]})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(spdlog::get_level(), spdlog::level::off);
}

TEST_F(LogCommands, RefusedInputChangesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"config":{"level":"verbose"}})",
       "不支持的记录级别「verbose」，可选：error / warn / info / debug / trace"},
      {R"({"config":{"enabled":"yes"}})",
       "invalid args `config` for command `log_config_save`: invalid type: string \"yes\", expected a "
       "boolean"},
      {R"({"config":"info"})",
       "invalid args `config` for command `log_config_save`: invalid type: string \"info\", expected struct "
       "LogConfig"},
      {R"({})",
       "invalid args `config` for command `log_config_save`: command log_config_save missing required key "
       "config"},
  };
  for (const auto& [payload, expected] : cases) {
    auto outcome = call("log_config_save", payload);
    EXPECT_FALSE(outcome.ok) << payload;
    EXPECT_EQ(outcome.error_text(), expected) << payload;
  }
  EXPECT_EQ(json_text::compact(call("log_config_get", "{}").value), R"({"enabled":true,"level":"info"})");
}

}  // namespace
}  // namespace larkspan::commands::log_settings
