/*
 * Keeps two process-wide slots, one for the mark and one for its listener, told apart by tag
 * types, and holds two functions without state that turn a status into text and probabilities into
 * a verdict. Setting the mark stores it first and then calls the listener, so a listener that
 * reads the mark finds the update done.
 */
#include "proxy/model_routing/judge_calibration.hpp"

#include <array>

#include "base/support/guarded.hpp"

namespace larkspan::proxy::model_routing {

namespace {
struct MarkTag {};
struct ListenerTag {};
}  // namespace

std::optional<JudgeUnavailableMark> judge_unavailable_mark() {
  return process_wide<MarkTag, std::optional<JudgeUnavailableMark>>().get();
}

void set_judge_unavailable_mark(std::optional<JudgeUnavailableMark> mark) {
  const bool changed = process_wide<MarkTag, std::optional<JudgeUnavailableMark>>().update(
      [&mark](std::optional<JudgeUnavailableMark>& stored) {
        // An equal mark, including none over none, is no change, and the listener stays silent.
        if (stored == mark) return false;
        stored = std::move(mark);
        return true;
      });
  if (!changed) return;
  // The local copy keeps the callable alive if another thread replaces the listener during the
  // call.
  if (const auto listener = process_wide<ListenerTag, std::function<void()>>().get()) listener();
}

void set_judge_mark_listener(std::function<void()> listener) {
  process_wide<ListenerTag, std::function<void()>>().set(std::move(listener));
}

std::string_view scan_check_status_text(ScanCheckStatus status) {
  switch (status) {
    case ScanCheckStatus::Skipped:
      return "skipped";
    case ScanCheckStatus::Ok:
      return "ok";
    case ScanCheckStatus::Warn:
      return "warn";
    case ScanCheckStatus::Fail:
      return "fail";
  }
  return "warn";
}

std::pair<std::string, std::vector<CalibrationAnswer>> judge_reliability_verdict(
    const std::map<std::string, double>& yes_by_id) {
  static constexpr std::array<std::pair<std::string_view, bool>, 3> kQuestions = {
      std::pair{std::string_view("english"), true}, std::pair{std::string_view("japanese"), false},
      std::pair{std::string_view("number"), true}};
  std::vector<CalibrationAnswer> answers;
  bool missing = false;
  bool all_agree = true;
  for (auto [id, expected] : kQuestions) {
    // Every question gets an answer in table order; `yes` stays empty when the map lacks its id.
    CalibrationAnswer answer{std::string(id), expected, std::nullopt};
    if (auto it = yes_by_id.find(answer.id); it != yes_by_id.end()) {
      answer.yes = it->second;
      // Exactly 0.5 counts as no: it agrees for "japanese" and disagrees for "english".
      if ((it->second > 0.5) != expected) all_agree = false;
    } else {
      missing = true;
    }
    answers.push_back(std::move(answer));
  }
  // A missing answer outweighs a wrong one.
  std::string verdict = missing ? "error" : all_agree ? "reliable" : "unreliable";
  return {std::move(verdict), std::move(answers)};
}

}  // namespace larkspan::proxy::model_routing
