// The skills trigger test: a real model, through Codex with its own skills section
// in context and every tool off, says which skills it would open for twelve
// ordinary sample tasks; skills picked for many of them claim too much. Blocking
// (run it on the blocking pool); the caller holds the scan lock and owns the runtime.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/app_server/native_runtime.hpp"

namespace larkspan::skills::scan {

inline constexpr std::string_view kInvalidAnswer = "doctor.skills.errors.invalidAnswer";
inline constexpr std::string_view kTimeout = "doctor.skills.errors.timeout";

/// The twelve sample tasks, task 1 first.
extern const std::array<std::string_view, 12> kSampleTasks;

struct TriggerPick {
  std::uint32_t probe = 0;
  std::vector<std::string> skills;

  friend bool operator==(const TriggerPick&, const TriggerPick&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("TriggerPick", field("probe", &TriggerPick::probe), field("skills", &TriggerPick::skills));
  }
};

struct TriggerReport {
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  std::vector<std::string> probes;
  std::vector<TriggerPick> picks;
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::string> unknown;
  std::uint64_t threshold = 3;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = TriggerReport;
    return define("TriggerReport", field("workspace", &S::workspace).write_null(),
                  field("model", &S::model).write_null(), field("probes", &S::probes),
                  field("picks", &S::picks), field("counts", &S::counts), field("unknown", &S::unknown),
                  field("threshold", &S::threshold));
  }
};

/// The parsed answer of the model.
struct TriggerAnswer {
  std::vector<TriggerPick> picks;
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::string> unknown;
};

/// The prompt of the test turn: the heading and one line per sample task.
std::string trigger_prompt();
/// The JSON schema the answer must follow.
boost::json::value trigger_output_schema();

/// Reads the model's answer; "doctor.skills.errors.invalidAnswer" when it does not fit.
std::expected<TriggerAnswer, std::string> parse_trigger_answer(
    std::string_view answer, const std::function<bool(std::string_view)>& is_known);

/// The test in `folder` with the model (none: Codex's default).
std::expected<TriggerReport, std::string> run_trigger_test(codex_app_server::NativeRuntime& runtime,
                                                           const std::filesystem::path& folder,
                                                           const std::optional<std::string>& model);

}  // namespace larkspan::skills::scan
