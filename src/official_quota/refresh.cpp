/*
 * Fetches the official quota through the Codex app-server, stores it in the shared quota state,
 * and decides when to do so again. A timer chain runs task_iteration, which asks refresh_due, runs
 * refresh_now beside the policy fetch, and then makes the reminder, guard and recovery checks on
 * the blocking pool. refresh_now lets one attempt through at a time, puts the read on its own
 * thread and polls a shared slot until the outcome or the limit; ReadStop carries the giving-up
 * back to the reader. load_at_startup puts the stored settings and the last reminder mark into
 * memory.
 */
#include "official_quota/refresh.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "codex/app_server/native_runtime.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "database/dao/settings.hpp"
#include "official_quota/chronicle_guard.hpp"
#include "official_quota/quota_policy.hpp"
#include "platform/notifications.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::official_quota {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct ReaderTag;
// The quota reader: the app-server reading unless a caller installed another.
auto& reader_slot() { return process_wide<ReaderTag, QuotaReader>(); }

QuotaReader current_reader() {
  auto reader = reader_slot().get();
  if (!reader)
    return [](std::uint8_t language, ReadStop& stop) { return read_via_app_server(language, stop); };
  return reader;
}

// The text tables are ordered English, Simplified Chinese, Traditional Chinese, Japanese. An index
// above 3 becomes 1, which keeps the lookups in range.
std::size_t lang(std::uint8_t index) { return index > 3 ? 1 : index; }

// Gives the same table order from a language tag; an unknown tag also lands on 1.
int language_of_tag(const std::string& tag) {
  return tag == "en" ? 0 : tag == "zh-TW" ? 2 : tag == "ja" ? 3 : 1;
}

/// Rounds half away from zero to a whole number.
long long whole(double v) { return std::llround(v); }

}  // namespace

// The two extra texts are the program path and the error detail, used by StartFailed and
// ReadFailed alone. Those templates are picked at run time, hence fmt::runtime: each translation
// must keep two placeholders in that order, since the compiler does not check them.
std::string refresh_error_text(std::uint8_t language, RefreshErrorKind kind, std::string_view first,
                               std::string_view second) {
  const auto l = lang(language);
  switch (kind) {
    case RefreshErrorKind::CliMissing: {
      static constexpr std::string_view t[] = {
          "Working Codex CLI not found. Please check the runtime in Doctor.",
          "找不到可用的 Codex CLI，请先在「诊断」里检查运行时。",
          "找不到可用的 Codex CLI，請先在「診斷」裡檢查執行環境。",
          "利用可能な Codex CLI が見つかりません。診断画面でランタイムを確認してください。"};
      return std::string(t[l]);
    }
    case RefreshErrorKind::StartFailed: {
      static constexpr std::string_view t[] = {"Failed to start Codex ({}): {}", "启动 Codex（{}）失败：{}",
                                               "啟動 Codex（{}）失敗：{}",
                                               "Codex（{}）の起動に失敗しました: {}"};
      return fmt::format(fmt::runtime(t[l]), first, second);
    }
    case RefreshErrorKind::ReadFailed: {
      static constexpr std::string_view t[] = {
          "Codex ({}) could not read official quota: {}", "Codex（{}）读不到官方额度：{}",
          "Codex（{}）讀不到官方額度：{}", "Codex（{}）で公式枠を読み取れませんでした: {}"};
      return fmt::format(fmt::runtime(t[l]), first, second);
    }
    case RefreshErrorKind::RateLimitsMissing: {
      static constexpr std::string_view t[] = {
          "The Codex reply did not include rateLimits.", "Codex 的回复里没有 rateLimits。",
          "Codex 的回覆裡沒有 rateLimits。", "Codex の返答に rateLimits が含まれていませんでした。"};
      return std::string(t[l]);
    }
    // Takes Timeout and any kind without a case of its own.
    default: {
      static constexpr std::string_view t[] = {"Timeout when querying Codex for official quota",
                                               "Codex 查询官方额度超时", "Codex 查詢官方額度超時",
                                               "Codex の公式枠の照会がタイムアウトしました"};
      return std::string(t[l]);
    }
  }
}

// Registers what ends the read, replacing an earlier action; an empty function clears it. If the
// read was already given up, the action runs at once, so it does not matter which of the two calls
// comes first. Actions run with the mutex held, so a clearing call waits until a running action
// has finished.
void ReadStop::on_abandon(std::function<void()> end) {
  std::lock_guard lock(mutex_);
  if (abandoned_) {
    if (end) end();
    return;
  }
  end_ = std::move(end);
}

void ReadStop::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  // The exchange empties the member before the call, so a second abandon does not run the same
  // action again.
  if (end_) std::exchange(end_, {})();
}

bool ReadStop::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

// Blocks its thread while it starts an app-server child, asks for the rate limits and, if time
// allows, the account. The child is shut down before the replies are examined, so the failure
// returns after that point leave no child behind.
AppResult<QuotaReading> read_via_app_server(std::uint8_t language, ReadStop& stop) {
  const auto started = Clock::now();
  const auto home = codex_config::get_codex_config_dir();
  const auto discovery = codex_cli::discover_codex_cli(home);
  if (!discovery.found) {
    if (discovery.tried.empty())
      return fail(AppError::msg(refresh_error_text(language, RefreshErrorKind::CliMissing)));
    static constexpr std::string_view kTags[] = {"en", "zh", "zh-TW", "ja"};
    return fail(AppError::msg(codex_cli::codex_cli_missing_message(discovery.tried, kTags[lang(language)])));
  }
  const auto program = discovery.found->path;
  const std::string program_text = program.string();
  // The child is asked for nothing but rate limits and the account, so web search, MCP servers and
  // the tool features are switched off for it.
  auto overrides = codex_app_server::isolation_overrides();
  overrides.push_back({"web_search", "disabled"});
  overrides.push_back({"mcp_servers", boost::json::object{}});
  for (const char* feature : {"features.shell_tool", "features.unified_exec", "features.apps",
                              "features.remote_control", "features.memories", "features.multi_agent"}) {
    overrides.push_back({feature, false});
  }
  // Given up, the read ends its child from the moment it runs, also while the app-server is still
  // starting: the exchange or request waiting on it returns at once.
  auto runtime = codex_app_server::start_runtime(
      program, overrides, {{"CODEX_HOME", home.string()}}, proxy::upstream::codex_child_env(),
      [&stop](codex_app_server::ChildEnder end) { stop.on_abandon(std::move(end)); });
  if (!runtime) {
    // Drops an ender that may have been registered before the start failed, so a later abandon has
    // nothing to call.
    stop.on_abandon({});
    return fail(AppError::msg(refresh_error_text(language, RefreshErrorKind::StartFailed, program_text,
                                                 runtime.error().display())));
  }
  boost::json::object rate_params;
  rate_params["excludeResetCreditDetails"] = true;
  auto rate =
      (*runtime)->request("account/rateLimits/read", std::move(rate_params), std::chrono::seconds(10));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // What is left of the overall limit, less 250 ms. With a limit of 12 s and 9 s spent, 2'750 ms
  // remain for the account request; with 5 s spent, 6'750 ms remain and the request is capped at 3
  // s.
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshLimit) -
                         (elapsed + std::chrono::milliseconds(250));
  std::optional<codex_app_server::NativeResult<boost::json::value>> account;
  // The account is an extra: when it is skipped or fails, the reading still stands with the plan
  // the rate limits gave, if any.
  if (rate && remaining > std::chrono::milliseconds(0)) {
    boost::json::object params;
    params["refreshToken"] = false;
    account = (*runtime)->request("account/read", std::move(params),
                                  std::min<std::chrono::milliseconds>(std::chrono::seconds(3), remaining));
  }
  // Cleared before the shutdown, so an abandon from here on sets the flag without reaching for a
  // child that is going away.
  stop.on_abandon({});
  codex_app_server::shutdown_runtime(std::move(*runtime));
  if (!rate) {
    return fail(AppError::msg(
        refresh_error_text(language, RefreshErrorKind::ReadFailed, program_text, rate.error().display())));
  }
  auto reading = read_rate_limits(*rate);
  if (!reading) return fail(AppError::msg(refresh_error_text(language, RefreshErrorKind::RateLimitsMissing)));
  if (account && *account) {
    // A plan from the account reply takes precedence over the one in the rate limits reply.
    if (auto plan = account_plan_type(**account)) reading->plan_type = std::move(plan);
  }
  return reading;
}

// An empty function brings the app-server read back. An attempt picks its reader up when it starts
// its read, so one already reading keeps the reader it has.
void set_quota_reader(QuotaReader reader) { reader_slot().set(std::move(reader)); }

namespace {

/// The outcome the read's thread leaves for the waiting attempt.
struct ReadSlot {
  // Guards the outcome, which the read's thread writes and the waiting attempt polls.
  std::mutex mutex;
  // Empty until the read ends; the attempt moves it out once.
  std::optional<AppResult<QuotaReading>> outcome;
};

/// How often a waiting attempt looks for the outcome: it is seen within one slice of its
/// arrival, without a wake-up from the read's thread that could race the wait.
constexpr std::chrono::milliseconds kLookInterval{50};

/// The account the attempt reads for (step 4), read from the login cache.
std::pair<AccountState, std::optional<std::string>> account_at_start(std::int64_t started) {
  auto account = current_account_id();
  // Without a known account id the state is left alone here, and the caller decides whether to go
  // on.
  if (account.first == AccountState::Id) {
    auto state = lock_state();
    switch_account_if_changed(*state, account.second);
    // Written after the switch, so the start time stands whatever the switch did to the state.
    state->last_attempt_at = started;
  }
  return account;
}

/// Stores the outcome unless the login changed meanwhile (steps 6 and 7).
void store_outcome(const std::pair<AccountState, std::optional<std::string>>& account,
                   AppResult<QuotaReading> outcome, std::int64_t started) {
  // The login is looked up again because it may change during the read. If the attempt began as
  // account A and B is logged in now, neither A's figures nor A's error reach the state.
  const auto account2 = current_account_id();
  if (account2.first == AccountState::Unavailable || account2.first != account.first ||
      account2.second != account.second) {
    return;
  }
  auto state = lock_state();
  if (!outcome) {
    spdlog::info("[OfficialQuota] 读官方额度失败: {}", outcome.error().display());
    // A failure sets the error text alone; windows from an earlier reading are not touched here.
    state->last_error = outcome.error().display();
  } else {
    // Passed the attempt's start, not the moment the reply arrived.
    apply_reading(*state, *outcome, started);
  }
}

}  // namespace

asio::awaitable<void> refresh_now() { return refresh_now_within(kRefreshLimit); }

asio::awaitable<void> refresh_now_within(std::chrono::milliseconds limit) {
  const std::uint8_t language = proxy::core::ui_language_index();
  bool expected = false;
  // A caller that finds an attempt running returns at once without waiting for its result. This
  // comes before Done is created; otherwise the losing caller would clear the flag of the attempt
  // that is running.
  if (!refreshing_flag().compare_exchange_strong(expected, true)) co_return;
  // The attempt ends with its frame, also when it gives its read up at the limit or is dropped
  // midway: the flag clears and the generation moves on before any answer is built.
  struct Done {
    Done() = default;
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    ~Done() {
      // Cleared before the generation moves, so whoever sees the new generation does not find this
      // attempt's flag still set.
      refreshing_flag().store(false);
      refresh_generation().fetch_add(1);
    }
  } done;
  // A read given up at its limit has been told to end its child and may still be ending: no
  // second read starts beside it, this attempt ends without one.
  if (!read_under_way().expired()) co_return;
  const std::int64_t started = now_unix_secs();
  {
    auto state = lock_state();
    // Noted before the login is looked up, so an attempt that ends for want of a readable login
    // still leaves its start time.
    state->last_attempt_at = started;
  }
  auto asking = runtime::on_blocking_pool([started] { return account_at_start(started); });
  const auto account = co_await std::move(asking);
  if (account.first == AccountState::Unavailable) co_return;
  // The read runs on a thread of its own; the attempt waits for it without holding a thread,
  // and gives it up at the limit: the read is told so, and ends its child.
  auto slot = std::make_shared<ReadSlot>();
  // The slot and the stop are shared by this frame and the detached thread, so a thread that
  // outlives the attempt still has valid objects to write to.
  auto stop = std::make_shared<ReadStop>();
  // A token for the running read. The thread gets the one strong reference and read_under_way
  // keeps a weak one, which expires when the thread lets go; that is what the check above looks
  // at.
  std::shared_ptr<const void> under_way = std::make_shared<char>(0);
  read_under_way() = under_way;
  std::thread([slot, reader = current_reader(), language, stop, under_way = std::move(under_way)]() mutable {
    AppResult<QuotaReading> result = fail(AppError::msg("unknown failure"));
    // An exception leaving a thread's function would end the process, so a std::exception is
    // turned into an ordinary failed read.
    try {
      result = reader(language, *stop);
    } catch (const std::exception& e) {
      result = fail(AppError::msg(e.what()));
    }
    // Over before the outcome is handed over: the refresh after the one that takes it reads again.
    under_way.reset();
    std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(result);
  }).detach();
  // Counted from the start of the read, so the account lookup above does not use up the limit.
  const auto deadline = Clock::now() + limit;
  asio::steady_timer slice(co_await asio::this_coro::executor);
  std::optional<AppResult<QuotaReading>> delivered;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->outcome) {
        delivered = std::move(slot->outcome);
        break;
      }
    }
    const auto now = Clock::now();
    // Tested after the slot has been looked at, so an outcome that came during the last slice is
    // still taken.
    if (now >= deadline) break;
    // The last slice is cut to the deadline: with 20 ms left it waits 20 ms, not 50.
    slice.expires_after(std::min<Clock::duration>(deadline - now, kLookInterval));
    // as_tuple returns a cancelled wait as an error value instead of throwing, which lets the loop
    // end the read itself.
    auto waiting = slice.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto [stopped] = co_await std::move(waiting);
    if (stopped) {
      // The runtime stops: the attempt ends quietly, and the read with it.
      stop->abandon();
      co_return;
    }
  }
  // An outcome that arrives after this stays in the slot and is dropped with it; the attempt
  // records a timeout instead.
  if (!delivered) stop->abandon();
  AppResult<QuotaReading> outcome =
      delivered ? std::move(*delivered)
                : fail(AppError::msg(refresh_error_text(language, RefreshErrorKind::Timeout)));
  auto storing = runtime::on_blocking_pool([account, outcome = std::move(outcome), started]() mutable {
    store_outcome(account, std::move(outcome), started);
  });
  // Awaited, so the refreshing flag stays set until the outcome is in the state.
  co_await std::move(storing);
}

void install_refresh_starter() {
  // Detached, so the starter returns without waiting; a start during a running attempt ends at the
  // flag check.
  set_refresh_starter([] { asio::co_spawn(runtime::executor(), refresh_now(), asio::detached); });
}

void load_at_startup(database::Database& db) {
  QuotaSettings settings;
  if (auto stored = database::dao::settings::get_setting(db, "official_quota_settings"); stored && *stored) {
    // Missing or unreadable stored settings leave the defaults in place.
    if (auto parsed = record::from_text<QuotaSettings>(**stored)) settings = *parsed;
  }
  set_settings(settings);
  (void)quota_policy::current_policy(std::nullopt, {});
  std::optional<std::int64_t> reminded;
  if (auto stored = database::dao::settings::get_setting(db, "official_quota_reminded_reset_at");
      stored && *stored) {
    const auto text = text::trim(**stored);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole trimmed text must be a number: "1700" is taken, while "1700x" stops before the end
    // and counts as no reminder.
    if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) reminded = v;
  }
  auto state = lock_state();
  state->reminded_reset_at = reminded;
}

// Decides from its arguments alone, with ages counted from the time next_refresh_at gives; no such
// time means a refresh is due. A minimum wait applies first: 60 s near a reserve line, 300 s
// otherwise under hard stop, 1'800 s without it. Except near a line, passing the wait is not
// enough, and the last statement must also find a reason.
bool refresh_due(const OfficialQuotaState& state, std::int64_t now, const QuotaSettings& s,
                 std::uint64_t inflight, std::int64_t last_official_request) {
  const auto t = next_refresh_at(state);
  if (!t) return true;
  const std::int64_t age = now - *t;
  if (state.windows) {
    for (const auto& slot : *state.windows) {
      // Checked before the longer waits, so a window past its reset is read again after 5 minutes
      // even without hard stop.
      if (slot.window && slot.window->resets_at && *slot.window->resets_at <= now && age >= 300) return true;
    }
  }
  if (s.hard_stop) {
    if (near_reserve_line(state, now, s, inflight)) return age >= 60;
    if (age < 300) return false;
  } else if (age < 1800) {
    return false;
  }
  // Without hard stop, at age 2'000 and with an observation at 100, an official request at 500
  // makes it due. With the last request at 50 nothing is new, and it waits until age 21'600.
  return !state.windows ||
         (state.last_observation && state.last_observation->first < last_official_request) || age >= 21'600;
}

// Returns true when it raised a reminder. The tests and the mark share one hold of the state lock,
// so two calls cannot both remind for the same window; storing and notifying follow after the lock
// is released.
bool weekly_reminder_check(std::int64_t now, database::Database* db) {
  const auto s = settings_snapshot();
  double remaining = 0, projection = 0;
  std::int64_t reset = 0;
  {
    auto state = lock_state();
    if (!s.reminder || s.official_first || state->exhausted || !state->windows) return false;
    const auto& weekly = (*state->windows)[1];
    // The weekly reading may be at most 7 hours old.
    if (!weekly.observed.source || now - weekly.observed.at > 25'200) return false;
    if (!weekly.window || !weekly.window->resets_at) return false;
    reset = *weekly.window->resets_at;
    // Reminds only within the 48 hours before the reset.
    if (reset - now <= 0 || reset - now > 172'800) return false;
    remaining = remaining_of(*weekly.window);
    if (remaining < 30) return false;
    const auto projected = projected_remaining(*weekly.window, now);
    // Both figures must be high enough: 45% left with 25% projected goes on, 45% with 15%
    // projected does not.
    if (!projected || *projected < 20) return false;
    projection = *projected;
    // Reset times within an hour of each other count as the same window, so a small shift in the
    // reported time does not remind twice.
    if (state->reminded_reset_at && std::llabs(*state->reminded_reset_at - reset) <= 3600) return false;
    state->reminded_reset_at = reset;
  }
  if (db) {
    // The mark in memory is already set, so a failed write costs the memory across a restart, not
    // a repeat in this run.
    if (auto stored = database::dao::settings::set_setting(*db, "official_quota_reminded_reset_at",
                                                           std::to_string(reset));
        !stored) {
      spdlog::warn("[OfficialQuota] 记录已提醒的周窗口失败: {}", stored.error().display());
    }
  }
  // Rounded, but at least 1: 5'400 s is 1.5 and shows 2, while 600 s would round to 0 and shows 1.
  const long long hours = std::max<long long>(1, whole(static_cast<double>(reset - now) / 3600.0));
  spdlog::info("[OfficialQuota] 周额度还剩 {:.1f}%，预计重置时剩 {:.1f}%，{} 小时后重置", remaining,
               projection, hours);
  boost::json::object payload;
  payload["weeklyRemaining"] = remaining;
  payload["resetsAt"] = reset;
  payload["projectedRemaining"] = projection;
  emit_event("official-quota-reminder", std::move(payload));
  // The event goes out in any case; the system notification is added when the main window is not
  // in focus.
  if (!platform::main_window_focused()) {
    static constexpr std::string_view kTitle[] = {"{}% of your ChatGPT weekly quota is left",
                                                  "官方周额度还剩 {}%", "官方週額度還剩 {}%",
                                                  "ChatGPT の週間枠が {}% 残っています"};
    static constexpr std::string_view kBody[] = {
        "It resets in {} h, and about {}% will go unused at your current pace. Turn on Official first in "
        "Larkspan to "
        "use it first.",
        "{} 小时后重置，按现在的用法大约会剩 {}%。请在 Larkspan 打开「官方优先」，先用这部分。",
        "{} 小時後重置，照現在的用法大約會剩 {}%。請在 Larkspan 打開「官方優先」，先用這部分。",
        "{} 時間後にリセットされ、今のペースだと約 {}% が使われずに残ります。Larkspan "
        "で「公式優先」をオンにすると先にこの枠を使います。"};
    const int l = language_of_tag(proxy::core::current_ui_language());
    auto shown =
        platform::show_notification(fmt::format(fmt::runtime(kTitle[l]), whole(remaining)),
                                    fmt::format(fmt::runtime(kBody[l]), hours, whole(projection)), "");
    if (!shown) spdlog::debug("[OfficialQuota] 系统通知发送失败: {}", shown.error().display());
  }
  return true;
}

// Compares the 5-hour window with the one remembered from the previous call and announces a jump
// from nearly empty to well filled. The memory belongs to the caller and must be the same object
// from call to call.
bool short_recovery_check(TaskMemory& memory, std::int64_t now) {
  const auto s = settings_snapshot();
  const double reserve = reserve_of(s, QuotaWindow::Short).value_or(0.0);
  std::optional<TaskMemory::ShortWindow> current;
  {
    auto state = lock_state();
    if (state->windows) {
      const auto& slot = (*state->windows)[0];
      // The first slot counts only when it is 300 minutes long; with another length the check ends
      // and the memory stays as it was.
      if (slot.window && slot.window->window_minutes == 300) {
        current =
            TaskMemory::ShortWindow{slot.window->resets_at, state->account_id, remaining_of(*slot.window)};
      }
    }
  }
  if (!current) return false;
  // The first sighting has nothing to compare with, so it is just remembered.
  if (!memory.remembered) {
    memory.remembered = current;
    return false;
  }
  const auto previous = *memory.remembered;
  // With no reserve, going from 6% with a reset at 100'000 to 100% with a reset at 118'000 counts
  // at time 100'600: the reset moved 18'000 s, the new window began 600 s ago, 6 is within the 10%
  // floor, and 100 is above both 50 and 36. Requiring the same account keeps a login change from
  // looking like a recovery.
  const bool came_back = previous.account_id == current->account_id && previous.resets_at &&
                         current->resets_at && *current->resets_at - *previous.resets_at >= 1800 &&
                         now - (*current->resets_at - 18'000) <= 3600 &&
                         previous.remaining <= std::max(reserve, 10.0) && current->remaining >= 50 &&
                         current->remaining >= previous.remaining + 30;
  // Replaced before the verdict is used, so a change is judged once, against the reading just
  // before it.
  memory.remembered = current;
  if (!came_back) return false;
  if (memory.last_recovery_notice && std::llabs(*memory.last_recovery_notice - *current->resets_at) < 3600)
    return false;
  // Marked even if the notice is then held back, so switching notices on later does not announce
  // this same window.
  memory.last_recovery_notice = current->resets_at;
  const auto restored_at = chronicle_guard::last_recovery_restore_at().load();
  // Also held back for 120 s after the guard's last recovery restore; 0 stands for no restore.
  if (!s.recovery_notice || (restored_at > 0 && now - restored_at < 120)) return false;
  spdlog::info("[OfficialQuota] 5 小时额度已恢复，现在可用 {:.1f}%", current->remaining);
  boost::json::object payload;
  payload["remaining"] = current->remaining;
  payload["hint"] = "none";
  emit_event("official-quota-short-recovered", std::move(payload));
  if (!platform::main_window_focused()) {
    static constexpr std::string_view kTitle[] = {"ChatGPT 5-hour quota is back", "ChatGPT 5 小时额度已恢复",
                                                  "ChatGPT 5 小時額度已恢復",
                                                  "ChatGPT の 5 時間枠が回復しました"};
    static constexpr std::string_view kBody[] = {
        "The 5-hour window has reset and {}% is available.", "5 小时窗口已重置，现在可用 {}%。",
        "5 小時視窗已重置，現在可用 {}%。", "5 時間枠がリセットされ、{}% 使えます。"};
    const int l = language_of_tag(proxy::core::current_ui_language());
    auto shown = platform::show_notification(
        kTitle[l], fmt::format(fmt::runtime(kBody[l]), whole(current->remaining)), "");
    if (!shown) spdlog::debug("[OfficialQuota] 系统通知发送失败: {}", shown.error().display());
  }
  return true;
}

asio::awaitable<void> task_iteration(TaskMemory& memory, database::Database* db) {
  const auto s = settings_snapshot();
  // With all four switches off nothing is fetched. The remembered window is dropped, so switching
  // one on later does not compare with an old reading.
  if (!s.official_first && !s.reminder && !s.recovery_notice && !s.hard_stop) {
    memory.remembered.reset();
    co_return;
  }
  auto deciding = runtime::on_blocking_pool([s] {
    // Runs before the state lock is taken, and first, so refresh_due judges the state the account
    // check leaves.
    check_account_switch(now_unix_secs());
    auto state = lock_state();
    return refresh_due(*state, now_unix_secs(), s, inflight_official().load(),
                       last_official_request_at().load());
  });
  const bool due = co_await std::move(deciding);
  // An awaitable does not run until it is awaited, so the policy fetch starts in one of the
  // branches below; it happens whether or not a refresh is due.
  auto fetching = quota_policy::fetch_policy();
  if (due) {
    using namespace asio::experimental::awaitable_operators;
    auto refreshing = refresh_now();
    // Runs both side by side and goes on when both are done.
    auto both = std::move(refreshing) && std::move(fetching);
    co_await std::move(both);
  } else {
    co_await std::move(fetching);
  }
  // memory is captured by reference, which holds because this coroutine waits for the work to
  // finish. The guard goes before the recovery check, which reads the guard's last restore time.
  auto checking = runtime::on_blocking_pool([&memory, db, hard_stop = s.hard_stop] {
    weekly_reminder_check(now_unix_secs(), db);
    if (hard_stop) chronicle_guard::reconcile(now_unix_secs());
    short_recovery_check(memory, now_unix_secs());
  });
  co_await std::move(checking);
}

namespace {

// Declared ahead because this function and run_iteration call each other.
void schedule_iteration(std::shared_ptr<TaskMemory> memory, std::shared_ptr<database::Database> db);

/// One iteration, then the wake-up of the next; a failed iteration is logged and the task goes on.
asio::awaitable<void> run_iteration(std::shared_ptr<TaskMemory> memory,
                                    std::shared_ptr<database::Database> db) {
  try {
    auto iterating = task_iteration(*memory, db.get());
    co_await std::move(iterating);
  } catch (const std::exception& e) {
    spdlog::warn("[OfficialQuota] 额度刷新任务出错: {}", e.what());
  }
  // Outside the try, so a logged failure still arms the next wake-up. Arming after the work keeps
  // iterations from overlapping; the period is 60 s plus the time the work took.
  schedule_iteration(std::move(memory), std::move(db));
}

/// Arms the next wake-up; the iteration runs on the async runtime and arms the one after it.
void schedule_iteration(std::shared_ptr<TaskMemory> memory, std::shared_ptr<database::Database> db) {
  auto timer = std::make_shared<asio::steady_timer>(runtime::executor(), std::chrono::seconds(60));
  // The handler holds the timer itself; without that the timer would be destroyed on return and
  // its wait cancelled.
  timer->async_wait([timer, memory, db](const boost::system::error_code& ec) {
    // A cancelled wait ends the chain.
    if (ec) return;
    asio::co_spawn(runtime::executor(), run_iteration(memory, db), asio::detached);
  });
}

}  // namespace

// The first iteration comes 60 s after this call. The memory created here is handed from one
// iteration to the next, so comparisons reach across them.
void start_refresh_task(std::shared_ptr<database::Database> db) {
  schedule_iteration(std::make_shared<TaskMemory>(), std::move(db));
}

}  // namespace larkspan::official_quota
