// The search model's event stream turned into the answer and its results: header blocks with
// their URL lines, citations and stray URL lines, the ids of the search's turn, and the three
// failures (error event, no search call, no text).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "english_home.hpp"
#include "tool_servers/alpha_search_bridge_answer.hpp"

namespace larkspan::tool_servers::alpha_search_bridge {
namespace {

namespace json = boost::json;

// Without a title the member is left out altogether, not set to an empty string, so a test can
// tell an untitled citation from one with a blank title.
json::value citation(std::string_view url, std::optional<std::string_view> title = std::nullopt) {
  json::object a{{"type", "url_citation"}, {"url", url}};
  if (title) a["title"] = *title;
  return a;
}

/// A completed response holding a search call and one message.
std::vector<json::value> answer_events(std::string_view text, json::array annotations = {},
                                       bool search_call = true) {
  // The search call comes before the message in the output; with search_call false only the
  // message is left, which the reader must refuse. The annotations belong to the text part, where
  // the citations are read from.
  json::array output;
  if (search_call) output.push_back(json::object{{"type", "web_search_call"}, {"status", "completed"}});
  json::object part{{"type", "output_text"}, {"text", text}, {"annotations", std::move(annotations)}};
  output.push_back(json::object{{"type", "message"}, {"content", json::array{std::move(part)}}});
  return {json::object{{"type", "response.created"}},
          json::object{{"type", "response.completed"},
                       {"response", json::object{{"output", std::move(output)}}}}};
}

// Comparing the compact text also fixes the order of members: a result from a header has title
// before url, while one from a citation or a stray URL line has url before title.
std::string results_text(const SearchAnswer& answer) { return json_text::compact(answer.results); }

TEST(SearchAnswer, HeaderBlocksTakeTheUrlLineWithinThreeLines) {
  // In the second row the URL is the fourth line below the header, past the reach of three, so it
  // becomes a result of its own: the header has id 3, the new one gets 3 + 1 = 4, and the line
  // just above it, "c", serves as its title. In the dagger row the literals are split because a
  // hex escape in C++ takes in every hex digit that follows it.
  const struct {
    const char* label;
    std::string text;
    std::string results;
  } cases[] = {
      {"URL two lines below", "[turn0search3] Example\nsummary\nURL: https://example.com/a\n",
       R"([{"type":"text_result","ref_id":"turn0search3","title":"Example","url":"https://example.com/a"}])"},
      {"URL four lines below is not the header's, but a stray line of its own",
       "[turn0search3] Example\na\nb\nc\nURL: https://example.com/a",
       R"([{"type":"text_result","ref_id":"turn0search3","title":"Example"},)"
       R"({"type":"text_result","ref_id":"turn0search4","url":"https://example.com/a","title":"c"}])"},
      {"URL in the header itself", "[turn0search0] (https://example.com/x)",
       R"([{"type":"text_result","ref_id":"turn0search0","title":"","url":"https://example.com/x"}])"},
      {"a blank inside the id is no header", "[turn0 search1] Nope\nsome text", "[]"},
      {"lenticular header with a dagger",
       "\xE3\x80\x90"
       "3\xE2\x80\xA0"
       "Docs page"
       "\xE3\x80\x91"
       "\nURL: https://docs.example.org/p",
       R"([{"type":"text_result","ref_id":"3","title":"Docs page","url":"https://docs.example.org/p"}])"},
      {"a URL line of another scheme gives nothing", "[turn0search0] T\nURL: ftp://example.com/file",
       R"([{"type":"text_result","ref_id":"turn0search0","title":"T"}])"},
      {"two headers with one id are two results",
       "[turn0search0] A\nURL: https://a.example\n[turn0search0] B",
       R"([{"type":"text_result","ref_id":"turn0search0","title":"A","url":"https://a.example"},)"
       R"({"type":"text_result","ref_id":"turn0search0","title":"B"}])"},
  };
  for (const auto& c : cases) {
    // The second argument is the turn number used for ids the reader makes up; ids written in a
    // header are kept as they are.
    auto answer = read_search_answer(answer_events(c.text), 0);
    ASSERT_TRUE(answer) << c.label << ": " << answer.error().display();
    EXPECT_EQ(results_text(*answer), c.results) << c.label;
  }
}

TEST(SearchAnswer, CitationsFollowTheHighestHeaderIdAndSkipSeenUrls) {
  // The first citation repeats the header's URL and the third repeats the second, so both are
  // skipped. The last has no title and still makes a result.
  json::array annotations{citation("https://a.example", "A again"), citation("https://new.example", "New"),
                          citation("https://new.example", "New twice"), citation("https://untitled.example")};
  // The highest header id is turn2search3, so the two new URLs become turn2search4 and
  // turn2search5. Numbering from 0 could give a citation an id the text already uses for something
  // else.
  auto answer = read_search_answer(
      answer_events("[turn2search3] A\nURL: https://a.example\nsummary", std::move(annotations)), 2);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(results_text(*answer),
            R"([{"type":"text_result","ref_id":"turn2search3","title":"A","url":"https://a.example"},)"
            R"({"type":"text_result","ref_id":"turn2search4","url":"https://new.example","title":"New"},)"
            R"({"type":"text_result","ref_id":"turn2search5","url":"https://untitled.example"}])");
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"turn2search3", "https://a.example"},
      {"turn2search4", "https://new.example"},
      {"turn2search5", "https://untitled.example"}};
  // The pairs of id and URL list the header's result as well as the citations, in the order of the
  // results.
  EXPECT_EQ(answer->new_refs, refs);
}

TEST(SearchAnswer, CitationAndUrlLinePassesStopAtTwoHundredResults) {
  json::array annotations;
  // Distinct URLs, since repeated ones would be skipped and the limit would not be reached.
  for (int i = 0; i < 250; ++i) annotations.push_back(citation(fmt::format("https://site{}.example", i)));
  // The citations alone reach the limit: 250 are offered and 200 taken. The stray URL line would
  // be one more result, so the count also shows that its pass respects the same limit.
  auto answer =
      read_search_answer(answer_events("text\nURL: https://extra.example", std::move(annotations)), 0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->results.size(), 200u);
}

TEST(SearchAnswer, FailuresOfTheStream) {
  // The expected texts are localized, so the English setting has to last until the end of the
  // test.
  testing::EnglishHome english;
  // Each failure names its text (English is the test language).
  auto failed = [](const std::vector<json::value>& events) {
    auto answer = read_search_answer(events, 0);
    EXPECT_FALSE(answer);
    // An unexpected success gives an empty string, which matches no expected text, and avoids
    // asking a successful answer for its error.
    return answer ? std::string() : answer.error().detail;
  };
  // The text has a proper header and URL, yet without a search call it may be the model's own
  // invention, so it is refused.
  auto events = answer_events("[turn0search0] Looks like a result\nURL: https://x.example", {}, false);
  EXPECT_EQ(failed(events),
            "Alpha Search bridge: the upstream model did not run the web_search tool (it may have been "
            "stripped), so "
            "its answer is not returned as search results.");

  events = answer_events("fine");
  // The error event goes in front of a stream that would otherwise give a good answer, which shows
  // that an error outweighs a later completed response.
  events.insert(events.begin(),
                json::object{{"type", "response.failed"}, {"response", json::object{{"id", "r"}}}});
  EXPECT_EQ(
      failed(events),
      R"(Alpha Search bridge: the upstream event stream reported an error: {"type":"response.failed","response":{"id":"r"}})");

  // The search call is present here, so the reader gets as far as the text, and text of blanks
  // alone counts as none.
  EXPECT_EQ(failed(answer_events("   \n ")),
            "Alpha Search bridge: the upstream event stream had no usable text output.");
  // A plain JSON reply holds no events at all.
  EXPECT_TRUE(parse_sse_events(R"({"output":"text"})").empty());
  // With no events both the search call and the text are absent; the missing search call is the
  // failure reported.
  EXPECT_EQ(failed(parse_sse_events(R"({"output":"text"})")),
            "Alpha Search bridge: the upstream model did not run the web_search tool (it may have been "
            "stripped), so "
            "its answer is not returned as search results.");
}

TEST(SearchAnswer, ItemsComeFromFinishedItemsWhenTheCompletedResponseHasNone) {
  json::object call{{"type", "web_search_call"}};
  json::object part{{"type", "output_text"}, {"text", "[turn0search0] T\nURL: https://t.example"}};
  json::object message{{"type", "message"}, {"content", json::array{part}}};
  // The body mixes line ends and holds five data lines. The one that is not JSON and the [DONE]
  // mark give no event, which leaves three. The completed response has an empty output, so the
  // search call and the message can come only from the finished items.
  const std::string body =
      fmt::format("event: x\ndata: {}\r\n\ndata: {}\n\ndata: not json\n\ndata: {}\n\ndata: [DONE]\n",
                  json_text::compact(json::object{{"type", "response.output_item.done"}, {"item", call}}),
                  json_text::compact(json::object{{"type", "response.output_item.done"}, {"item", message}}),
                  json_text::compact(json::object{{"type", "response.completed"},
                                                  {"response", json::object{{"output", json::array()}}}}));
  const auto events = parse_sse_events(body);
  ASSERT_EQ(events.size(), 3u);
  // The same events with bare CR line ends.
  std::string bare_cr = body;
  // Every line feed becomes a carriage return, so the CR LF pair turns into two line ends. The
  // extra blank line this makes must not count as an event.
  std::replace(bare_cr.begin(), bare_cr.end(), '\n', '\r');
  EXPECT_EQ(parse_sse_events(bare_cr).size(), 3u);
  auto answer = read_search_answer(events, 0);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->text, "[turn0search0] T\nURL: https://t.example");
  EXPECT_EQ(answer->results.size(), 1u);

  // A broken UTF-8 sequence is replaced, not a reason to drop the event.
  const auto mended = parse_sse_events(
      "data: {\"type\":\"x\",\"v\":\"a\xFF"
      "b\"}\n\n");
  ASSERT_EQ(mended.size(), 1u);
  // The bad byte becomes the replacement character U+FFFD, and the letters on both sides of it
  // stay.
  EXPECT_EQ(mended[0].at("v").as_string(),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace larkspan::tool_servers::alpha_search_bridge
