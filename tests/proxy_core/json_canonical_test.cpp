/*
 * Pins the exact text of canonical JSON and of the hash, preview and shape messages that go with
 * it, then the helpers that find the model and usage in a stream of events. Most tests parse a
 * literal, call one function and compare the result byte for byte, so a change in number format,
 * key order or wording shows up here. The stream filters take raw event text, while the model
 * resolvers take events that are already parsed. No state is shared between the tests, and they
 * can run in any order.
 */
#include "proxy/core/json_canonical.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace larkspan::proxy::json_canonical;

TEST(CanonicalJson, SortsKeysAndWritesFixedNumberForms) {
  auto v = json::parse(R"({"b":1,"a":[true,null,{"d":"x","c":2.50}]})");
  EXPECT_EQ(write_canonical(v), R"({"a":[true,null,{"c":2.5,"d":"x"}],"b":1})");
  // Keys are ordered by their bytes, not by alphabet: "B" (0x42) comes before "a" (0x61), "a"
  // before the longer "aa", and "é" last because its first UTF-8 byte is 0xC3.
  auto keys = json::parse(R"({"a":1,"B":2,"aa":3,"é":4})");
  EXPECT_EQ(write_canonical(keys), R"({"B":2,"a":1,"aa":3,"é":4})");
}

TEST(CanonicalJson, Numbers) {
  // Integers and floating values stay apart: "100" is written as 100, but "1e2" becomes 100.0.
  // Plain notation holds up to 1e15 and down to 0.00001; 1e16 and 0.000001 switch to an exponent,
  // which carries a sign in both directions. 18446744073709551616 is one more than a 64-bit
  // unsigned integer can hold, so it is parsed as a double and loses digits.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1.0", "1.0"},
               {"100", "100"},
               {"1e2", "100.0"},
               {"1E+16", "1e+16"},
               {"0.000001", "1e-6"},
               {"0.00001", "0.00001"},
               {"-0.0", "-0.0"},
               {"1e15", "1000000000000000.0"},
               {"18446744073709551616", "1.8446744073709552e+19"},
               {"1.5e-7", "1.5e-7"},
               {"-12", "-12"},
               {"5e-324", "5e-324"},
               {"1.7976931348623157e308", "1.7976931348623157e+308"}};
  for (const auto& c : cases) EXPECT_EQ(write_canonical(json::parse(c.in)), c.out) << c.in;
}

TEST(CanonicalJson, StringEscapes) {
  json::value v = json::string("\t\x1f/é\"\\");
  EXPECT_EQ(write_canonical(v), "\"\\t\\u001f/é\\\"\\\\\"");
}

TEST(CanonicalJson, HashAndTextForms) {
  // A null pointer means there is no value at all, and it must not hash like an empty object,
  // which is checked next.
  EXPECT_EQ(canonical_hash(nullptr), "absent");
  json::value empty = json::object{};
  EXPECT_EQ(canonical_hash(&empty), "44136fa355b3678a");  // SHA-256("{}") first 8 bytes
  EXPECT_EQ(canonical_or_empty_object(""), "{}");
  EXPECT_EQ(canonical_or_empty_object("  "), "{}");
  EXPECT_EQ(canonical_or_empty_object("\n\n"), "{}");
  EXPECT_EQ(canonical_or_empty_object(R"( { "b" : 1, "a" : 2 } )"), R"({"a":2,"b":1})");
  // Text that does not parse comes back unchanged, so a cut-off object is neither repaired nor
  // replaced by {}.
  EXPECT_EQ(canonical_or_empty_object(R"({"a":)"), R"({"a":)");
  // Unlike canonical_or_empty_object, this function has no rule for blank text and returns it as
  // it came. Anything after a complete value, such as the " x" below, makes the whole text count
  // as not JSON.
  EXPECT_EQ(canonical_json_text("   "), "   ");
  EXPECT_EQ(canonical_json_text(R"({"a":1} x)"), R"({"a":1} x)");
  EXPECT_EQ(arguments_text(nullptr), "{}");
  // A default json::value is JSON null, which is a value and is written out as "null"; only the
  // null pointer above stands for missing arguments.
  json::value null;
  EXPECT_EQ(arguments_text(&null), "null");
  json::value empty_string = json::string("");
  EXPECT_EQ(arguments_text(&empty_string), "{}");
}

TEST(CanonicalJson, PreviewCountsCharacters) {
  // The preview holds 40 characters of the JSON text, with the quotes counted. 39 letters make 41
  // characters, so the closing quote is cut and "…" takes its place; 38 letters make exactly 40
  // and stay whole.
  std::string s39(39, 'x');
  EXPECT_EQ(value_preview(json::string(s39)), "\"" + s39 + "…");
  std::string s38(38, 'y');
  EXPECT_EQ(value_preview(json::string(s38)), "\"" + s38 + "\"");
}

TEST(CanonicalJson, ShapeChecks) {
  // The nodes refer to each other by plain pointers: nullable to non_empty, shape to nullable, obj
  // to shape. They are declared in that order and must live as long as check_shape uses them.
  ShapeNode non_empty{ShapeNode::Kind::NonEmptyString, {}};
  ShapeNode nullable{ShapeNode::Kind::Nullable, {}, &non_empty};
  ObjectShape shape{{"a", "b"}, {{"a", &nullable}}};
  ShapeNode obj{ShapeNode::Kind::Object, {}, nullptr, &shape};
  std::vector<ShapeError> errors;
  // The null under "a" passes because its node is nullable, so the missing "b" is the one error.
  // It is reported at the path of the object, as there is no "b" to point to.
  check_shape(errors, "/models/0", json::parse(R"({"a":null})"), obj);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, "/models/0");
  EXPECT_EQ(errors[0].message, "\"b\" is a required property");

  ShapeNode i32{ShapeNode::Kind::Int32, {}};
  // check_shape appends to the vector and does not clear it, so old errors have to go first; the
  // two calls that follow then leave two errors in call order.
  errors.clear();
  // 3000000000 is a whole number but exceeds 2147483647, the largest 32-bit signed value. 2.0
  // fails for another reason: it was parsed as a double, and its whole value does not make it an
  // integer.
  check_shape(errors, "/x", json::parse("3000000000"), i32);
  check_shape(errors, "/y", json::parse("2.0"), i32);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "3000000000 is outside the i32 range");
  EXPECT_EQ(errors[1].message, "2.0 is not an integer");

  ShapeNode one_of{ShapeNode::Kind::OneOf, {"list", "hide"}};
  errors.clear();
  check_shape(errors, "/v", json::parse(R"("x")"), one_of);
  // at() throws when the vector is empty, so a missing error fails the test instead of reading
  // past the end.
  EXPECT_EQ(errors.at(0).message, R"("x" is not one of ["list", "hide"])");
  errors.clear();
  check_shape(errors, "/e", json::parse(R"("")"), non_empty);
  EXPECT_EQ(errors.at(0).message, R"("" is shorter than 1 character)");
}

TEST(CanonicalJson, StreamModelsAndFilters) {
  std::vector<json::value> none;
  EXPECT_EQ(responses_stream_model(none, "fallback"), "fallback");
  // A failed response does not supply the model, even though its event names one.
  std::vector<json::value> failed{json::parse(R"({"type":"response.failed","response":{"model":"m1"}})")};
  EXPECT_EQ(responses_stream_model(failed, "fallback"), "fallback");
  std::vector<json::value> completed{
      json::parse(R"({"type":"response.created"})"),
      json::parse(R"({"type":"response.completed","response":{"model":"m2"}})")};
  EXPECT_EQ(responses_stream_model(completed, "fallback"), "m2");
  EXPECT_TRUE(is_responses_usage_event(R"({"type":"response.completed"})"));
  EXPECT_FALSE(is_responses_usage_event(R"({"type":"response.output_text.delta"})"));
  // The chat filter looks for the usage key only, so an event with a null usage still passes and
  // is left to the later parse.
  EXPECT_TRUE(is_chat_usage_event(R"({"usage":null})"));
}

// Each dialect's model resolver answers with its usage's model whenever that usage names one,
// so the relay may take the model from the usage it already parsed.
TEST(CanonicalJson, StreamModelIsTheUsagesModelWhenItNamesOne) {
  struct Case {
    const UsageDescriptor* descriptor;
    std::vector<const char*> events;
    const char* usage_model;
  };
  // The opening events name another model (m0 or c0) than the ones that carry the usage, so a
  // resolver that took the first model it met would fail.
  const std::vector<Case> cases = {
      {&responses_descriptor(),
       {R"({"type":"response.created","response":{"model":"m0"}})",
        R"({"type":"response.completed","response":{"model":"m2","usage":{"input_tokens":3,"output_tokens":1}}})"},
       "m2"},
      {&responses_descriptor(),
       {R"({"type":"response.created","response":{"model":"m0"}})",
        R"({"type":"response.incomplete","response":{"model":"m3","usage":{"input_tokens":1,"output_tokens":0}}})"},
       "m3"},
      {&chat_descriptor(),
       {R"({"model":"c0","choices":[{"delta":{"content":"x"}}]})",
        R"({"model":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"},
       "c1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<json::value> events;
    for (const char* text : cases[i].events) events.push_back(json::parse(text));
    const auto usage = cases[i].descriptor->parse_stream(events);
    // Both levels are checked before the dereference below: parse_stream may find no usage, and a
    // usage may name no model.
    ASSERT_TRUE(usage && usage->model) << "case " << i;
    EXPECT_EQ(*usage->model, cases[i].usage_model) << "case " << i;
    EXPECT_EQ(cases[i].descriptor->resolve_model(events, "fallback"), cases[i].usage_model) << "case " << i;
  }
}

// The Responses filter finds its words wherever they lie (within and across the blocks it
// reads at once, at the very end), and only whole words.
TEST(CanonicalJson, ResponsesFilterFindsItsWordsAtEveryOffset) {
  // The filler is full of false starts: a type that begins with "response. and an escaped quote
  // followed by u, so comparing only the first characters of a word would give false matches.
  const std::string filler =
      R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"ru\"u","r":1})";
  const std::string words[] = {R"("response.completed")", R"("response.incomplete")", R"("response.failed")",
                               R"("usage")"};
  // Each entry lacks something at one end of a word. The space before usage matters: the filler
  // cut before it may end in a quote, which would otherwise complete "usage" and make a real
  // match.
  const std::string near_misses[] = {R"("response.complete")",
                                     R"("usage)",
                                     R"( usage")",
                                     R"("response.failed)",
                                     R"("respons)",
                                     R"("u)",
                                     R"(")"};
  // The bound is inclusive so that the word is also placed after the last byte of the filler.
  for (std::size_t at = 0; at <= filler.size(); ++at) {
    for (const auto& word : words) {
      const std::string text = filler.substr(0, at) + word + filler.substr(at);
      EXPECT_TRUE(is_responses_usage_event(text)) << text;
      // Here the word stands at the very start and the rest of the filler shrinks with each round,
      // until at the last offset the text is the word alone.
      EXPECT_TRUE(is_responses_usage_event(text.substr(at))) << text.substr(at);
    }
    for (const auto& miss : near_misses) {
      // Nothing follows the near miss, so a search that reads on past the end of the text could be
      // caught here.
      EXPECT_FALSE(is_responses_usage_event(filler.substr(0, at) + miss)) << filler.substr(0, at) + miss;
    }
  }
  EXPECT_FALSE(is_responses_usage_event(""));
  EXPECT_FALSE(is_responses_usage_event(filler));
}
