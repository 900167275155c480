// Who sent a request, as the access log reads it from the head.
#include "proxy/access_log/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspan::proxy::access_log {
namespace {

// Appends in list order and keeps repeated names, which the tests on order and duplicates depend
// on.
core::Headers headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  core::Headers h;
  for (const auto& [n, v] : list) h.append(n, v);
  return h;
}

// A piece is redacted when its name contains a telling word in any letter case, so "Token" is
// caught and "design" is too. Order and empty pieces stay: the double "&" comes out as it went in.
TEST(AccessLogIdentity, QueryPiecesNamingSecretsAreRedactedInPlace) {
  struct Case {
    std::string query;
    std::string logged;
  };
  const Case cases[] = {
      {"a=1&api_key=sk-123&&Token=abc&bare", "a=1&api_key=<redacted>&&Token=<redacted>&bare"},
      {"signature=xyz", "signature=<redacted>"},
      {"design=blue", "design=<redacted>"},  // "design" contains "sig"
      {"model=gpt&x-goog-api-key=AIza", "model=gpt&x-goog-api-key=<redacted>"},
      {"", ""},
      {"key", "key"},  // no "=": left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(redact_query(c.query), c.logged) << c.query;
}

TEST(AccessLogIdentity, RouteTokenPrefixIsNeverPartOfTheLoggedPath) {
  const auto none = headers({});
  const auto with_header = headers({{"X-LK-Dev-Token", "Bearer t"}});
  // The prefix and its token are cut off and the rest is logged, with "path" as the source. When
  // nothing follows the token, the logged path becomes "/".
  EXPECT_EQ(auth_source("/u/secret-token/v1/responses", none),
            std::make_pair(std::string("/v1/responses"), std::string("path")));
  EXPECT_EQ(auth_source("/u/secret-token", none), std::make_pair(std::string("/"), std::string("path")));
  // An empty token does not count as a prefix: the path stays whole, and the source is "header" or
  // "none" depending on the header.
  EXPECT_EQ(auth_source("/u/", none), std::make_pair(std::string("/u/"), std::string("none")));
  EXPECT_EQ(auth_source("/u//v1/responses", with_header),
            std::make_pair(std::string("/u//v1/responses"), std::string("header")));
  EXPECT_EQ(auth_source("/v1/models", with_header),
            std::make_pair(std::string("/v1/models"), std::string("header")));
}

// Values are trimmed before use, so the blank Session-Id is passed over and session_id supplies
// the session.
TEST(AccessLogIdentity, ClientInfoKeepsUsableIdentityHeaders) {
  auto info = client_info(headers({{"Session-Id", "   "},
                                   {"session_id", "sess-2"},
                                   {"x-codex-turn-id", " turn-7 "},
                                   {"originator", "codex_exec"},
                                   {"User-Agent", "codex/1.0 \xC3\xA9"},  // not visible ASCII: ignored
                                   {"x-codex-window-id", "w1"},
                                   {"x-codex-thread-id", "thr-1"},
                                   {"Authorization", "Bearer sk-secret"},
                                   {"content-length", "+42"}}));
  EXPECT_EQ(info.session_id, "sess-2");
  EXPECT_EQ(info.turn_id, "turn-7");
  EXPECT_EQ(info.originator, "codex_exec");
  EXPECT_FALSE(info.user_agent);
  // One leading plus sign is accepted: "+42" reads as 42.
  EXPECT_EQ(info.content_length, 42u);
  EXPECT_EQ(info.thread_id, "sess-2");  // session headers come before x-codex-thread-id
  ASSERT_TRUE(info.client_headers);
  EXPECT_EQ(info.client_headers->find("sk-secret"), std::string::npos);
  // The kept names are lower-cased and stay in arrival order. The blank session-id is stored as an
  // empty string although it was not used as an id; originator, User-Agent, Authorization and
  // content-length are not in this text.
  EXPECT_EQ(
      *info.client_headers,
      R"({"session-id":"","session_id":"sess-2","x-codex-turn-id":"turn-7","x-codex-window-id":"w1","x-codex-thread-id":"thr-1"})");
  auto ids = extract_session_ids(info.client_headers);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->window_id, "w1");
}

// The stored text is the JSON object of the kept headers: a repeated name (in any letter case)
// keeps its first place and its last value, and quotes, backslashes and tabs are escaped.
TEST(AccessLogIdentity, KeptHeaderTextIsTheirJsonObject) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::optional<std::string> text;
  };
  // In the first case x-codex-a arrives as 1 and later as 3, and is stored once, ahead of
  // x-codex-b, with 3. In the last case one header is not of a kept kind and the other holds a
  // control character, so there is no text at all instead of an empty object.
  const std::vector<Case> cases = {
      {{{"X-Codex-A", "1"}, {"x-codex-b", "2"}, {"x-codex-a", "3"}}, R"({"x-codex-a":"3","x-codex-b":"2"})"},
      {{{"x-codex-q", R"(say "hi" \ there)"}}, R"({"x-codex-q":"say \"hi\" \\ there"})"},
      {{{"x-codex-t", "a\tb"}}, R"({"x-codex-t":"a\tb"})"},
      {{{"Thread-Id", " t1 "}, {"accept", "x"}}, R"({"thread-id":"t1"})"},
      {{{"accept", "x"}, {"x-codex-bad", "\x01"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    core::Headers h;
    for (const auto& [name, value] : c.in) h.append(name, value);
    EXPECT_EQ(client_info(h).client_headers, c.text) << (c.text ? *c.text : "none");
  }
}

TEST(AccessLogIdentity, ContentLengthMustBeDigits) {
  // A refused value gives no length, not 0. The last entry is 2^64, one more than 64 bits can
  // hold; the value checked after the loop, 2^64 - 1, still fits.
  for (const char* bad : {"4 2", "-1", "+", "", "18446744073709551616"}) {
    EXPECT_FALSE(client_info(headers({{"content-length", bad}})).content_length) << bad;
  }
  EXPECT_EQ(client_info(headers({{"content-length", "18446744073709551615"}})).content_length, UINT64_MAX);
}

TEST(AccessLogIdentity, LongHeaderValuesAreCutAndLongMetadataNoLongerServesAsThread) {
  // One character over the limit: 600 are kept and an ellipsis is added, inside the closing quote
  // of the JSON string.
  const std::string long_value(601, 'a');
  auto info = client_info(headers({{"x-codex-foo", long_value}}));
  ASSERT_TRUE(info.client_headers);
  EXPECT_NE(info.client_headers->find(std::string(600, 'a') + "…\""), std::string::npos);

  const std::string small_meta = R"({"thread_id":"t-meta","window_id":"w-meta"})";
  auto from_meta = client_info(headers({{"x-codex-turn-metadata", small_meta}}));
  EXPECT_EQ(from_meta.thread_id, "t-meta");
  // More than 700 characters, so the stored copy is cut and is no longer valid JSON. The thread id
  // stands near its start but cannot be read any more, and the result is empty.
  std::string big_meta = R"({"thread_id":"t-meta","pad":")" + std::string(700, 'x') + "\"}";
  EXPECT_FALSE(client_info(headers({{"x-codex-turn-metadata", big_meta}})).thread_id);
  EXPECT_FALSE(extract_session_ids(std::nullopt));
}

// Compares three ways to the same ids: the full client info, the shorter call for the turn's ids,
// and reading back the stored header text. No expected values are listed, so a new header rule has
// to be applied in all of them to pass.
TEST(AccessLogIdentity, TheTurnsIdsAreClientInfosAndWhatItsStoredTextGivesBack) {
  const std::string big_meta = R"({"thread_id":"t-meta","pad":")" + std::string(700, 'x') + "\"}";
  const core::Headers cases[] = {
      headers({}),
      headers({{"Authorization", "Bearer sk-secret"}}),
      headers({{"x-codex-turn-id", " turn-7 "}, {"Session-Id", "   "}, {"session_id", "sess-2"}}),
      headers({{"x-codex-thread-id", "thr-1"}, {"X-Codex-Thread-Id", "thr-2"}}),
      headers({{"x-codex-turn-metadata", R"({"thread_id":"t-meta","turn_id":"u"})"}}),
      headers(
          {{"x-codex-turn-metadata", R"({"session_id":" s-meta ","window_id":"w"})"}, {"thread-id", " "}}),
      headers({{"x-codex-turn-metadata", big_meta}}),
      headers({{"x-codex-turn-metadata", "not json"}, {"conversation_id", "c-1"}}),
      headers({{"x-codex-thread-id", "t\tab"}, {"x-codex-turn-id", "\xC3\xA9"}}),
  };
  for (const auto& h : cases) {
    const auto info = client_info(h);
    const auto ids = client_turn_ids(h);
    EXPECT_EQ(ids.thread_id, info.thread_id);
    EXPECT_EQ(ids.turn_id, info.turn_id);
    const auto stored = extract_session_ids(info.client_headers);
    // With no kept headers there is no stored text, and the thread id must then be empty as well.
    EXPECT_EQ(info.thread_id, stored ? stored->thread_id : std::nullopt);
  }
}

TEST(AccessLogIdentity, TruncateCountsCharactersNotBytes) {
  // The accented letter takes two bytes, so two characters are three bytes here; a cut by bytes
  // would split it. The ellipsis comes on top of the limit and is added when something was cut,
  // which is why the exact fit below has none.
  EXPECT_EQ(truncate_chars("héllo", 2), "hé…");
  EXPECT_EQ(truncate_chars("hé", 2), "hé");
  // The limit here is 2048 characters, so one more is enough to be clipped.
  EXPECT_EQ(clip_long_text(std::string(2049, 'p')), std::string(2048, 'p') + "…");
}

}  // namespace
}  // namespace larkspan::proxy::access_log
