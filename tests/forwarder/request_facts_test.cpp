// The facts read from a request's text answer each step's question as the step's own check on
// the tree does; texts the tree parser refuses are refused with its words.
#include "proxy/core/request_facts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "proxy/access_log/request_capture.hpp"
#include "proxy/convert/compaction.hpp"
#include "proxy/core/body_filter.hpp"
#include "proxy/core/client_body.hpp"
#include "proxy/core/request_part_memo.hpp"
#include "proxy/forward/call_output_guard.hpp"
#include "proxy/server/session.hpp"
#include "proxy/upstream/responses_preflight.hpp"

namespace {

namespace json = boost::json;
using larkspan::proxy::ClientBody;
using larkspan::proxy::ClientBodyPtr;
using larkspan::proxy::RequestFacts;

ClientBodyPtr read(const std::string& text) {
  auto body = ClientBody::read(text);
  EXPECT_TRUE(body) << text;
  return body ? *body : nullptr;
}

std::string repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

/// Bodies that take each step's check both ways, in the shapes Codex sends and around them.
const std::vector<std::string>& bodies() {
  static const std::vector<std::string> all = {
      // Plain and empty shapes.
      R"({})",
      R"([1,{"a":2}])",
      R"("text")",
      R"(42)",
      R"(null)",
      R"({"model":"gpt-5","stream":true,"input":"hi"})",
      R"({"model":7,"stream":"yes","prompt_cache_key":3,"metadata":"m"})",
      R"({"model":"","stream":false,"input":[]})",
      // Prompt facts: user texts, preambles, the working folder, the thread mark.
      R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /w\n\nbe kind"},{"type":"input_text","text":"<environment_context>\n  <cwd>/home/u/proj</cwd>\n</environment_context>"},{"type":"input_text","text":"  fix   the\nbug  "}]}],"prompt_cache_key":"  thread-1  "})",
      R"({"input":[{"role":"user","content":"first"},{"role":"assistant","content":"no"},{"role":"user","type":"message","content":[{"text":"last"},{"type":"input_image","text":"not text"}]}]})",
      R"({"input":[{"role":"user","type":"reasoning","content":"not a message"},{"role":"user","type":5,"content":"typed oddly"},{"role":"user","content":[{"type":"text","text":"<cwd> </cwd><cwd>/second</cwd>"}]}]})",
      R"({"input":[{"role":"user","content":"<image>x</image>"},{"role":"user","content":"<note>whole</note>"}],"metadata":{"session_id":"s-1234567890","thread_id":"t-1","user_id":"u_session_abc"}})",
      R"({"metadata":{"conversation_id":"c-1","thread_id":5},"prompt_cache_key":"   "})",
      // Private members where the filter looks and where it does not.
      R"({"model":"m","_larkspan_force_chat_dialect":true,"input":[]})",
      R"({"tools":[{"type":"function","parameters":{"_x":1,"properties":{"_id":{"type":"string","_y":2}}}}]})",
      R"({"tools":[{"type":"function","parameters":{"properties":{"_id":{"type":"string"}}}}]})",
      R"({"$defs":{"_a":{"_b":1}},"definitions":{"_c":{}}})",
      R"({"arguments":{"_k":1},"enum":[{"_e":1}],"arguments2":"x"})",
      R"({"input":[{"_p":1,"type":"message"}]})",
      R"({"input":{"_p":1}})",
      R"({"x":{"input":{"_p":1}}})",
      R"({"input":[{"type":"function_call_output","call_id":"c","output":{"_kept":1}}]})",
      R"({"input":[{"role":"user","content":[{"type":"input_text","text":"t","_part":1}]}]})",
      R"({"metadata":{"_m":1}})",
      R"({"a":[[1,{"b":{"_c":[]}}]]})",
      R"({"properties":{"_a":{"properties":{"_b":1},"_c":2}}})",
      // Tool results and their call ids.
      R"({"input":[{"type":"function_call_output","call_id":"c1","output":"ok"},{"type":"message"}]})",
      R"({"input":[{"type":"function_call_output","call_id":" ","output":"x"}]})",
      R"({"input":[{"type":"custom_tool_call_output","output":"x"}]})",
      R"({"input":[{"type":"function_call_output","call_id":7,"output":"x"}]})",
      R"({"input":[{"type":"function_call_output","namespace":"codex_app","name":"n","output":"hi"}]})",
      R"({"input":[{"type":"function_call","name":"no id is fine"}]})",
      // Compaction items and triggers.
      R"({"input":[{"type":"compaction","encrypted_content":"blob"},{"type":"compaction_trigger"}]})",
      R"({"input":[{"type":"compaction_trigger"},{"type":"message"}]})",
      R"({"input":[{"type":"compaction","encrypted_content":5}]})",
      R"({"input":[{"type":"compaction_trigger"},7]})",
      R"({"input":{"type":"compaction_trigger"}})",
      // Stored state and tools, for the stream-start check.
      R"({"store":false,"input":[]})",
      R"({"store":true})",
      R"({"store":false,"previous_response_id":null})",
      R"({"store":false,"background":null})",
      R"({"store":false,"background":false})",
      R"({"store":false,"conversation":"c"})",
      R"({"store":false,"input":[{"type":"reasoning","encrypted_content":"x"}]})",
      R"({"store":false,"input":[{"content":[{"type":"input_file","file_id":"f"}]}]})",
      R"({"store":false,"input":[{"type":"message","content":[{"type":"x","deep":[{"type":"item_reference"}]}]}]})",
      R"({"store":false,"input":[{"type":"item_reference","id":"i"}]})",
      R"({"store":false,"input":"plain","tools":[{"type":"custom"}]})",
      R"({"store":false,"tools":[{"type":"web_search"}]})",
      R"({"store":false,"tools":[{"type":"namespace","tools":[{"type":"function"},{"type":"namespace","tools":[]}]}]})",
      R"({"store":false,"tools":[{"type":"namespace"}]})",
      R"({"store":false,"tools":{}})",
      R"({"store":false,"tools":[]})",
      // Escapes in names and texts.
      R"({"mod\u0065l":"e\u0301","stre\u0061m":true,"input":[{"role":"\u0075ser","content":"caf\u00e9 \ud83d\ude00"}]})",
  };
  return all;
}

/// Each fact read from `text` answers as the check of its step on the tree.
void expect_facts_agree_with_tree(const std::string& text) {
  using namespace larkspan::proxy;
  core::Headers headers;
  headers.set("x-codex-turn-id", "turn-7");
  {
    const auto tree = json::parse(text);
    const auto body = read(text);
    ASSERT_TRUE(body && body->facts()) << text;
    const RequestFacts& f = *body->facts();
    EXPECT_FALSE(body->tree_built()) << text;

    const auto* o = tree.if_object();
    EXPECT_EQ(f.object, o != nullptr) << text;
    const auto* model = o ? o->if_contains("model") : nullptr;
    EXPECT_EQ(f.model,
              model && model->is_string() ? std::optional<std::string>(model->get_string()) : std::nullopt)
        << text;
    const auto* stream = o ? o->if_contains("stream") : nullptr;
    EXPECT_EQ(f.stream, stream && stream->is_bool() ? std::optional<bool>(stream->get_bool()) : std::nullopt)
        << text;

    EXPECT_EQ(f.private_params, body_filter::has_private_params(tree)) << text;
    EXPECT_EQ(f.stateless, responses_preflight::check_request(tree)) << text;
    EXPECT_EQ(f.tool_output_without_call_id, call_output_guard::needs_repair(tree)) << text;
    EXPECT_EQ(f.compaction_content, convert::may_expand_compaction_items(tree)) << text;
    EXPECT_EQ(f.compaction_trigger, convert::is_compaction_trigger(tree)) << text;

    const auto from_facts = access_log::prompt_info(f);
    const auto from_tree = access_log::prompt_info(tree);
    EXPECT_EQ(from_facts.project_dir, from_tree.project_dir) << text;
    EXPECT_EQ(from_facts.thread_id, from_tree.thread_id) << text;
    EXPECT_EQ(from_facts.thread_opener, from_tree.thread_opener) << text;
    EXPECT_EQ(from_facts.prompt_excerpt, from_tree.prompt_excerpt) << text;
    const auto turn_facts = access_log::log_turn_request(headers, from_facts);
    const auto turn_tree = access_log::log_turn_request(headers, tree);
    EXPECT_EQ(turn_facts.thread_id, turn_tree.thread_id) << text;
    EXPECT_EQ(turn_facts.project_dir, turn_tree.project_dir) << text;

    for (std::string_view app : {"codex", "grokbuild", "claude"}) {
      const auto by_facts = session::extract_session_id({}, f, app);
      const auto by_tree = session::extract_session_id({}, tree, app);
      EXPECT_EQ(by_facts.source, by_tree.source) << text;
      EXPECT_EQ(by_facts.client_provided, by_tree.client_provided) << text;
      if (by_tree.client_provided) {
        EXPECT_EQ(by_facts.session_id, by_tree.session_id) << text;
      }
    }
  }
}

TEST(RequestFacts, EachAnswerAgreesWithTheCheckOfItsStep) {
  for (const auto& text : bodies()) expect_facts_agree_with_tree(text);
}

TEST(RequestFacts, RepeatedKeysAreSeenWhereTheTreeKeepsOnlyTheLast) {
  const std::string many_keys = "{" + [] {
    std::string members;
    for (int i = 0; i < 40; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return members;
  }() + "\"k3\":0}";
  struct Case {
    std::string text;
    bool repeated;
  } cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"\u0061":2})", true},
      {R"({"x":{"a":{"b":1}},"y":{"a":{"b":1}}})", false},
      {R"({"input":[{"type":"message","type":"message"}]})", true},
      {R"({"tools":[{"type":"function","parameters":{"properties":{"p":{},"p":{}}}}]})", true},
      {R"([{"a":1},{"a":1}])", false},
      {many_keys, true},
      {"{" + many_keys.substr(1, many_keys.size() - 10) + "}", false},
  };
  for (const auto& c : cases) {
    const auto tree = json::parse(c.text);
    ASSERT_EQ(larkspan::proxy::parse_dropped_repeated_keys(tree), c.repeated) << c.text;
    const auto body = read(c.text);
    ASSERT_TRUE(body) << c.text;
    ASSERT_TRUE(body->bytes()) << c.text;
    EXPECT_EQ(body->bytes()->repeated_keys, c.repeated) << c.text;
    // Facts that saw a value the tree dropped never stand for the body; its tree is the last value's.
    EXPECT_EQ(body->facts() == nullptr, c.repeated) << c.text;
    EXPECT_EQ(body->tree(), tree) << c.text;
  }
}

TEST(RequestFacts, TextsThatAreNotJsonAreRefusedWithTheTreeParsersWords) {
  const std::string deep_ok = repeat("[", 250) + repeat("]", 250);
  const std::string too_deep = repeat("[", 300) + repeat("]", 300);
  const std::string texts[] = {
      "",
      " ",
      "{",
      "{}x",
      "{} {}",
      "[1,]",
      R"({"a":tru})",
      "01",
      "1.",
      "-",
      R"({"a" 1})",
      R"({"a":1,})",
      "\"\xff\"",
      R"("\ud800")",
      R"("\x")",
      "[1] [2]",
      "nul",
      "\"a",
      too_deep,
      "{\"a\":\"\x01\"}",
  };
  for (const auto& text : texts) {
    const auto tree = larkspan::proxy::parse_body_tree(text);
    const auto body = ClientBody::read(text);
    ASSERT_FALSE(tree) << text;
    ASSERT_FALSE(body) << text;
    EXPECT_EQ(body.error().detail, tree.error().detail) << text;
    EXPECT_TRUE(body.error().detail.starts_with("Failed to parse request body: ")) << body.error().detail;
  }
  // What the tree parser takes is taken, with or without facts: white space around the value,
  // numbers of any size, and nesting deeper than the facts reader follows (read as a tree).
  for (const std::string& text :
       {std::string(" {\"a\":1}\n\t"), std::string("[1e400, 18446744073709551616, -0.0]"), deep_ok}) {
    const auto tree = larkspan::proxy::parse_body_tree(text);
    ASSERT_TRUE(tree) << text;
    const auto body = ClientBody::read(text);
    ASSERT_TRUE(body) << text;
    EXPECT_EQ((*body)->tree(), *tree) << text;
  }
  ASSERT_TRUE(ClientBody::read(deep_ok));
  EXPECT_EQ((*ClientBody::read(deep_ok))->facts(), nullptr);
}

TEST(RequestFacts, ABufferWithoutRoomAfterItsTextIsReadAsWell) {
  // The intake leaves room after the text; a body decoded elsewhere may not have it.
  const std::string text = R"({"model":"gpt-5","stream":true})";
  for (std::size_t capacity : {text.size(), text.size() + 64, text.size() + 200}) {
    std::string buffer;
    buffer.reserve(capacity);
    buffer = text;
    const auto facts = larkspan::proxy::read_request_facts(buffer.data(), buffer.size(), buffer.capacity());
    ASSERT_TRUE(facts) << capacity;
    EXPECT_EQ(facts->model, "gpt-5");
    EXPECT_EQ(facts->stream, true);
  }
}

/// Items and tools as Codex sends them again with every turn, long enough to be kept.
struct Parts {
  std::string filler = repeat("lorem ipsum ", 12);
  std::string developer =
      R"({"type":"message","role":"developer","content":[{"type":"input_text","text":")" + filler + R"("}]})";
  std::string user_cwd =
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context><cwd>/home/u/first</cwd></environment_context>"},{"type":"input_text","text":"first )" +
      filler + R"("}]})";
  std::string user_plain = R"({"type":"message","role":"user","content":")" + filler + R"( second"})";
  std::string output_no_id = R"({"type":"function_call_output","output":")" + filler + R"("})";
  std::string compaction = R"({"type":"compaction","encrypted_content":")" + filler + R"("})";
  std::string trigger = R"({"type":"compaction_trigger","note":")" + filler + R"("})";
  std::string stored = R"({"type":"item_reference","id":")" + filler + R"("})";
  std::string private_member = R"({"type":"message","role":"assistant","_hidden":")" + filler + R"("})";
  std::string repeated =
      R"({"type":"message","role":"assistant","content":")" + filler + R"(","type":"message"})";
  std::string tools_plain =
      R"([{"type":"function","name":"exec","parameters":{"type":"object","properties":{"_cmd":{"type":"string","description":")" +
      filler + R"("}}}}])";
  std::string tools_private =
      R"([{"type":"function","name":"exec","parameters":{"type":"object","_x":1,"properties":{"cmd":{"description":")" +
      filler + R"("}}}}])";
  std::string tools_stateful = R"([{"type":"web_search","note":")" + filler + R"("}])";
};

std::string body_of(const std::vector<std::string>& items, const std::string& tools = "") {
  std::string out = R"({"model":"gpt-5","store":false,"input":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  out += "]";
  if (!tools.empty()) out += R"(,"tools":)" + tools;
  return out + "}";
}

TEST(RequestFacts, APartSentAgainAnswersAsWhenItWasFirstRead) {
  const Parts p;
  // The same parts in other bodies, places and orders: what depends on a part's place (the
  // first and last user texts, the trigger being last) follows the body it is in now.
  const std::vector<std::string> texts = {
      body_of({p.developer, p.user_cwd, p.user_plain}, p.tools_plain),
      body_of({p.developer, p.user_plain, p.user_cwd}, p.tools_plain),
      body_of({p.user_plain, p.developer}, p.tools_private),
      body_of({p.developer, p.user_cwd, p.output_no_id}, p.tools_stateful),
      body_of({p.compaction, p.user_plain, p.trigger}),
      body_of({p.trigger, p.compaction, p.user_plain}),
      body_of({p.developer, p.stored}, p.tools_plain),
      body_of({p.developer, p.private_member}),
      body_of({p.user_cwd, p.developer}, p.tools_plain),
      body_of({p.developer, p.user_cwd, p.user_plain}, p.tools_plain),
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) expect_facts_agree_with_tree(text);
  }
  // A repeated key in a kept part keeps the facts from standing for the body each time.
  for (int round = 0; round < 2; ++round) {
    const auto body = read(body_of({p.developer, p.repeated}));
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->bytes()->repeated_keys);
    EXPECT_EQ(body->facts(), nullptr);
  }
}

TEST(RequestFacts, APartThatDiffersInOneByteIsReadAgain) {
  const Parts p;
  // Alike in length and at the start, the middle and the end: they differ an eighth of the way in.
  auto with_member = [&](std::string_view name, std::string_view value) {
    std::string item = R"({"type":"message","role":"assistant",")" + std::string(name) + R"(":)" +
                       std::string(value) + R"(,"content":")" + p.filler + p.filler + p.filler + R"("})";
    return item;
  };
  const auto plain = with_member("xp", "1");
  const auto hidden = with_member("_p", "1");
  ASSERT_EQ(plain.size(), hidden.size());
  for (const auto& [first, second] : {std::pair{plain, hidden}, std::pair{hidden, plain}}) {
    expect_facts_agree_with_tree(body_of({p.developer, first}));
    expect_facts_agree_with_tree(body_of({p.developer, second}));
  }
  // The same bytes but one, which makes them JSON no parser takes: refused as the tree parser refuses.
  const auto broken = with_member("xp", "t");
  ASSERT_EQ(broken.size(), plain.size());
  expect_facts_agree_with_tree(body_of({plain}));
  const auto text = body_of({broken});
  const auto tree = larkspan::proxy::parse_body_tree(text);
  const auto body = ClientBody::read(text);
  ASSERT_FALSE(tree);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().detail, tree.error().detail);
}

TEST(RequestFacts, TheMemoKeepsWhatTheCurrentBodyUsesWithinItsBounds) {
  using larkspan::proxy::RequestPartFacts;
  using larkspan::proxy::RequestPartKind;
  using larkspan::proxy::RequestPartMemo;
  RequestPartMemo memo(
      RequestPartMemo::Limits{.bytes = 300, .entries = 3, .smallest_part = 16, .largest_part = 200});
  auto part = [](char c, std::size_t n) { return std::string(n, c); };
  auto keep = [&](const std::string& bytes, bool flag) {
    RequestPartFacts facts;
    facts.private_params = flag;
    return &memo.keep(RequestPartKind::InputItem, bytes, facts) != &facts;
  };
  memo.begin_body();
  EXPECT_FALSE(keep(part('s', 8), true));    // too small to be worth comparing
  EXPECT_FALSE(keep(part('l', 201), true));  // too large to keep
  EXPECT_TRUE(keep(part('a', 100), true));
  EXPECT_TRUE(keep(part('b', 100), false));
  EXPECT_TRUE(keep(part('c', 100), true));
  // Full, and everything kept is this body's: the next part is not kept.
  EXPECT_FALSE(keep(part('d', 100), true));
  EXPECT_EQ(memo.kept_bytes(), 300u);
  // The same bytes in another place are another part.
  EXPECT_EQ(memo.find(RequestPartKind::Tools, part('a', 100)), nullptr);

  memo.begin_body();
  ASSERT_NE(memo.find(RequestPartKind::InputItem, part('b', 100)), nullptr);
  EXPECT_FALSE(memo.find(RequestPartKind::InputItem, part('b', 100))->private_params);
  ASSERT_NE(memo.find(RequestPartKind::InputItem, part('c', 100)), nullptr);
  // Room is made from the part this body did not use.
  EXPECT_TRUE(keep(part('d', 100), false));
  EXPECT_EQ(memo.find(RequestPartKind::InputItem, part('a', 100)), nullptr);
  EXPECT_NE(memo.find(RequestPartKind::InputItem, part('b', 100)), nullptr);
  EXPECT_NE(memo.find(RequestPartKind::InputItem, part('d', 100)), nullptr);
  EXPECT_LE(memo.kept_bytes(), 300u);
  EXPECT_LE(memo.kept_parts(), 3u);
}

// A conversation longer than the memo holds: its first parts stay kept and the others are read
// each time (how long such a body takes is measured by the timed-bounds bench).
TEST(RequestFacts, ABodyLongerThanTheMemoKeepsItsFirstParts) {
  using larkspan::proxy::RequestPartFacts;
  using larkspan::proxy::RequestPartKind;
  using larkspan::proxy::RequestPartMemo;
  RequestPartMemo memo;
  std::vector<std::string> parts;
  for (int i = 0; i < 50'000; ++i)
    parts.push_back(R"({"type":"message","role":"user","content":")" + std::to_string(i) +
                    R"(: the words of one turn of the user"})");
  std::size_t found = 0;
  for (int body = 0; body < 2; ++body) {
    memo.begin_body();
    for (const auto& bytes : parts) {
      if (memo.find(RequestPartKind::InputItem, bytes)) {
        ++found;
        continue;
      }
      RequestPartFacts facts;
      (void)memo.keep(RequestPartKind::InputItem, bytes, facts);
    }
  }
  EXPECT_EQ(found, RequestPartMemo::Limits{}.entries);
  EXPECT_EQ(memo.kept_parts(), RequestPartMemo::Limits{}.entries);
}

}  // namespace
