/*
 * Measures, in characters, how much of a model request the skills listing takes up.
 * best_skills_context gathers the strings of the request, parses those that hold the subheading
 * and keeps the strongest result. For each, parse_skills_block cuts out the section and
 * parse_listing reads its skill lines. measure_request_chars works apart from this and counts the
 * request's text as a whole.
 */
#include "skills/rules_context_measure.hpp"

#include <array>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::skills::rules {
namespace measure_detail {
namespace {

constexpr std::string_view kOpenTag = "<skills_instructions>";
constexpr std::string_view kCloseTag = "</skills_instructions>";
constexpr std::string_view kHeading = "## Skills";
constexpr std::string_view kSubheading = "### Available skills";
constexpr std::array<std::string_view, 4> kSourceKinds = {"file", "executor package", "cloud package",
                                                          "custom resource"};

/// The text without trailing white space.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return text.substr(0, 0);
  // Leading white space stays: for "  a " the offset 2 plus the trimmed size 1 keeps "  a". This
  // needs text::trim to return a view into the same buffer.
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

/// One skill line (already trimmed at its end); none when it does not parse.
std::optional<ListedSkill> parse_skill_line(std::string_view line) {
  // Skips the "- " that parse_listing has already checked for.
  const std::string_view rest = line.substr(2);
  const std::size_t separator = rest.find(": ");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view after = rest.substr(separator + 2);
  std::optional<std::size_t> description_end;
  // The last marker of any kind ends the description, so an earlier mention stays part of it: "-
  // fmt: Formats (file: x) code (file: /a/SKILL.md)" gives the name "fmt" and a description of 22
  // characters, "Formats (file: x) code".
  for (const auto kind : kSourceKinds) {
    const auto at = rfind_source_marker(after, kind);
    if (at && (!description_end || *at > *description_end)) description_end = at;
  }
  if (!description_end || !line.ends_with(')')) return std::nullopt;
  return ListedSkill{std::string(rest.substr(0, separator)),
                     count_chars(trim_end(after.substr(0, *description_end))), count_chars(line)};
}

/// The skill lines after the subheading's own line.
std::vector<ListedSkill> parse_listing(std::string_view text) {
  std::vector<ListedSkill> listed;
  const std::size_t first_break = text.find('\n');
  // The rest of the subheading's line is not a skill; without a line break after it there is no
  // listing.
  if (first_break == std::string_view::npos) return listed;
  std::string_view rest = text.substr(first_break + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_end(line);
    if (line.starts_with("### ") || line.starts_with("- Discovery:")) break;
    if (line.empty()) continue;
    // A blank line is passed over, but other text that is not a list item ends the listing. An
    // item that starts with "- " and does not parse is dropped, and reading goes on.
    if (count_chars(line) == 1 || !line.starts_with("- ")) break;
    if (auto skill = parse_skill_line(line)) listed.push_back(std::move(*skill));
  }
  return listed;
}

}  // namespace
}  // namespace measure_detail

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t count = 0;
  // Steps from lead byte to lead byte, so "é" counts as one although it takes two bytes. Each step
  // must be at least 1 or the loop would not end.
  for (std::size_t at = 0; at < text.size(); ++count)
    at += text::utf8_sequence_length(static_cast<unsigned char>(text[at]));
  return count;
}

// Searches from the end and gives the offset of the opening bracket, so the text before it is the
// description.
std::optional<std::size_t> rfind_source_marker(std::string_view after, std::string_view kind) {
  std::string marker = "(";
  marker += kind;
  marker += ": ";
  const std::size_t at = after.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

SkillsContext parse_skills_block(std::string_view text) {
  SkillsContext context;
  const std::size_t open = text.find(measure_detail::kOpenTag);
  context.found = open != std::string_view::npos;
  std::size_t start = 0;
  // The section starts at the opening tag, else at the heading, else at the start of the text. The
  // closing tag, if there is one, is counted as part of it.
  if (context.found) {
    start = open;
  } else if (const std::size_t heading = text.find(measure_detail::kHeading);
             heading != std::string_view::npos) {
    start = heading;
  }
  std::string_view section = text.substr(start);
  if (const std::size_t close = section.find(measure_detail::kCloseTag); close != std::string_view::npos) {
    section = section.substr(0, close + measure_detail::kCloseTag.size());
  }
  context.section_chars = count_chars(section);
  if (const std::size_t sub = section.find(measure_detail::kSubheading); sub != std::string_view::npos) {
    context.listed = measure_detail::parse_listing(section.substr(sub + measure_detail::kSubheading.size()));
  }
  return context;
}

// Collects string values at any depth, but not object keys. The views point into the JSON value,
// which must outlive them and stay unchanged.
void collect_strings(const boost::json::value& value, std::vector<std::string_view>& out) {
  if (const auto* text = value.if_string()) {
    out.emplace_back(*text);
  } else if (const auto* list = value.if_array()) {
    for (const auto& element : *list) collect_strings(element, out);
  } else if (const auto* object = value.if_object()) {
    for (const auto& entry : *object) collect_strings(entry.value(), out);
  }
}

SkillsContext keep_better_context(SkillsContext best, SkillsContext candidate) {
  // A section with the opening tag beats one without, whatever the counts: found with 2 skills
  // wins over not found with 10. On a tie the later candidate wins.
  const auto rank = [](const SkillsContext& c) { return std::pair(c.found, c.listed.size()); };
  return rank(candidate) >= rank(best) ? std::move(candidate) : std::move(best);
}

SkillsContext best_skills_context(const boost::json::value& request) {
  std::vector<std::string_view> texts;
  collect_strings(request, texts);
  std::optional<SkillsContext> best;
  for (const auto text : texts) {
    if (text.find(measure_detail::kSubheading) == std::string_view::npos) continue;
    auto parsed = parse_skills_block(text);
    best = best ? keep_better_context(std::move(*best), std::move(parsed)) : std::move(parsed);
  }
  return best.value_or(SkillsContext{});
}

// Counts two places: the instructions string and the text parts in the content arrays of the
// input. Anything of another shape adds nothing, such as content given as a plain string.
std::uint64_t measure_request_chars(const boost::json::value& request) {
  const auto* object = request.if_object();
  if (object == nullptr) return 0;
  std::uint64_t total = 0;
  if (const auto* instructions = object->if_contains("instructions");
      instructions && instructions->is_string()) {
    total += count_chars(instructions->get_string());
  }
  const auto* input = object->if_contains("input");
  if (input == nullptr || !input->is_array()) return total;
  for (const auto& element : input->get_array()) {
    const auto* message = element.if_object();
    const auto* content = message ? message->if_contains("content") : nullptr;
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& part : content->get_array()) {
      const auto* part_object = part.if_object();
      const auto* text = part_object ? part_object->if_contains("text") : nullptr;
      // Only a part equal to kProbeText is left out; a longer text that contains it counts in
      // full.
      if (text == nullptr || !text->is_string() || text->get_string() == kProbeText) continue;
      total += count_chars(text->get_string());
    }
  }
  return total;
}

}  // namespace larkspan::skills::rules
