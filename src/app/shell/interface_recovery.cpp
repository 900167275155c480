/*
 * Drives one recovery request from the menu choice to its end: the menu handler claims the single
 * slot and asks, a coroutine replaces the window, and ready() or fail() settles the outcome. The
 * request's id ties the steps together; a phase change or removal happens under the lock and only
 * if the id still matches. The coroutine runs into fail() even after a success, where the emptied
 * slot makes it do nothing. Window work and dialogs go through the WindowShell callbacks.
 */
#include "app/shell/interface_recovery.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shell/tray.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::interface_recovery {
namespace {

namespace asio = boost::asio;

// Filled by position: the order must follow the fields of RecoveryTexts, since all are string
// views and a swapped pair would still compile.
constexpr RecoveryTexts kEnglish{
    "Recover interface",
    "Recover the interface?",
    "The interface will be recreated. Unsaved edits will be lost. Saved settings and background services, "
    "including the local proxy, will remain active.",
    "Recover interface",
    "Cancel",
    "Interface recovery did not complete",
    "The interface did not report that it was ready. Please try Recover interface again from the application "
    "menu. Diagnostic details have been written to the app log.",
    "OK",
};
constexpr RecoveryTexts kSimplified{
    "恢复界面",
    "恢复界面？",
    "将重新创建界面，尚未保存的编辑会丢失。已保存的设置和本地代理等后台服务将继续运行。",
    "恢复界面",
    "取消",
    "界面恢复未完成",
    "界面尚未确认就绪。请从应用菜单再次选择“恢复界面”。诊断详情已写入应用日志。",
    "确定",
};
constexpr RecoveryTexts kTraditional{
    "恢復介面",
    "恢復介面？",
    "將重新建立介面，尚未儲存的編輯會遺失。已儲存的設定和本機代理等背景服務將繼續運作。",
    "恢復介面",
    "取消",
    "介面恢復未完成",
    "介面尚未確認就緒。請從應用程式選單再次選擇「恢復介面」。診斷詳情已寫入應用程式日誌。",
    "確定",
};
constexpr RecoveryTexts kJapanese{
    "画面を復旧",
    "画面を復旧しますか？",
    "画面を再作成します。保存されていない編集内容は失われます。保存済みの設定とローカルプロキシなどのバックグ"
    "ラウンドサービスは引き続き動作します。",
    "画面を復旧",
    "キャンセル",
    "画面の復旧が完了しませんでした",
    "画面の準備完了を確認できませんでした。アプリのメニューから「画面を復旧」を再度選択してください。診断の詳"
    "細はアプリのログに記録されています。",
    "OK",
};

// This reason and the next go to the log, not the dialog. Their seconds repeat the defaults in
// Timings, so a change there needs one here.
constexpr std::string_view kCloseTimeout = "previous main window did not close within 3 seconds";
constexpr std::string_view kReadyTimeout =
    "replacement frontend did not acknowledge readiness within 15 seconds";

// The language is asked for at each use, so a change shows in the next dialog. Without a language
// callback the empty code selects the Simplified Chinese texts.
const RecoveryTexts& texts_of(const RecoveryState& state) {
  return recovery_texts(state.shell.language ? state.shell.language() : std::string());
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // as_tuple delivers the timer's error as a value, so a cancelled wait returns instead of
  // throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

/// The confirmation's answer: accepted starts the task, anything else cancels.
void on_confirmation(const std::shared_ptr<RecoveryState>& state, const std::string& id, bool accepted) {
  if (accepted) {
    // The request stays in the slot while the task runs, so another menu choice still counts as a
    // duplicate.
    asio::co_spawn(runtime::executor(), recreate_main_window(state, id), asio::detached);
    return;
  }
  // Frees the slot; left filled, it would make every later request a duplicate.
  take_request(*state, id);
  spdlog::info("[InterfaceRecovery] cancelled id={}", id);
}

}  // namespace

// Codes are matched exactly, so "en-US" also falls through to Simplified Chinese.
const RecoveryTexts& recovery_texts(std::string_view language) {
  if (language == "en") return kEnglish;
  if (language == "ja") return kJapanese;
  if (language == "zh-TW") return kTraditional;
  return kSimplified;
}

std::string marker_script(std::string_view id) {
  std::string script = "window.__LK_INTERFACE_RECOVERY_ID__ = ";
  json_text::append_string(script, id);
  script += ";";
  return script;
}

WindowShell headless_window_shell() {
  WindowShell shell;
  // With no window ever present, recovery skips the closing steps and ends at the creation error.
  shell.main_window_exists = [] { return false; };
  shell.destroy_main_window = []() -> AppResult<void> { return {}; };
  // The headless configuration lists no window to build.
  shell.create_main_window = [](const std::string&) -> AppResult<void> {
    return std::unexpected(AppError::msg("主窗口设置未找到"));
  };
  shell.show_dialog = [](DialogKind kind, const platform::MessageDialog& dialog,
                         std::function<void(bool)> answered) {
    // A desktop dialog waits for the person: it runs on the blocking pool, and the answer
    // arrives like a dialog's completion, later and not inside the caller.
    asio::post(runtime::blocking_pool(), [kind, dialog, answered = std::move(answered)]() mutable {
      const auto answer = kind == DialogKind::Warning ? platform::show_warning_dialog(dialog)
                                                      : platform::show_error_dialog(dialog);
      // Hands the answer back to the async runtime, so the callback does not run on the blocking
      // pool.
      asio::post(runtime::executor(), [answered = std::move(answered), answer] {
        answered(answer == platform::DialogAnswer::Primary);
      });
    });
  };
  shell.show_main_window = [] { tray::show_main_window(); };
  shell.language = [] { return proxy::core::current_ui_language(); };
  return shell;
}

void relabel_menu_item(RecoveryState& state) {
  if (!state.shell.set_menu_label) return;
  if (auto set = state.shell.set_menu_label(texts_of(state).menu); !set) {
    spdlog::warn("[InterfaceRecovery] menu label update failed: {}", set.error().display());
  }
}

void on_recover_menu(const std::shared_ptr<RecoveryState>& state, std::string_view menu_id) {
  if (menu_id != kMenuId) return;
  const std::string id = proxy::usage::new_uuid_v4();
  {
    std::lock_guard lock(state->mutex);
    // A failed request also occupies the slot until its failure dialog is answered. Check and
    // claim share one lock, so two quick menu events cannot both pass.
    if (state->request) {
      spdlog::info("[InterfaceRecovery] duplicate request ignored");
      return;
    }
    state->request = RecoveryRequest{id, std::chrono::steady_clock::now(), 0};
  }
  spdlog::info("[InterfaceRecovery] requested id={} pid={}", id, ::getpid());
  const auto& t = texts_of(*state);
  if (state->shell.show_main_window) state->shell.show_main_window();
  platform::MessageDialog dialog{std::string(t.title), std::string(t.message), std::string(t.confirm),
                                 std::string(t.cancel)};
  state->shell.show_dialog(DialogKind::Warning, dialog,
                           [state, id](bool accepted) { on_confirmation(state, id, accepted); });
}

// Both parameters are taken by value: the coroutine frame owns them across each suspension, where
// references could dangle.
asio::awaitable<void> recreate_main_window(std::shared_ptr<RecoveryState> state, std::string id) {
  spdlog::info("[InterfaceRecovery] rebuilding id={}", id);
  const auto& shell = state->shell;
  if (shell.main_window_exists()) {
    if (auto destroyed = shell.destroy_main_window(); !destroyed) {
      fail(state, id, destroyed.error().display());
      co_return;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + state->timings.close_wait;
  // Polls until the old window is really gone: with the defaults, 3000 ms at 25 ms steps gives
  // about 120 checks. Existence is tested before the deadline, so a window that vanished during
  // the last sleep counts as closed.
  while (shell.main_window_exists()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(state, id, std::string(kCloseTimeout));
      co_return;
    }
    co_await sleep_for(state->timings.close_poll);
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->request && state->request->id == id) {
      // Restarts the clock, so the time logged by ready() leaves out the wait for the user's
      // answer.
      state->request->since = std::chrono::steady_clock::now();
      // Must come before the window is built: the new interface may report while creation is still
      // running, and ready() accepts a report only in phase 1.
      state->request->phase = 1;
    }
  }
  // Building a window blocks: it runs on the blocking pool.
  auto build = [state, script = marker_script(id)]() -> asio::awaitable<AppResult<void>> {
    co_return state->shell.create_main_window(script);
  };
  AppResult<void> created = std::unexpected(AppError::msg(""));
  try {
    const auto pool = runtime::blocking_pool().get_executor();
    // use_awaitable rethrows here what the build threw on the pool; the catch turns it into an
    // ordinary failure, so the request still ends with a dialog.
    created = co_await asio::co_spawn(pool, build, asio::use_awaitable);
  } catch (const std::exception& e) {
    created = std::unexpected(AppError::msg(e.what()));
  }
  if (!created) {
    fail(state, id, created.error().display());
    co_return;
  }
  spdlog::info("[InterfaceRecovery] replacement created id={}", id);
  // Sleeps the full time even if readiness comes early. After a report at 2 s the slot is empty,
  // or holds a newer id, by the time fail() runs at 15 s, and nothing happens.
  co_await sleep_for(state->timings.ready_wait);
  fail(state, id, std::string(kReadyTimeout));
}

void fail(const std::shared_ptr<RecoveryState>& state, const std::string& id, const std::string& reason) {
  {
    std::lock_guard lock(state->mutex);
    if (!state->request || state->request->id != id || state->request->phase == 2) return;
    // Marks the failure under the lock, so a second call returns above and only one dialog opens.
    // The lock ends before the dialog, whose answer calls take_request and needs the same mutex.
    state->request->phase = 2;
  }
  spdlog::error("[InterfaceRecovery] failed id={}: {}", id, reason);
  const auto& t = texts_of(*state);
  platform::MessageDialog dialog{std::string(t.failure_title), std::string(t.failure_message),
                                 std::string(t.ok), std::nullopt};
  state->shell.show_dialog(DialogKind::Error, dialog, [state, id](bool) { take_request(*state, id); });
}

std::optional<RecoveryRequest> take_request(RecoveryState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  // The id check keeps a late dialog answer from removing a newer request.
  if (!state.request || state.request->id != id) return std::nullopt;
  auto taken = std::move(state.request);
  state.request.reset();
  return taken;
}

void ready(RecoveryState& state, std::string_view window_label, std::string_view recovery_id) {
  if (window_label != "main") return;
  std::lock_guard lock(state.mutex);
  // A report that arrives after the timeout finds phase 2 and is ignored, so a failure already
  // shown does not turn into a success.
  if (!state.request || state.request->id != recovery_id || state.request->phase != 1) return;
  spdlog::info("[InterfaceRecovery] completed id={} elapsed_ms={} pid={}", state.request->id,
               elapsed_ms(state.request->since), ::getpid());
  state.request.reset();
}

}  // namespace larkspan::interface_recovery
