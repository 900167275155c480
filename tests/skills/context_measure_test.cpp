/*
 * Checks how the skills list is found in a model request and how its characters are counted. The
 * tests build prompt text by hand, run it through parse_skills_block and compare the names,
 * description lengths and line lengths it returns. The later tests wrap such texts in whole JSON
 * requests, where one text must be picked as the best and the fixed characters summed. Expected
 * sizes mostly come from the same strings that build the input, so a changed sample moves both
 * sides together.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "skills/rules_context_measure.hpp"

namespace larkspan::skills::rules {
namespace {

namespace json = boost::json;

constexpr std::string_view kPdfLine = "- pdf: Read PDFs. (file: /s/pdf/SKILL.md)";

// Lines must bring their own line breaks, since the closing tag follows directly. Untagged text
// opens with the plain heading and has no end marker.
std::string section(std::string_view lines, bool tagged = true) {
  std::string out = tagged ? "<skills_instructions>\n" : "## Skills\n";
  out += "### Available skills\n";
  out += lines;
  if (tagged) out += "</skills_instructions>";
  return out;
}

TEST(ContextMeasure, SkillLines) {
  struct Case {
    std::string_view name;
    std::string lines;
    std::vector<ListedSkill> expected;
  };
  // Lengths cover the description alone and then the whole line without its line break. For doc,
  // the description "Use (file: x) here" is 18 characters, and 7 before it, a space and a
  // 23-character source make 49. The Chinese line counts 24 characters although its UTF-8 form
  // takes 38 bytes.
  const std::vector<Case> cases = {
      {"one line", std::string(kPdfLine) + "\n", {{"pdf", 10, kPdfLine.size()}}},
      {"a source inside the description is cut at the last one",
       "- doc: Use (file: x) here (file: /s/doc/SKILL.md)\n",
       {{"doc", 18, 49}}},
      {"a line without a name separator is skipped, the walk goes on",
       "- broken (file: x)\n- pdf: Read PDFs. (file: /s/pdf/SKILL.md)\nOther text\n- late: x (file: y)\n",
       {{"pdf", 10, kPdfLine.size()}}},
      {"an indented line ends the list", "  - name: d (file: p)\n- pdf: Read PDFs. (file: p)\n", {}},
      {"no closing bracket, no source kind, empty name",
       "- a: b (file: c) x\n- b: no source\n- : d (file: e)\n",
       {}},
      {"other source kinds and a name with spaces",
       "- my tool: Does it. (cloud package: abc)\n- exe: Run (executor package: e)\n",
       {{"my tool", 8, 40}, {"exe", 3, 32}}},
      {"a blank line is skipped; a one-character line, a heading or Discovery ends the list",
       "\r\n- a: x (file: p)\r\n\n- b: y (file: q)\n-\n- c: z (file: r)\n",
       {{"a", 1, 16}, {"b", 1, 16}}},
      {"a subheading ends the list", "- a: x (file: p)\n### Other\n- b: y (file: q)\n", {{"a", 1, 16}}},
      {"Discovery ends the list", "- a: x (file: p)\n- Discovery: more\n- b: y (file: q)\n", {{"a", 1, 16}}},
      {"characters, not bytes", "- 表格: 读取表格。 (file: /s/x)\n", {{"表格", 5, 24}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_skills_block(section(c.lines));
    EXPECT_TRUE(parsed.found) << c.name;
    EXPECT_EQ(parsed.listed, c.expected) << c.name;
  }
}

TEST(ContextMeasure, SectionBoundsAndHeading) {
  // The words around the section show that neither side leaks into the count; both tags belong to
  // it.
  const std::string text = "before " + section(std::string(kPdfLine) + "\n") + " after";
  const auto tagged = parse_skills_block(text);
  EXPECT_TRUE(tagged.found);
  EXPECT_EQ(tagged.section_chars, section(std::string(kPdfLine) + "\n").size());

  // No closing tag: the section runs from "## Skills" to the end of the text.
  const std::string open = "intro ## Skills\n### Available skills (3)\n" + std::string(kPdfLine) + "\nmore";
  const auto untagged = parse_skills_block(open);
  EXPECT_FALSE(untagged.found);
  // Only "intro " with its 6 characters lies before the heading.
  EXPECT_EQ(untagged.section_chars, open.size() - 6);
  ASSERT_EQ(untagged.listed.size(), 1U);  // the rest of the heading's own line is never read
  EXPECT_EQ(untagged.listed[0].name, "pdf");

  const auto heading_only = parse_skills_block("no section here");
  // With no heading at all, the whole text counts as the section.
  EXPECT_EQ(heading_only.section_chars, 15U);
  EXPECT_TRUE(heading_only.listed.empty());
}

TEST(ContextMeasure, BestTextAndFixedCharacters) {
  const std::string three = "### Available skills\n- a: x (file: p)\n- b: x (file: p)\n- c: x (file: p)\n";
  const std::string two = section("- d: x (file: p)\n- e: x (file: p)\n");
  auto part = [](std::string text) {
    return json::object{{"type", "input_text"}, {"text", std::move(text)}};
  };
  json::array input;
  input.push_back(
      json::object{{"role", "user"}, {"content", json::array{part(two), part(std::string(kProbeText))}}});
  input.push_back(json::object{{"role", "user"}, {"content", "plain text content counts nothing"}});
  input.push_back(
      json::object{{"role", "user"}, {"content", json::array{part("x " + std::string(kProbeText))}}});
  json::object request_object;
  request_object["instructions"] = three;
  request_object["input"] = std::move(input);
  request_object["tools"] =
      json::array{json::object{{"description", "### Available skills\n- z: y (file: q)\n"}}};
  // The tagged text lists two skills and the untagged instructions three, so a choice by count
  // alone would return "a" first.
  const json::value request(std::move(request_object));
  // found wins over the count; the tool text is later but lists fewer and has no tag.
  const auto best = best_skills_context(request);
  EXPECT_TRUE(best.found);
  ASSERT_EQ(best.listed.size(), 2U);
  EXPECT_EQ(best.listed[0].name, "d");
  // Instructions and the text parts of input count, while tools and plain string content do not. A
  // part that equals the probe text is left out, but the one with "x " before it counts in full,
  // which gives the 2 extra.
  EXPECT_EQ(measure_request_chars(request), three.size() + two.size() + 2 + kProbeText.size());

  // Equal found and count: the later text wins.
  json::value ties = json::array{"### Available skills\n- first: x (file: p)\n",
                                 "### Available skills\n- second: x (file: p)\n"};
  EXPECT_EQ(best_skills_context(ties).listed.at(0).name, "second");
  EXPECT_FALSE(best_skills_context(json::value("nothing")).found);
  // Values of the wrong type add nothing instead of failing.
  EXPECT_EQ(measure_request_chars(json::value{{"instructions", 5}, {"input", "text"}}), 0U);

  std::vector<std::string_view> texts;
  const json::value nested{
      {"k1", "a"}, {"k2", json::array{1, "b", json::object{{"k3", "c"}}}}, {"k4", nullptr}};
  // Only string values are gathered, in document order; keys, numbers and null are passed over.
  // The views need the JSON value to stay alive.
  collect_strings(nested, texts);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace larkspan::skills::rules
