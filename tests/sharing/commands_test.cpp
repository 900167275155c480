// The input checks of the moderation commands and the listing rules of the local links.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sharing/links.hpp"
#include "sharing/moderation_commands.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;

// Builds a report the checks accept, then applies each change over it: a null value removes the
// key, any other value replaces or adds it. A null therefore cannot reach the checks as a field's
// value through this helper.
json::object report(std::initializer_list<std::pair<std::string_view, json::value>> changes) {
  json::object input{{"shareId", "share-0001"},  {"targetType", "message"},
                     {"reason", "spam"},         {"requestId", "req-0001"},
                     {"details", "  seen it  "}, {"messageId", "0123abcd-0000-4000-8000-000000000000"}};
  for (const auto& [key, value] : changes) {
    if (value.is_null()) {
      input.erase(key);
    } else {
      input[key] = value;
    }
  }
  return input;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SharingModeration, ReportChecks) {
  // The result is a pair: the share ID is split off into first, and second is the body without it.
  // The comparison below fixes the order of the members too, and shows "  seen it  " arriving
  // trimmed.
  auto ok = report_request(report({}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "share-0001");
  EXPECT_EQ(
      json::serialize(ok->second),
      R"({"requestId":"req-0001","targetType":"message","reason":"spam","details":"seen it","messageId":"0123abcd-0000-4000-8000-000000000000"})");
  // 32 characters are enough for a participant ID. The first two cases show that exactly one
  // target must be valid: a good messageId together with this ID is refused, while a malformed
  // messageId beside it is accepted.
  const std::string participant(32, 'a');
  struct Case {
    json::object input;
    std::string failure;  // empty: accepted
  } cases[] = {
      {report({{"participantId", json::value(participant)}}), "Invalid report"},
      {report({{"messageId", "not-a-uuid"}, {"participantId", json::value(participant)}}), ""},
      {report({{"targetType", "Message"}}), "Invalid report"},
      {report({{"requestId", "short12"}}), "Invalid report"},
      {report({{"requestId", json::value(std::string(129, 'r'))}}), "Invalid report"},
      {report({{"requestId", "req/0001"}}), "Invalid report"},
      {report({{"details", json::value(std::string(1000, 'd'))}}), ""},
      {report({{"details", json::value(std::string(1001, 'd'))}}), "Invalid report"},
      // The limit counts characters: 600 emoji are 600 of them (1,200 UTF-16 units).
      {report({{"details", json::value(repeated("\U0001F600", 600))}}), ""},
      {report({{"details", json::value(repeated("\U0001F600", 1000))}}), ""},
      {report({{"details", json::value(repeated("\U0001F600", 1001))}}), "Invalid report"},
      {report({{"shareId", "bad"}, {"reason", "nope"}}), "Invalid share ID"},
  };
  // The last case breaks two fields at once and expects the share ID message, so the share ID is
  // judged before the reason.
  for (const auto& c : cases) {
    auto checked = report_request(c.input);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked) << json::serialize(c.input);
    } else {
      ASSERT_FALSE(checked) << json::serialize(c.input);
      EXPECT_EQ(checked.error(), c.failure);
    }
  }
  // Details made of blanks trim to nothing, and the key is then left out rather than sent as an
  // empty string.
  auto spaces = report_request(report({{"details", "   "}}));
  ASSERT_TRUE(spaces);
  EXPECT_FALSE(spaces->second.contains("details"));
  auto by_participant =
      report_request(report({{"messageId", "x"}, {"participantId", json::value(participant)}}));
  EXPECT_EQ(by_participant->second.at("participantId"), json::value(participant));
  // The form covers length and characters, not layout: 36 hyphens pass. Lengths 31 and 37 fall
  // just outside the range on either side.
  EXPECT_TRUE(participant_id_form(std::string(36, '-')));
  EXPECT_FALSE(participant_id_form(std::string(31, 'a')));
  EXPECT_FALSE(participant_id_form(std::string(37, 'a')));
}

TEST(SharingModeration, GuidelinesUrl) {
  // Scheme, host and port are kept, while the path and the query are replaced by the fixed page.
  EXPECT_EQ(guidelines_url("https://share.example.com:8443/some/path?q=1"),
            "https://share.example.com:8443/guidelines");
  EXPECT_EQ(guidelines_url("http://127.0.0.1:9"), "http://127.0.0.1:9/guidelines");
  EXPECT_EQ(guidelines_url("ftp://share.example.com").error(), "无法打开内容准则。");
}

TEST(SharingLinks, ListingRules) {
  const double now = 10'000'000'000.0;
  // Times are in milliseconds and 86,400,000 of them make one day. A share that expired exactly a
  // day ago is still listed; one millisecond more and it has ended.
  EXPECT_FALSE(share_has_ended(json::object{{"expiresAt", now - 86'400'000.0}}, now));
  EXPECT_TRUE(share_has_ended(json::object{{"expiresAt", now - 86'400'001.0}}, now));
  // The number 1 counts as revoked, so the flag is read by truthiness and need not be a JSON
  // boolean.
  EXPECT_TRUE(share_has_ended(json::object{{"revoked", 1}}, now));
  // A local url only fills a gap: s1 keeps the url of its own record, s2 has none and takes the
  // local one. The fullAccess flag is copied where the local link has it.
  json::value links =
      json::parse(R"({"s1":{"url":"https://local/1","fullAccess":true},"s2":{"url":"https://local/2"}})");
  json::value revoked = json::parse(R"({"id":"s1","revoked":true,"url":"https://svc/1"})");
  json::value live = json::parse(R"({"id":"s2"})");
  std::vector<std::string> ended;
  // The merge also appends the ID of a share that has ended to the list, which is how s1, being
  // revoked, lands there and s2 does not.
  merge_share_link(revoked, links, now, ended);
  merge_share_link(live, links, now, ended);
  EXPECT_EQ(json::serialize(revoked),
            R"({"id":"s1","revoked":true,"url":"https://svc/1","fullAccess":true})");
  EXPECT_EQ(json::serialize(live), R"({"id":"s2","url":"https://local/2"})");
  EXPECT_EQ(ended, std::vector<std::string>{"s1"});
  // Truthiness follows JavaScript: zero and the empty string are false, but an empty array is
  // true.
  EXPECT_FALSE(json_truthy(json::value(0.0)));
  EXPECT_TRUE(json_truthy(json::array{}));
  EXPECT_FALSE(json_truthy(json::value("")));
}

}  // namespace
}  // namespace larkspan::sharing
