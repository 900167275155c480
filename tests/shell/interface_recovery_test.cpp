// Interface recovery against a window shell of the test's own: the confirmation, the end of
// the old window, the replacement with its marker script, the readiness report and each way
// the sequence fails; and the headless shell, which has no window to build.
#include "app/shell/interface_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "settings/store.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::interface_recovery {
namespace {

using namespace std::chrono_literals;
using larkspan::testing::wait_until;

/// A window shell whose window, dialogs and menu the test drives.
struct FakeShell {
  struct Dialog {
    DialogKind kind;
    std::string title;
    std::string primary;
    std::function<void(bool)> answered;
  };

  std::mutex mutex;
  std::atomic<bool> window{true};
  bool window_closes = true;  // destroying the window makes it disappear
  std::optional<std::string> create_error;
  std::vector<std::string> scripts;  // of the replacements created
  std::deque<Dialog> dialogs;        // shown and not yet answered
  std::size_t dialogs_shown = 0;
  std::string label;
  std::string language = "en";

  WindowShell shell() {
    WindowShell s;
    s.main_window_exists = [this] { return window.load(); };
    s.destroy_main_window = [this]() -> AppResult<void> {
      if (window_closes) window = false;
      return {};
    };
    s.create_main_window = [this](const std::string& script) -> AppResult<void> {
      std::lock_guard lock(mutex);
      if (create_error) return std::unexpected(AppError::msg(*create_error));
      scripts.push_back(script);
      window = true;
      return {};
    };
    s.show_dialog = [this](DialogKind kind, const platform::MessageDialog& d,
                           std::function<void(bool)> answered) {
      std::lock_guard lock(mutex);
      dialogs.push_back({kind, d.title, d.primary_label, std::move(answered)});
      ++dialogs_shown;
    };
    s.set_menu_label = [this](std::string_view text) -> AppResult<void> {
      std::lock_guard lock(mutex);
      label = std::string(text);
      return {};
    };
    s.language = [this] { return language; };
    return s;
  }

  std::size_t shown() {
    std::lock_guard lock(mutex);
    return dialogs_shown;
  }
  std::size_t created() {
    std::lock_guard lock(mutex);
    return scripts.size();
  }
  /// Answers the oldest open dialog; returns it.
  Dialog answer(bool accept) {
    Dialog d;
    {
      std::lock_guard lock(mutex);
      d = std::move(dialogs.front());
      dialogs.pop_front();
    }
    d.answered(accept);
    return d;
  }
};

class InterfaceRecovery : public ::testing::Test {
 protected:
  std::shared_ptr<RecoveryState> make(Timings timings = {}) {
    return std::make_shared<RecoveryState>(fake.shell(), timings);
  }
  static std::optional<RecoveryRequest> current(RecoveryState& state) {
    std::lock_guard lock(state.mutex);
    return state.request;
  }
  static bool in_phase(RecoveryState& state, std::uint8_t phase) {
    auto r = current(state);
    return r && r->phase == phase;
  }

  FakeShell fake;
};

TEST_F(InterfaceRecovery, DuplicateRequestsAndCancelling) {
  auto state = make();
  on_recover_menu(state, "about");  // another menu item
  EXPECT_FALSE(current(*state));
  on_recover_menu(state, kMenuId);
  auto first = current(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phase, 0);
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->id[14], '4') << first->id;
  on_recover_menu(state, kMenuId);
  EXPECT_EQ(fake.shown(), 1u) << "the duplicate shows no second dialog";
  EXPECT_EQ(current(*state)->id, first->id);

  const auto confirm = fake.answer(false);
  EXPECT_EQ(confirm.kind, DialogKind::Warning);
  EXPECT_EQ(confirm.title, "Recover the interface?");
  EXPECT_EQ(confirm.primary, "Recover interface");
  EXPECT_FALSE(current(*state)) << "cancelling clears the request";
  EXPECT_TRUE(fake.window) << "nothing happened to the window";

  on_recover_menu(state, kMenuId);
  EXPECT_EQ(fake.shown(), 2u);
  EXPECT_NE(current(*state)->id, first->id);
}

TEST_F(InterfaceRecovery, ReplacementThatReportsReadyCompletesTheRequest) {
  auto state = make();
  on_recover_menu(state, kMenuId);
  const std::string id = current(*state)->id;
  ready(*state, "main", id);
  EXPECT_TRUE(in_phase(*state, 0)) << "a report before the replacement changes nothing";

  fake.answer(true);
  ASSERT_TRUE(wait_until([&] { return fake.created() == 1; }, 5s));
  EXPECT_EQ(fake.scripts[0], "window.__LK_INTERFACE_RECOVERY_ID__ = \"" + id + "\";");
  ASSERT_TRUE(wait_until([&] { return in_phase(*state, 1); }, 5s));
  ready(*state, "settings", id);
  ready(*state, "main", "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(in_phase(*state, 1)) << "another window or another id changes nothing";
  ready(*state, "main", id);
  EXPECT_FALSE(current(*state));
  EXPECT_EQ(fake.shown(), 1u) << "no failure dialog";
}

TEST_F(InterfaceRecovery, WithoutAMainWindowTheReplacementIsCreatedAtOnce) {
  fake.window = false;
  auto state = make();
  on_recover_menu(state, kMenuId);
  const std::string id = current(*state)->id;
  fake.answer(true);
  EXPECT_TRUE(wait_until([&] { return fake.created() == 1; }, 5s));
  // The replacement reports ready, so the readiness wait ends without calling on this case's shell
  // once the case is over.
  ASSERT_TRUE(wait_until([&] { return in_phase(*state, 1); }, 5s));
  ready(*state, "main", id);
  EXPECT_FALSE(current(*state));
}

// Each failure ends in the failure dialog with the request in phase 2; a readiness report then
// changes nothing, and closing the dialog removes the request.
TEST_F(InterfaceRecovery, FailuresEndInTheFailureDialog) {
  struct Case {
    const char* label;
    bool window_closes;
    std::optional<std::string> create_error;
    std::size_t created;
  } cases[] = {
      {"old window stays", false, std::nullopt, 0},
      {"replacement cannot be built", true, "创建主窗口失败: no display", 0},
      {"replacement never reports ready", true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake.window = true;
    fake.window_closes = c.window_closes;
    fake.create_error = c.create_error;
    fake.scripts.clear();
    fake.dialogs_shown = 0;
    auto state = make({.close_wait = 200ms, .close_poll = 25ms, .ready_wait = 200ms});
    on_recover_menu(state, kMenuId);
    const std::string id = current(*state)->id;
    fake.answer(true);
    ASSERT_TRUE(wait_until([&] { return fake.shown() == 2; }, 5s));
    EXPECT_TRUE(in_phase(*state, 2));
    EXPECT_EQ(fake.created(), c.created);
    ready(*state, "main", id);
    EXPECT_TRUE(in_phase(*state, 2)) << "a late report changes nothing";
    fail(state, id, "reported twice");
    EXPECT_EQ(fake.shown(), 2u) << "a second failure shows no second dialog";
    const auto failure = fake.answer(true);
    EXPECT_EQ(failure.kind, DialogKind::Error);
    EXPECT_EQ(failure.title, "Interface recovery did not complete");
    EXPECT_EQ(failure.primary, "OK");
    EXPECT_FALSE(current(*state));
  }
}

TEST_F(InterfaceRecovery, TextsFollowTheLanguage) {
  auto state = make();
  const std::pair<const char*, const char*> labels[] = {{"en", "Recover interface"},
                                                        {"ja", "画面を復旧"},
                                                        {"zh-TW", "恢復介面"},
                                                        {"zh", "恢复界面"},
                                                        {"fr", "恢复界面"}};
  for (const auto& [language, label] : labels) {
    fake.language = language;
    relabel_menu_item(*state);
    EXPECT_EQ(fake.label, label) << language;
  }
  EXPECT_EQ(recovery_texts("zh").failure_message,
            "界面尚未确认就绪。请从应用菜单再次选择“恢复界面”。诊断详情已写入应用日志。");
  EXPECT_EQ(marker_script("a\"b\\"), "window.__LK_INTERFACE_RECOVERY_ID__ = \"a\\\"b\\\\\";");
}

// The headless shell has no window and its configuration lists none: an accepted request fails
// with that reason and the failure dialog; without a scripted answer the request is cancelled.
TEST(HeadlessInterfaceRecovery, AcceptedRequestFailsForWantOfAWindow) {
  larkspan::testing::TempHome home;
  settings::testing::reset_settings_store();
  auto shell = headless_window_shell();
  EXPECT_FALSE(shell.set_menu_label) << "no application menu";
  EXPECT_FALSE(shell.main_window_exists());
  EXPECT_EQ(shell.create_main_window("x").error().display(), "主窗口设置未找到");

  // Recorded answers of the text dialogs are what the platform answers; a shell that records
  // them around the headless one keeps the state machine's view.
  std::atomic<int> dialogs{0};
  auto recorded = shell;
  recorded.show_dialog = [&dialogs, show = shell.show_dialog](DialogKind kind,
                                                              const platform::MessageDialog& d,
                                                              std::function<void(bool)> answered) {
    ++dialogs;
    show(kind, d, std::move(answered));
  };
  auto state = std::make_shared<RecoveryState>(recorded);
  ::unsetenv("LARKSPAN_DIALOG_ANSWER");
  on_recover_menu(state, kMenuId);
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(state->mutex);
        return !state->request;
      },
      20s))
      << "the safe answer cancels";
  EXPECT_EQ(dialogs, 1);

  ::setenv("LARKSPAN_DIALOG_ANSWER", "primary", 1);
  on_recover_menu(state, kMenuId);
  EXPECT_TRUE(wait_until([&] { return dialogs >= 2; }, 20s));
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(state->mutex);
        return dialogs == 3 && !state->request;
      },
      20s))
      << "the failure dialog was shown and closed";
  ::unsetenv("LARKSPAN_DIALOG_ANSWER");
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::interface_recovery
