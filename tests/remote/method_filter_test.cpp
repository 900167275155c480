/*
 * Feeds parsed JSON messages to method_verdict and checks which alternative of the returned
 * variant comes back. The first test is a table of messages and wanted outcomes, where refusals
 * are also compared with the exact reply text. The other two check what a host-method verdict
 * carries along and what the published deny list contains.
 */
#include "remote/method_filter.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace larkspan::remote::method_filter {
namespace {

// Silent and Refuse both stand for the Refuse alternative. They differ in the reply: a refused
// notification has no id to answer, so its reply must be null.
enum class Want { Forward, Host, Refuse, Silent, Drop };

TEST(RemoteMethodFilter, SortsEveryMessage) {
  struct Case {
    std::string message;
    Want want;
  };
  // Names match exactly and unlisted ones are refused: "Initialize" and "thread/start " with a
  // trailing space both fail. A "larkspan/" name goes to the host when an id is present, even a
  // null one, and is dropped without it. A message whose method is missing or not a string, but
  // which has an id, is forwarded like a response.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"thread/start","params":{}})", Want::Forward},
      {R"({"method":"initialized"})", Want::Forward},
      {R"({"id":1,"method":"initialize"})", Want::Forward},
      {R"({"id":1,"method":"config/read"})", Want::Forward},
      {R"({"id":1,"method":"account/read"})", Want::Refuse},
      {R"({"id":1,"method":"fs/readFile"})", Want::Refuse},
      {R"({"id":1,"method":"command/exec"})", Want::Refuse},
      {R"({"id":1,"method":"command/execOneOff"})", Want::Refuse},
      {R"({"id":1,"method":"plugin/share/list"})", Want::Refuse},
      {R"({"id":1,"method":"thread/shellCommand"})", Want::Refuse},
      {R"({"id":1,"method":"config/write"})", Want::Refuse},
      {R"({"id":1,"method":"config/value/write"})", Want::Refuse},
      {R"({"id":1,"method":"Initialize"})", Want::Refuse},
      {R"({"id":1,"method":"thread/start "})", Want::Refuse},
      {R"({"id":1,"method":"unknown/method"})", Want::Refuse},
      {R"({"method":"account/logout"})", Want::Silent},
      {R"({"id":7,"result":{"decision":"approved"}})", Want::Forward},
      {R"({"id":7,"method":5})", Want::Forward},
      {R"({"id":"a","method":"larkspan/projects/list"})", Want::Host},
      {R"({"id":null,"method":"larkspan/unknown"})", Want::Host},
      {R"({"method":"larkspan/projects/list"})", Want::Drop},
      {R"([{"id":1,"method":"thread/start"}])", Want::Drop},
      {R"("thread/start")", Want::Drop},
      {R"(3)", Want::Drop},
  };
  for (const auto& c : cases) {
    const auto verdict = method_verdict(boost::json::parse(c.message));
    switch (c.want) {
      case Want::Forward:
        EXPECT_TRUE(std::holds_alternative<Forward>(verdict)) << c.message;
        break;
      case Want::Host:
        EXPECT_TRUE(std::holds_alternative<HostMethod>(verdict)) << c.message;
        break;
      case Want::Drop:
        EXPECT_TRUE(std::holds_alternative<Drop>(verdict)) << c.message;
        break;
      case Want::Silent:
        ASSERT_TRUE(std::holds_alternative<Refuse>(verdict)) << c.message;
        EXPECT_TRUE(std::get<Refuse>(verdict).reply.is_null());
        break;
      case Want::Refuse: {
        ASSERT_TRUE(std::holds_alternative<Refuse>(verdict)) << c.message;
        const auto& reply = std::get<Refuse>(verdict).reply;
        const auto method = boost::json::parse(c.message).at("method").as_string();
        // The expected text has id 1 written in and the method name pasted without escaping, so a
        // new Refuse row needs id 1 and a name that JSON leaves unescaped.
        EXPECT_EQ(boost::json::serialize(reply),
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":")" + std::string(method) +
                      R"( is not available over remote access","data":{"reason":"denied_by_larkspan"}}})");
        break;
      }
    }
  }
}

TEST(RemoteMethodFilter, HostMethodsCarryIdAndParams) {
  auto verdict = method_verdict(boost::json::parse(R"({"id":{"k":1},"method":"larkspan/host/info"})"));
  // This reference points into verdict, which therefore has to stay a named local. With another
  // alternative std::get throws and the test fails.
  const auto& host = std::get<HostMethod>(verdict);
  EXPECT_EQ(host.method, "larkspan/host/info");
  EXPECT_EQ(boost::json::serialize(host.id), R"({"k":1})");
  EXPECT_TRUE(host.params.is_null());
}

TEST(RemoteMethodFilter, PublishesTwentyFiveDeniedNames) {
  const auto denied = published_denied();
  ASSERT_EQ(denied.size(), 25u);
  EXPECT_EQ(denied.front(), "account/");
  EXPECT_EQ(denied.back(), "thread/shellCommand");
  EXPECT_NE(std::find(denied.begin(), denied.end(), boost::json::value("command/")), denied.end());
  EXPECT_NE(std::find(denied.begin(), denied.end(), boost::json::value("command/execOneOff")), denied.end());
}

}  // namespace
}  // namespace larkspan::remote::method_filter
