// Measures what a captured model request puts into the model's context: the
// skills section (its size and the skills it lists with their description and
// line sizes) and the characters of its instructions and input texts. Pure
// functions over JSON values; never fails, never touches a file.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::skills::rules {

/// The only user message of a context probe; it is left out of `fixedChars`.
inline constexpr std::string_view kProbeText = "Larkspan skills scan: context capture only.";

/// One skill line of the skills section.
struct ListedSkill {
  std::string name;
  std::uint64_t description_chars = 0;
  std::uint64_t line_chars = 0;

  friend bool operator==(const ListedSkill&, const ListedSkill&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("ListedSkill", field("name", &ListedSkill::name),
                  field("descriptionChars", &ListedSkill::description_chars),
                  field("lineChars", &ListedSkill::line_chars));
  }
};

/// What one captured request carries.
struct SkillsContext {
  bool found = false;
  std::uint64_t section_chars = 0;
  std::uint64_t fixed_chars = 0;
  std::vector<ListedSkill> listed;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("SkillsContext", field("found", &SkillsContext::found),
                  field("sectionChars", &SkillsContext::section_chars),
                  field("fixedChars", &SkillsContext::fixed_chars), field("listed", &SkillsContext::listed));
  }
};

/// The skills section of one text (`fixed_chars` stays 0).
SkillsContext parse_skills_block(std::string_view text);

/// Appends every text of a value in document order (object values, not keys).
void collect_strings(const boost::json::value& value, std::vector<std::string_view>& out);

/// The position of the last "(" + kind + ": " in `after`.
std::optional<std::size_t> rfind_source_marker(std::string_view after, std::string_view kind);

/// The candidate when its (found, listed count) is at least the best's.
SkillsContext keep_better_context(SkillsContext best, SkillsContext candidate);

/// The best skills section among the request's texts (`fixed_chars` stays 0).
SkillsContext best_skills_context(const boost::json::value& request);

/// Characters of the request's instructions and input texts, the probe text left out.
std::uint64_t measure_request_chars(const boost::json::value& request);

/// Unicode scalar values of UTF-8 text.
std::uint64_t count_chars(std::string_view text);

}  // namespace larkspan::skills::rules
