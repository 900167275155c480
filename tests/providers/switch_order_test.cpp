// The order of the switches of Codex's file when two of them meet: the user's takeover off during
// the start's recovery, a connection save sent while the takeover is turned off, and a save under
// way when the exit begins. Each meeting is made to happen with real threads on the real switch
// lock: the second party arrives at a chosen moment of the first and is seen waiting for the lock
// (or done) before the first goes on.
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/proxy.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/lock_waiters.hpp"
#include "support/log_capture.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing::switch_order {
namespace {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace svc = providers::takeover;
using namespace std::chrono_literals;

constexpr std::string_view kUserConfig =
    "# my own settings\n"
    "approval_policy = \"on-request\"  # keep me\n"
    "\n"
    "[projects.\"/work/a\"]\n"
    "trust_level = \"trusted\"\n";

json::object takeover_args(bool enabled) { return json::object{{"appType", "codex"}, {"enabled", enabled}}; }

json::object connection_b() {
  return json::object{{"name", "Elsewhere"},
                      {"baseUrl", "https://elsewhere.example.com/v1"},
                      {"apiKey", "sk-two"},
                      {"model", "model-B"},
                      {"apiFormat", "openai_responses"},
                      {"routingEnabled", true}};
}

void save_connection_a(TakeoverFixture& f) {
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-one", "openai_responses", "model-A");
}

bool takeover_flag(TakeoverFixture& f) {
  auto row = proxy_dao::get_app_proxy_config(*f.db(), "codex");
  return row && row->enabled;
}

bool has_backup_row(TakeoverFixture& f) {
  auto row = proxy_dao::get_live_backup(*f.db(), "codex");
  return !row || *row;
}

/// The stored connection as the connection page shows it.
std::string stored_base_url(TakeoverFixture& f) {
  auto info = f.invoke("custom_codex_connection_info");
  if (!info.ok || !info.value.is_object()) return "(unreadable)";
  return std::string(info.value.as_object().at("baseUrl").as_string());
}

/// Runs `action` once, on the logging thread, when a message holding `mark` is logged while it
/// lives (it is the default logger meanwhile). It takes no lock of its own, so the action may
/// wait for threads that log too.
class OnLogLine {
 public:
  OnLogLine(std::string mark, std::function<void()> action) {
    previous_ = spdlog::default_logger();
    logger_ =
        std::make_shared<spdlog::logger>("seam", std::make_shared<Sink>(std::move(mark), std::move(action)));
    logger_->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger_);
  }
  ~OnLogLine() {
    // A thread that took this logger a moment ago may still write through it: it stays alive.
    static std::mutex mutex;
    static std::vector<std::shared_ptr<spdlog::logger>> retired;
    {
      std::lock_guard lock(mutex);
      retired.push_back(logger_);
    }
    spdlog::set_default_logger(previous_);
  }
  OnLogLine(const OnLogLine&) = delete;
  OnLogLine& operator=(const OnLogLine&) = delete;

 private:
  class Sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
   public:
    Sink(std::string mark, std::function<void()> action)
        : mark_(std::move(mark)), action_(std::move(action)) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (fired_.load()) return;
      const std::string_view text(msg.payload.data(), msg.payload.size());
      if (text.find(mark_) == std::string_view::npos || fired_.exchange(true)) return;
      action_();
    }
    void flush_() override {}

   private:
    const std::string mark_;
    const std::function<void()> action_;
    std::atomic<bool> fired_{false};
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

/// Calls `hook` at every step of the guarded writer of Codex's files while it lives.
class WriteSteps {
 public:
  explicit WriteSteps(std::function<void(std::string_view)> hook) {
    codex_config_write::detail::set_write_step_hook(std::move(hook));
  }
  ~WriteSteps() { codex_config_write::detail::set_write_step_hook({}); }
  WriteSteps(const WriteSteps&) = delete;
  WriteSteps& operator=(const WriteSteps&) = delete;
};

// The start's recovery has put back what the last run left and is about to take Codex over again
// (its flag is set) when the user turns the takeover off. The off is the last word, whether it
// runs at once or waits for the recovery's step: the takeover stays off, Codex keeps its own file
// without a backup row, and the next start takes nothing over.
TEST(SwitchOrder, TheUsersOffDuringTheStartsRecoveryIsTheLastWord) {
  const struct {
    const char* label;
    bool killed;  // else quit
  } cases[] = {{"after a kill while taken over", true}, {"after a quit while taken over", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TakeoverFixture f;
    f.write_config(kUserConfig);
    save_connection_a(f);
    const std::string own = f.config();
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args(true)).ok);
    if (c.killed) {
      ASSERT_TRUE(svc::stop_proxy_server(f.service()));  // the server is gone; flag, backup and file stay
    } else {
      svc::cleanup_before_exit(f.service());
    }

    svc::ProxyService next(f.db());
    std::mutex& lock = codex_switch_mutex(next);
    std::optional<AppResult<void>> off;
    std::atomic<bool> off_done{false};
    std::thread user;
    {
      OnLogLine seam("检测到上次代理状态需要恢复", [&] {
        user = std::thread([&] {
          off = svc::set_takeover_for_app(next, "codex", false, true);
          off_done.store(true);
        });
        EXPECT_TRUE(wait_for_done_or_waiting([&] { return off_done.load(); }, lock));
      });
      svc::recover_after_abnormal_exit(next);
    }
    ASSERT_TRUE(user.joinable()) << "the recovery never came to take Codex over again";
    user.join();
    ASSERT_TRUE(off);
    ASSERT_TRUE(*off) << off->error().display();
    EXPECT_FALSE(takeover_flag(f));
    EXPECT_FALSE(has_backup_row(f));
    EXPECT_FALSE(svc::is_live_taken_over());
    EXPECT_FALSE(svc::is_server_running(next));
    EXPECT_EQ(f.config(), own);

    svc::ProxyService after(f.db());
    svc::recover_after_abnormal_exit(after);
    EXPECT_FALSE(svc::is_server_running(after));
    EXPECT_EQ(f.config(), own);
    svc::cleanup_before_exit(after);
    svc::cleanup_before_exit(next);
  }
}

// A connection save sent while the takeover is turned off (the off is writing Codex's own file
// back) waits for the off and lands after it, as a save outside a takeover: Codex's file names the
// new connection itself, and no backup row is left for a later quit or start to write back.
TEST(SwitchOrder, AConnectionSaveSentWhileTheTakeoverIsTurnedOffLandsAfterTheOff) {
  TakeoverFixture f;
  f.write_config(kUserConfig);
  save_connection_a(f);
  ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args(true)).ok);
  std::mutex& lock = codex_switch_mutex(f.service());

  std::atomic<bool> sent{false};
  std::atomic<bool> save_done{false};
  std::optional<commands::CommandOutcome> saved;
  std::thread saving;
  commands::CommandOutcome off;
  {
    WriteSteps steps([&](std::string_view step) {
      if (step != "pending" || sent.exchange(true)) return;
      saving = std::thread([&] {
        saved = f.invoke("save_custom_codex_connection", connection_b());
        save_done.store(true);
      });
      EXPECT_TRUE(wait_for_done_or_waiting([&] { return save_done.load(); }, lock));
    });
    off = f.invoke("set_proxy_takeover_for_app", takeover_args(false));
    ASSERT_TRUE(saving.joinable());
    saving.join();
  }
  ASSERT_TRUE(off.ok) << off.error_text();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->ok) << saved->error_text();

  EXPECT_FALSE(takeover_flag(f));
  EXPECT_FALSE(has_backup_row(f));
  EXPECT_FALSE(svc::is_live_taken_over());
  const std::string config = f.config();
  EXPECT_EQ(codex_config::get_model_provider_base_url(config), "https://elsewhere.example.com/v1") << config;
  EXPECT_EQ(config.find("model-A"), std::string::npos) << config;
  EXPECT_EQ(stored_base_url(f), "https://elsewhere.example.com/v1");

  // A quit finds nothing to put back: Codex keeps the file as the save left it.
  LogCapture log;
  svc::cleanup_before_exit(f.service());
  EXPECT_FALSE(log.contains("检测到接管残留")) << log.text();
  EXPECT_EQ(f.config(), config);
}

// A connection save is one step against the exit: a save under way when the exit begins (it is
// writing Codex's file) ends whole before the exit's restore, which then gives Codex its own file
// with the new connection; a save asked for once the exit has begun is refused with nothing
// changed. Either way the database, the file and the backup tell the same story.
TEST(SwitchOrder, AConnectionSaveIsWholeBeforeTheExitsRestoreOrRefusedWithNothingChanged) {
  {
    SCOPED_TRACE("the exit begins while the save writes Codex's file");
    TakeoverFixture f;
    f.write_config(kUserConfig);
    save_connection_a(f);
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args(true)).ok);
    std::mutex& lock = codex_switch_mutex(f.service());
    std::atomic<bool> began{false};
    std::atomic<bool> exit_done{false};
    std::thread exiting;
    commands::CommandOutcome saved;
    {
      WriteSteps steps([&](std::string_view step) {
        if (step != "pending" || began.exchange(true)) return;
        exiting = std::thread([&] {
          svc::cleanup_before_exit(f.service());
          exit_done.store(true);
        });
        EXPECT_TRUE(wait_for_done_or_waiting([&] { return exit_done.load(); }, lock));
        EXPECT_TRUE(f.service().exiting());
      });
      saved = f.invoke("save_custom_codex_connection", connection_b());
      ASSERT_TRUE(exiting.joinable());
      exiting.join();
    }
    ASSERT_TRUE(saved.ok) << saved.error_text();
    const std::string config = f.config();
    EXPECT_FALSE(svc::is_live_taken_over()) << config;
    EXPECT_FALSE(has_backup_row(f));
    EXPECT_TRUE(takeover_flag(f));  // kept for the next start
    EXPECT_EQ(codex_config::get_model_provider_base_url(config), "https://elsewhere.example.com/v1")
        << config;
    EXPECT_NE(config.find("model-B"), std::string::npos) << config;
    EXPECT_EQ(config.find("model-A"), std::string::npos) << config;
    EXPECT_NE(config.find("# my own settings"), std::string::npos) << config;
    EXPECT_EQ(stored_base_url(f), "https://elsewhere.example.com/v1");
  }
  {
    SCOPED_TRACE("the save is asked for once the exit has begun");
    TakeoverFixture f;
    f.write_config(kUserConfig);
    save_connection_a(f);
    ASSERT_TRUE(f.invoke("set_proxy_takeover_for_app", takeover_args(true)).ok);
    svc::cleanup_before_exit(f.service());
    const std::string after_exit = f.config();
    const auto saved = f.invoke("save_custom_codex_connection", connection_b());
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(saved.error_text(), "应用正在退出，拒绝切换代理接管（避免覆盖刚恢复的 Live 配置）");
    EXPECT_EQ(f.config(), after_exit);
    EXPECT_FALSE(has_backup_row(f));
    EXPECT_EQ(stored_base_url(f), "https://relay.example.com/v1");
  }
}

}  // namespace
}  // namespace larkspan::testing::switch_order
