/*
 * Checks the helpers that describe a body for logs and error texts without spilling it: a summary
 * with headers, size and a guessed kind, a shortener that squeezes whitespace, and the sniffers
 * for HTML and server-sent events. The tests share no state and compare plain strings, so a change
 * of wording in a summary shows up here.
 */
#include "proxy/relay/body_text.hpp"

#include <gtest/gtest.h>

using namespace larkspan::proxy::relay;

TEST(BodyText, Summary) {
  EXPECT_EQ(
      body_summary(std::nullopt, std::nullopt, ""),
      "(content-type: <none>; content-encoding: <none>; body-bytes: 0; body-kind: empty; content omitted)");
  // The 14 is the length of the body in bytes.
  EXPECT_EQ(body_summary("application/json", std::nullopt, R"({"choices":[]})"),
            "(content-type: application/json; content-encoding: <none>; body-bytes: 14; body-kind: "
            "json-like; content "
            "omitted)");
  struct Case {
    // The gzip case passes an explicit length of 4 because its last byte is zero, and a plain
    // literal would end at three bytes.
    std::string body;
    const char* kind;
  } cases[] = {{"<!DOCTYPE HTML><html>", "html"},
               {"\xEF\xBB\xBF  data: x", "sse"},
               {std::string("\x1f\x8b\x08\x00", 4), "binary-or-encoded"},
               {"abc\xEF\xBF\xBD", "binary-or-encoded"},
               {"plain words", "text"},
               {"  [1]", "json-like"}};
  for (const auto& c : cases)
    EXPECT_NE(body_summary("t", "gzip", c.body).find(std::string("body-kind: ") + c.kind), std::string::npos)
        << c.body;
  // A header value holding a control byte is shown as if the header were absent.
  EXPECT_NE(body_summary("bad\x01value", std::nullopt, "x").find("content-type: <none>"), std::string::npos);
}

// The limit counts characters after runs of whitespace became one space: "a b c" is five, so 5
// cuts nothing. A limit of 2 would leave "a " and the space is dropped too. Chinese characters
// count as one each, not three bytes.
TEST(BodyText, CompactLogText) {
  EXPECT_EQ(compact_log_text("a  b\nc", 3), "a b…(truncated)");
  EXPECT_EQ(compact_log_text("a  b\nc", 2), "a…(truncated)");
  EXPECT_EQ(compact_log_text("a  b\nc", 5), "a b c");
  EXPECT_EQ(compact_log_text("  lead and trail  ", 100), "lead and trail");
  EXPECT_EQ(compact_log_text("中文字符", 2), "中文…(truncated)");
}

TEST(BodyText, Sniffing) {
  EXPECT_TRUE(looks_like_html("\xEF\xBB\xBF\xEF\xBB\xBF  \n<html>"));
  // A "<" deeper in the text doesn't make it HTML; it has to come first after byte order marks and
  // blanks.
  for (const char* no : {"", "   ", "\xEF\xBB\xBF", R"({"a":"<"})"}) EXPECT_FALSE(looks_like_html(no)) << no;
  for (const char* yes : {"data: x", "event: e", "id: 1", "retry: 5", ": comment", "\n\ndata:"})
    EXPECT_TRUE(looks_like_sse(yes)) << yes;
  EXPECT_FALSE(looks_like_sse("{\"data\":1}"));
}
