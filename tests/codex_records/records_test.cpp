/*
 * Checks single Codex records by reading JSON text and comparing the compact text written back, or
 * by searching the message of a refusal. round_trip and refusal carry most of the tests, and each
 * fails the running test when the read ends the other way. Input and expected output often differ,
 * which shows the keys that are dropped, filled in or reordered. Guessing an installer from a path
 * and the lenient list reader are checked directly.
 */
#include <gtest/gtest.h>

#include "codex/records/codex_records.hpp"

namespace larkspan::codex_records {
namespace {

namespace json = boost::json;

// A refused read is recorded as a failure and gives empty text, so the caller's comparison can
// still run without touching a missing value.
template <typename T>
std::string round_trip(std::string_view text) {
  auto value = record::from_text<T>(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().text());
  return value ? record::to_compact(*value) : std::string();
}

// The reverse of round_trip: a read that succeeds is the failure, and the message is handed back
// for searching.
template <typename T>
std::string refusal(std::string_view text) {
  auto value = record::from_text<T>(text);
  EXPECT_FALSE(value) << text;
  return value ? std::string() : value.error().text();
}

TEST(CompatAdvisoryView, ReadAndWriteForms) {
  // Held without its braces so that a case can append members or repeat one.
  const std::string base =
      R"("id":"a1","severity":"high","kind":"crash","clientAction":"hold-upgrade","affectsInstalled":true,"upgradeRisk":false)";
  // An empty i18n is still written, while the absent fixed version and links are not.
  EXPECT_EQ(round_trip<CompatAdvisoryView>("{" + base + "}"), "{" + base + R"(,"i18n":{}})");
  EXPECT_EQ(round_trip<CompatAdvisoryView>("{" + base + R"(,"larkspanFixedIn":null,"extra":1})"),
            "{" + base + R"(,"i18n":{}})");
  // The later zh wins outright: its title is empty, not the "t" of the first one.
  EXPECT_EQ(
      round_trip<CompatAdvisoryView>(
          "{" + base +
          R"(,"larkspanFixedIn":"0.6.0","links":["https://x"],"i18n":{"zh":{"title":"t"},"en":{},"zh":{"body":"b"}}})"),
      "{" + base +
          R"(,"larkspanFixedIn":"0.6.0","links":["https://x"],"i18n":{"en":{"title":"","body":""},"zh":{"title":"","body":"b"}}})");
  // The array form: fields after the last required one may be left out.
  EXPECT_EQ(
      round_trip<CompatAdvisoryView>(R"(["a1","high","crash","none",false,true])"),
      R"({"id":"a1","severity":"high","kind":"crash","clientAction":"none","affectsInstalled":false,"upgradeRisk":true,"i18n":{}})");
  // Five values stop one short of upgradeRisk, the sixth and last required one.
  EXPECT_NE(refusal<CompatAdvisoryView>(R"(["a1","high","crash","none",false])").find("invalid length"),
            std::string::npos);
  EXPECT_NE(refusal<CompatAdvisoryView>("{" + base + R"(,"id":"again"})").find("duplicate field `id`"),
            std::string::npos);
  EXPECT_NE(refusal<CompatAdvisoryView>(R"({"id":"a1"})").find("missing field `severity`"),
            std::string::npos);
  EXPECT_NE(refusal<CompatAdvisoryView>("{" + base + R"(,"links":"x"})").find("invalid type"),
            std::string::npos);
}

TEST(CompatStaleKey, RemovableIsRequired) {
  EXPECT_NE(refusal<CompatStaleKey>(R"({"key":"k","status":"removed"})").find("missing field `removable`"),
            std::string::npos);
  // Output follows the record's own field order, whatever the input order, and a null removedIn is
  // dropped.
  EXPECT_EQ(round_trip<CompatStaleKey>(R"({"removable":true,"key":"k","status":"removed","removedIn":null})"),
            R"({"key":"k","status":"removed","removable":true})");
  // In the array form removedIn holds the third place, ahead of removable.
  EXPECT_EQ(round_trip<CompatStaleKey>(R"(["k","deprecated","0.9.0",false])"),
            R"({"key":"k","status":"deprecated","removedIn":"0.9.0","removable":false})");
}

TEST(Binary, EnumeratedFieldsAndDefaults) {
  EXPECT_EQ(
      round_trip<Binary>(
          R"({"path":"/p","version":"0.177.3","source":"cli","installer":"npm","recommendation":"current"})"),
      R"({"path":"/p","version":"0.177.3","source":"cli","installer":"npm","recommendation":"current","advisoryIds":[]})");
  // The message has to list the accepted names, since "pip" is not one of them.
  const auto pip = refusal<Binary>(
      R"({"path":"/p","version":"1","source":"cli","installer":"pip","recommendation":"current"})");
  EXPECT_NE(pip.find("`npm`, `homebrew`, `bun`, `other`"), std::string::npos) << pip;
  // The installer is judged from the path text alone, with either kind of slash; none of these
  // files need exist.
  EXPECT_EQ(installer_of("/usr/lib/node_modules/@openai/codex/bin/codex.js"), BinaryInstaller::Npm);
  EXPECT_EQ(installer_of("C:\\Users\\a\\AppData\\Roaming\\npm\\codex"), BinaryInstaller::Npm);
  EXPECT_EQ(installer_of("/opt/homebrew/bin/codex"), BinaryInstaller::Homebrew);
  EXPECT_EQ(installer_of("/home/a/.bun/bin/codex"), BinaryInstaller::Bun);
  EXPECT_EQ(installer_of("/usr/bin/codex"), BinaryInstaller::Other);
}

TEST(CompatAdvisoryLocale, EmptyObjectWritesBothKeys) {
  EXPECT_EQ(round_trip<CompatAdvisoryLocale>("{}"), R"({"title":"","body":""})");
}

TEST(FeedList, MalformedElementsAreDropped) {
  const auto list = json::parse(R"([{"key":"a","status":"removed","removable":true}, 5,
                                    {"key":"b"}, {"key":"c","status":"missing","removable":false}])");
  const auto keys = read_feed_list<CompatStaleKey>(list);
  // The number and the element with only a key are dropped. The status "missing" survives because
  // status takes free text.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, "a");
  EXPECT_EQ(keys[1].key, "c");
  // A list with nothing usable and a value that is no list both give an empty result.
  EXPECT_TRUE(read_feed_list<CompatStaleKey>(json::parse("[1,2]")).empty());
  EXPECT_TRUE(read_feed_list<CompatStaleKey>(json::parse("{}")).empty());
}

TEST(FeatureStageChange, Forms) {
  EXPECT_EQ(round_trip<FeatureStageChange>("{}"), "{}");
  EXPECT_EQ(round_trip<FeatureStageChange>(R"({"stage":"beta"})"), R"({"stage":"beta"})");
  EXPECT_EQ(round_trip<FeatureStageChange>(R"({"at":null,"stage":"beta","x":1})"), R"({"stage":"beta"})");
  // The first place in the array form is at, so one value sets the time and not the stage.
  EXPECT_EQ(round_trip<FeatureStageChange>(R"(["2025-01-01"])"), R"({"at":"2025-01-01"})");
  EXPECT_NE(refusal<FeatureStageChange>(R"({"at":"a","at":"b"})").find("duplicate field `at`"),
            std::string::npos);
}

}  // namespace
}  // namespace larkspan::codex_records
