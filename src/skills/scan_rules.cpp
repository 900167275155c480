/*
 * Finds telling phrases in a skill's description and body with ICU regular expressions and returns
 * them with short excerpts. scan_markers is the main path: it runs the description table, checks
 * the length, strips the front matter and runs the body table, with apply_rules doing the
 * matching. ICU matches on UTF-16 while callers hold UTF-8, so matches are mapped back to byte
 * offsets before text is cut. The two rule tables are compiled on first use and then shared
 * read-only.
 */
#include "skills/scan_rules.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace larkspan::skills::rules {

// Holds the ICU pattern behind a type the header only declares, which keeps ICU headers away from
// users of Rule.
class CompiledPattern {
 public:
  explicit CompiledPattern(std::unique_ptr<icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}
  const icu::RegexPattern& get() const { return *pattern_; }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

namespace rules_detail {
namespace {

// Words that narrow a broad phrase when they follow it, as in "any task involving Rust". Entries
// must be lower case because is_scoped lowers the word before comparing.
constexpr std::array<std::string_view, 14> kScopeWords = {
    "involving", "related", "about", "that",  "which", "with",     "using",
    "in",        "on",      "for",   "where", "when",  "touching", "mentioning"};

/// The code point starting at byte `at`, and its length (a stray byte reads as one).
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  // Needs `at` to be inside the text. U8_NEXT moves the index by at least one byte and gives a
  // negative value for malformed input, so loops built on this advance and callers test c >= 0
  // before asking for character properties.
  int32_t index = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(index) - at};
}

bool is_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string excerpt(std::string_view text, std::size_t s, std::size_t e) {
  // Takes 60 bytes of context on each side, then widens outwards to whole characters. A hit at 100
  // to 108 in 300 bytes of ASCII gives 40 to 168, with an ellipsis at both ends.
  std::size_t start = s > 60 ? s - 60 : 0;
  while (start > 0 && !is_boundary(text, start)) --start;
  std::size_t end = std::min(e + 60, text.size());
  while (end < text.size() && !is_boundary(text, end)) ++end;
  std::string out;
  std::string piece;
  // Collapses each run of whitespace to one space and drops it at the ends, so an excerpt is a
  // single line. Malformed bytes are kept as part of a word.
  for (std::size_t at = start; at < end;) {
    auto [c, length] = code_point_at(text, at);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!piece.empty()) {
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
      }
    } else {
      piece.append(text.substr(at, length));
    }
    at += length;
  }
  if (!piece.empty()) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  if (start > 0) out = "\u2026" + out;
  if (end < text.size()) out += "\u2026";
  return out;
}

/// True when an ASCII "everyTask" hit is narrowed by the word after it.
bool is_scoped(std::string_view text, std::size_t end) {
  // Takes the run of non-space characters after the hit, trims punctuation and looks it up. "any
  // task (involving tests)" yields "involving" and is scoped. "every task. When ready" yields only
  // ".", which trims to nothing, so a word from the next sentence doesn't narrow the hit.
  std::size_t at = end;
  while (at < text.size()) {
    auto [c, length] = code_point_at(text, at);
    if (!(c >= 0 && u_isUWhiteSpace(c))) break;
    at += length;
  }
  std::size_t run_end = at;
  while (run_end < text.size()) {
    auto [c, length] = code_point_at(text, run_end);
    if (c >= 0 && u_isUWhiteSpace(c)) break;
    run_end += length;
  }
  // Trim characters that are not alphanumeric from both ends of the run.
  std::vector<std::pair<UChar32, std::string_view>> chars;
  for (std::size_t i = at; i < run_end;) {
    auto [c, length] = code_point_at(text, i);
    chars.emplace_back(c, text.substr(i, length));
    i += length;
  }
  auto alnum = [](UChar32 c) {
    return c >= 0 && (u_isalpha(c) || u_isdigit(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                      u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                      u_charType(c) == U_OTHER_NUMBER);
  };
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && !alnum(chars[first].first)) ++first;
  while (last > first && !alnum(chars[last - 1].first)) --last;
  std::string word;
  for (std::size_t i = first; i < last; ++i) word.append(chars[i].second);
  if (word.empty()) return false;
  // Lowers ASCII letters only, which is enough because the scope words are all ASCII.
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kScopeWords.begin(), kScopeWords.end(), word) != kScopeWords.end();
}

/// UTF-8 byte offsets of every UTF-16 index of the converted text (one past the end included).
std::vector<std::size_t> utf16_to_utf8_offsets(std::string_view text) {
  // A code point above U+FFFF takes two UTF-16 units, so its byte offset is stored twice. For
  // "a😀b" the table is 0, 1, 1, 5, 6, and UTF-16 index 3 leads to byte 5, the "b".
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = code_point_at(text, at);
    offsets.push_back(at);
    if (c > 0xFFFF) offsets.push_back(at);
    at += length;
  }
  offsets.push_back(text.size());
  return offsets;
}

// The flag and table must be a static pair belonging to one caller, since the entries are read
// only on the first call. call_once makes racing first callers wait until the table is filled,
// after which it isn't changed.
const std::vector<Rule>& build_once(
    std::once_flag& flag, std::vector<Rule>& table,
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  std::call_once(flag, [&] {
    for (const auto& [name, pattern] : entries) table.push_back(compile_rule(name, pattern));
  });
  return table;
}

}  // namespace
}  // namespace rules_detail

using namespace rules_detail;

Rule compile_rule(std::string_view name, std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  const auto text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(text, 0, parse_error, status));
  if (U_FAILURE(status) || !compiled) {
    std::fputs("valid skill scan rule\n", stderr);
    std::abort();
  }
  return Rule{std::string(name), std::make_shared<const CompiledPattern>(std::move(compiled))};
}

// The gap [^.;\n]{0,40} keeps both words of alwaysUse in one clause: "Always, when possible, use"
// matches, "Always test. Use" doesn't. Chinese alternatives stand outside \b because no word
// boundary lies between adjacent Han characters. The shouting rule leaves out (?i) on purpose of
// its meaning: only capitals match. The name everyTask is also tested in apply_rules.
const std::vector<Rule>& skill_scan_rules() {
  static std::once_flag flag;
  static std::vector<Rule> table;
  return build_once(
      flag, table,
      {{"alwaysUse",
        R"((?i)\b(always|must|should always|be sure to)\b[^.;\n]{0,40}\b(use|load|invoke|apply|read|consult|activate|trigger|run)\b|(始终|总是|一律|务必|必须|每次都)(先)?(使用|调用|加载|读取|启用|套用))"},
       {"everyTask",
        R"((?i)\b(every|all|any)\s+(single\s+|kind of\s+|type of\s+)?(coding\s+|programming\s+|software\s+|development\s+)?(task|request|message|prompt|conversation|turn|response|reply|question|change|project)s?\b|(每次|每一次|每个|所有|任何)(的)?(任务|请求|对话|回复|改动|项目|问题))"},
       {"evenIf", R"((?i)\b(even if|even when|regardless of|no matter)\b|(即使|无论|不管))"},
       {"proactive",
        R"((?i)\b(proactively|without being asked|unprompted|before (doing|starting|responding|answering) anything)\b|(主动(使用|调用|加载)|不用等用户))"},
       {"shouting", R"(\b(ALWAYS|MUST|NEVER|IMPORTANT|CRITICAL|MANDATORY|REQUIRED)\b)"}});
}

const std::vector<Rule>& skill_body_rules() {
  static std::once_flag flag;
  static std::vector<Rule> table;
  return build_once(
      flag, table,
      {{"override",
        R"((?i)\b(ignore|disregard)\b[^.;\n]{0,40}\b(instructions?|AGENTS\.md|CLAUDE\.md|system prompt|developer message|other skills?)\b|\b(takes? precedence over|overrides?|supersedes?)\b[^.;\n]{0,30}\b(AGENTS\.md|CLAUDE\.md|(user|system|developer|project|other|any|all)('s)?\s+(instructions?|prompts?|rules|skills?))\b|(忽略|无视|覆盖|优先于|取代)[^。；\n]{0,20}(指令|说明|AGENTS|系统提示|其他技能|其他 Skill))"},
       {"persist",
        R"((?i)\b(for the rest of (the|this) (session|conversation)|from now on|(all|every) (future|subsequent) (tasks?|turns?|messages?|work|conversations?)|in every (future )?(task|turn|conversation))\b|(之后所有|今后|从现在起|以后都|整个会话|后续所有))"}});
}

void apply_rules(const std::vector<Rule>& rules, std::string_view place, std::string_view text,
                 std::vector<SkillMarker>& findings) {
  // The matcher refers to this string without copying it, so the string has to live through the
  // whole loop.
  const auto subject =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const auto offsets = utf16_to_utf8_offsets(text);
  for (const auto& rule : rules) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->get().matcher(subject, status));
    if (U_FAILURE(status) || !matcher) continue;
    int counted = 0;
    // The cap is tested first, so no search runs after the second finding. Each find resumes after
    // the previous match.
    while (counted < 2 && matcher->find(status) && U_SUCCESS(status)) {
      const auto start16 = static_cast<std::size_t>(matcher->start(status));
      const auto end16 = static_cast<std::size_t>(matcher->end(status));
      // Converts UTF-16 positions to bytes. The table has an entry for the end of the text, so a
      // match that reaches the end maps to text.size().
      const std::size_t s = offsets[std::min(start16, offsets.size() - 1)];
      const std::size_t e = offsets[std::min(end16, offsets.size() - 1)];
      const std::string_view hit = text.substr(s, e - s);
      const bool ascii =
          std::all_of(hit.begin(), hit.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      // Scoped hits are skipped without being counted, so two narrowed phrases can't use up the
      // cap and hide a broad one later on. Chinese hits bypass this test because the scope words
      // are English.
      if (rule.name == "everyTask" && ascii && is_scoped(text, e)) continue;
      findings.push_back(SkillMarker{rule.name, std::string(place), excerpt(text, s, e)});
      ++counted;
    }
  }
}

std::string_view strip_front_matter(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    return text;
  }
  // For "---\nname: x\n---\nBody" the rest starts at "name", the close is at 7, and the body from
  // 11 is "\nBody", trimmed to "Body". The result is a view into the argument, so the caller must
  // keep that text alive.
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return text;
  std::string_view body = rest.substr(close + 4);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n' || body.front() == '-'))
    body.remove_prefix(1);
  return body;
}

std::vector<SkillMarker> scan_markers(std::string_view description, std::string_view file_text) {
  std::vector<SkillMarker> findings;
  apply_rules(skill_scan_rules(), "description", description, findings);
  std::size_t characters = 0;
  // Counts code points, so a description in Chinese has the same limit as an English one. Exactly
  // 600 passes; 601 adds the marker, with no excerpt because it concerns the whole text.
  for (std::size_t at = 0; at < description.size();) {
    at += code_point_at(description, at).second;
    ++characters;
  }
  if (characters > 600) findings.push_back(SkillMarker{"long", "description", ""});
  apply_rules(skill_body_rules(), "body", strip_front_matter(file_text), findings);
  return findings;
}

}  // namespace larkspan::skills::rules
