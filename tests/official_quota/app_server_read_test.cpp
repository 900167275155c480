#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "codex/app_server/native_runtime.hpp"
#include "official_quota/refresh.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::official_quota {
namespace {

class AppServerReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(LK_FAKE_CODEX_QUOTA, bin / "codex");
    std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  }
  std::string log_text() { return larkspan::testing::read_file(home.path() / "fake.log"); }

  larkspan::testing::TempHome home;
  std::filesystem::path bin;
};

TEST_F(AppServerReadTest, ReadsTheWindowsAndThePlanThroughAChildOfItsOwn) {
  larkspan::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  larkspan::testing::ScopedEnv log("FAKE_QUOTA_LOG", (home.path() / "fake.log").string());
  struct Case {
    std::string mode;
    std::optional<std::string> plan;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"ok", "pro", ""},
      {"blank-plan", "plus", ""},
      {"account-fails", "plus", ""},
      {"no-limits", {}, "The Codex reply did not include rateLimits."},
      {"fail", {}, "Codex ("},
  };
  for (const auto& c : cases) {
    larkspan::testing::ScopedEnv mode("FAKE_QUOTA_MODE", c.mode);
    std::filesystem::remove(home.path() / "fake.log");
    ReadStop stop;
    auto reading = read_via_app_server(0, stop);
    if (c.error_start.empty()) {
      ASSERT_TRUE(reading) << c.mode << ": " << reading.error().display();
      EXPECT_EQ(reading->plan_type, c.plan) << c.mode;
      ASSERT_TRUE(reading->short_window) << c.mode;
      EXPECT_EQ(reading->short_window->used_percent, 25);
      ASSERT_TRUE(reading->weekly);
      EXPECT_EQ(reading->weekly->window_minutes, 10'080);
      EXPECT_EQ(reading->ordinary_usage_allowed, true);
    } else {
      ASSERT_FALSE(reading) << c.mode;
      EXPECT_TRUE(reading.error().display().starts_with(c.error_start)) << reading.error().display();
      if (c.mode == "fail") {
        EXPECT_NE(
            reading.error().display().find("could not read official quota: Native account/rateLimits/read"),
            std::string::npos)
            << reading.error().display();
      }
    }
    const auto log_lines = log_text();
    EXPECT_NE(log_lines.find(R"(method account/rateLimits/read {"excludeResetCreditDetails": true})"),
              std::string::npos)
        << log_lines;
    EXPECT_NE(log_lines.find("exit"), std::string::npos) << c.mode << ": the child was not ended\n"
                                                         << log_lines;
    EXPECT_NE(log_lines.find("home " + (home.path() / ".codex").string()), std::string::npos) << log_lines;
  }
  const auto args = log_text();
  EXPECT_NE(
      args.find(
          "features.plugins=false -c analytics.enabled=false -c web_search=\"disabled\" -c mcp_servers={  }"),
      std::string::npos)
      << args;
  EXPECT_NE(args.find("features.multi_agent=false"), std::string::npos) << args;
}

TEST_F(AppServerReadTest, WithoutAnyCodexTheCliMissingTextInTheLanguageGiven) {
  larkspan::testing::ScopedEnv path("PATH", (home.path() / "empty").string());
  ReadStop stop;
  auto reading = read_via_app_server(1, stop);
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().display(), "找不到可用的 Codex CLI，请先在「诊断」里检查运行时。");
}

TEST_F(AppServerReadTest, AReadGivenUpEndsItsChildAtOnce) {
  larkspan::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  larkspan::testing::ScopedEnv log("FAKE_QUOTA_LOG", (home.path() / "fake.log").string());
  larkspan::testing::ScopedEnv mode("FAKE_QUOTA_MODE", "silent");
  ReadStop stop;
  auto reading = std::async(std::launch::async, [&] { return read_via_app_server(0, stop); });
  for (int i = 0; i < 3000 && log_text().find("account/rateLimits/read") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(log_text().find("account/rateLimits/read"), std::string::npos) << log_text();
  stop.abandon();
  const auto outcome = reading.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().display().starts_with("Codex (")) << outcome.error().display();
  // Ended, not asked to leave after the request's own 10 s: it never saw its input close.
  EXPECT_EQ(log_text().find("exit"), std::string::npos) << log_text();
}

// A read given up while the app-server is still starting ends the child then and there, not
// when the initialize exchange runs out of its own time.
TEST_F(AppServerReadTest, AReadGivenUpWhileTheAppServerStartsEndsItsChild) {
  larkspan::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  larkspan::testing::ScopedEnv log("FAKE_QUOTA_LOG", (home.path() / "fake.log").string());
  larkspan::testing::ScopedEnv mode("FAKE_QUOTA_MODE", "silent-start");
  ReadStop stop;
  const auto started = std::chrono::steady_clock::now();
  auto reading = std::async(std::launch::async, [&] { return read_via_app_server(0, stop); });
  for (int i = 0; i < 3000 && log_text().find("method initialize") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(log_text().find("method initialize"), std::string::npos) << log_text();
  stop.abandon();
  const auto outcome = reading.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().display().starts_with("Failed to start Codex (")) << outcome.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            codex_app_server::kBoxedRequestLimit - std::chrono::seconds(10))
      << "the start ran into the initialize limit";
  const auto text = log_text();
  const auto at = text.find("pid ");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t child = std::stoi(text.substr(at + 4));
  EXPECT_NE(::kill(child, 0), 0) << "the child still runs";
  EXPECT_EQ(text.find("exit"), std::string::npos) << text;
}

}  // namespace
}  // namespace larkspan::official_quota
