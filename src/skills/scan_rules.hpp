// The skills scan's wording rules: the five description rules and two body rules
// (Unicode regular expressions, built once and shared), the findings they give on
// one skill with their excerpts, and the body of a skill file after its front
// matter. Pure functions over text; never touches a file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::skills::rules {

/// One finding on a skill.
struct SkillMarker {
  std::string rule;
  std::string place;  // "description" or "body"
  std::string excerpt;

  friend bool operator==(const SkillMarker&, const SkillMarker&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("SkillMarker", field("rule", &SkillMarker::rule), field("place", &SkillMarker::place),
                  field("excerpt", &SkillMarker::excerpt));
  }
};

class CompiledPattern;

/// A rule: its name and its compiled pattern.
struct Rule {
  std::string name;
  std::shared_ptr<const CompiledPattern> pattern;
};

/// Compiles one rule; a pattern that does not compile stops the program with
/// "valid skill scan rule".
Rule compile_rule(std::string_view name, std::string_view pattern);

/// The description rules (alwaysUse, everyTask, evenIf, proactive, shouting).
const std::vector<Rule>& skill_scan_rules();
/// The body rules (override, persist).
const std::vector<Rule>& skill_body_rules();

/// Appends the findings of one table on one text (at most two per rule).
void apply_rules(const std::vector<Rule>& rules, std::string_view place, std::string_view text,
                 std::vector<SkillMarker>& findings);
/// The description rules, "long" over 600 characters, then the body rules.
std::vector<SkillMarker> scan_markers(std::string_view description, std::string_view file_text);
/// The text after a closed "---" front matter; the whole text otherwise.
std::string_view strip_front_matter(std::string_view text);

}  // namespace larkspan::skills::rules
