// The tree simdjson builds of a request's bytes is the tree the Boost.JSON parser makes of them,
// kind for kind and member for member; a text it has any doubt about is left to that parser.
#include "proxy/core/body_tree_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "proxy/core/request_bytes.hpp"
#include "proxy/core/request_facts.hpp"

namespace {

namespace json = boost::json;
using larkspan::proxy::read_body_tree;

/// The text in a buffer with the room after it that the intake leaves.
std::string padded(std::string_view text) {
  std::string out;
  out.reserve(text.size() + larkspan::proxy::kRequestTextPadding);
  out.assign(text);
  return out;
}

std::optional<json::value> read(const std::string& text) {
  return read_body_tree(text.data(), text.size(), text.capacity(),
                        json::make_shared_resource<json::monotonic_resource>());
}

/// Equal as the parser made them: the same kinds (an int64 is not a uint64 or a double), the
/// members in the same order, and each object sized as the parser sized it.
::testing::AssertionResult same_tree(const json::value& a, const json::value& b,
                                     const std::string& at = "$") {
  if (a.kind() != b.kind())
    return ::testing::AssertionFailure()
           << at << ": " << json::to_string(a.kind()) << " against " << json::to_string(b.kind());
  switch (a.kind()) {
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size() || x.capacity() != y.capacity())
        return ::testing::AssertionFailure() << at << ": " << x.size() << "/" << x.capacity()
                                             << " members against " << y.size() << "/" << y.capacity();
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key())
          return ::testing::AssertionFailure() << at << ": key " << i->key() << " against " << j->key();
        if (auto r = same_tree(i->value(), j->value(), at + "." + std::string(i->key())); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size())
        return ::testing::AssertionFailure() << at << ": length " << x.size() << " against " << y.size();
      for (std::size_t i = 0; i < x.size(); ++i)
        if (auto r = same_tree(x[i], y[i], at + "[" + std::to_string(i) + "]"); !r) return r;
      return ::testing::AssertionSuccess();
    }
    case json::kind::double_: {
      const double p = a.get_double(), q = b.get_double();
      if (std::memcmp(&p, &q, sizeof p) != 0)
        return ::testing::AssertionFailure() << at << ": " << p << " against " << q;
      return ::testing::AssertionSuccess();
    }
    default:
      if (a != b)
        return ::testing::AssertionFailure()
               << at << ": " << json::serialize(a) << " against " << json::serialize(b);
      return ::testing::AssertionSuccess();
  }
}

std::string repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST(BodyTreeReader, BuildsTheTreeTheParserMakes) {
  const std::string long_text =
      repeat("line with \\\"quotes\\\" and a tab\\t, ", 40) + "\\u00e9\\ud83d\\ude00 end";
  const std::vector<std::string> texts = {
      "{}",
      "[]",
      R"({"a":[],"b":{},"c":[[],[{}]]})",
      " {\"a\" : 1 ,\"b\":\t[ true , false , null ] }\n\r\t",
      // Numbers of every kind the parser gives.
      "[0,-0,1,-1,123456789012345678,-123456789012345678,1234567890123456789,9223372036854775807,"
      "-9223372036854775808,9223372036854775808,18446744073709551615,18446744073709551616,"
      "-9223372036854775809,1.5,-0.0,0.0,1e400,-1e400,1e-400,1E2,1e+2,0.1,2.5e-3,123456789.123456789,"
      "5e-324,1.7976931348623157e308,4.9406564584124654e-324,0.30000000000000004]",
      R"({"max_output_tokens":128000,"temperature":0.7,"top_p":1,"n":-3})",
      // The parser rounds a long fraction by how much text follows it: near the end, and not.
      R"({"t":123456789.123456789})",
      R"({"t":-123456789.123456789,"u":0.1234567890123456789,"v":1.2345678901234567890123e-5})",
      R"([9007199254740993.0, 0.1234567890123456789, 12345678901234567890123456789.5])",
      // Escapes in values and keys, raw UTF-8, long strings across the reader's blocks.
      R"(["\n\t\\\"\/\b\f\r","\u0041\u00e9\u4e2d\ud83d\ude00","a\u0000b","","é中😀"])",
      R"({"a\nb":1,"\u00e9":2,"":3,"\"":4})",
      "{\"text\":\"" + long_text + "\",\"next\":\"" + long_text + "\"}",
      // A repeated key: the parser keeps the last value, in the object sized for all three.
      R"({"a":1,"b":2,"a":{"c":3,"c":[4]}})",
      R"({"input":[{"type":"message","role":"user","content":"x","role":"developer"}]})",
      // Nesting well inside what the reader follows.
      repeat("[", 150) + repeat("]", 150),
      repeat("{\"k\":", 150) + "1" + repeat("}", 150),
      // A Codex turn's shape.
      R"({"model":"gpt-5-codex","instructions":"You are Codex.\nBe brief.","input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>\n- sandbox\n</permissions instructions>"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/home/u/p</cwd>\n</environment_context>"},{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}]},{"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\",\"-la\"]}","call_id":"call_1"},{"type":"function_call_output","call_id":"call_1","output":"total 0\n"}],"tools":[{"type":"function","name":"shell","description":"Runs a command","strict":false,"parameters":{"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}},"timeout_ms":{"type":"number","minimum":0}},"required":["command"],"additionalProperties":false}},{"type":"custom","name":"apply_patch","format":{"type":"grammar","syntax":"lark","definition":"start: begin_patch hunk+ end_patch"}},{"type":"web_search"}],"tool_choice":"auto","parallel_tool_calls":false,"reasoning":{"effort":"medium","summary":"auto"},"store":false,"stream":true,"include":["reasoning.encrypted_content"],"prompt_cache_key":"0199a0b1-thread","text":{"verbosity":"low"}})",
  };
  for (const auto& raw : texts) {
    const std::string text = padded(raw);
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 256;
    const json::value expected = json::parse(text, ec, {}, options);
    ASSERT_FALSE(ec) << text;
    const auto tree = read(text);
    ASSERT_TRUE(tree) << "left to the parser: " << text;
    EXPECT_TRUE(same_tree(*tree, expected)) << text;
    EXPECT_EQ(json::serialize(*tree), json::serialize(expected)) << text;
    EXPECT_EQ(larkspan::proxy::parse_dropped_repeated_keys(*tree),
              larkspan::proxy::parse_dropped_repeated_keys(expected))
        << text;
  }
}

TEST(BodyTreeReader, LeavesToTheParserWhatItDoesNotTakeWhole) {
  const std::vector<std::string> texts = {
      // Not JSON.
      "",
      " ",
      "{",
      "{}x",
      "{} {}",
      "[1,]",
      R"({"a":tru})",
      "[01]",
      "[1.]",
      "[-]",
      "[1e]",
      "[+1]",
      R"({"a" 1})",
      R"({"a":1,})",
      "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\x"])",
      "[1] [2]",
      "[nul]",
      "[\"a",
      "{\"a\":\"\x01\"}",
      "[1 2]",
      R"({"a":1 "b":2})",
      "[NaN]",
      "[Infinity]",
      "{'a':1}",
      "[1]/*c*/",
      "\xEF\xBB\xBF{}",
      // JSON the parser reads, left to it: a scalar body, nesting deeper than followed.
      R"("text")",
      "42",
      "null",
      repeat("[", 250) + repeat("]", 250),
  };
  for (const auto& raw : texts) {
    const std::string text = padded(raw);
    EXPECT_FALSE(read(text)) << text;
  }
  // A buffer without simdjson's room after the text.
  const std::string tight = R"({"model":"gpt-5"})";
  std::string exact;
  exact.reserve(tight.size());
  exact.assign(tight);
  if (exact.capacity() < exact.size() + larkspan::proxy::kRequestTextPadding) {
    EXPECT_FALSE(read_body_tree(exact.data(), exact.size(), exact.capacity(), {}));
  }
}

}  // namespace
