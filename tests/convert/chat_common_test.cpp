// Shared Chat helpers: error reading, reasoning extraction, think blocks.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "support/scoped_env.hpp"

namespace common = larkspan::proxy::codex_chat_common;
namespace json = boost::json;
using larkspan::testing::ScopedEnv;

TEST(ChatCommon, ErrorCodeAndMessage) {
  ScopedEnv lang("LANG", "en_US.UTF-8");
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv msgs("LC_MESSAGES", std::nullopt);
  struct Case {
    const char* body;
    std::optional<std::string> code;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"type":"  ","code":429})", "429", "upstream error: 429"},
      {R"({"code":0})", std::nullopt, std::nullopt},
      {R"({"code":1.5})", "1.5", "upstream error: 1.5"},
      {R"({"code":" "})", std::nullopt, std::nullopt},
      {R"({"unknown":1})", std::nullopt, std::nullopt},
      {R"({"detail":"busy"})", std::nullopt, "busy"},
      {R"({"code":"quota"})", "quota", "upstream error: quota"},
      {R"({"message":" ","detail":"d","type":"rate_limit"})", "rate_limit", "d"},
      {R"(" keep spaces ")", std::nullopt, " keep spaces "},
      {R"(42)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.body);
    EXPECT_EQ(common::error_code_of(v), c.code) << c.body;
    EXPECT_EQ(common::error_message_of(v), c.message) << c.body;
  }
}

TEST(ChatCommon, MapErrorBody) {
  ScopedEnv lang("LANG", "en_US.UTF-8");
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv msgs("LC_MESSAGES", std::nullopt);
  auto r = common::map_error_body("ERROR", json::parse("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "upstream error event in SSE stream");
  EXPECT_FALSE(r->code);
  r = common::map_error_body("message", json::parse(R"({"error":{"message":"bad","code":"x"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "bad");
  EXPECT_EQ(r->code, "x");
  EXPECT_FALSE(common::map_error_body("message", json::parse(R"({"error":null})")));
  EXPECT_FALSE(common::map_error_body("", json::parse(R"({"choices":[]})")));
  EXPECT_FALSE(common::map_error_body("errors", json::parse(R"({})")));
}

TEST(ChatCommon, ReasoningShapes) {
  struct Case {
    const char* message;
    std::optional<std::string> reasoning;
  };
  const Case cases[] = {
      {R"({"reasoning_content":"a","reasoning":"b"})", "a"},
      {R"({"reasoning_content":" "})", " "},
      {R"({"reasoning_content":"","reasoning":"b"})", "b"},
      {R"({"reasoning":{"text":"t","summary":"s"}})", "t"},
      {R"({"reasoning_details":"raw"})", "raw"},
      {R"({"reasoning_details":[{"text":"one"},"bare",{"parts":[{"text":"two"}]}]})", "one\n\ntwo"},
      {R"({"reasoning_details":[1,"x"]})", std::nullopt},
      {R"({"reasoning_details":{"parts":[{"content":"c"},{"summary":"s"}]}})", "c\n\ns"},
      {R"({"content":"no reasoning"})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::reasoning_from_message(json::parse(c.message)), c.reasoning) << c.message;
  }
}

TEST(ChatCommon, SplitThinkTags) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view text;
    Split expected;
  };
  const Case cases[] = {
      {"  <think> plan </think>\n\n\tAnswer", Split({"plan", "Answer"})},
      {"<think></think>rest", Split({"", "rest"})},
      {"x<think>plan</think>Answer", std::nullopt},
      {"<think>unclosed", std::nullopt},
      {"\u3000<think>a</think> \u3000b", Split({"a", "\u3000b"})},
  };
  for (const auto& c : cases) EXPECT_EQ(common::split_think_tags(c.text), c.expected) << c.text;
}

TEST(ChatCommon, ReasoningContentOnItemsAndMessages) {
  json::object message;
  common::append_reasoning_content(message, "  ");
  EXPECT_FALSE(message.contains("reasoning_content"));
  common::append_reasoning_content(message, " first ");
  common::append_reasoning_content(message, "second");
  EXPECT_EQ(message.at("reasoning_content").as_string(), "first\n\nsecond");

  auto item = common::function_call_item("fc_1", "completed", "c1", "shell", "{\"a\":1}", " why ");
  EXPECT_EQ(
      larkspan::json_text::compact(item),
      R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"c1","name":"shell","arguments":"{\"a\":1}","reasoning_content":"why"})");
  auto plain = common::function_call_item("fc_1", "completed", "c1", "shell", "", " ");
  EXPECT_FALSE(plain.as_object().contains("reasoning_content"));
}

TEST(ChatCommon, BlankValuesAndCallIds) {
  for (const char* blank : {"null", "\" \"", "[]", "{}"})
    EXPECT_TRUE(common::is_blank_value(json::parse(blank)));
  for (const char* full : {"false", "0", "\"x\"", "[0]", "{\"a\":1}"}) {
    EXPECT_FALSE(common::is_blank_value(json::parse(full)));
  }
  EXPECT_EQ(common::call_id_of(json::parse(R"({"call_id":" c1 ","id":"i"})")), "c1");
  EXPECT_EQ(common::call_id_of(json::parse(R"({"id":"i"})")), "i");
  EXPECT_EQ(common::call_id_of(json::parse(R"({"call_id":5,"id":"i"})")), std::nullopt);
  EXPECT_EQ(common::call_id_of(json::parse(R"({"call_id":" "})")), std::nullopt);
}
