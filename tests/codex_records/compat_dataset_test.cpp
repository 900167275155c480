/*
 * Pins two ways of reading the same compatibility records. read_compat_feed checks a feed's
 * envelope and then drops list elements it cannot use, while record::from_text refuses a whole
 * text over one bad member. What was read is written with record::to_compact and compared as exact
 * text, so key order and left-out keys are part of the check. The last test covers a feature flag
 * record, which is read without any feed around it.
 */
#include <gtest/gtest.h>

#include "codex/records/codex_records.hpp"

namespace larkspan::codex_records {
namespace {

// The members land straight after the codex object, so a non-empty argument must begin with a
// comma. An empty one leaves a valid envelope with no lists.
std::string feed(std::string_view members) {
  return std::string(
             R"({"dataset":"codex-compat","schemaVersion":1,"codex":{"latestStable":"0.50.0","maxProbedStable":"0.50.0"})") +
         std::string(members) + "}";
}

TEST(CompatFeed, EnvelopeChecksRunInOrderWithTheirTexts) {
  using Kind = CompatFeedRefusal::Kind;
  // Several bodies have more than one thing wrong, and kind names the check that must win. With no
  // schemaVersion and no codex the answer is WrongSchema, so the version is checked before codex.
  // The version must be the integer 1: both 1.0 and "1" are refused.
  struct Case {
    std::string body;
    Kind kind;
    std::string text_start;
  } cases[] = {
      {"{", Kind::NotJson, "无法识别返回内容。\n"},
      {"[1,2]", Kind::WrongDataset, "返回内容不是 Codex 兼容信息。"},
      {R"({"dataset":"Codex-Compat","schemaVersion":1})", Kind::WrongDataset,
       "返回内容不是 Codex 兼容信息。"},
      {R"({"dataset":"codex-compat","schemaVersion":2})", Kind::WrongSchema,
       "数据版本不支持，schemaVersion 须为 1。"},
      {R"({"dataset":"codex-compat","schemaVersion":1.0})", Kind::WrongSchema, "数据版本不支持"},
      {R"({"dataset":"codex-compat","schemaVersion":"1"})", Kind::WrongSchema, "数据版本不支持"},
      {R"({"dataset":"codex-compat"})", Kind::WrongSchema, "数据版本不支持"},
      {R"({"dataset":"codex-compat","schemaVersion":1,"codex":null})", Kind::BadCodex,
       "无法读取 codex 字段。\n"},
      {R"({"dataset":"codex-compat","schemaVersion":1,"codex":{"latestStable":"1"}})", Kind::BadCodex,
       "无法读取 codex 字段。\n"},
  };
  for (const auto& c : cases) {
    auto read = read_compat_feed(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
    // Only the start is compared, because a text that breaks off at a line feed goes on with
    // details of the failure.
    EXPECT_TRUE(read.error().text.starts_with(c.text_start)) << c.body << " -> " << read.error().text;
  }
  // The detail must name the member that is missing, here the one absent beside latestStable.
  EXPECT_NE(read_compat_feed(R"({"dataset":"codex-compat","schemaVersion":1,"codex":{"latestStable":"1"}})")
                .error()
                .text.find("maxProbedStable"),
            std::string::npos);
}

TEST(CompatFeed, ListsAreReadElementByElement) {
  auto read = read_compat_feed(feed(
      R"(,"keys":[{"key":"a"},{"table":"top"},{"key":"c","status":"removed"}],)"
      R"("advisories":[{"id":"x","affects":null},{"id":"y","status":"open"},{"id":"z","affects":{"min":"0.1.0"}}],)"
      R"("versions":[{"version":"0.1.0"},{"configLoad":"ok"},7,"s",null,{"version":"0.3.0"}],"extra":{})"));
  ASSERT_TRUE(read) << read.error().text;
  // The middle element has no key and is dropped alone; its neighbours keep their order.
  ASSERT_EQ(read->keys.size(), 2u);
  EXPECT_EQ(read->keys[0].key, "a");
  EXPECT_EQ(read->keys[1].key, "c");
  // A null affects drops x, and z, which has neither a status nor a max, goes too. Only y is left.
  ASSERT_EQ(read->advisories.size(), 2u);
  EXPECT_EQ(read->advisories[0].id, "y");
  // Leaving affects out gives the default value, unlike the null that cost x its place.
  EXPECT_EQ(read->advisories[0].affects, CompatAffects{});
  ASSERT_EQ(read->versions.size(), 2u);
  EXPECT_EQ(read->versions[1].version, "0.3.0");

  // A list of the wrong JSON type counts as an absent one: both give an empty list, not a refusal.
  for (const char* lists : {R"(,"keys":{"key":"a"},"versions":"0.1.0")", ""}) {
    auto other = read_compat_feed(feed(lists));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->keys.empty());
    EXPECT_TRUE(other->versions.empty());
    EXPECT_EQ(record::to_compact(other->codex),
              R"({"latestStable":"0.50.0","latestAlpha":null,"maxProbedStable":"0.50.0"})");
  }
}

TEST(CompatPayload, WritesBackWithItsOmissionRules) {
  auto read = read_compat_feed(feed(
      R"(,"keys":[{"key":"k"}],"advisories":[{"id":"a","status":"open","i18n":{"zh":{"title":"z"},"en":{"body":"e"}}},{"id":"b","status":"open"}],)"
      R"("versions":[{"version":"0.1.0","regressions":[1,"two",{"b":1,"a":2}]}])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(record::to_compact(read->keys[0]), R"({"key":"k","table":"","status":""})");
  // The tags come out sorted, en before zh although zh was read first, and a missing title or body
  // is written as empty text.
  EXPECT_EQ(
      record::to_compact(read->advisories[0]),
      R"({"id":"a","severity":"","kind":"","status":"open","clientAction":"","affects":{"min":null,"max":null},)"
      R"("i18n":{"en":{"title":"","body":"e"},"zh":{"title":"z","body":""}}})");
  // Without translations the i18n key is left out, while affects is still written with two nulls.
  EXPECT_EQ(
      record::to_compact(read->advisories[1]),
      R"({"id":"b","severity":"","kind":"","status":"open","clientAction":"","affects":{"min":null,"max":null}})");
  // Regressions are carried through untouched, mixed types and the b-before-a key order included.
  EXPECT_EQ(
      record::to_compact(read->versions[0]),
      R"({"version":"0.1.0","configLoad":"","probedAt":null,"platform":null,"regressions":[1,"two",{"b":1,"a":2}]})");
  // The written payload reads back strictly as the same value.
  auto again = record::from_text<CompatPayload>(record::to_compact(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(CompatPayload, StrictReadRefusesWhatTheFeedDrops) {
  const std::string codex = R"("codex":{"latestStable":"1","maxProbedStable":"1"})";
  EXPECT_FALSE(record::from_text<CompatPayload>("{" + codex +
                                                R"(,"keys":[],"advisories":[{"id":"a","affects":null}]})"));
  // A record refuses a repeated field, where the i18n map further down takes a repeated tag.
  EXPECT_FALSE(
      record::from_text<CompatPayload>("{" + codex + R"(,"keys":[{"key":"a","key":"b"}],"advisories":[]})"));
  EXPECT_FALSE(record::from_text<CompatPayload>("{" + codex +
                                                R"(,"keys":[{"key":"a","table":null}],"advisories":[]})"));
  auto repeated_tag = record::from_text<CompatPayload>(
      "{" + codex +
      R"(,"keys":[],"advisories":[{"id":"a","i18n":{"en":{"title":"1"},"en":{"title":"2"}}}]})");
  ASSERT_TRUE(repeated_tag);
  EXPECT_EQ(repeated_tag->advisories[0].i18n.at("en").title, "2");
  // This also shows that the shared codex text reads well by itself, so the refusals above come
  // from their lists.
  EXPECT_TRUE(record::from_text<CompatPayload>("{" + codex + R"(,"keys":[],"advisories":[],"unknown":1})"));
}

TEST(RemoteFeatureFlag, ReadAndWriteForms) {
  auto flag = record::from_text<RemoteFeatureFlag>(
      R"({"key":"k","stage":null,"legacy_aliases":[],"history":{},"x":1,)"
      R"("annotation":{"i18n":{"zh":{"title":"z"},"en":{"note":"n"},"zh":{"risk":"r"}}}})");
  ASSERT_TRUE(flag) << flag.error().text();
  // A null stage and an empty alias list vanish, but an empty history object stays. The second zh
  // replaces the first as a whole, so its title is not merged in.
  EXPECT_EQ(record::to_compact(*flag),
            R"({"key":"k","history":{},"annotation":{"i18n":{"en":{"note":"n"},"zh":{"risk":"r"}}}})");
  // Null stands for absence in stage but not in this list.
  EXPECT_FALSE(record::from_text<RemoteFeatureFlag>(R"({"key":"k","legacy_aliases":null})"));
  EXPECT_FALSE(record::from_text<RemoteFeatureFlag>(R"({"key":"k","doc":3})"));
  EXPECT_FALSE(record::from_text<RemoteFeatureFlag>(R"({"key":"k","key":"j"})"));
  EXPECT_NE(
      record::from_text<RemoteFeatureFlag>(R"({"stage":"beta"})").error().text().find("missing field `key`"),
      std::string::npos);
  // The array form: only the key is required.
  auto short_form = record::from_text<RemoteFeatureFlag>(R"(["k","beta"])");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(record::to_compact(*short_form), R"({"key":"k","stage":"beta"})");
  EXPECT_FALSE(record::from_text<RemoteFeatureFlag>(R"(["k",null,null,null,[],null,null,1])"));
}

}  // namespace
}  // namespace larkspan::codex_records
