// Deep links: which `larkspan:` URLs are accepted, which feature they carry,
// and the pending slot that the user interface takes once.
#include "app/shell/deep_link.hpp"

#include <gtest/gtest.h>

#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::deep_link {
namespace {

// Feeds URL lists as JSON text to handle_deep_link_urls and reads the result back through
// DeepLinkState::take, which empties the pending slot. An accepted link fills the slot and raises
// one "deep-link" event; a rejected list does neither. The last test covers the step before this,
// where program arguments are turned into that same JSON list.
TEST(DeepLink, AcceptedLinksAndTheirFeature) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> stored;  // JSON form; none: nothing stored
  };
  // Scheme and action ignore case, but the feature value does not: "Remote" gives null. The first
  // feature parameter decides even when it is unknown, so other followed by remote gives null
  // rather than remote. Escapes are decoded first, which turns %72emote into remote. Among several
  // URLs the first acceptable one wins.
  const Case cases[] = {
      {{"larkspan://open?feature=sharing"}, R"({"action":"open","feature":"sharing"})"},
      {{"larkspan://open?feature=Remote"}, R"({"action":"open","feature":null})"},
      {{"larkspan://open?x=1&feature=remote&feature=sharing"}, R"({"action":"open","feature":"remote"})"},
      {{"larkspan://open?feature=other&feature=remote"}, R"({"action":"open","feature":null})"},
      {{"LARKSPAN://Open"}, R"({"action":"open","feature":null})"},
      {{"larkspan:///open?feature=%72emote"}, R"({"action":"open","feature":"remote"})"},
      {{"https://open?feature=remote", "larkspan://open?feature=sharing"},
       R"({"action":"open","feature":"sharing"})"},
      {{"larkspan://open?feature=remote", "larkspan://open?feature=sharing"},
       R"({"action":"open","feature":"remote"})"},
      {{"larkspan://settings"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // State and recorder are new for each case, so a link or event left from one case cannot
    // satisfy the next.
    DeepLinkState state;
    EventRecorder events;
    boost::json::array list;
    for (const auto& u : c.urls) list.emplace_back(u);
    handle_deep_link_urls(state, json_text::compact(list));
    auto taken = state.take();
    ASSERT_EQ(taken.has_value(), c.stored.has_value()) << json_text::compact(list);
    EXPECT_EQ(events.named("deep-link").size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(json_text::compact(to_json(taken)), *c.stored);
    }
    EXPECT_FALSE(state.take()) << "taken once";
  }
}

TEST(DeepLink, MalformedPayloadIsDroppedAndANewerLinkReplacesAPendingOne) {
  DeepLinkState state;
  handle_deep_link_urls(state, "not json");
  // This is valid JSON, but an object instead of a list, and is dropped like unreadable text.
  handle_deep_link_urls(state, R"({"url":"larkspan://open"})");
  EXPECT_FALSE(state.take());
  handle_deep_link_urls(state, R"(["larkspan://open?feature=remote"])");
  handle_deep_link_urls(state, R"(["larkspan://open?feature=sharing"])");
  EXPECT_EQ(json_text::compact(to_json(state.take())), R"({"action":"open","feature":"sharing"})");
  // An empty slot serializes to JSON null, not to an empty string.
  EXPECT_EQ(json_text::compact(to_json(state.take())), "null");
}

TEST(DeepLink, LaunchArgumentsBecomeThePayload) {
  // Without a link among the arguments there is no payload at all, rather than an empty list.
  EXPECT_EQ(deep_link_payload({"larkspan", "run"}), std::nullopt);
  EXPECT_EQ(deep_link_payload({"larkspan", "larkspan://open?feature=sharing", "x"}),
            std::optional<std::string>(R"(["larkspan://open?feature=sharing"])"));
}

}  // namespace
}  // namespace larkspan::deep_link
