#include "proxy/upstream/responses_preflight.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace larkspan::proxy::responses_preflight;
using Kind = StreamStartVerdict::Kind;

TEST(Preflight, EligibleRequests) {
  struct Case {
    const char* body;
    bool eligible;
  } cases[] = {
      {R"({"store":false,"input":[]})", true},
      {R"({"input":[]})", false},
      {R"({"store":true})", false},
      {R"({"store":false,"previous_response_id":null})", false},
      {R"({"store":false,"background":null})", false},
      {R"({"store":false,"background":false})", true},
      {R"({"store":false,"conversation":"c"})", false},
      {R"({"store":false,"input":[{"type":"reasoning","encrypted_content":"x"}]})", false},
      {R"({"store":false,"input":[{"content":[{"type":"input_file","file_id":"f"}]}]})", false},
      {R"({"store":false,"input":[{"type":"item_reference","id":"i"}]})", false},
      {R"({"store":false,"tools":[{"type":"web_search"}]})", false},
      {R"({"store":false,"tools":[{"type":"namespace","tools":[{"type":"function"}]}]})", true},
      {R"({"store":false,"tools":[{"type":"namespace"}]})", false},
      {R"({"store":false,"tools":[]})", true},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_request(json::parse(c.body)), c.eligible) << c.body;
}

TEST(Preflight, ClassifiesStreamStarts) {
  struct Case {
    const char* event;
    Kind kind;
  } cases[] = {
      {": ping\n: again", Kind::Hold},
      {"event: response.created", Kind::Relay},
      {"event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"output\":[]}}",
       Kind::Hold},
      {"event: response.in_progress\ndata: {\"type\":\"response.created\",\"response\":{\"output\":[]}}",
       Kind::Relay},
      {"data: {\"type\":\"response.created\",\"response\":{\"output\":[{\"type\":\"message\"}]}}",
       Kind::Relay},
      {"data: {\"type\":\"response.in_progress\",\"response\":{}}\r\n", Kind::Hold},
      {"id: 5\ndata: {\"type\":\"response.created\",\"response\":{}}", Kind::Relay},
      {"data: {\"type\":\r\"x\"}", Kind::Relay},
      {"data: not json", Kind::Relay},
      {"data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"code\":\"invalid_prompt\"}}}",
       Kind::Relay},
      {"\xff\xfe", Kind::Relay},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_stream_start(c.event).kind, c.kind) << c.event;

  auto limited = classify_stream_start(
      "event: response.failed\ndata: "
      "{\"type\":\"response.failed\",\"response\":{\"output\":[],\"error\":{\"code\":"
      "\"rate_limit_exceeded\",\"message\":\"slow down\"}}}");
  EXPECT_EQ(limited.kind, Kind::Fail);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"code":"rate_limit_exceeded","message":"slow down"}})");
  auto server = classify_stream_start(
      "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"code\":\"server_error\"}}}");
  EXPECT_EQ(server.kind, Kind::Fail);
  EXPECT_EQ(server.status, 502);
}
