/*
 * Judges tool calls made on a thread with an active goal and returns a reply text, empty when
 * there is nothing to say. Each call first finds the goal and touches the thread's guard; then a
 * registration stores a proposed check, a completion runs the check that applies, and other tools
 * may bring one reminder. Checks for one folder run one at a time under its lock, and their
 * results go into MissionState, which later calls read for failure counts and passed states. Work
 * that reads or writes files is sent to the blocking pool.
 */
#include "mission/goal_guard.hpp"

#include <algorithm>
#include <array>

#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/cli/run_command.hpp"
#include "codex/config/codex_config.hpp"
#include "mission/check_fingerprint.hpp"
#include "mission/check_runner.hpp"
#include "proxy/core/messages.hpp"

namespace larkspan::mission::goal_guard {

namespace json = boost::json;
namespace core = proxy::core;
using check::folder_fingerprint;
using check::run_command;

namespace {

// Compared as an ending, so a name with a prefix in front, such as "x__goal_register_check",
// matches too. The update tool below must match exactly.
constexpr std::string_view kRegisterTool = "goal_register_check";
constexpr std::string_view kUpdateGoal = "update_goal";

/// A member of the tool input as text; anything else is the empty text.
std::string input_text(const json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

// Compares the text of the paths only, without asking the file system: "/a/./b" equals "/a/b", but
// a symbolic link does not equal its target. A mismatch merely costs a new read of the goals.
bool same_home(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

/// Decodes one UTF-8 character at `at` (invalid bytes read as themselves).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  // The caller must pass a position inside the text. The length handed back is at least 1 on the
  // paths for single and cut-off characters, which keeps the caller's loop moving.
  const auto lead = static_cast<unsigned char>(text[at]);
  length = text::utf8_sequence_length(lead);
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
  // reads past the end.
  if (length == 1 || at + length > text.size()) {
    length = 1;
    return lead;
  }
  // The mask keeps the payload bits of the lead byte: for length 3, 0x7F >> 3 is 0x0F. The bytes
  // E3 80 80 give 0x3, then 0xC0, then 0x3000, the ideographic space.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

/// Every Unicode white-space character as one blank, then trimmed.
std::string spaces_unified(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t at = 0; at < command.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_at(command, at, length);
    if (is_unicode_space(cp)) {
      out.push_back(' ');
    } else {
      // Other characters are copied with their original bytes, not encoded again, so invalid input
      // survives unchanged.
      out.append(command.substr(at, length));
    }
    at += length;
  }
  return std::string(text::trim(out));
}

/// Runs the completion check of a goal under its folder's lock; the reply text.
boost::asio::awaitable<std::string> completion_check(MissionState& state, const std::string& thread_id,
                                                     const std::string& goal_id, const ResolvedCheck& check,
                                                     core::LanguageIndex lang) {
  // Held until the coroutine ends, so fingerprint, run and record form one step per folder. A
  // second completion waits here and can then find the pass the first one recorded.
  const auto lock = state.check_lock(check.dir);
  const auto held = co_await lock->acquire();
  auto fingerprinting = folder_fingerprint(check.dir, goal_id, check.command);
  const auto fingerprint = co_await std::move(fingerprinting);
  // The folder's state equals the one that last passed, so the command is not run again and
  // nothing new is recorded. Without a fingerprint this shortcut is not possible and the check
  // runs.
  if (fingerprint && state.passed_state(check.dir) == fingerprint->state) co_return std::string();
  // Once the program is exiting no check starts (the exit may also have cut the fingerprint), and
  // nothing is recorded: the goal is checked at its next completion.
  if (runtime::exit_begun()) {
    co_return system_message_reply(
        core::completion_check_run_failed_text(lang, check.command, codex_cli::kExitingText));
  }

  auto running = run_command(check.command, check.dir, check.timeout_sec);
  const auto outcome = co_await std::move(running);
  // This run's number is the stored failures plus one: 2 failures make it attempt 3, no count
  // makes it 1. The sum is formed as unsigned and capped at 255 to fit the byte.
  const auto failures = state.guard_failures(thread_id);
  const std::uint8_t attempt =
      failures ? static_cast<std::uint8_t>(std::min<unsigned>(*failures + 1u, 255u)) : 1;

  CheckResult result;
  result.command = check.command;
  result.dir = check.dir;
  result.at = unix_now();
  // A command ended by a signal has no exit code, and an empty optional never equals 0, so it
  // counts as not passed.
  result.passed = !outcome.start_error && outcome.exit_code == 0 && !outcome.timed_out;
  result.exit_code = outcome.exit_code;
  result.timed_out = outcome.timed_out;
  result.start_error = outcome.start_error;
  result.duration_ms = outcome.duration_ms;
  result.output = outcome.output;
  if (fingerprint) result.changed = fingerprint->changed;
  result.attempt = attempt;
  result.max_attempts = check.max_attempts;
  // Only noted in the result; a weak command that exits with 0 still passes.
  result.weak = is_weak_command(check.command);

  std::string reply;
  // Stays 0 after a pass and also when the command could not start, so a failed start does not use
  // up an attempt.
  std::uint8_t new_failures = 0;
  if (result.passed) {
    reply.clear();
  } else if (outcome.start_error) {
    reply = system_message_reply(
        core::completion_check_run_failed_text(lang, check.command, *outcome.start_error));
  } else {
    reply = block_reply(core::completion_check_failed_text(
        lang, check.command, outcome.exit_code.has_value(), outcome.exit_code.value_or(-1), outcome.timed_out,
        check.timeout_sec, attempt, check.max_attempts, outcome.output));
    // With a maximum of 3, failed attempts 1 and 2 store 1 and 2, while attempt 3 stores 0, so the
    // next round counts from 1 again.
    new_failures = attempt < check.max_attempts ? attempt : 0;
  }
  const RunVerdict verdict{outcome.exit_code, outcome.timed_out, outcome.start_error};
  // This is the state from before the run, handed over whether or not the check passed; the
  // verdict beside it tells which.
  const auto pass_state = fingerprint ? std::optional<std::string>(fingerprint->state) : std::nullopt;
  auto record = [&] {
    state.record_check_result(thread_id, goal_id, std::move(result), new_failures, verdict, check.dir,
                              pass_state);
    return 0;
  };
  // Awaited while the folder lock is still held, so the next check of this folder sees this
  // record. It also keeps the locals captured by reference alive.
  co_await runtime::on_blocking_pool(std::move(record));  // it saves the state file
  co_return reply;
}

}  // namespace

// Finds the goal of a thread, from the cached goals or by reading them. The thread id is only a
// view and must stay valid until the coroutine ends.
boost::asio::awaitable<std::optional<codex_app_server::ThreadGoal>> thread_goal(MissionState& state,
                                                                                std::string_view thread_id,
                                                                                bool fresh) {
  const auto home = codex_config::get_codex_config_dir();
  const auto now = std::chrono::steady_clock::now();
  codex_app_server::ThreadGoals goals;
  bool from_cache = false;
  if (!fresh) {
    auto cache = state.goals_cache();
    // Cut to whole seconds before the comparison, so an age of 2.9 seconds counts as 2.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cache.read_at);
    // The home is compared as well, because goals read from another Codex folder must not answer
    // for this one.
    if (cache.filled && same_home(cache.home, home) && age < kGoalsCacheAge) {
      goals = std::move(cache.goals);
      from_cache = true;
    }
  }
  if (!from_cache) {
    auto read = [home] { return codex_app_server::read_thread_goals(home); };
    goals = co_await runtime::on_blocking_pool(std::move(read));
    // The age counts from the end of the read. A forced read refills the cache too, so the
    // ordinary tool calls after it profit.
    GoalsCache fresh_cache{home, std::chrono::steady_clock::now(), goals, true};
    state.set_goals_cache(std::move(fresh_cache));
  }
  const auto it = goals.find(std::string(thread_id));
  if (it == goals.end()) co_return std::nullopt;
  co_return it->second;
}

// Text parameters are taken by value since they must outlive the suspensions; the state is a
// reference and must outlive the coroutine.
boost::asio::awaitable<std::string> run_goal_check(MissionState& state, std::string thread_id,
                                                   std::string folder, std::string tool_name,
                                                   json::value tool_input) {
  if (!state.enabled_in_settings()) co_return std::string();
  const bool registering = tool_name.size() >= kRegisterTool.size() && tool_name.ends_with(kRegisterTool);
  // Registering and completing decide on the goal's present state and so bypass the cache. Other
  // tool calls can live with a slightly old answer.
  const bool fresh = tool_name == kUpdateGoal || registering;
  auto reading = thread_goal(state, thread_id, fresh);
  const auto goal = co_await std::move(reading);
  // Threads without a goal, or with one that is no longer active, are left alone and their guard
  // is not touched.
  if (!goal || goal->status != "active") co_return std::string();

  const auto lang = core::ui_language_index();
  const auto now = unix_now();
  // Tool calls can come in quick succession, so a touch asks for a save only once the interval
  // since the last save has passed.
  const bool save = now - state.last_saved_at() >= kTouchSaveInterval;
  Guard guard;
  if (save) {
    // A touch that saves writes the state file: not on the proxy's network threads.
    auto touch = [&] { return state.touch_guard(thread_id, folder, goal->goal_id, now, true); };
    guard = co_await runtime::on_blocking_pool(std::move(touch));
  } else {
    guard = state.touch_guard(thread_id, folder, goal->goal_id, now, false);
  }

  if (registering) {
    // A check that is already set cannot be replaced through the tool; the reply names the one in
    // force.
    if (guard.check) co_return block_reply(core::goal_check_locked_text(lang, guard.check->command));
    const std::string command(text::trim(input_text(tool_input, "command")));
    // Without a command there is nothing to register, and the call passes without a reply.
    if (command.empty()) co_return std::string();
    const std::string criteria(text::trim(input_text(tool_input, "criteria")));
    auto registration = [&] {
      state.register_goal_check(thread_id, folder, goal->goal_id, command, criteria);
      return 0;
    };
    co_await runtime::on_blocking_pool(std::move(registration));
    co_return std::string();
  }
  if (tool_name == kUpdateGoal) {
    const auto* object = tool_input.if_object();
    const auto* status = object ? object->if_contains("status") : nullptr;
    // Only the change to "complete" is checked. Another status, a missing one or one that is not
    // text passes without a reply.
    if (status == nullptr || !status->is_string() || status->get_string() != "complete")
      co_return std::string();
    auto resolving = [&] { return state.resolve_check(guard); };  // folder matching reads the file system
    const auto check = co_await runtime::on_blocking_pool(std::move(resolving));
    // A goal without a check cannot be completed: the reply blocks and says that the check is
    // missing.
    if (!check) co_return block_reply(core::goal_check_missing_text(lang));
    // A command Codex proposed runs on this computer outside Codex's sandbox: only once the user confirmed
    // it.
    if (guard.check && guard.check->source == "codex") {
      co_return block_reply(unconfirmed_check_text(lang, guard.check->command));
    }
    // The resolved check and the ids go in by reference; they live in this frame, which waits for
    // the result.
    auto checking = completion_check(state, thread_id, goal->goal_id, *check, lang);
    co_return co_await std::move(checking);
  }
  // The reminder comes at most once per guard. This test is first because it spares the later
  // calls the folder matching.
  if (guard.nudged) co_return std::string();
  auto resolving = [&] { return state.resolve_check(guard); };
  const auto applies = co_await runtime::on_blocking_pool(std::move(resolving));
  // The guard is not marked here, so a reminder can still come later if no check applies any more.
  if (applies) co_return std::string();
  auto nudge = [&] {
    // Marked before the reply goes out, so that the next tool call does not bring the same
    // reminder again.
    state.mark_nudged(thread_id, folder, goal->goal_id);
    return 0;
  };
  co_await runtime::on_blocking_pool(std::move(nudge));
  co_return block_reply(core::goal_guard_texts(lang));
}

// Looks for command forms whose exit status can hide a failure. It is a test on text, not a shell
// parser.
bool is_weak_command(std::string_view command) {
  const std::string text = spaces_unified(command);
  const std::string_view t(text);
  // In "make test || true" the last part turns every failure into exit code 0, so the check could
  // not fail.
  if (t.find("|| true") != std::string_view::npos || t.find("||true") != std::string_view::npos ||
      t.find("|| exit 0") != std::string_view::npos || t.ends_with("; true") || t.ends_with("; exit 0") ||
      t == "exit 0" || t == "true") {
    return true;
  }
  static constexpr std::array<std::string_view, 6> kFilters = {"tail", "head", "tee", "cat", "grep", "less"};
  // A pipeline normally ends with the status of its last command, so "make test | tail" reports
  // that of tail. With pipefail a failure further left counts, and the filters are no longer held
  // against the command.
  const bool pipefail = t.find("pipefail") != std::string_view::npos;
  for (const auto name : kFilters) {
    std::size_t bar = t.find('|');
    while (bar != std::string_view::npos) {
      const std::size_t next = t.find('|', bar + 1);
      // Takes the text between this bar and the next, or up to the end. For "make | grep x | wc"
      // the pieces are "grep x" and "wc", and "grep" matches. Between the bars of "||" lies an
      // empty piece, which matches no name.
      const auto piece = text::trim(
          t.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1));
      // A piece without a blank has no end position, and substr then returns it whole, so a bare
      // "tail" is recognised.
      const auto word = piece.substr(0, piece.find(' '));
      if (word == name && !pipefail) return true;
      bar = next;
    }
  }
  return false;
}

std::string unconfirmed_check_text(core::LanguageIndex index, std::string_view command) {
  static constexpr std::array<std::string_view, 4> kTexts = {
      "Larkspan goal guard: the completion check `{command}` was proposed by Codex and has not been "
      "confirmed by "
      "the user, so Larkspan has not run it. Please ask the user to confirm it in Larkspan, then mark the "
      "goal "
      "complete again.",
      "Larkspan 目标护栏：完成检查 `{command}` 由 Codex 提出，尚未经用户确认，因此 Larkspan 没有运行它。"
      "请让用户在 Larkspan 中确认这条检查，然后再将目标标记为完成。",
      "Larkspan 目標護欄：完成檢查 `{command}` 由 Codex 提出，尚未經使用者確認，因此 Larkspan 沒有執行它。"
      "請讓使用者在 Larkspan 中確認這條檢查，然後再將目標標記為完成。",
      "Larkspan の目標ガード：完了チェック `{command}` は Codex "
      "が提案したもので、ユーザーがまだ確認していないため、"
      "Larkspan は実行していません。Larkspan "
      "でユーザーに確認してもらってから、もう一度目標を完了にしてください。"};
  // The order of the texts must follow the language index. An index of 4 or more falls back to the
  // second text.
  return core::fill(kTexts[index < kTexts.size() ? index : 1], {{"command", command}});
}

}  // namespace larkspan::mission::goal_guard
