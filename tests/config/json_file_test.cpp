// Reading JSON files and the canonical key order.
#include "base/config/json_file.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Checks a key sorter and a file reader for JSON. Sorting works on values in memory: each text is
// parsed, sorted and printed compactly, so a wrong key order shows as a text difference. Reading
// goes through files written into a temporary home, and each answer is either the parsed value or
// an error whose kind, path and source are compared.
TEST(SortJsonKeys, OrdersEveryObjectAndKeepsArrays) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"b":1,"a":{"d":1,"c":2},"ab":[{"z":1,"y":2}]})",
       R"({"a":{"c":2,"d":1},"ab":[{"y":2,"z":1}],"b":1})"},
      {R"([3,{"b":null,"a":true},1])", R"([3,{"a":true,"b":null},1])"},
      {R"({"B":1,"a":2,"_":3,"é":4,"e":5})", R"({"B":1,"_":3,"a":2,"e":5,"é":4})"},
      {R"({"abc":1,"ab":2,"":3})", R"({"":3,"ab":2,"abc":1})"},
      {R"("text")", R"("text")"},
      {R"(2.5)", R"(2.5)"},
      {R"({})", R"({})"},
  };
  // Keys are expected in byte order: "B" (0x42), "_" (0x5F), "a", "e", then "é", whose UTF-8 form
  // starts with 0xC3. A shorter key goes before one it begins, so "ab" precedes "abc".
  for (const auto& c : cases) {
    const json::value sorted = sort_json_keys(json::parse(c.input));
    EXPECT_EQ(json_text::compact(sorted), c.expected) << c.input;
  }
}

TEST(ReadJsonRecord, ParsesOrNamesTheFailure) {
  testing::TempHome home;
  const fs::path h = home.path();
  testing::write_file(h / "ok.json", R"({"port": 15721, "list": [1, 2]})");
  testing::write_file(h / "bad.json", "{\n  \"port\": ,\n}");
  testing::write_file(h / "trailing.json", "{} x");
  fs::create_directory(h / "dir.json");
  // In UTF-8 the byte 0xE9 must be followed by continuation bytes, and here a quote follows. The
  // expected kind is Io, not Json.
  testing::write_file(h / "latin1.json", "{\"a\":\"\xe9\"}");
  // These 100 levels exceed Boost.JSON's default depth limit of 32, so parsing with default
  // options would refuse them.
  testing::write_file(h / "deep.json", std::string(100, '[') + std::string(100, ']'));

  const auto good = read_json_record(h / "ok.json");
  ASSERT_TRUE(good.has_value()) << good.error().display();
  EXPECT_EQ(good->at("port").as_int64(), 15721);

  const auto missing = read_json_record(h / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "设置错误: 文件不存在: " + (h / "missing.json").string());

  const auto bad = read_json_record(h / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, AppErrorKind::Json);
  EXPECT_EQ(bad.error().path, (h / "bad.json").string());
  EXPECT_NE(bad.error().source.find("line 2 column 11"), std::string::npos) << bad.error().source;

  const auto trailing = read_json_record(h / "trailing.json");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, AppErrorKind::Json);

  const auto deep = read_json_record(h / "deep.json");
  EXPECT_TRUE(deep.has_value()) << deep.error().display();

  for (const char* unreadable : {"dir.json", "latin1.json"}) {
    const auto result = read_json_record(h / unreadable);
    ASSERT_FALSE(result.has_value()) << unreadable;
    EXPECT_EQ(result.error().kind, AppErrorKind::Io) << unreadable;
    EXPECT_EQ(result.error().path, (h / unreadable).string());
  }
}

}  // namespace
}  // namespace larkspan::config
