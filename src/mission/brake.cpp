/*
 * Runs a repeating pass that loads the thread goals, lets the mission state pick the alerts to
 * show and passes each one, as localized text, to the notifier. start owns the loop and sends
 * run_pass to the blocking pool; run_pass calls goal_alert_notification for the wording. That
 * function chooses between two kinds of alert, a goal without a budget and a stopped goal, and
 * words each in four languages. The state is shared by reference with the detached task.
 */
#include "mission/brake.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::mission::brake {

namespace {

constexpr auto kPeriod = std::chrono::seconds(60);
constexpr std::size_t kObjectiveChars = 60;

// The order is also the row order of the table in stop_reason; the two must change together.
enum class Lang { English, Japanese, Traditional, Simplified };

Lang text_language(std::string_view language) {
  if (language == "en") return Lang::English;
  if (language == "ja") return Lang::Japanese;
  if (language == "zh-TW") return Lang::Traditional;
  // "zh" has no test of its own and lands here with any other unlisted code.
  return Lang::Simplified;
}

/// The objective's first line, trimmed, at most 60 characters then "…".
std::string short_objective(std::string_view objective) {
  // Without a newline the search gives npos and the whole objective is the line. An objective that
  // begins with a newline gives an empty text.
  auto line = objective.substr(0, objective.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto trimmed = text::trim(line);
  return text::clip_chars(trimmed, kObjectiveChars);
}

std::string token_text(std::string_view language, std::int64_t tokens) {
  const double n = static_cast<double>(tokens);
  // Both Chinese variants switch at 10,000 tokens: 9,999 shows as "10K", 10,000 as "1 万" and
  // 25,300, rounded, as "3 万".
  const bool ten_thousands =
      (language == "zh" && tokens > 9'999) || (language == "zh-TW" && tokens >= 10'000);
  if (ten_thousands) return fmt::format("{:.0f} 万", n / 10'000.0);
  // Other languages switch to millions at 1,000,000: 1,500,000 shows as "1.5M", while 999,999
  // still rounds to "1000K".
  if (language != "zh" && language != "zh-TW" && tokens > 999'999)
    return fmt::format("{:.1f}M", n / 1'000'000.0);
  return fmt::format("{:.0f}K", n / 1'000.0);
}

std::string_view stop_reason(Lang lang, std::string_view status) {
  // The column of the table below. A status other than these two gets the usage limit wording.
  const int which = status == "budgetLimited" ? 1 : status == "blocked" ? 2 : 0;
  // The Japanese reasons begin with the particle because they follow the quoted objective
  // directly.
  static constexpr std::string_view kReasons[4][3] = {
      {"reached the usage limit", "reached its budget", "is blocked"},
      {"が利用上限に達しました", "が予算に達しました", "が停滞しました"},
      {"遇到額度上限", "已用完預算", "卡住了"},
      {"遇到额度上限", "已用完预算", "卡住了"},
  };
  return kReasons[static_cast<int>(lang)][which];
}

}  // namespace

std::pair<std::string, std::string> goal_alert_notification(std::string_view language,
                                                            const GoalAlert& alert) {
  const auto objective = short_objective(alert.goal.goal.objective);
  const Lang lang = text_language(language);
  if (const auto* unbounded = std::get_if<Unbounded>(&alert.kind)) {
    const auto tokens = token_text(language, unbounded->tokens);
    switch (lang) {
      case Lang::English:
        return {"A Codex goal has no budget",
                fmt::format("“{}” has run for {:.1f} h and used {} tokens without a token budget.", objective,
                            unbounded->hours, tokens)};
      case Lang::Japanese:
        return {"Codex の目標に予算がありません",
                fmt::format("「{}」はトークン予算なしで {:.1f} 時間実行され、{} トークンを使用しました。",
                            objective, unbounded->hours, tokens)};
      case Lang::Traditional:
        return {"Codex 目標沒有預算",
                fmt::format("「{}」已執行 {:.1f} 小時，用了 {} token，沒有設定 token 預算。", objective,
                            unbounded->hours, tokens)};
      case Lang::Simplified:
        return {"Codex 目标没有预算",
                fmt::format("「{}」已运行 {:.1f} 小时，用了 {} token，没有设定 token 预算。", objective,
                            unbounded->hours, tokens)};
    }
  }
  // Each case above returns, so only the other kind gets here; std::get throws if the alert holds
  // no Stopped.
  const auto reason = stop_reason(lang, std::get<Stopped>(alert.kind).status);
  switch (lang) {
    case Lang::English:
      return {"A Codex goal stopped", fmt::format("“{}” {}. Please review it in Codex.", objective, reason)};
    case Lang::Japanese:
      return {"Codex の目標が停止しました",
              fmt::format("「{}」{}。Codex でご確認ください。", objective, reason)};
    case Lang::Traditional:
      return {"Codex 目標已停下", fmt::format("「{}」{}，請在 Codex 中查看。", objective, reason)};
    case Lang::Simplified:
      // Leaves the switch for the return below it, which gives the function a result on every
      // path.
      break;
  }
  return {"Codex 目标已停下", fmt::format("「{}」{}，请在 Codex 中查看。", objective, reason)};
}

void run_pass(MissionState& state, const Notifier& notify) {
  // While switched off, neither the goals are loaded nor alerts recorded.
  if (!state.enabled_in_settings()) return;
  std::vector<ThreadGoalEntry> goals;
  for (auto& [thread, goal] : codex_app_server::load_thread_goals())
    goals.push_back({thread, std::move(goal)});
  // Read once per pass, so the alerts of one pass share a language while a changed setting applies
  // from the next.
  const auto language = proxy::core::current_ui_language();
  for (const auto& alert : state.record_goal_alerts(goals, unix_now())) {
    const auto [title, body] = goal_alert_notification(language, alert);
    // A failed notification is only logged, and the remaining alerts are still shown.
    if (auto shown = notify(title, body); !shown) {
      spdlog::debug("[Mission] notification failed: {}", shown.error().display());
    }
  }
}

void start(MissionState& state, Notifier notify) {
  // The state is captured by reference and must outlive the task, which nobody can join or stop
  // through a handle. The notifier is moved into the closure.
  auto task = [&state, notify = std::move(notify)]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
      // The goals are read from Codex's database: on the blocking pool, not on a runtime worker.
      auto pass = [&state, &notify] {
        run_pass(state, notify);
        return 0;
      };
      // Waiting for the pass keeps its references to the closure valid and prevents overlapping
      // passes. The 60 seconds start when a pass ends, so a pass of 5 seconds gives a cycle of
      // about 65.
      co_await runtime::on_blocking_pool(std::move(pass));
      timer.expires_after(kPeriod);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // The redirected error ends the loop quietly when the wait is cancelled, instead of throwing
      // out of the coroutine.
      if (ec) co_return;
    }
  };
  // The closure itself is passed, not the result of calling it: co_spawn keeps it alive, and the
  // coroutine uses its captures after each suspension.
  boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::detached);
}

}  // namespace larkspan::mission::brake
