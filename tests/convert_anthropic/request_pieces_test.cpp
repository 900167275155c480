// Content blocks, tool definitions and the system text of converted requests.
#include <gtest/gtest.h>

#include "json_helpers.hpp"
#include "proxy/convert/anthropic/content_blocks.hpp"
#include "proxy/convert/anthropic/system_text.hpp"
#include "proxy/convert/anthropic/tool_schema.hpp"

namespace larkspan::proxy::anthropic {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;

struct BlockCase {
  const char* part;
  const char* expected;  // "" for none
};

TEST(ContentBlocks, ImageParts) {
  for (const auto& c : std::vector<BlockCase>{
           {R"({"type":"input_image","image_url":"DATA:image/png;base64,AAAA"})",
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
           {R"({"type":"input_image","image_url":"data:,AAAA"})",
            R"({"type":"image","source":{"type":"base64","media_type":"","data":"AAAA"}})"},
           {R"({"type":"input_image","image_url":"data:image/png;base64"})", ""},
           {R"({"type":"input_image","image_url":{"url":"HTTPS://x.test/a.png"},"detail":"high"})",
            R"({"type":"image","source":{"type":"url","url":"HTTPS://x.test/a.png"}})"},
           {R"({"type":"input_image","image_url":"ftp://x.test/a.png"})", ""},
           {R"({"type":"input_image","file_id":"file_1"})", ""},
           {R"({"type":"input_image","image_url":""})", ""},
           {R"("data:image/png;base64,AAAA")", ""},
       }) {
    auto block = image_block(J(c.part));
    EXPECT_EQ(block ? C(*block) : "", c.expected) << c.part;
  }
}

TEST(ContentBlocks, FileParts) {
  for (
      const auto& c : std::vector<BlockCase>{
          {R"({"type":"input_file","file_url":"https://x.test/r.pdf","filename":"r.pdf"})",
           R"({"type":"document","source":{"type":"url","url":"https://x.test/r.pdf"},"title":"r.pdf"})"},
          {R"({"type":"input_file","file_url":"HTTPS://x.test/r.pdf","file_data":"data:application/pdf;base64,QUJD"})",
           R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"QUJD"}})"},
          {R"({"type":"input_file","file_data":"data:application/pdf;base64,"})", ""},
          {R"({"type":"input_file","file_data":"data:application/pdf;base64,QUJD","filename":"report.pdf"})",
           R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"QUJD"},"title":"report.pdf"})"},
          {R"({"type":"input_file","file_data":"data:text/plain,QUJD","filename":""})",
           R"({"type":"document","source":{"type":"base64","media_type":"text/plain","data":"QUJD"}})"},
          {R"({"type":"input_file","file_data":"QUJD"})", ""},
          {R"({"type":"input_file","file_id":"file_1"})", ""},
      }) {
    auto block = document_block(J(c.part));
    EXPECT_EQ(block ? C(*block) : "", c.expected) << c.part;
  }
}

TEST(ContentBlocks, SendableTextIgnoresUnicodeWhiteSpace) {
  EXPECT_TRUE(is_sendable_text(" a "));
  EXPECT_FALSE(is_sendable_text(""));
  EXPECT_FALSE(is_sendable_text(" \t\n\u00a0\u3000"));
}

struct ToolCase {
  const char* tool;
  const char* expected;  // "" for no tool
};

TEST(ToolDefinitions, ChatToolsBecomeAnthropicTools) {
  for (
      const auto& c : std::vector<ToolCase>{
          {R"({"type":"function","function":{"name":"   "}})", ""},
          {R"({"type":"function"})", ""},
          {R"({"type":"function","function":{"name":" a ","parameters":{}}})",
           R"({"name":"a","input_schema":{"type":"object","properties":{}}})"},
          {R"({"type":"function","function":{"name":"a","parameters":null,"description":"d","strict":true}})",
           R"({"name":"a","input_schema":{"type":"object","properties":{}},"description":"d","strict":true})"},
          {R"({"type":"function","function":{"name":"a","parameters":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}}})",
           R"({"name":"a","input_schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}})"},
          {R"({"type":"function","function":{"name":"pick","parameters":{"anyOf":[{"type":"string"},{"$ref":"#/$defs/x"},{"$ref":"#"}],"$defs":{"x":{"type":"number"}}}}})",
           R"({"name":"pick","input_schema":{"type":"object","properties":{"arguments":{"anyOf":[{"type":"string"},{"$ref":"#/properties/arguments/$defs/x"},{"$ref":"#/properties/arguments"}],"$defs":{"x":{"type":"number"}}}},"required":["arguments"],"additionalProperties":false}})"},
          {R"({"type":"function","function":{"name":"u","parameters":{"$id":"U","oneOf":[{"$ref":"U"},{"$ref":"U#/$defs/a"},{"$ref":"U#name"},{"$id":"inner","$ref":"#/x"}]}}})",
           R"({"name":"u","input_schema":{"type":"object","properties":{"arguments":{"oneOf":[{"$ref":"U#/properties/arguments"},{"$ref":"U#/properties/arguments/$defs/a"},{"$ref":"U#name"},{"$id":"inner","$ref":"#/x"}]}},"required":["arguments"],"additionalProperties":false,"$id":"U"}})"},
          // Taking the $id out of an enveloped schema keeps the order of the rest.
          {R"({"type":"function","function":{"name":"v","parameters":{"$id":"V","title":"t","oneOf":[{"type":"string"}],"description":"d"}}})",
           R"({"name":"v","input_schema":{"type":"object","properties":{"arguments":{"title":"t","oneOf":[{"type":"string"}],"description":"d"}},"required":["arguments"],"additionalProperties":false,"$id":"V"}})"},
          {R"({"type":"function","function":{"name":"arr","parameters":{"type":"array","items":{"type":"string"}},"strict":"yes","description":3}})",
           R"({"name":"arr","input_schema":{"type":"object","items":{"type":"string"}}})"},
          {R"({"type":"function","function":{"name":"inner","parameters":{"type":"object","properties":{"x":{"anyOf":[{"$ref":"#/a"}]}}}}})",
           R"({"name":"inner","input_schema":{"type":"object","properties":{"x":{"anyOf":[{"$ref":"#/a"}]}}}})"},
      }) {
    auto tool = anthropic_tool_from_chat(J(c.tool));
    EXPECT_EQ(tool ? C(*tool) : "", c.expected) << c.tool;
  }
}

TEST(ToolDefinitions, EnvelopeIsTakenOffReplies) {
  using tool_schema::unwrap_arguments_envelope;
  EXPECT_EQ(C(*unwrap_arguments_envelope(true, "pick", J(R"({"arguments":{"a":1},"note":"x"})"))),
            R"({"a":1})");
  EXPECT_EQ(C(*unwrap_arguments_envelope(true, "pick", J(R"({"a":1})"))), R"({"a":1})");
  EXPECT_EQ(C(*unwrap_arguments_envelope(false, "pick", J(R"("x")"))), R"("x")");
  for (const char* bad : {R"({"arguments":"x"})", R"("x")"}) {
    auto r = unwrap_arguments_envelope(true, "pick", J(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(),
              "Format conversion error: Anthropic tool 'pick' returned an invalid arguments envelope");
  }
}

struct SystemCase {
  const char* request;
  const char* expected;  // "" for no system text
};

TEST(SystemText, InstructionsAndDeveloperItems) {
  for (
      const auto& c : std::vector<SystemCase>{
          {R"({"instructions":"  ","input":[{"role":"developer","content":[{"type":"input_text","text":" D "}]}]})",
           "D"},
          {R"({"instructions":" I ","input":[{"role":"system","content":[{"type":"input_image","image_url":"x"},{"type":"input_text","text":"S"}]}]})",
           "I\n\nS"},
          {R"({"input":[{"role":"system","content":[{"type":"Text","text":"no"}]},{"role":"assistant","content":"no"}]})",
           ""},
          {R"({"input":[{"role":"developer","content":"\n\nA\n\n"},{"role":"user","content":"u"},{"role":"developer","content":[{"type":"output_text","text":"B"},{"type":"text","text":"C"}]}]})",
           "A\n\nB\n\nC"},
          {R"({"instructions":"I","input":"hello"})", "I"},
      }) {
    auto request = J(c.request);
    auto& o = request.get_object();
    auto text = system_text(o.if_contains("instructions"), o.if_contains("input"));
    EXPECT_EQ(text.value_or(""), c.expected) << c.request;
  }
}

}  // namespace
}  // namespace larkspan::proxy::anthropic
