// Media in tool outputs: recognised in every shape, moved out with a short text
// left behind, long inline data elided.
#include "proxy/convert/tool_media.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "proxy/convert/local_summary.hpp"

namespace json = boost::json;
namespace media = larkspan::proxy::tool_media;
using larkspan::json_text::compact;

// Each shape is brought to one chat content part, or to none. The image rows run with the flag
// off, and the rows that yield a file or audio part run with it on.
TEST(ToolMedia, MediaParts) {
  struct Case {
    const char* value;
    bool all_media;
    const char* expected;  // empty: no media
  };
  // Raw data is given a data URL prefix from its MIME type, but data that is already a data URL is
  // not prefixed twice. An image whose media type is application/pdf is refused. An object without
  // a type counts only if its image_url is a data URL; a plain web address is not enough there,
  // though it is with type input_image. The detail "original" becomes "auto".
  const Case cases[] = {
      {R"({"type":"image","data":"QUJD","mimeType":"image/png"})", false,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"data:image/jpeg;base64,QQ"}})",
       false, R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QQ"}})"},
      {R"({"type":"image","source":{"media_type":"application/pdf","data":"QQ"}})", false, ""},
      {R"({"type":"input_image","image_url":"https://x/y.png","detail":"original"})", false,
       R"({"type":"image_url","image_url":{"url":"https://x/y.png","detail":"auto"}})"},
      {R"({"image_url":"https://x/y.png"})", false, ""},
      {R"({"image_url":"data:image/png;base64,QQ"})", false,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QQ"}})"},
      {R"({"type":"input_file","file_id":"f1","filename":"a.pdf"})", true,
       R"({"type":"file","file":{"file_id":"f1","filename":"a.pdf"}})"},
      {R"({"type":"input_file","file_id":"f1"})", false, ""},
      {R"({"type":"input_audio","input_audio":{"data":"QQ","format":"wav"}})", true,
       R"({"type":"input_audio","input_audio":{"data":"QQ","format":"wav"}})"},
  };
  for (const auto& c : cases) {
    auto part = media::media_part(json::parse(c.value), c.all_media);
    EXPECT_EQ(part ? compact(*part) : "", c.expected) << c.value;
  }
}

TEST(ToolMedia, OutputsLoseTheirMediaToTheCollectedParts) {
  // The object takes the place of a media part, and the plain "MOVED" takes the place of a string
  // that is media as a whole.
  const json::value replacement = json::object{{"type", "text"}, {"text", "MOVED"}};
  // A JSON text holding an image part and a long Base64 field.
  const std::string base64(20000, 'A');
  json::value output =
      json::string(R"([{"type":"input_image","image_url":"https://x/i.png"},{"blob":")" + base64 + R"("}])");
  json::array collected;
  // The result counts the parts moved out. Eliding the long blob is not counted, so one image and
  // one blob give 1.
  EXPECT_EQ(media::convert_tool_media_output(output, collected, true, replacement, "MOVED"), 1u);
  // The output was JSON text and is written back as JSON text. Its members come out with text
  // before type, although the replacement lists them the other way round.
  EXPECT_EQ(output.as_string(),
            R"([{"text":"MOVED","type":"text"},{"blob":"[larkspan: omitted 20000 bytes]"}])");
  ASSERT_EQ(collected.size(), 1u);

  // Data URLs inside strings: taken out from 8,192 bytes on.
  for (std::size_t size : {std::size_t{8191}, std::size_t{8192}}) {
    const std::string prefix = "data:image/png;base64,";
    // The limit applies to the whole string with its prefix. The prefix has 22 characters, so the
    // size of 8192 is reached with 8170 letters after it.
    json::value text = json::string(prefix + std::string(size - prefix.size(), 'Q'));
    json::array parts;
    const auto taken = media::replace_media(text, parts, true, replacement, "MOVED", true);
    EXPECT_EQ(taken, size == 8192 ? 1u : 0u);
    EXPECT_EQ(text.as_string() == "MOVED", size == 8192);
  }

  // No media: nothing changes, no note.
  json::value plain = json::string(R"({"b": 1, "a": 2})");
  json::array none;
  EXPECT_EQ(media::convert_tool_media_output(plain, none, true, replacement, "MOVED"), 0u);
  EXPECT_EQ(plain.as_string(), R"({"b": 1, "a": 2})");
  json::array parts;
  media::media_output_note(parts, "c1", none);
  EXPECT_TRUE(parts.empty());
  // The label names the call the media came from and goes in front. The call also empties the
  // collected list, so the list must be read before this point. With nothing collected, as above,
  // no label is added.
  media::media_output_note(parts, "c1", collected);
  EXPECT_EQ(compact(parts[0]), R"({"type":"text","text":"[larkspan: media output of tool call c1]"})");
  EXPECT_TRUE(collected.empty());
}

TEST(LocalSummary, OnlyThisProxysBlobsOpen) {
  // {"v":1,"summary":"did things","model":"m","ts":"2026-01-02T03:04:05+00:00"} in URL-safe
  // Base64 without padding; the same without "ts" does not open.
  EXPECT_EQ(
      larkspan::proxy::convert::decode_local_summary("lkz1."
                                                     "eyJ2IjoxLCJzdW1tYXJ5IjoiZGlkIHRoaW5ncyIsIm1vZGVsIjoibSI"
                                                     "sInRzIjoiMjAyNi0wMS0wMlQwMzowNDowNSswMDowMCJ9"),
      "did things");
  // Refused blobs give no value. Among them are one without the lkz1. prefix, the accepted blob
  // with a padding sign added, and a prefix with nothing behind it.
  for (std::string_view other :
       {"gAAAAABencrypted", "lkz1.eyJ2IjoxLCJzdW1tYXJ5IjoiZGlkIHRoaW5ncyIsIm1vZGVsIjoibSJ9",
        "lkz1."
        "eyJ2IjoxLCJzdW1tYXJ5IjoiZGlkIHRoaW5ncyIsIm1vZGVsIjoibSIsInRzIjoiMjAyNi0wMS0wMlQwMzowNDowNSswMDowMCJ9"
        "=",
        "lkz1.eyJ2IjoyLCJzdW1tYXJ5IjoieCJ9", "lkz1."}) {
    EXPECT_FALSE(larkspan::proxy::convert::decode_local_summary(other)) << other;
  }
}
