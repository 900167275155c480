#include <gtest/gtest.h>

#include "codex/app_server/codex_app_server.hpp"

namespace larkspan::codex_app_server {
namespace {

namespace json = boost::json;

TEST(RenderOverrideValue, Table) {
  struct Case {
    const char* json;
    const char* rendered;
  };
  const Case cases[] = {
      {"false", "false"},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"[1, \"x\", [true]]", "[1, \"x\", [true]]"},
      {"{\"a\": 1, \"b\": \"x\"}", "{ a = 1, b = \"x\" }"},
      {"{\"t\": {\"u\": null}}", "{ t = { u = null } }"},
      {"2.5", "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_override_value(json::parse(c.json)), c.rendered) << c.json;
  const auto iso = isolation_overrides();
  ASSERT_EQ(iso.size(), 2u);
  EXPECT_EQ(iso[0].key, "features.plugins");
  EXPECT_EQ(iso[1].key, "analytics.enabled");
}

TEST(RpcError, Mapping) {
  struct Case {
    const char* error;
    std::string message;
    SharingErrorKind kind;
  };
  const std::string writer =
      "Native guest branch is open in Codex; pause sharing to continue there, then close that Codex tab "
      "before "
      "resuming sharing.";
  const std::string draft =
      "Native draft has not been saved yet; send its first message in Codex before sharing.";
  const Case cases[] = {
      {R"({"code":-1,"message":"x already has an active writer"})", writer, SharingErrorKind::BranchInUse},
      {R"({"message":"already has an active writer; missing source rollout"})", writer,
       SharingErrorKind::NotSavedYet},
      {R"({"message":"already has an active writer: session 1 is archived"})", writer,
       SharingErrorKind::SessionArchived},
      {R"({"code":5,"message":"missing source rollout"})", draft, SharingErrorKind::NotSavedYet},
      {R"({"code":"E1","message":"session abc is archived"})", "Native thread/read failed (E1)",
       SharingErrorKind::SessionArchived},
      {R"({"message":{"x":1}})", "Native thread/read failed (undefined)", SharingErrorKind::Message},
      {R"({"code":{"a":1}})", "Native thread/read failed ({\"a\":1})", SharingErrorKind::Message},
  };
  for (const auto& c : cases) {
    const auto e = rpc_error("thread/read", json::parse(c.error));
    EXPECT_EQ(e.message, c.message) << c.error;
    EXPECT_EQ(e.kind, c.kind) << c.error;
    EXPECT_EQ(e.status, 0);
  }
}

TEST(ThreadReaders, ItemText) {
  EXPECT_EQ(item_text(json::parse(R"({"type":"agentMessage","text":"hi"})")), "hi");
  EXPECT_EQ(item_text(json::parse(R"({"type":"agentMessage","phase":"commentary","text":"hi"})")),
            std::nullopt);
  EXPECT_EQ(item_text(json::parse(R"({"type":"agentMessage","text":5})")), std::nullopt);
  EXPECT_EQ(item_text(json::parse(R"({"type":"userMessage","text":"hi"})")), std::nullopt);
  EXPECT_EQ(item_text(json::parse(R"({"type":"agentMessage","text":""})")), std::nullopt);
}

TEST(ThreadReaders, Preview) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"   ","preview":"first\nsecond"})", "first…"},  // a dropped line is marked
      {R"({"preview":"first\r\nsecond"})", "first…"},
      {R"({"preview":"  only line \n  "})", "only line"},  // nothing dropped after the trim
      {R"({"name":"  Named  ","preview":"p"})", "Named"},
      {R"({"name":"Two\nlines"})", "Two…"},
      {R"({})", "未命名会话"},
      {R"({"preview":""})", "未命名会话"},
      {R"({"name":"","preview":"  "})", "未命名会话"},
  };
  for (const auto& [thread, preview] : cases)
    EXPECT_EQ(thread_preview(json::parse(thread)), preview) << thread;
  const std::string long_text(200, 'a');
  EXPECT_EQ(thread_preview(json::value{{"preview", long_text}}), std::string(160, 'a') + "…");
  // A four-byte character takes two UTF-16 units and is never split.
  std::string emoji = std::string(159, 'a') + "\xF0\x9F\x98\x80" + "b";
  EXPECT_EQ(thread_preview(json::value{{"preview", emoji}}), std::string(159, 'a') + "…");
  EXPECT_EQ(thread_preview(json::value{{"preview", std::string(160, 'a')}}), std::string(160, 'a'));
}

TEST(ThreadReaders, TurnItemsToMessages) {
  const auto thread = json::parse(R"({"turns":[
    {"items":[
      {"type":"userMessage","id":"u1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},
      {"type":"userMessage","id":"u2","content":[{"type":"image"}]},
      {"type":"agentMessage","phase":"commentary","text":"thinking"},
      {"type":"agentMessage","text":"answer"},
      {"type":"reasoning","text":"x"}
    ]},
    {"items":"not an array"},
    {}
  ]})");
  const std::vector<ThreadMessage> expected = {
      {"user", "a\nb", json::value("u1")},
      {"assistant", "answer", json::value(nullptr)},
  };
  EXPECT_EQ(turn_items_to_messages(thread), expected);
  EXPECT_TRUE(turn_items_to_messages(json::parse("{}")).empty());
}

TEST(ThreadReaders, ProjectionToken) {
  const auto a = projection_token();
  const auto b = projection_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[12], '4');  // version 4
  EXPECT_EQ(a[44], '4');
}

}  // namespace
}  // namespace larkspan::codex_app_server
