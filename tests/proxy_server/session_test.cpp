// Session identity: which mark wins for each kind of client.
#include "proxy/server/session.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/parse.hpp>

namespace larkspan::proxy::session {
namespace {

// Runs a table of requests through extract_session_id and checks the id, its source and whether
// the client provided it. Each row's headers are copied into core::Headers and its body is parsed
// as JSON before both go in with the app name. The expected id is written in full, prefix
// included, so a row also fixes whether the app's prefix is added.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string app;
  std::string id;  // empty: generated
  SessionIdSource source;
};

TEST(SessionIdentity, Table) {
  // In the first row this 20-character id is passed over for the 36-character thread-id, although
  // session-id comes first in the list.
  const std::string s20(20, 's');
  const std::string t36(36, 't');
  const std::vector<Case> cases = {
      {"thread id wins over a short session id",
       {{"session-id", s20}, {"thread-id", t36}},
       "{}",
       "codex",
       "codex_" + t36,
       SessionIdSource::Header},
      {"header with a byte above 0x7E is skipped",
       {{"session-id", std::string(21, 'a') + "\xC3\xA9"}, {"x-session-id", t36}},
       "{}",
       "codex",
       "codex_" + t36,
       SessionIdSource::Header},
      {"prompt cache key beats a short metadata id",
       {},
       R"({"metadata":{"session_id":"0123456789"},"prompt_cache_key":")" + t36 + R"("})",
       "codex",
       "codex_" + t36,
       SessionIdSource::PromptCacheKey},
      {"metadata id of 11 characters after trimming",
       {},
       R"({"metadata":{"session_id":"  abcdefghijk "}})",
       "codex",
       "codex_abcdefghijk",
       SessionIdSource::MetadataSessionId},
      {"short metadata id through the fallback, untrimmed",
       {},
       R"({"metadata":{"session_id":" abc "}})",
       "codex",
       " abc ",
       SessionIdSource::MetadataSessionId},
      {"grokbuild never uses the prompt cache key",
       {},
       R"({"prompt_cache_key":")" + t36 + R"("})",
       "grokbuild",
       "",
       SessionIdSource::Generated},
      {"grokbuild header",
       {{"x-grok-conv-id", t36}},
       "{}",
       "grokbuild",
       "grokbuild_" + t36,
       SessionIdSource::Header},
      {"claude header used as it is",
       {{"x-claude-code-session-id", "abc"}},
       "{}",
       "claude",
       "abc",
       SessionIdSource::Header},
      {"user_id ending in the marker goes on to session_id",
       {},
       R"({"metadata":{"user_id":"user_x_session_","session_id":"s1"}})",
       "claude",
       "s1",
       SessionIdSource::MetadataSessionId},
      {"user_id marker",
       {},
       R"({"metadata":{"user_id":"user_x_session_abc_session_d"}})",
       "other",
       "abc_session_d",
       SessionIdSource::MetadataUserId},
      {"array body", {}, "[1,2]", "codex", "", SessionIdSource::Generated},
      {"openai uses the codex headers and prefix",
       {{"thread-id", t36}},
       "{}",
       "openai",
       "codex_" + t36,
       SessionIdSource::Header},
  };
  // The shape of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b, and the hex digits are lower case.
  const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    core::Headers headers;
    for (const auto& [n, v] : c.headers) headers.append(n, v);
    // This overload of parse throws on malformed JSON, which would end the whole test, so each
    // body must be valid; "[1,2]" is valid but no object.
    const auto identity = extract_session_id(headers, boost::json::parse(c.body), c.app);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // name tells which row failed.
    EXPECT_EQ(identity.source, c.source) << c.name;
    if (c.id.empty()) {
      // A generated id differs on each run, so only its form can be checked. FullMatch covers the
      // whole string, so a prefix such as "codex_" would fail here.
      EXPECT_TRUE(RE2::FullMatch(identity.session_id, uuid)) << c.name << ": " << identity.session_id;
      EXPECT_FALSE(identity.client_provided) << c.name;
    } else {
      EXPECT_EQ(identity.session_id, c.id) << c.name;
      EXPECT_TRUE(identity.client_provided) << c.name;
    }
  }
  EXPECT_EQ(source_name(SessionIdSource::PromptCacheKey), "PromptCacheKey");
}

}  // namespace
}  // namespace larkspan::proxy::session
