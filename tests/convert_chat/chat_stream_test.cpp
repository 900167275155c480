// The Chat stream converter: event sequences for text, reasoning, tool calls,
// failures and byte splits, read back from the frames it writes.
#include <gtest/gtest.h>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "convert_chat/stream_frames.hpp"
#include "support/scoped_env.hpp"

namespace json = boost::json;
namespace tc = larkspan::proxy::convert;
using larkspan::testing::convert_chunks;
using larkspan::testing::Frame;
using larkspan::testing::names_of;
using larkspan::testing::ScopedEnv;
using larkspan::testing::sse_data;

namespace {

// Feeds the Chat stream converter hand-written SSE chunks and checks the Responses events that
// come out. A test builds its chunks with delta, convert_chunks runs them through a new converter
// and parses the written frames, and the assertions read the last frame through terminal_response.
// expect_items_closed checks the pairing of added and done items and compares them with the final
// output list. Tools have to be registered in the fixture's table before the conversion that needs
// them; the fixture is built anew for each test, so registrations do not carry over.
class ChatStream : public ::testing::Test {
 protected:
  // The tests compare error messages word for word in English. In the POSIX order LC_ALL outranks
  // LC_MESSAGES, which outranks LANG, so a value in either of the other two would override the one
  // given here.
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  ScopedEnv all_{"LC_ALL", std::nullopt};
  ScopedEnv messages_{"LC_MESSAGES", std::nullopt};
  tc::ChatToolTable tools_;
};

// Both arguments are pasted in as raw JSON without escaping, so a finish reason has to bring its
// own quotes: "\"stop\"" gives "finish_reason":"stop", while the default gives a bare null. The
// fixed id and created values come back in the assertions as "resp_chatcmpl-9" and 7.
std::string delta(std::string_view delta_json, std::string_view finish = "null") {
  return sse_data(R"({"id":"chatcmpl-9","model":"m","created":7,"choices":[{"index":0,"delta":)" +
                  std::string(delta_json) + R"(,"finish_reason":)" + std::string(finish) + "}]}");
}

// Returns a reference into the last frame, so the vector must be non-empty and must outlive the
// result. Assigning new frames to the same variable ends the life of a reference taken earlier.
const json::value& terminal_response(const std::vector<Frame>& frames) {
  return frames.back().data.at("response");
}

// Every "output_item.done" closes an announced item of the same type. A
// completed reply closes all of them but the calls it dropped for a blank name;
// a failed one leaves what it did not complete open, and does not list it.
void expect_items_closed(const std::vector<Frame>& frames) {
  // Items announced but not yet done, keyed by output_index, which ties a done frame to its added
  // frame.
  std::map<std::int64_t, json::value> open;
  for (const auto& f : frames) {
    if (f.name == "response.output_item.added") {
      open[f.data.at("output_index").as_int64()] = f.data.at("item");
    } else if (f.name == "response.output_item.done") {
      auto it = open.find(f.data.at("output_index").as_int64());
      // A done frame without an earlier added frame stops the check here. ASSERT returns from this
      // helper only, so the calling test runs on.
      ASSERT_NE(it, open.end());
      EXPECT_EQ(it->second.at("type"), f.data.at("item").at("type"));
      // Erasing the entry makes a second done frame for the same index fail the lookup above.
      open.erase(it);
    }
  }
  const auto& last = frames.back().name;
  EXPECT_TRUE(last == "response.completed" || last == "response.failed") << last;
  for (const auto& [index, item] : open) {
    // After a completed reply, an item may stay open only if it has a name that is blank once
    // trimmed. A message or reasoning item left open has no such name and fails here.
    if (last == "response.completed") {
      const auto* name = item.as_object().if_contains("name");
      EXPECT_TRUE(name && name->is_string() && larkspan::text::trim(name->as_string()).empty())
          << "left open: " << larkspan::json_text::compact(item);
    }
    // Runs for both outcomes: the final output must not list the id of an item that is still open.
    for (const auto& listed : frames.back().data.at("response").at("output").as_array())
      EXPECT_NE(listed.at("id"), item.at("id")) << "listed but never completed";
  }
  // The comparison of order and content below applies to completed replies only.
  if (last != "response.completed") return;
  // The completed output repeats closed items exactly as their frames carried
  // them, in output-index order (dropped calls are closed but not listed).
  std::map<std::int64_t, std::string> done;
  for (const auto& f : frames) {
    if (f.name == "response.output_item.done") {
      // The map sorts by output_index, so the order in which the done frames arrived does not
      // matter here.
      done[f.data.at("output_index").as_int64()] = larkspan::json_text::compact(f.data.at("item"));
    }
  }
  // Matches the output as a subsequence of the closed items. With closed items R, A, B, an output
  // of R, B passes: R matches, A is skipped, B matches. An output of B, R fails, because the
  // cursor has already passed R.
  auto next = done.begin();
  for (const auto& item : frames.back().data.at("response").at("output").as_array()) {
    const std::string text = larkspan::json_text::compact(item);
    while (next != done.end() && next->second != text) ++next;
    ASSERT_NE(next, done.end()) << "not among the closed items, in order: " << text;
    // Stepping past the match keeps one closed item from vouching for two listed ones.
    ++next;
  }
}

}  // namespace

// The usage chunk comes after the chunk with finish_reason and has an empty choices array. Its
// numbers must still reach response.completed, so that event cannot go out as soon as the finish
// reason is read.
TEST_F(ChatStream, TextReplyFollowsTheResponsesEventGrammar) {
  auto frames = convert_chunks(
      {delta(R"({"role":"assistant","content":"Hel"})"), delta(R"({"content":"lo"})", "\"stop\""),
       sse_data(R"({"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
       "data: [DONE]\n\n"},
      tools_);
  EXPECT_EQ(names_of(frames),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  const auto& response = terminal_response(frames);
  EXPECT_EQ(response.at("id").as_string(), "resp_chatcmpl-9");
  EXPECT_EQ(response.at("status").as_string(), "completed");
  EXPECT_EQ(response.at("created_at").as_int64(), 7);
  EXPECT_EQ(response.at("output").at(0).at("id").as_string(), "resp_chatcmpl-9_msg");
  EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text").as_string(), "Hello");
  // The chunk gives no total and no reasoning count: the total is the sum, 10 + 5 = 15, and the
  // missing reasoning tokens are reported as 0.
  EXPECT_EQ(
      larkspan::json_text::compact(response.at("usage")),
      R"({"input_tokens":10,"output_tokens":5,"total_tokens":15,"output_tokens_details":{"reasoning_tokens":0}})");
  EXPECT_EQ(frames[0].data.at("response").at("status").as_string(), "in_progress");
}

TEST_F(ChatStream, EndingsWithoutFinishReason) {
  struct Case {
    std::vector<std::string> chunks;
    std::string last_event;
    std::string status;
    std::string detail;  // incomplete reason or error type
    // Whether response.created must be the first frame. It is false where the stream fails before
    // any chunk with content arrives.
    bool created;
  };
  // Without a finish_reason the result depends on what came before: an empty stream fails as
  // truncated, while one that already carried text ends as response.completed with status
  // "incomplete". The event name alone therefore does not tell whether the reply is whole.
  const Case cases[] = {
      {{"data: [DONE]\n\n"}, "response.failed", "failed", "stream_truncated", false},
      {{}, "response.failed", "failed", "stream_truncated", false},
      {{delta(R"({"content":"partial"})")}, "response.completed", "incomplete", "max_output_tokens", true},
      {{delta(R"({"content":"x"})", "\"length\"")},
       "response.completed",
       "incomplete",
       "max_output_tokens",
       true},
      {{delta(R"({"content":"x"})", "\"content_filter\"")},
       "response.completed",
       "incomplete",
       "content_filter",
       true},
      {{delta(R"({"content":"x"})", "\"insufficient_system_resource\"")},
       "response.failed",
       "failed",
       "upstream_aborted",
       true},
      // A last event the upstream never closes with a blank line is not read.
      {{delta(R"({"content":"x"})"), R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       "response.completed",
       "incomplete",
       "max_output_tokens",
       true},
  };
  for (const auto& c : cases) {
    auto frames = convert_chunks(c.chunks, tools_);
    // front() and back() below need at least one frame, even for the case that feeds no chunks at
    // all.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().name, c.last_event);
    const auto& response = terminal_response(frames);
    EXPECT_EQ(response.at("status").as_string(), c.status);
    // The detail column is read from two places: error.type for a failed reply,
    // incomplete_details.reason for an incomplete one.
    if (c.status == "failed") {
      EXPECT_EQ(response.at("error").at("type").as_string(), c.detail);
    } else {
      EXPECT_EQ(response.at("incomplete_details").at("reason").as_string(), c.detail);
    }
    // Comparing the two booleans checks both directions: created must be there when expected and
    // absent when not.
    EXPECT_EQ(frames.front().name == "response.created", c.created);
    expect_items_closed(frames);
  }
  auto truncated = convert_chunks({"data: [DONE]\n\n"}, tools_);
  // The failure stands alone, with no response.created or response.in_progress before it.
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_EQ(terminal_response(truncated).at("error").at("message").as_string(),
            "Upstream Chat Completions stream ended before sending finish_reason");
  // A finish reason the converter does not know fails the reply even though text has arrived, and
  // the message quotes the reason.
  auto aborted = convert_chunks({delta(R"({"content":"x"})", "\"weird\"")}, tools_);
  EXPECT_EQ(terminal_response(aborted).at("error").at("message").as_string(),
            "Upstream ended the response with unexpected finish_reason: weird");
}

TEST_F(ChatStream, ThinkBlocksAndReasoningDeltas) {
  struct Case {
    std::vector<std::string> contents;
    std::string reasoning;  // empty: no reasoning item
    std::string text;       // empty: no message item
  };
  // In order: a tag split over three deltas; white space dropped before the opening tag and after
  // the closing one; a prefix that turns out not to be the tag, so all held text comes back with
  // its leading space; a block that is never closed and counts wholly as reasoning; and an empty
  // block, which yields no reasoning item.
  const Case cases[] = {
      {{"<th", "ink>plan", "</think>Answer"}, "plan", "Answer"},
      {{"  <think>plan</think>\n\nAnswer"}, "plan", "Answer"},
      {{" <thi", "s is it"}, "", " <this is it"},
      {{"<think>never closed"}, "never closed", ""},
      {{"<think></think>", "after"}, "", "after"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chunks;
    // Going through the JSON serializer escapes the line breaks in the contents, which delta would
    // otherwise paste in raw.
    for (const auto& text : c.contents)
      chunks.push_back(delta(json::serialize(json::object{{"content", text}})));
    chunks.push_back(delta("{}", "\"stop\""));
    auto frames = convert_chunks(chunks, tools_);
    expect_items_closed(frames);
    const auto& output = terminal_response(frames).at("output").as_array();
    // Counts the items expected so far, so reasoning must come before the message. For "plan" and
    // "Answer" it ends at 2, for an unclosed block at 1.
    std::size_t i = 0;
    if (!c.reasoning.empty()) {
      ASSERT_GT(output.size(), i);
      EXPECT_EQ(output[i].at("type").as_string(), "reasoning");
      EXPECT_EQ(output[i].at("summary").at(0).at("text").as_string(), c.reasoning);
      ++i;
    }
    if (!c.text.empty()) {
      ASSERT_GT(output.size(), i);
      EXPECT_EQ(output[i].at("content").at(0).at("text").as_string(), c.text);
      ++i;
    }
    // An empty item sent in place of an absent one would make the output longer than the count.
    EXPECT_EQ(output.size(), i) << c.contents.front();
  }
  // Nothing goes out while a split "<think>" tag is undecided.
  larkspan::proxy::chat::stream::ChatStreamConverter converter(tools_);
  // The converter is driven by hand and the body is not ended, so the buffer holds just what this
  // one chunk caused.
  std::string out;
  converter.feed(delta(R"({"content":"<th"})"), out);
  auto frames = larkspan::testing::parse_frames(out);
  EXPECT_EQ(names_of(frames), (std::vector<std::string>{"response.created", "response.in_progress"}));

  // Reasoning deltas open the reasoning item first; text closes it.
  frames = convert_chunks({delta(R"({"reasoning_content":"think "})"), delta(R"({"reasoning":"more"})"),
                           delta(R"({"content":"done"})", "\"stop\"")},
                          tools_);
  // Frames 0 and 1 are response.created and response.in_progress, so the first item is announced
  // at index 2. The two field names, reasoning_content and reasoning, feed the same summary:
  // "think " and "more" join into "think more".
  EXPECT_EQ(names_of(frames)[2], "response.output_item.added");
  EXPECT_EQ(frames[2].data.at("item").at("id").as_string(), "rs_resp_chatcmpl-9");
  EXPECT_EQ(terminal_response(frames).at("output").at(0).at("summary").at(0).at("text").as_string(),
            "think more");
}

TEST_F(ChatStream, ParallelToolCallsSplitAcrossChunks) {
  // Only "shell" is registered. The call to "read" is not in the table and must still come through
  // with its id and arguments.
  tools_.register_tool("shell", {"shell", std::nullopt, tc::ChatToolEntry::Kind::Function}, json::object{});
  // The fragments of the two calls are interleaved. Only the first fragment of a call has its id
  // and name; later ones are matched by index alone.
  std::vector<std::string> chunks = {
      delta(R"({"reasoning_content":"need files"})"),
      delta(
          R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"shell","arguments":""}}]})"),
      delta(R"({"tool_calls":[{"index":1,"id":"call_b","function":{"name":"read","arguments":"{\"pa"}}]})"),
      delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\": "}}]})"),
      delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"th\":\"x\"}"}}]})"),
      delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ls\", \"a\": 1}"}}]})"),
      delta("{}", "\"tool_calls\""),
      "data: [DONE]\n\n",
  };
  // The same stream whole, and cut into 7-byte pieces.
  std::string whole;
  for (const auto& c : chunks) whole += c;
  std::vector<std::string> pieces;
  // Seven bytes is shorter than any event here, so the cuts fall inside field names, JSON strings
  // and escapes, and the converter has to hold partial lines between calls. substr shortens the
  // last piece.
  for (std::size_t i = 0; i < whole.size(); i += 7) pieces.push_back(whole.substr(i, 7));
  // Both inputs must satisfy the same assertions, which makes the result independent of how the
  // bytes were divided.
  for (const auto* input : {&chunks, &pieces}) {
    auto frames = convert_chunks(*input, tools_);
    expect_items_closed(frames);
    // Keyed by item id, so the interleaved fragments of the two calls are joined separately.
    std::map<std::string, std::string> deltas;
    std::map<std::string, std::string> done;
    for (const auto& f : frames) {
      if (f.name == "response.function_call_arguments.delta")
        deltas[std::string(f.data.at("item_id").as_string())] += f.data.at("delta").as_string();
      if (f.name == "response.function_call_arguments.done")
        done[std::string(f.data.at("item_id").as_string())] = f.data.at("arguments").as_string();
    }
    // The deltas repeat the upstream text as it came, spaces and key order included. The done
    // event has the same object rewritten compactly with sorted keys, so joined deltas and final
    // arguments can differ as text while being equal as JSON.
    EXPECT_EQ(deltas["fc_call_a"], "{\"cmd\": \"ls\", \"a\": 1}");
    EXPECT_EQ(done["fc_call_a"], R"({"a":1,"cmd":"ls"})");
    EXPECT_EQ(deltas["fc_call_b"], R"({"path":"x"})");
    const auto& response = terminal_response(frames);
    EXPECT_EQ(response.at("status").as_string(), "completed");
    const auto& output = response.at("output").as_array();
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0].at("type").as_string(), "reasoning");
    // The call item also carries the turn's reasoning text in reasoning_content, besides the
    // separate reasoning item at output 0.
    EXPECT_EQ(
        larkspan::json_text::compact(output[1]),
        R"({"id":"fc_call_a","type":"function_call","status":"completed","call_id":"call_a","name":"shell","arguments":"{\"a\":1,\"cmd\":\"ls\"}","reasoning_content":"need files"})");
    EXPECT_EQ(output[2].at("call_id").as_string(), "call_b");
    EXPECT_EQ(output[2].at("arguments").as_string(), R"({"path":"x"})");
  }
}

// Index 0 has its id and arguments from the start but gets its name in the last chunk. Announcing
// calls as they become complete would give c1, c0.
TEST_F(ChatStream, CallsAreAnnouncedInIndexOrderAndNamelessOnesDropped) {
  // Index 1 is complete first but waits for index 0.
  auto frames = convert_chunks(
      {delta(R"({"tool_calls":[{"index":0,"id":"c0","function":{"arguments":"{}"}}]})"),
       delta(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"b","arguments":"{}"}}]})"),
       delta(R"({"tool_calls":[{"index":0,"function":{"name":"a"}}]})", "\"tool_calls\"")},
      tools_);
  std::vector<std::string> added;
  for (const auto& f : frames)
    if (f.name == "response.output_item.added")
      added.push_back(std::string(f.data.at("item").at("call_id").as_string()));
  EXPECT_EQ(added, (std::vector<std::string>{"c0", "c1"}));
  expect_items_closed(frames);

  struct Case {
    std::vector<std::string> chunks;
    std::string last;
    std::string status;
  };
  // The first call has neither id nor name. The second has a name of two spaces, which is not
  // empty but is blank once trimmed. The third has a proper name and no arguments.
  const std::string nameless = delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":1}"}}]})");
  const std::string blank_named = delta(R"({"tool_calls":[{"index":0,"id":"c9","function":{"name":"  "}}]})");
  const std::string valid = delta(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"ok"}}]})");
  // Dropping a call fails the reply only when no usable call remains: with the valid call beside
  // it the reply completes. A "length" finish is the exception, where the nameless call alone
  // gives an incomplete reply and no failure.
  const Case cases[] = {
      {{nameless, delta("{}", "\"tool_calls\"")}, "response.failed", "failed"},
      {{nameless, valid, delta("{}", "\"tool_calls\"")}, "response.completed", "completed"},
      {{nameless, delta("{}", "\"length\"")}, "response.completed", "incomplete"},
      {{blank_named, delta("{}", "\"stop\"")}, "response.failed", "failed"},
      // The blank name was announced (it is not empty) and is dropped at the finish without a done event.
      {{blank_named, valid, delta("{}", "\"tool_calls\"")}, "response.completed", "completed"},
  };
  for (const auto& c : cases) {
    frames = convert_chunks(c.chunks, tools_);
    EXPECT_EQ(frames.back().name, c.last);
    EXPECT_EQ(terminal_response(frames).at("status").as_string(), c.status);
    expect_items_closed(frames);
  }
  // The call whose name is blank was announced and gets nothing more.
  frames = convert_chunks({blank_named, valid, delta("{}", "\"tool_calls\"")}, tools_);
  // Counts frames that carry a whole item with this call_id. A done frame would carry one too and
  // raise the count to 2.
  std::size_t blank_frames = 0;
  for (const auto& f : frames) {
    const auto* item = f.data.as_object().if_contains("item");
    if (item && item->at("call_id") == "c9") ++blank_frames;
  }
  EXPECT_EQ(blank_frames, 1u) << "only its response.output_item.added";
  frames = convert_chunks({nameless, delta("{}", "\"tool_calls\"")}, tools_);
  // One call was dropped and none was left, hence the 1 in the message below.
  EXPECT_EQ(terminal_response(frames).at("error").at("type").as_string(), "upstream_tool_call_dropped");
  EXPECT_EQ(
      terminal_response(frames).at("error").at("message").as_string(),
      "Upstream returned 1 tool call(s) without a function name, leaving no usable tool call in this turn");

  // A named call without an id gets "call_" and its index at the finish.
  frames = convert_chunks(
      {delta(R"({"tool_calls":[{"index":0,"function":{"name":"ls"}}]})", "\"tool_calls\"")}, tools_);
  EXPECT_EQ(terminal_response(frames).at("output").at(0).at("call_id").as_string(), "call_0");
  // The call never received arguments, and the item shows an empty JSON object in place of an
  // empty string.
  EXPECT_EQ(terminal_response(frames).at("output").at(0).at("arguments").as_string(), "{}");
}

TEST_F(ChatStream, CustomAndToolSearchCalls) {
  // The registered kind decides the form of the output item: Custom gives a custom_tool_call whose
  // input is the plain text inside the "input" key, ToolSearch a tool_search_call whose arguments
  // are a JSON object.
  tools_.register_tool("apply_patch", {"apply_patch", std::nullopt, tc::ChatToolEntry::Kind::Custom},
                       json::object{});
  tools_.register_tool("tool_search", {"tool_search", std::nullopt, tc::ChatToolEntry::Kind::ToolSearch},
                       json::object{});
  auto frames = convert_chunks(
      {delta(
           R"({"tool_calls":[{"index":0,"id":"p1","function":{"name":"apply_patch","arguments":"{\"input\":"}}]})"),
       delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"*** Begin\"}"}}]})"),
       delta(
           R"({"tool_calls":[{"index":1,"id":"s1","function":{"name":"tool_search","arguments":"{\"query\":\"git\"}"}}]})",
           "\"tool_calls\"")},
      tools_);
  expect_items_closed(frames);
  std::vector<std::string> names = names_of(frames);
  // The arguments arrive in two fragments, {"input": and "*** Begin"}, but make a single input
  // delta.
  EXPECT_EQ(std::count(names.begin(), names.end(), "response.custom_tool_call_input.delta"), 1);
  for (const auto& f : frames) {
    // The JSON wrapper around the custom input must not leak out as function-call argument deltas
    // for that item.
    if (f.name == "response.function_call_arguments.delta") {
      EXPECT_NE(f.data.at("item_id").as_string(), "ctc_p1");
    }
    if (f.name == "response.custom_tool_call_input.done") {
      EXPECT_EQ(f.data.at("input").as_string(), "*** Begin");
    }
  }
  const auto& output = terminal_response(frames).at("output");
  EXPECT_EQ(output.at(0).at("type").as_string(), "custom_tool_call");
  EXPECT_EQ(output.at(0).at("id").as_string(), "ctc_p1");
  EXPECT_EQ(output.at(1).at("type").as_string(), "tool_search_call");
  // Were the arguments a string, the compact form would be quoted and escaped, so this also checks
  // that they are an object.
  EXPECT_EQ(larkspan::json_text::compact(output.at(1).at("arguments")), R"({"query":"git"})");
}

TEST_F(ChatStream, FailuresLeaveUnfinishedItemsOpen) {
  // An error chunk after text and an announced call: the reasoning item was
  // completed by the text; the message and the call were not, and stay open.
  auto frames = convert_chunks({delta(R"({"reasoning_content":"r"})"), delta(R"({"content":"partial"})"),
                                delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"ls"}}]})"),
                                sse_data(R"({"error":{"message":"quota","type":"rate_limit"}})"),
                                delta(R"({"content":"never"})", "\"stop\"")},
                               tools_);
  // The list ends at response.failed: the chunk after the error, with more text and a "stop", adds
  // no frame. No done event follows for the message or the call.
  EXPECT_EQ(names_of(frames),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added",
                "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
                "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                "response.output_item.done", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_item.added", "response.failed"}));
  expect_items_closed(frames);
  const auto& response = terminal_response(frames);
  EXPECT_EQ(frames.back().name, "response.failed");
  EXPECT_EQ(response.at("error").at("message").as_string(), "quota");
  EXPECT_EQ(response.at("error").at("type").as_string(), "rate_limit");
  ASSERT_EQ(response.at("output").as_array().size(), 1u);  // only the reasoning item was completed
  EXPECT_EQ(response.at("output").at(0).at("type").as_string(), "reasoning");

  // A transport error.
  larkspan::proxy::chat::stream::ChatStreamConverter converter(tools_);
  std::string out;
  converter.feed(delta(R"({"content":"a"})"), out);
  // fail writes the terminal event itself; the converter counts as ended without a call to end.
  converter.fail("connection reset", out);
  EXPECT_TRUE(converter.ended());
  frames = larkspan::testing::parse_frames(out);
  expect_items_closed(frames);
  EXPECT_EQ(names_of(frames),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.failed"}));
  // The message was announced and had text, but it was not completed, so the failed response lists
  // nothing.
  EXPECT_TRUE(terminal_response(frames).at("output").as_array().empty());
  EXPECT_EQ(terminal_response(frames).at("error").at("message").as_string(),
            "Stream error: connection reset");
  EXPECT_EQ(terminal_response(frames).at("error").at("type").as_string(), "stream_error");

  // An event named "error" fails the stream with the default text.
  frames = convert_chunks({"event: error\ndata: {}\n\n"}, tools_);
  // The data of the event is an empty object with no message to quote.
  EXPECT_EQ(terminal_response(frames).at("error").at("message").as_string(),
            "upstream error event in SSE stream");
}

/// A JSON object nesting `levels` levels: {"a":{"a":...1...}}.
std::string nested(int levels) {
  std::string text;
  // nested(2) gives {"a":{"a":1}}. The count must not be negative, since it is converted to an
  // unsigned length below.
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

// JSON past the parse's limit is no noise to skip (what it carried would be lost without a
// word): a chunk nesting 257 levels fails the reply, one of 256 levels is read.
TEST_F(ChatStream, AChunkNestingPastTheParseLimitFailsTheReply) {
  // The wrapper adds four levels around the nested value: the root object, the choices array, the
  // choice and the delta object. So 252 levels make 256, the last depth that is read, and 253 make
  // 257.
  auto chunk = [](int levels) { return delta(R"({"content":"ok","x":)" + nested(levels) + "}"); };
  auto read = convert_chunks({chunk(252), delta(R"({})", "\"stop\"")}, tools_);
  EXPECT_EQ(read.back().name, "response.completed");
  EXPECT_EQ(terminal_response(read).at("output").at(0).at("content").at(0).at("text").as_string(), "ok");

  // The ordinary text before and the "stop" after the deep chunk do not rescue the reply.
  auto failed =
      convert_chunks({delta(R"({"content":"ok"})"), chunk(253), delta(R"({})", "\"stop\"")}, tools_);
  EXPECT_EQ(failed.back().name, "response.failed");
  // The text has the same "Stream error: " prefix and the error the same type as a transport error
  // given to fail.
  EXPECT_EQ(terminal_response(failed).at("error").at("message").as_string(),
            "Stream error: The upstream reply nests deeper than 256 levels");
  EXPECT_EQ(terminal_response(failed).at("error").at("type").as_string(), "stream_error");
}

TEST_F(ChatStream, SseFramingDetails) {
  // CRLF separators, comments, an unparsable chunk skipped, events after [DONE] ignored.
  auto frames =
      convert_chunks({": keep-alive\r\n\r\n", "data: {not json}\r\n\r\n", delta(R"({"content":"ok"})"),
                      "data: [DONE]\n\n" + delta(R"({"content":"late"})")},
                     tools_);
  // No finish_reason arrives in this stream; the text alone makes it end as response.completed.
  // The check that matters is the next one: the text must be "ok" without "late".
  EXPECT_EQ(frames.back().name, "response.completed");
  EXPECT_EQ(terminal_response(frames).at("output").at(0).at("content").at(0).at("text").as_string(), "ok");

  // A multi-byte character split between two reads.
  std::string chunk = delta(R"({"content":"é✓"})", "\"stop\"");
  // In UTF-8 "é" is the two bytes C3 A9. Cutting just after C3 leaves half a character at the end
  // of the first read, which must be kept until the second brings A9.
  auto cut = chunk.find("\xC3") + 1;
  frames = convert_chunks({chunk.substr(0, cut), chunk.substr(cut)}, tools_);
  EXPECT_EQ(terminal_response(frames).at("output").at(0).at("content").at(0).at("text").as_string(), "é✓");
}
