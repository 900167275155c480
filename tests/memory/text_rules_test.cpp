// The text rules team memory shares: entry ids, home-folder shortening, truncation,
// redaction of texts and JSON strings, and the slug rule.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/crypto.hpp"
#include "memory/collect.hpp"
#include "memory/team_records.hpp"

namespace larkspan::memory {
namespace {

// Runs the text helpers of collect and the slug check of judge on fixed inputs. The tests share no
// state and touch no files, so their order does not matter. For secrets, the checks ask only that
// the secret is gone, which leaves the replacement text free to change.
TEST(EntryId, SameIdForWhiteSpaceAndAsciiCaseVariants) {
  const std::string id = collect::entry_id("Run  the\tLint\nscript");
  EXPECT_EQ(id.size(), 12u);
  // White-space runs become one space, the ends are trimmed and ASCII letters lowered before
  // hashing; the id is the first 12 hex digits.
  EXPECT_EQ(id, crypto::sha256_hex("run the lint script").substr(0, 12));
  EXPECT_EQ(id, collect::entry_id("  run the lint SCRIPT  "));
  EXPECT_NE(id, collect::entry_id("run the lint scripts"));
}

TEST(DisplayPath, ReplacesTheRootOnlyAtNameBoundaries) {
  struct Case {
    // The root counts only where a name ends, so "/home/me" leaves "/home/meg" alone. Trailing
    // slashes of the root do not count, so "///" acts like an empty root and replaces nothing.
    std::string text, root, expected;
  } cases[] = {
      {"/home/me/repo and /home/me", "/home/me/", "~/repo and ~"},
      {"/home/meg/repo", "/home/me", "/home/meg/repo"},
      {"/home/me.bak /home/me-2 /home/me_x /home/me~ /home/me+", "/home/me",
       "/home/me.bak /home/me-2 /home/me_x /home/me~ /home/me+"},
      {"C:\\Users\\me\\repo", "C:\\Users\\me", "~\\repo"},
      {"\"C:\\\\Users\\\\me\\\\repo\"", "C:\\Users\\me", "\"~\\\\repo\""},
      {"C:\\Users\\meg", "C:\\Users\\me", "C:\\Users\\meg"},
      {"c:\\Users\\me\\x", "C:\\Users\\me", "c:\\Users\\me\\x"},
      {"/home/meé", "/home/me", "/home/meé"},
      {"anything", "", "anything"},
      {"anything", "///", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(collect::display_path(c.text, c.root), c.expected) << c.text;
}

TEST(TruncateChars, CountsCharactersAndTrimsBeforeTheEllipsis) {
  EXPECT_EQ(collect::truncate_chars("abc", 3), "abc");
  // The first three characters are "ab ", and the space is dropped before the ellipsis is added.
  EXPECT_EQ(collect::truncate_chars("ab cd", 3), "ab\u2026");
  // Each é is two bytes in UTF-8, but the limit of 2 counts characters; the ellipsis comes on top.
  EXPECT_EQ(collect::truncate_chars("éééé", 2), "éé\u2026");
}

TEST(Redaction, TextsAndJsonStrings) {
  const std::string secret = "token: sk-abcdefghijklmnop1234";
  EXPECT_EQ(collect::redact_text("plain words"), "plain words");
  EXPECT_EQ(collect::redact_text(secret).find("sk-abcdefghijklmnop1234"), std::string::npos);
  auto value =
      boost::json::parse(R"({"password":"a","list":["Authorization: Bearer abcdefghijklmnop"],"n":5})");
  // The value is edited in place, and true reports that something changed.
  EXPECT_TRUE(collect::redact_json_strings(value));
  EXPECT_EQ(value.at("list").at(0).as_string().find("abcdefghijklmnop"), std::string::npos);
  EXPECT_TRUE(value.as_object().contains("password"));
  auto clean = boost::json::parse(R"({"a":["b",1,null,true]})");
  EXPECT_FALSE(collect::redact_json_strings(clean));
}

TEST(SlugRule, Cases) {
  EXPECT_TRUE(judge::is_valid_slug("a"));
  EXPECT_TRUE(judge::is_valid_slug("team-app-1a2b3c4d"));
  EXPECT_TRUE(judge::is_valid_slug(std::string(128, 'a')));
  // 128 characters is the longest slug, so 129 fails.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("Team-App"),
                                 std::string("team.app"), std::string("team_app"), std::string("tëam")})
    EXPECT_FALSE(judge::is_valid_slug(bad)) << bad;
}

}  // namespace
}  // namespace larkspan::memory
