// The Chat tool-call history: scoping, bounds, expiry and recall.
#include "proxy/convert/chat/chat_history.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"

namespace json = boost::json;
namespace hist = larkspan::proxy::chat::history;
using namespace std::chrono_literals;

namespace {

// The name is a parameter so that the bounds test can make one item as large as it likes; the
// other fields stay small and fixed.
json::value call(std::string_view id, std::string_view name = "ls") {
  return json::object{{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", "{}"}};
}

// Each pair holds the call id as its key and a matching call, in the order given. The order
// matters where the store drops the oldest.
std::vector<hist::CallItem> items(std::initializer_list<std::string_view> ids) {
  std::vector<hist::CallItem> out;
  for (auto id : ids) out.emplace_back(std::string(id), call(id));
  return out;
}

}  // namespace

// Every check changes one input against a fixed base, so a differing prefix can only come from
// that input. The headers c and d carry the same two values in opposite order, which shows that
// the order of repeated headers counts.
TEST(ChatHistory, KeyPrefixesFollowScopeAndCredentials) {
  larkspan::app_config::Provider provider;
  provider.id = "p1";
  larkspan::http_client::Headers a, b, c;
  a.append("cookie", "x=1");
  b.append("cookie", "x=2");
  c.append("authorization", "Bearer 1");
  c.append("authorization", "Bearer 2");
  larkspan::http_client::Headers d;
  d.append("authorization", "Bearer 2");
  d.append("authorization", "Bearer 1");
  const auto fp = [&](const std::optional<std::string>& scope, const larkspan::http_client::Headers& h) {
    return hist::header_fingerprint(provider, scope, "m", "http://u", h, {});
  };
  // A missing scope and one of blanks only both give no prefix, so such requests have nothing to
  // file calls under.
  EXPECT_FALSE(fp(std::nullopt, a));
  EXPECT_FALSE(fp("  ", a));
  auto prefix = fp("thread", a);
  ASSERT_TRUE(prefix);
  // 64 characters of fingerprint plus the closing colon. The response id follows that colon in a
  // stored key, as in "P:resp_1" below.
  EXPECT_EQ(prefix->size(), 65u);
  EXPECT_EQ(prefix->back(), ':');
  EXPECT_EQ(fp("thread", a), prefix);
  EXPECT_NE(fp("thread", b), prefix);
  EXPECT_NE(fp("thread", c), fp("thread", d));
  EXPECT_NE(hist::header_fingerprint(provider, "thread", "other-model", "http://u", a, {}), prefix);
}

// Call c2 is stored under two keys of scope P, c3 under one, and c4 only under Q.
TEST(ChatHistory, RecallIsScopedAndUnambiguous) {
  hist::ChatHistoryStore store;
  store.insert_items("P:resp_1", items({"c1", "c2"}));
  store.insert_items("P:resp_2", items({"c2", "c3"}));
  store.insert_items("Q:resp_9", items({"c4"}));

  // c2 is ambiguous by search, but comes from the named previous response.
  auto recall = store.load("P:", std::string("resp_1"), {"c1", "c2", "c3", "c4"});
  ASSERT_TRUE(recall.previous);
  EXPECT_TRUE(hist::lookup_call(recall, "c2"));
  // resp_1 does not hold c3, so it is found by searching the scope, where resp_2 is its only
  // holder.
  EXPECT_TRUE(hist::lookup_call(recall, "c3"));
  EXPECT_FALSE(hist::lookup_call(recall, "c4"));  // another scope
  // The last list names the calls already present, so c1 is left out; the others come back in the
  // order asked for.
  auto missing = hist::collect_missing_calls(recall, {"c1", "c2", "c3"}, {"c1"});
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].first, "c2");
  EXPECT_EQ(missing[1].first, "c3");

  // With no previous response named, resp_1 and resp_2 both offer c2, and the lookup gives nothing
  // rather than picking one.
  auto searched = store.load("P:", std::nullopt, {"c2"});
  EXPECT_FALSE(hist::lookup_call(searched, "c2"));
}

TEST(ChatHistory, Bounds) {
  hist::ChatHistoryStore store;
  // 1030 call ids under one key keep the newest 1024.
  std::vector<hist::CallItem> many;
  // 1030 - 1024 = 6, so c0 to c5 are dropped and c6 is the oldest one kept. The two lookups check
  // both sides of that edge.
  for (int i = 0; i < 1030; ++i) many.emplace_back("c" + std::to_string(i), call("c" + std::to_string(i)));
  store.insert_items("P:r", std::move(many));
  EXPECT_FALSE(hist::lookup_call(store.load("P:", std::nullopt, {"c5"}), "c5"));
  EXPECT_TRUE(hist::lookup_call(store.load("P:", std::nullopt, {"c6"}), "c6"));

  // An item over 1 MiB is not stored.
  hist::ChatHistoryStore sized;
  std::vector<hist::CallItem> big;
  // The name alone fills 1,048,576 bytes, so the rest of the item takes it over the limit. The
  // refused insert must not leave an empty entry under its key either.
  big.emplace_back("b", call("b", std::string(1'048'576, 'x')));
  EXPECT_EQ(sized.insert_items("P:big", std::move(big)), 0u);
  EXPECT_EQ(sized.entry_count(), 0u);

  // The 513th key evicts the oldest.
  hist::ChatHistoryStore counted;
  // Keys r0 to r512 make 513, so r0 goes and r1 stays. The previous response is found by its key
  // even when no call ids are asked for.
  for (int i = 0; i < 513; ++i)
    counted.insert_items("P:r" + std::to_string(i), items({"x" + std::to_string(i)}));
  EXPECT_EQ(counted.entry_count(), 512u);
  EXPECT_FALSE(counted.load("P:", std::string("r0"), {}).previous);
  EXPECT_TRUE(counted.load("P:", std::string("r1"), {}).previous);

  // Expiry after an hour.
  hist::ChatHistoryStore timed;
  // Times are passed in, so the test needs no waiting.
  const auto t0 = hist::Clock::now();
  timed.insert_items("P:old", items({"o"}), t0);
  timed.insert_items("P:new", items({"n"}), t0 + 1s);
  EXPECT_TRUE(timed.load("P:", std::string("old"), {}, t0 + 3599s).previous);
  // An age of exactly 3600 s is already expired. The successful load one second earlier did not
  // renew the entry, and "new", aged 3599 s at this moment, is still there.
  EXPECT_FALSE(timed.load("P:", std::string("old"), {}, t0 + 3600s).previous);
  EXPECT_TRUE(timed.load("P:", std::string("new"), {}, t0 + 3600s).previous);
}

TEST(ChatHistory, RecordingTurnsAndRepairingItems) {
  auto store = std::make_shared<hist::ChatHistoryStore>();
  hist::ChatHistoryContext none{std::nullopt, store};
  const auto response = json::parse(
      R"({"id":"resp_1","output":[{"type":"message","content":[]},{"type":"function_call","call_id":"a","name":"x","arguments":"{}"},{"type":"custom_tool_call","call_id":"b","name":"y","input":"z"}]})");
  // A context without a key prefix records nothing, even for a response that holds calls.
  hist::store_turn(none, response);
  EXPECT_EQ(store->entry_count(), 0u);
  hist::ChatHistoryContext scoped{"P:", store};
  hist::store_turn(scoped, response);
  auto recall = store->load("P:", std::string("resp_1"), {});
  ASSERT_TRUE(recall.previous);
  // Both kinds of call are kept and the plain message is not.
  EXPECT_EQ(recall.previous->items.size(), 2u);
  // This response has no id to build a key from, so the count stays at 1.
  hist::store_turn(scoped, json::parse(R"({"output":[{"type":"function_call","call_id":"q","name":"x"}]})"));
  EXPECT_EQ(store->entry_count(), 1u);

  json::value target =
      json::parse(R"({"type":"function_call","call_id":"a","arguments":"  ","input":{},"status":false})");
  // Blank text and an empty object count as unfilled and are replaced, and the missing name is
  // added at the end. The status false is a real value, so "completed" does not overwrite it.
  EXPECT_TRUE(hist::fill_blank_item_fields(
      target, json::parse(R"({"name":"x","arguments":"{\"k\":1}","input":"i","status":"completed"})")));
  EXPECT_EQ(
      larkspan::json_text::compact(target),
      R"({"type":"function_call","call_id":"a","arguments":"{\"k\":1}","input":"i","status":false,"name":"x"})");
}
