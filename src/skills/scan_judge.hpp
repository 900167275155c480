// The skills scan's judge command: asks the Quorvel judge three questions about
// each skill (broad, override, persist) in batches of four, each skill under a
// 10-second limit, and stops after repeated failures. The judge itself belongs to
// another feature and is reached through hooks that start-up fills.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "database/database.hpp"

namespace larkspan::skills::scan {

/// The refusal while no judge transport exists.
inline constexpr std::string_view kNoTransport =
    "No Velltrix key is saved and the current connection doesn't list Quorvel";

struct JudgeTarget {
  std::string id;
  std::string name;
  std::string description;
  std::string path;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("JudgeTarget", field("id", &JudgeTarget::id), field("name", &JudgeTarget::name),
                  field("description", &JudgeTarget::description), field("path", &JudgeTarget::path));
  }
};

struct SkillJudgeVerdict {
  std::string id;
  double broad = 0;
  double override_score = 0;
  double persist = 0;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = SkillJudgeVerdict;
    return define("SkillJudgeVerdict", field("id", &S::id), field("broad", &S::broad),
                  field("override", &S::override_score), field("persist", &S::persist));
  }
};

struct SkillJudgeFailure {
  std::string id;
  std::string reason;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("SkillJudgeFailure", field("id", &SkillJudgeFailure::id),
                  field("reason", &SkillJudgeFailure::reason));
  }
};

struct SkillJudgeReport {
  bool available = false;
  std::optional<std::string> backend;
  std::optional<std::string> reason;
  std::vector<SkillJudgeVerdict> results;
  std::vector<SkillJudgeFailure> failed;
  bool stopped = false;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = SkillJudgeReport;
    return define("SkillJudgeReport", field("available", &S::available),
                  field("backend", &S::backend).write_null(), field("reason", &S::reason).write_null(),
                  field("results", &S::results), field("failed", &S::failed), field("stopped", &S::stopped));
  }
};

/// Yes-probabilities by criterion, or the failure's text.
using CriteriaAnswer = std::expected<std::map<std::string, double>, std::string>;

/// One yes/no criterion: its name and its question.
struct Criterion {
  std::string name;
  std::string question;
};

/// What the judge feature lends the scan; start-up fills it.
struct JudgeHooks {
  /// The transport's name ("official" or "relay"), or the refusal text.
  std::function<std::expected<std::string, std::string>(std::shared_ptr<database::Database>)>
      require_transport;
  /// Asks the criteria about a text (purpose "quorvel/skills-scan"): yes-probabilities by name.
  std::function<boost::asio::awaitable<CriteriaAnswer>(std::shared_ptr<database::Database>, std::string,
                                                       std::vector<Criterion>)>
      ask_criteria;
};

/// Installed by start-up once the judge is available; empty hooks refuse.
void set_judge_hooks(JudgeHooks hooks);

/// The three criteria of a skill, in order: broad, override, persist.
const std::vector<Criterion>& skill_criteria();
/// The text the judge reads about one skill (reads the skill file; blocking).
std::string judge_text(const JudgeTarget& target);

/// The judge report for the targets (never fails).
boost::asio::awaitable<SkillJudgeReport> judge_skills(std::shared_ptr<database::Database> db,
                                                      std::vector<JudgeTarget> targets);

AppResult<void> register_judge_command(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::skills::scan
