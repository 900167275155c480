/*
 * Weighs the quota verdict, the switch on disk and the remembered pause against each other to
 * decide whether to pause, pause again, restore or let go. reconcile holds the guard lock around
 * enforce, which changes config.toml through edit and hands back a notice that is sent once the
 * lock is free. The remembered pause sits in one process-wide Memory with a copy in the settings
 * table, so load_at_startup must run before a pause made by an earlier process can be undone.
 * hold_flag and last_recovery_restore_at publish results of a run as atomics, readable without the
 * guard lock.
 */
#include "official_quota/chronicle_guard.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "base/support/event_bus.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/settings.hpp"
#include "platform/notifications.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::chronicle_guard {

namespace {

using official_quota::QuotaDecision;

// Two independent locks: state_mutex covers state, context_mutex covers db and attached. No
// function here holds both at once, so they have no lock order to respect; keep it that way.
struct Memory {
  std::mutex state_mutex;
  GuardState state;
  std::mutex context_mutex;
  std::shared_ptr<database::Database> db;
  bool attached = false;  // the start-up sequence filled the context
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
Memory& memory() {
  static Memory m;
  return m;
}

// Turns the parser's own error into an AppError, so that restore and set_chronicle report a broken
// file in the same words.
AppResult<toml_edit::Document> parse_config_document(std::string_view text) {
  auto doc = toml_edit::Document::parse(text);
  if (!doc)
    return fail(AppError::msg("解析 config.toml 失败: " + codex_config::format_toml_error(doc.error())));
  return std::move(*doc);
}

bool guard_active(const official_quota::QuotaSettings& s) { return s.hard_stop && s.pause_computer_history; }

/// Recovery: allowed with no requests in flight and every reserve cleared by 5 points.
bool recovered(std::int64_t now, const official_quota::QuotaSettings& s) {
  // The state stays locked until the return, so the verdict and the per-window check below see the
  // same reading.
  auto state = official_quota::lock_state();
  if (!official_quota::evaluate(*state, now, s, 0).allowed() || !state->windows) return false;
  for (int i = 0; i < 3; ++i) {
    const auto& slot = (*state->windows)[static_cast<std::size_t>(i)];
    if (!slot.window) continue;
    auto reserve = official_quota::reserve_of(s, static_cast<official_quota::QuotaWindow>(i));
    // The extra 5 points keep the switch from flapping around the line: with a reserve of 10,
    // 14.9% remaining is not yet recovered and 15% is. Windows without a reserve do not count.
    if (reserve && official_quota::remaining_of(*slot.window) < *reserve + 5.0) return false;
  }
  return true;
}

// NotNeeded means the file no longer holds the opposite value, so nothing was written; callers
// treat it apart from Failed, which leaves the remembered state as it was.
enum class EditOutcome { Written, NotNeeded, Failed };

/// Sets the switch through the guarded writer, up to three attempts on a conflict.
EditOutcome edit(bool value, std::string& error) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A fresh snapshot is taken on every attempt, so a retry works on the text that caused the
    // conflict and not on the stale one.
    auto snapshot = codex_config_write::read_default_codex_snapshot();
    if (!snapshot) {
      error = "读取 config.toml 失败: " + snapshot.error().display();
      return EditOutcome::Failed;
    }
    const std::string text = snapshot->config_text().value_or("");
    // Only a switch that is explicitly the opposite is flipped. A missing key, an unparsable file
    // or a features entry that is not a table gives nullopt, which matches neither value, so the
    // file is left alone.
    if (chronicle_enabled(text) != std::optional<bool>(!value)) return EditOutcome::NotNeeded;
    auto changed = set_chronicle(text, value);
    if (!changed) {
      error = changed.error().display();
      return EditOutcome::Failed;
    }
    auto written =
        codex_config_write::write_codex_files_guarded(std::move(*snapshot), *changed, std::nullopt);
    if (written) return EditOutcome::Written;
    // Only a write conflict is worth another try; any other error, or a conflict on the third
    // attempt, falls through to Failed.
    if (written.error().code == codex_config_write::kWriteConflictCode && attempt < 3) {
      spdlog::info("[ComputerHistoryGuard] config.toml changed while it was being written; retrying ({}/{})",
                   attempt, 3);
      continue;
    }
    error = "写入 config.toml 失败: " + written.error().display();
    return EditOutcome::Failed;
  }
  return EditOutcome::Failed;
}

// Ends a pause and returns the notice for it. A nullopt return means the pause is still
// remembered, so a later run can try again. When the switch is already on, or its key is gone from
// a file that parses, the file is not edited but the pause is still cleared.
std::optional<GuardNotice> restore(const GuardState& g, const std::string& text, std::optional<bool> on_disk,
                                   std::int64_t now, std::string_view reason, bool lowered) {
  if (!on_disk) {
    // A file that does not parse cannot be judged: the pause is kept and the next run tries again.
    if (auto doc = parse_config_document(text); !doc) {
      spdlog::warn("[ComputerHistoryGuard] 恢复 Computer History 失败: {}", doc.error().display());
      return std::nullopt;
    }
  }
  // Writes true only if the guard's record says the switch was on before the pause; otherwise the
  // user's own off setting stays.
  if (on_disk == std::optional<bool>(false) && g.restore_enabled == true) {
    std::string error;
    switch (edit(true, error)) {
      case EditOutcome::Failed:
        spdlog::warn("[ComputerHistoryGuard] 恢复 Computer History 失败: {}", error);
        return std::nullopt;
      case EditOutcome::Written:
        // Memory is cleared as soon as the file is written, before the slower database write in
        // save_state, so status does not go on reporting a pause that is over.
        store_state(GuardState{});
        break;
      case EditOutcome::NotNeeded:
        break;
    }
  }
  spdlog::info("[ComputerHistoryGuard] restored Computer History (features.chronicle = {}): {}",
               g.restore_enabled.value_or(true), reason);
  save_state(GuardState{});
  // The comparison is with the exact text enforce passes, so the two literals must change
  // together. Restores for a lowered line or a disabled guard leave this time untouched.
  if (reason == "quota recovered") last_recovery_restore_at().store(now);
  return GuardNotice{std::string(reason), std::string(kResumedEvent), now, false, lowered};
}

}  // namespace

// Starts as true, so quota use counts as held until enforce stores its first verdict.
std::atomic<bool>& hold_flag() {
  static std::atomic<bool> flag{true};
  return flag;
}

// Zero stands for no recovery restore yet in this process; the value is not saved to the database.
std::atomic<std::int64_t>& last_recovery_restore_at() {
  static std::atomic<std::int64_t> at{0};
  return at;
}

// Separate from the mutexes in Memory: it serialises whole runs, including file writes, while
// those guard single reads and assignments. enforce calls load_state and save_state with it held,
// so code under a Memory mutex must not take it.
std::mutex& guard_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> load_config_document() {
  std::error_code ec;
  const auto path = codex_config::get_codex_config_path();
  const auto status = std::filesystem::status(path, ec);
  // A missing file gives nullopt and not empty text, which lets status report the configuration as
  // unavailable and makes enforce stop without an edit.
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  auto text = codex_config::read_codex_config_text();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<bool> chronicle_enabled(std::string_view text) {
  // Read of the validity judge's own parse: the status asks for it while a save may hold the
  // file's documents, and an editor document of its own would take several times the file more.
  auto config = codex_config::PlainConfig::parse(text);
  // A file that fails to parse and one without a usable features table look the same here; restore
  // parses again to tell them apart.
  if (!config || !config->is_table_like({"features"})) return std::nullopt;
  return config->get_bool({"features", "chronicle"});
}

AppResult<std::string> set_chronicle(std::string_view text, bool value) {
  // Returning the input as it is avoids a needless parse and keeps the text byte for byte.
  if (chronicle_enabled(text) == std::optional<bool>(value)) return std::string(text);
  auto doc = parse_config_document(text);
  if (!doc) return fail(std::move(doc.error()));
  // A features entry that is absent or not a table, such as features = 1, is replaced by an empty
  // table so the key below has somewhere to go.
  if (!doc->is_table_like({"features"})) {
    doc->remove({"features"});
    doc->set({"features"}, toml_edit::Item::table());
  }
  if (!doc->set({"features", "chronicle"}, toml_edit::Item::boolean(value)))
    return fail(AppError::msg("解析 config.toml 失败: features is not a table"));
  return doc->to_string();
}

// Returns a copy, so the caller can work on it without the lock; changes reach others only through
// store_state or save_state.
GuardState load_state() {
  std::lock_guard lock(memory().state_mutex);
  return memory().state;
}

void store_state(const GuardState& state) {
  std::lock_guard lock(memory().state_mutex);
  memory().state = state;
}

void set_context_database(std::shared_ptr<database::Database> db) {
  std::lock_guard lock(memory().context_mutex);
  memory().db = std::move(db);
}

void save_state(const GuardState& state) {
  std::shared_ptr<database::Database> db;
  {
    std::lock_guard lock(memory().context_mutex);
    // Copying the shared_ptr keeps the database alive during the write and lets the lock go before
    // any database work starts.
    db = memory().db;
  }
  if (db) {
    // A failed write is only logged. Memory is updated all the same, so this process goes on with
    // the right state, but a restart would load the older record.
    if (auto saved = database::dao::settings::set_setting(*db, kSettingKey, record::to_compact(state));
        !saved) {
      spdlog::warn("[ComputerHistoryGuard] 保存状态失败: {}", saved.error().display());
    }
  }
  store_state(state);
}

void load_at_startup(std::shared_ptr<database::Database> db) {
  GuardState state;
  if (db) {
    if (auto stored = database::dao::settings::get_setting(*db, kSettingKey); stored && *stored) {
      // A missing or unreadable record leaves the default state, which means not paused.
      if (auto parsed = record::from_text<GuardState>(**stored)) state = std::move(*parsed);
    }
  }
  set_context_database(std::move(db));
  {
    std::lock_guard lock(memory().context_mutex);
    // Set even when db is null: notices need the application to be running, not a database.
    memory().attached = true;
  }
  if (state.paused_at) {
    spdlog::info("[ComputerHistoryGuard] Computer History is paused by the quota guard since {} ({})",
                 *state.paused_at, state.reason.value_or("-"));
  }
  store_state(state);
}

std::optional<GuardNotice> enforce(std::int64_t now) {
  const auto settings = official_quota::settings_snapshot();
  const bool active = guard_active(settings);
  const GuardState g = load_state();
  // With the guard off and no pause to undo there is nothing to do, so neither the quota nor the
  // file is read.
  if (!active && !g.paused_at) return std::nullopt;
  const QuotaDecision d = official_quota::evaluate_now(now, settings);
  // Stored before the file is read, so the hold follows the quota even when config.toml is missing
  // or cannot be read.
  hold_flag().store(active && !d.allowed());
  const auto text = load_config_document();
  if (!text) return std::nullopt;
  const auto on_disk = chronicle_enabled(*text);
  // recovered is asked only while the guard is active; a disabled guard restores whatever the
  // quota says.
  const bool r = active && recovered(now, settings);
  const bool on = on_disk == std::optional<bool>(true);
  using K = QuotaDecision::Kind;

  // Must come before the pause branches: past this point the code relies on the guard being
  // active.
  if (!active) return restore(g, *text, on_disk, now, "guard turned off", false);
  if (!g.paused_at) {
    // A first pause needs a definite reading, used up or at the stop line. A missing reading or a
    // rejected login sets the hold above but does not touch the user's switch.
    if (!((d.kind == K::UsedUp || d.kind == K::StopLine) && on)) return std::nullopt;
    const std::string reason = official_quota::quota_reading_state_text(d);
    std::string error;
    switch (edit(false, error)) {
      case EditOutcome::NotNeeded:
        spdlog::info("[ComputerHistoryGuard] features.chronicle is no longer on; nothing to pause");
        return std::nullopt;
      case EditOutcome::Failed:
        spdlog::warn("[ComputerHistoryGuard] 暂停 Computer History 失败: {}", error);
        return std::nullopt;
      case EditOutcome::Written:
        break;
    }
    // Field order matters in this aggregate: paused_at, restore_enabled, reason,
    // recorder_stopped_at, last_notice_at, line_changed_at. restore_enabled is true because this
    // branch is reached only with the switch on.
    GuardState n{now, true, reason, std::nullopt, now, std::nullopt};
    // The file has already changed, so memory must know of the pause before the database write;
    // save_state then stores the same value again.
    store_state(n);
    spdlog::warn("[ComputerHistoryGuard] paused Computer History (features.chronicle = false): {}", reason);
    save_state(n);
    return GuardNotice{reason, std::string(kPausedEvent), now, false, false};
  }
  // The user's choice wins once requests are allowed: the pause is forgotten without a notice, and
  // a later stop begins a new one.
  if (on && d.allowed()) {
    spdlog::info(
        "[ComputerHistoryGuard] Computer History was turned on again while the quota is above the stop line; "
        "the "
        "guard lets go");
    save_state(GuardState{});
    return std::nullopt;
  }
  if (on) {
    const std::string reason = official_quota::quota_reading_state_text(d);
    std::string error;
    switch (edit(false, error)) {
      case EditOutcome::NotNeeded:
        return std::nullopt;
      case EditOutcome::Failed:
        spdlog::warn("[ComputerHistoryGuard] 重新暂停 Computer History 失败: {}", error);
        return std::nullopt;
      case EditOutcome::Written:
        break;
    }
    spdlog::warn(
        "[ComputerHistoryGuard] Computer History was turned back on while the quota is at the line; paused "
        "again: {}",
        reason);
    // Copying the old state keeps paused_at, so the 600-second wait before a recovery restore
    // still counts from the first pause.
    GuardState n = g;
    n.reason = reason;
    // Limits repeated notices: if the switch goes back on 200 seconds after the last notice, it is
    // turned off again silently. last_notice_at then stays as it was, so silent pauses do not
    // extend the quiet time.
    const bool recent = g.last_notice_at && now - *g.last_notice_at < 600;
    if (!recent) n.last_notice_at = now;
    save_state(n);
    if (recent) return std::nullopt;
    return GuardNotice{reason, std::string(kPausedEvent), now, false, false};
  }
  if (!d.allowed()) return std::nullopt;
  // A changed line restores as soon as requests are allowed, without the 5-point margin or the
  // 600-second wait that the next branch demands.
  if (g.line_changed_at) return restore(g, *text, on_disk, now, "stop line lowered", true);
  if (r && now - *g.paused_at >= 600) return restore(g, *text, on_disk, now, "quota recovered", false);
  return std::nullopt;
}

void send_notice(const GuardNotice& notice) {
  {
    std::lock_guard lock(memory().context_mutex);
    if (!memory().attached) return;  // no application context: nothing is sent
  }
  // The event goes out whether or not the window is focused; only the system notification below is
  // skipped when the user is already looking at the window.
  boost::json::object payload;
  payload["reason"] = notice.reason;
  payload["recorderStopped"] = notice.recorder_stopped;
  payload["loweredLine"] = notice.lowered_line;
  payload["at"] = notice.at;
  emit_event(notice.event, std::move(payload));
  if (platform::main_window_focused()) return;
  const std::string language = proxy::core::current_ui_language();
  // The index picks the same language in all the text arrays below: 0 English, 1 Simplified
  // Chinese, 2 Traditional Chinese, 3 Japanese. Any unlisted language falls back to 1, so each
  // array needs four entries in this order.
  const int l = language == "en" ? 0 : language == "zh-TW" ? 2 : language == "ja" ? 3 : 1;
  static constexpr std::string_view kPausedTitle[] = {"Computer History paused", "已暂停 Computer History",
                                                      "已暫停 Computer History",
                                                      "Computer History を一時停止しました"};
  static constexpr std::string_view kPausedBody[] = {
      "The ChatGPT quota reached the hard reserve. Larkspan turned off Computer History in the Codex "
      "configuration. "
      "Please restart ChatGPT so the change takes effect; it is restored once the quota is back above the "
      "reserve.",
      "ChatGPT 额度已到达硬性保留比例。Larkspan 已在 Codex 配置中关闭 Computer History。请重新启动 ChatGPT "
      "以使更改生效；额度回到保留比例以上后将自动改回。",
      "ChatGPT 額度已到達硬性保留比例。Larkspan 已在 Codex 設定中關閉 Computer History。請重新啟動 ChatGPT "
      "以使變更生效；額度回到保留比例以上後將自動改回。",
      "ChatGPT の利用枠が厳格な確保率に達したため、Larkspan は Codex の設定で Computer History "
      "をオフにしました。反映には ChatGPT の再起動が必要です。利用枠が確保率を上回ると元に戻します。"};
  static constexpr std::string_view kRestoredTitle[] = {"Computer History restored",
                                                        "已恢复 Computer History", "已恢復 Computer History",
                                                        "Computer History を元に戻しました"};
  static constexpr std::string_view kQuotaBackBody[] = {
      "The ChatGPT quota is back above the reserve, so Larkspan restored Computer History in the Codex "
      "configuration. "
      "Please restart ChatGPT, or turn it on again in ChatGPT settings, to continue recording.",
      "ChatGPT 额度已回到保留比例以上，Larkspan 已在 Codex 配置中恢复 Computer "
      "History。如需继续录制，请重新启动 "
      "ChatGPT，或在 ChatGPT 设置中重新打开。",
      "ChatGPT 額度已回到保留比例以上，Larkspan 已在 Codex 設定中恢復 Computer "
      "History。如需繼續錄製，請重新啟動 "
      "ChatGPT，或在 ChatGPT 設定中重新開啟。",
      "ChatGPT の利用枠が確保率を上回ったため、Larkspan は Codex の設定で Computer History "
      "を元に戻しました。録画を続けるには、ChatGPT を再起動するか、ChatGPT "
      "の設定でもう一度オンにしてください。"};
  static constexpr std::string_view kLineLoweredBody[] = {
      "The stop line was lowered, so Larkspan restored Computer History in the Codex configuration. Please "
      "restart "
      "ChatGPT, or turn it on again in ChatGPT settings, to continue recording.",
      "停用线已调低，Larkspan 已在 Codex 配置中恢复 Computer History。如需继续录制，请重新启动 ChatGPT，或在 "
      "ChatGPT "
      "设置中重新打开。",
      "停用線已調低，Larkspan 已在 Codex 設定中恢復 Computer History。如需繼續錄製，請重新啟動 ChatGPT，或在 "
      "ChatGPT "
      "設定中重新開啟。",
      "停止ラインが下げられたため、Larkspan は Codex の設定で Computer History "
      "を元に戻しました。録画を続けるには、ChatGPT を再起動するか、ChatGPT "
      "の設定でもう一度オンにしてください。"};
  const bool paused = notice.event == kPausedEvent;
  const auto title = paused ? kPausedTitle[l] : kRestoredTitle[l];
  const auto body = paused ? kPausedBody[l] : (notice.lowered_line ? kLineLoweredBody[l] : kQuotaBackBody[l]);
  if (auto shown = platform::show_notification(title, body, ""); !shown) {
    spdlog::debug("[ComputerHistoryGuard] 系统通知发送失败: {}", shown.error().display());
  }
}

// The notice is sent after the inner block has released the guard lock, so event listeners and the
// notification call cannot hold up or deadlock another run.
void reconcile(std::int64_t now) {
  std::optional<GuardNotice> notice;
  {
    std::lock_guard lock(guard_lock());
    notice = enforce(now);
  }
  if (notice) send_notice(*notice);
}

// Does not take the guard lock, so it never waits for a run; during one, the remembered state and
// the file may come from slightly different moments. on_disk_enabled stays empty when the switch
// cannot be read.
ComputerHistoryStatus status() {
  ComputerHistoryStatus s;
  const auto g = load_state();
  const auto text = load_config_document();
  s.available = text.has_value();
  if (text) s.on_disk_enabled = chronicle_enabled(*text);
  s.paused_by_quota = g.paused_at.has_value();
  s.paused_at = g.paused_at;
  s.reason = g.reason;
  s.recorder_stopped_at = g.recorder_stopped_at;
  return s;
}

// Drops the context as well as the state, so send_notice sends nothing and save_state touches no
// database until load_at_startup runs again.
void reset_for_tests() {
  store_state(GuardState{});
  set_context_database(nullptr);
  {
    std::lock_guard lock(memory().context_mutex);
    memory().attached = false;
  }
  hold_flag() = true;
  last_recovery_restore_at() = 0;
}

}  // namespace larkspan::chronicle_guard
