// Responses input items to Anthropic messages.
#include "proxy/convert/anthropic/message_assembly.hpp"

#include <gtest/gtest.h>

#include "json_helpers.hpp"
#include "proxy/convert/anthropic/carriers.hpp"
#include "proxy/convert/responses_tools.hpp"

namespace larkspan::proxy::anthropic {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;

// The result is dereferenced unchecked, so the block passed in must be one that the encoder
// accepts, such as a thinking block with a non-empty signature.
std::string thinking_carrier(const char* block) { return *encode_thinking_carrier(J(block)); }

// One row of the table: the input is the text of a JSON array of Responses items, and the name is
// printed when the row fails.
struct Case {
  std::string name;
  std::string input;
  std::string expected;  // compact JSON of the messages, or "error: <display text>"
};

// The tool table starts empty for each call, so the expected messages depend on the items alone
// and not on declared tools. Errors are folded into the returned string, which lets one comparison
// cover both outcomes. The input must parse to an array.
std::string convert(const std::string& input) {
  convert::ChatToolTable tools;
  auto r = responses_to_anthropic_messages(J(input).get_array(), tools);
  if (!r) return "error: " + r.error().display();
  return C(*r);
}

// Consecutive items of one role collect in one message, and the position inside it depends on the
// kind of block. In an assistant turn, thinking moves to the front even when its item came last,
// as in text, call, reasoning. In a user turn, tool results go before text that arrived earlier.
// Items that yield no block make no message, so blank text or foreign reasoning alone gives an
// empty array. Pairing is not checked at this stage: the output of a dropped incomplete call still
// becomes a tool_result.
TEST(MessageAssembly, ItemsBecomeMessages) {
  const std::string carrier = thinking_carrier(R"({"type":"thinking","thinking":"plan","signature":"sig"})");
  // Only the prefix is swapped and the payload stays the same, so this carrier must yield the same
  // thinking block as the first one.
  const std::string sibling =
      "fennick-anthropic-thinking-v1:" + carrier.substr(kThinkingCarrierPrefix.size());
  // Bad arguments are treated in two ways: text that is not JSON, or is empty, replays as {},
  // while valid JSON of another type, such as [1,2], fails the whole conversion. An enveloped call
  // id is unpacked to toolu_01 and {"a":1} is wrapped again as {"arguments":{"a":1}}; its output
  // gets the same id, so the pair still matches. The padded id is only cleaned: its 24 characters,
  // with = turned into an underscore, plus a separator make the 25 that substr skips to reach the
  // suffix. An absent output is replaced by the text of the item itself, an empty one stays empty.
  const std::vector<Case> cases =
      {
          {"string content", R"([{"role":"user","content":"hi"}])",
           R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
          {"developer skipped, user texts merge",
           R"([{"role":"user","content":"a"},{"role":"developer","content":"d"},{"role":"user","content":[{"type":"input_text","text":"b"}]}])",
           R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
          {"assistant text then two calls, outputs in order",
           R"([{"role":"user","content":"go"},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"},
           {"type":"function_call","call_id":"c2","name":"g","arguments":""},
           {"type":"function_call_output","call_id":"c1","output":"r1"},
           {"type":"function_call_output","call_id":"c2","output":"r2"}])",
           R"([{"role":"user","content":[{"type":"text","text":"go"}]},{"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"c1","name":"f","input":{"a":1}},{"type":"tool_use","id":"c2","name":"g","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1"},{"type":"tool_result","tool_use_id":"c2","content":"r2"}]}])"},
          {"result goes before the user text it follows",
           R"([{"role":"user","content":"text"},{"type":"function_call_output","call_id":"c1","output":"r"}])",
           R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r"},{"type":"text","text":"text"}]}])"},
          {"thinking goes to the head of its turn",
           R"([{"role":"assistant","content":"x"},{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},{"type":"reasoning","summary":[],"encrypted_content":")" +
               carrier + R"("}])",
           R"([{"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig"},{"type":"text","text":"x"},{"type":"tool_use","id":"c1","name":"f","input":{}}]}])"},
          {"sibling carrier", R"([{"type":"reasoning","encrypted_content":")" + sibling + R"("}])",
           R"([{"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig"}]}])"},
          {"foreign reasoning dropped",
           R"([{"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"gAAAA"},{"type":"reasoning","summary":[]}])",
           "[]"},
          {"invalid arguments replay as empty",
           R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{bad"}])",
           R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}])"},
          {"array arguments fail",
           R"([{"type":"function_call","call_id":"c","name":"f","arguments":"[1,2]"}])",
           "error: Invalid request: Function call arguments for 'f' must be a JSON object"},
          {"enveloped call id restores the envelope",
           R"([{"type":"function_call","call_id":"call_lk_ae1_dG9vbHVfMDE","name":"pick","arguments":"{\"a\":1}"},{"type":"function_call_output","call_id":"call_lk_ae1_dG9vbHVfMDE","output":"ok"}])",
           R"([{"role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"pick","input":{"arguments":{"a":1}}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"ok"}]}])"},
          {"padded envelope id is an ordinary id",
           R"([{"type":"function_call","call_id":"call_lk_ae1_dG9vbHVfMDE=","name":"pick","arguments":"{}"}])",
           R"([{"role":"assistant","content":[{"type":"tool_use","id":"call_lk_ae1_dG9vbHVfMDE__)" +
               std::string(sanitize_tool_use_id("call_lk_ae1_dG9vbHVfMDE=")).substr(25) +
               R"(","name":"pick","input":{}}]}])"},
          {"id fallback and Read pages",
           R"([{"type":"function_call","id":"fc_1","name":"Read","arguments":"{\"path\":\"a\",\"pages\":\"\"}"}])",
           R"([{"role":"assistant","content":[{"type":"tool_use","id":"fc_1","name":"Read","input":{"path":"a"}}]}])"},
          {"custom and tool-search calls",
           R"([{"type":"custom_tool_call","call_id":"k1","name":"apply_patch","input":"*** Begin"},{"type":"custom_tool_call","call_id":"k2","name":"apply_patch"},{"type":"tool_search_call","call_id":"s1","arguments":{"q":"x"}}])",
           R"([{"role":"assistant","content":[{"type":"tool_use","id":"k1","name":"apply_patch","input":{"input":"*** Begin"}},{"type":"tool_use","id":"k2","name":"apply_patch","input":{"input":""}},{"type":"tool_use","id":"s1","name":"tool_search","input":{"q":"x"}}]}])"},
          {"error marker in output parts",
           R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"[larkspan:tool-result-error]"},{"type":"input_text","text":"boom"}]}])",
           R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"boom"}],"is_error":true}]}])"},
          {"output absent or empty",
           R"([{"type":"function_call_output","call_id":"c"},{"type":"function_call_output","call_id":"d","output":""}])",
           R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"{\"call_id\":\"c\",\"type\":\"function_call_output\"}"},{"type":"tool_result","tool_use_id":"d","content":""}]}])"},
          {"blank and empty messages make nothing",
           R"([{"role":"user","content":[]},{"role":"user","content":[{"type":"input_text","text":"  "},{"type":"text","text":"skipped"}]},{"role":"user","content":" \n"}])",
           "[]"},
          {"incomplete call dropped, its output kept",
           R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{}","status":"incomplete"},{"type":"function_call_output","call_id":"c","output":"r"}])",
           R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r"}]}])"},
          {"refusal, images and files",
           R"([{"role":"assistant","content":[{"type":"refusal","refusal":"no"}]},{"role":"user","content":[{"type":"input_image","image_url":"https://x.test/a.png"},{"type":"input_file","file_url":"https://x.test/a.pdf"},{"type":"input_image","file_id":"f"}]},{"type":"input_text","text":"t"}])", R"([{"role":"assistant","content":[{"type":"text","text":"no"}]},{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},{"type":"document","source":{"type":"url","url":"https://x.test/a.pdf"}},{"type":"text","text":"t"}]}])"},
          {"foreign compaction dropped",
           R"([{"type":"compaction","encrypted_content":"abc"},{"type":"compaction_trigger"}])", "[]"},
      };
  // EXPECT lets the remaining rows run after a mismatch. The comparison is on text, so the order
  // of members and blocks counts as much as their values.
  for (const auto& c : cases) EXPECT_EQ(convert(c.input), c.expected) << c.name;
}

// Images in a tool output must end up as blocks inside the tool_result, whether the output is an
// array of parts or a string that itself holds JSON. The error marker works differently in the two
// forms: as a part it is removed and sets is_error, as a plain string it is left as text.
TEST(MessageAssembly, ToolResultMediaBecomesNativeImages) {
  // The payload length is a multiple of four, so 9000 characters are complete base64 without
  // padding and stand for 6750 bytes.
  const std::string image = "data:image/png;base64," + std::string(9000, 'A');
  const std::string input =
      R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"shot"},{"type":"input_image","image_url":")" +
      image + R"("}]}])";
  // The path leads through the first message and its first block, the tool_result, to the content
  // nested in that block. If the conversion failed, the error text would not parse as JSON and the
  // test would fail here.
  auto messages = J(convert(input));
  const auto& content = messages.at(0).at("content").at(0).at("content").get_array();
  // This must stop the test on a mismatch, because the lines below index both elements.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(C(content[0]), R"({"type":"text","text":"shot"})");
  EXPECT_EQ(content[1].at("type").get_string(), "image");
  EXPECT_EQ(content[1].at("source").at("media_type").get_string(), "image/png");

  // A string output holding JSON with an image: the rewritten text, then the image block.
  boost::json::value parts =
      boost::json::array{boost::json::object{{"type", "input_text"}, {"text", "see"}},
                         boost::json::object{{"type", "input_image"}, {"image_url", image}}};
  // The parts are turned into text first, so the output member is a string with escaped JSON in it
  // and not an array. Serializing the whole item then escapes that text once more.
  boost::json::value item =
      boost::json::object{{"type", "function_call_output"}, {"call_id", "c"}, {"output", C(parts)}};
  auto string_output = J(convert(C(boost::json::array{item})));
  const auto& blocks = string_output.at(0).at("content").at(0).at("content").get_array();
  ASSERT_EQ(blocks.size(), 2u);
  // The rewritten JSON keeps a note where the image was, so the long base64 text need not be sent
  // as text next to the real image. Only the note is searched for, which leaves the rest of the
  // wording free.
  EXPECT_NE(std::string(blocks[0].at("text").get_string())
                .find("[larkspan: tool result media attached as native media]"),
            std::string::npos);
  EXPECT_EQ(blocks[1].at("type").get_string(), "image");

  // No media: a string output is sent as it is.
  EXPECT_EQ(
      convert(R"([{"type":"function_call_output","call_id":"c","output":"[larkspan:tool-result-error]"}])"),
      R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"[larkspan:tool-result-error]"}]}])");
}

}  // namespace
}  // namespace larkspan::proxy::anthropic
