/*
 * Checks exact output texts: what AppError::display gives for each kind of error, how json_text
 * writes numbers and indentation, and how the text helpers repair broken UTF-8 and trim blanks.
 */
#include "base/support/app_error.hpp"

#include <gtest/gtest.h>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan {
namespace {

TEST(AppErrorDisplay, EachKindFormatsItsFixedText) {
  struct Case {
    AppError error;
    std::string expected;
  };
  const Case cases[] = {
      {error::localized("settings.unreadable_not_saved", "无法保存", "Not saved"), "无法保存 (Not saved)"},
      {AppError::msg(""), ""},
      {AppError::http(404, "not found"), "HTTP 404: not found"},
      {AppError::io("/tmp/settings.json", "Permission denied (os error 13)"),
       "文件读写失败。\n路径：/tmp/settings.json\nPermission denied (os error 13)"},
      {AppError::config(""), "设置错误: "},
      {AppError::omo_config_not_found(), "OMO 设置文件不存在"},
      {AppError::all_providers_unavailable(), "所有模型服务已暂时停用，暂无可用服务。"},
      {AppError::no_providers_configured(), "请先设置模型服务。"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expected);
}

// The code is kept in its own field for callers to match on, while display() holds only the two
// messages.
TEST(AppErrorDisplay, LocalizedKeepsItsCodeOutOfTheText) {
  const AppError e = error::localized("codex.config.write_conflict", "冲突", "Conflict");
  EXPECT_EQ(e.code, "codex.config.write_conflict");
  EXPECT_EQ(e.display().find("codex.config"), std::string::npos);
}

TEST(JsonText, NumbersAndIndentation) {
  boost::json::value v = {{"a", 2.5}, {"b", 1}, {"c", boost::json::array{}}, {"d", {{"x", "q\"\n"}}}};
  EXPECT_EQ(json_text::compact(v), R"({"a":2.5,"b":1,"c":[],"d":{"x":"q\"\n"}})");
  EXPECT_EQ(json_text::pretty(v),
            "{\n  \"a\": 2.5,\n  \"b\": 1,\n  \"c\": [],\n  \"d\": {\n    \"x\": \"q\\\"\\n\"\n  }\n}");
  // A whole-valued double keeps its ".0", so it still reads back as a floating-point number; the
  // integer 1 above is written bare.
  EXPECT_EQ(json_text::compact(boost::json::value(3.0)), "3.0");
}

TEST(Text, LossyUtf8AndTrim) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb" would
  // be a single escape.
  EXPECT_EQ(text::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A character cut short is one replacement character; stray continuation bytes are one each.
  EXPECT_EQ(text::lossy_utf8("x\xE2\x82"), "x\xEF\xBF\xBD");
  EXPECT_EQ(text::lossy_utf8("\xE2\x82y\x80\x80"), "\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD");
  // After ED only 80 to 9F may follow, so A0 ends the sequence at once and each byte is replaced
  // by itself.
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate: three
  // E3 80 80 is U+3000, the ideographic space, so trimming covers more than ASCII blanks.
  EXPECT_EQ(text::trim("\xE3\x80\x80 home \t"), "home");
  EXPECT_EQ(text::trim("   "), "");
}

}  // namespace
}  // namespace larkspan
