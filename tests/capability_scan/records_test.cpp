#include "capability_scan/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/support/record.hpp"
#include "capability_scan/snapshot.hpp"

namespace larkspan::capability_scan {
namespace {

constexpr const char* kGatewayFacts =
    R"({"providerId":"p","providerName":"P","endpoint":"https://g/v1/responses","dialect":"responses",)"
    R"("current":true,"models":{"ok":true,"count":2},"bodyLimit":{}})";

std::string item_with(const std::string& detail, const std::string& extra = R"("live":false,)") {
  return R"({"items":[{"id":"x","checkedAt":5,"status":"ok",)" + extra + R"("detail":)" + detail + "}]}";
}

TEST(SnapshotReading, AcceptsAndRefusesAsTheFileRulesSay) {
  struct Case {
    std::string text;
    bool readable;
  };
  const std::string failed = R"({"kind":"failed","facts":{"error":"boom"}})";
  const Case cases[] = {
      {"{}", true},
      {R"({"items":[]})", true},
      {R"({"items":null})", false},
      {item_with(failed), true},
      {item_with(R"({"facts":{"error":"boom","more":1},"kind":"failed"})"), true},
      {item_with(R"({"x":1,"kind":"failed","y":[2],"facts":{"error":"boom"},"z":null})"), true},
      {item_with(R"({"kind":"failed","facts":["boom"]})"), false},
      {item_with(R"({"kind":"failed"})"), false},
      {item_with(R"({"facts":{"error":"boom"}})"), false},
      {item_with(R"({"kind":"failed","kind":"failed","facts":{"error":"boom"}})"), false},
      {item_with(R"({"kind":"nope","facts":{}})"), false},
      {item_with(R"(["failed",{"error":"boom"}])"), true},
      {item_with(R"(["failed"])"), false},
      {item_with(failed, ""), false},  // no "live"
      {R"({"items":[{"id":"x","checkedAt":1.5,"status":"ok","live":false,"detail":)" + failed + "}]}", false},
      {R"({"items":[{"id":"x","checkedAt":1e9,"status":"ok","live":false,"detail":)" + failed + "}]}", false},
      {R"({"items":[{"id":"x","checkedAt":9223372036854775808,"status":"ok","live":false,"detail":)" +
           failed + "}]}",
       false},
      {R"({"items":[{"id":"x","checkedAt":-1,"status":"ok","live":false,"detail":)" + failed + "}]}", true},
      {R"({"items":[{"id":"x","checkedAt":1,"status":"error","live":false,"detail":)" + failed + "}]}",
       false},
      {R"({"items":[["x",1,"warn",true,)" + failed + "]]}", true},
      {R"({"items":[["x",1,"warn",true]]})", false},
      {item_with(std::string(R"({"kind":"gateway","facts":)") + kGatewayFacts + "}"), true},
      {item_with(
           R"({"kind":"gateway","facts":{"providerId":"p","providerName":"P","endpoint":"","dialect":"chat","current":false,"imageRelay":null,"models":{"ok":true,"count":0},"bodyLimit":{}}})"),
       false},
      {item_with(
           R"({"kind":"gateway","facts":{"providerId":"p","providerName":"P","endpoint":"","dialect":"chat","current":false,"models":{"ok":true,"count":0}}})"),
       false},
      {item_with(
           R"({"kind":"gateway","facts":{"providerId":"p","providerName":"P","endpoint":"","dialect":"chat","current":false,"models":{"ok":true,"count":0},"bodyLimit":{"rungs":[[1,65536]]}}})"),
       false},
      {item_with(
           R"({"kind":"gateway","facts":{"providerId":"p","providerName":"P","endpoint":"","dialect":"chat","current":false,"models":{"ok":true,"count":0},"bodyLimit":{"rungs":[[1,2,3]]}}})"),
       false},
      {item_with(R"({"kind":"quorvel_calibration","facts":{"verdict":"unknown"}})"), false},
      {item_with(R"({"kind":"quorvel_calibration","facts":{"verdict":{"not_configured":null}}})"), true},
      {item_with(R"({"kind":"cli_quota","facts":{}})"), false},
      {item_with(
           R"({"kind":"cli_quota","facts":{"results":[{"id":"a","label":"A","outcome":"signed_in","elapsedMs":0}]}})"),
       false},
      {item_with(failed) + "x", false},
      {item_with(failed) + " \n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stored(c.text).has_value(), c.readable) << c.text;
  }
}

TEST(SnapshotReading, ErrorsNameWhatIsWrong) {
  auto bad_status = parse_stored(
      R"({"items":[{"id":"x","checkedAt":1,"status":"error","live":false,"detail":{"kind":"failed","facts":{"error":"b"}}}]})");
  ASSERT_FALSE(bad_status);
  EXPECT_NE(bad_status.error().text().find("skipped"), std::string::npos) << bad_status.error().text();
  auto no_live = parse_stored(item_with(R"({"kind":"failed","facts":{"error":"b"}})", ""));
  ASSERT_FALSE(no_live);
  EXPECT_NE(no_live.error().text().find("live"), std::string::npos) << no_live.error().text();
}

TEST(SnapshotWriting, FactsFirstReadsTheSameAndWritesKindFirst) {
  const auto swapped =
      parse_stored(item_with(std::string(R"({"facts":)") + kGatewayFacts + R"(,"kind":"gateway"})"));
  const auto ordered =
      parse_stored(item_with(std::string(R"({"kind":"gateway","facts":)") + kGatewayFacts + "}"));
  ASSERT_TRUE(swapped && ordered);
  EXPECT_EQ(*swapped, *ordered);
  const auto text = record::to_compact(*swapped);
  EXPECT_NE(text.find(R"("detail":{"kind":"gateway","facts":{"providerId":"p")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("imageRelay":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("bodyLimit":{"rungs":[],"ladderTop":0})"), std::string::npos) << text;
}

TEST(SnapshotWriting, BodyLimitRoundTripsMemberForMember) {
  const std::string limit =
      R"({"acceptedBytes":8404992,"rejectedBytes":25182208,"rungs":[[1064960,0],[8404992,0],[25182208,413]],"ladderTop":25182208})";
  auto read = record::from_text<BodyLimit>(limit);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(record::to_compact(*read), limit);
}

}  // namespace
}  // namespace larkspan::capability_scan
