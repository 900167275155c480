// Share creation against a scripted app-server child and a loopback share service: the
// create body and the link, the withdrawal of a share whose full access was not granted,
// and the links file checked before anything starts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "sharing/share_create.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::MockReply;
using testing::MockUpstream;
using testing::SeenRequest;

// Runs share creation from the request to the links file, with a scripted child process for the
// app server and a loopback mock for the share service. SetUp writes the child's script, installs
// the service's replies and fills in the connection; create then runs the whole flow to its end.
// Afterwards the helpers read back what reached the service and which methods the child logged. A
// test that needs another service reply or an existing links file must arrange it before calling
// create.
constexpr std::string_view kSource = "thread-source-0001";

class ShareCreateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables must be set before create starts the child, which finds its script and its
    // log through them.
    script_env.emplace("FAKE_SCRIPT", (home.path() / "script.json").string());
    log_env.emplace("FAKE_LOG", (home.path() / "log.jsonl").string());
    // The name is longer than both cuts checked below, 130 and 160, and has a second line that
    // must not reach either title.
    const json::object thread{
        {"id", "thread-start-0001"}, {"name", std::string(200, 'n') + "\nsecond line"}, {"cwd", "/work/p"}};
    // The first item has an id and the second has none, so the create body shows both forms of a
    // source message.
    const json::object turns{
        {"data",
         json::array{json::object{
             {"id", "turn-1"},
             {"items", json::array{json::object{{"type", "userMessage"},
                                                {"id", "i1"},
                                                {"content", json::array{json::object{{"type", "text"},
                                                                                     {"text", "hello"}}}}},
                                   json::object{{"type", "agentMessage"}, {"text", "hi back"}}}}}}}};
    // Read and fork answer with the same thread, so the starting point's id is thread-start-0001
    // while the request names thread-source-0001.
    testing::write_file(
        home.path() / "script.json",
        json::serialize(json::object{
            {"thread/read", json::array{json::object{{"result", {{"thread", thread}}}}}},
            {"thread/fork", json::array{json::object{{"result", {{"thread", thread}}}}}},
            {"thread/turns/list", json::array{json::object{{"result", turns}}}},
            {"project/list", json::array{json::object{{"result", {{"data", json::array{}}}}}}}}));
    // create_reply is read when the request arrives, so a test can change it between two creates.
    service.set_handler([this](const SeenRequest& seen) {
      if (seen.method == "POST" && seen.target == "/api/owner/shares")
        return MockReply::json(200, create_reply);
      return MockReply::json(200, "{}");
    });
    connection.path = home.path() / "conn" / "config.json";
    connection.origin = service.base_url();
    connection.owner_token = "lks1." + std::string(64, 'a');
    connection.host_id = "01234567-89ab-4cde-8f01-23456789abcd";
    connection.codex_path = fs::path(LK_FAKE_PROJECTION_APP_SERVER);
    // Only the folder is made here; links.json does not exist until a test or a successful create
    // writes it.
    fs::create_directories(connection.path.parent_path());
  }

  SharingResult<json::value> create(json::object input) {
    return testing::run_on_runtime(create_share(json::value(std::move(input)), connection));
  }
  // The target must match exactly, so a DELETE on /api/owner/shares/<id> is not counted among the
  // create requests.
  std::vector<SeenRequest> requests_to(std::string_view target) {
    std::vector<SeenRequest> out;
    for (auto& seen : service.requests()) {
      if (seen.target == target) out.push_back(seen);
    }
    return out;
  }
  // Log entries without a method are left out, and so is the "initialized" notification.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    std::istringstream lines(testing::read_file(home.path() / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line).as_object();
      if (entry.contains("method") && entry.at("method") != "initialized")
        out.emplace_back(entry.at("method").as_string());
    }
    return out;
  }
  fs::path links() const { return home.path() / "conn" / "links.json"; }

  // Declared first and so destroyed last: the folder outlasts the variables and the connection
  // that point into it.
  testing::TempHome home;
  std::optional<testing::ScopedEnv> script_env;
  std::optional<testing::ScopedEnv> log_env;
  MockUpstream service;
  SharingConfig connection;
  std::string create_reply = R"({"share":{"id":"share-new-0001","fullAccess":false},"key":"k"})";
};

TEST_F(ShareCreateFlow, BodyLinkAndStartingPoint) {
  testing::write_file(links(), R"(["old"])");
  // The blank title is sent as "" and does not fall back to the thread's name. The number 0 and
  // the string "48" go through unchanged, while realtimeEnabled is sent as false because voice is
  // not enabled.
  auto created = create({{"threadId", kSource},
                         {"title", "   "},
                         {"maxTurns", 0},
                         {"expiresHours", "48"},
                         {"realtimeEnabled", true}});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->at("key"), "k");  // the command, not the service call, withholds it
  const auto posts = requests_to("/api/owner/shares");
  ASSERT_EQ(posts.size(), 1U);
  // The comparison is of serialized text, so it fixes the order of the members as well as their
  // values.
  EXPECT_EQ(
      posts[0].body,
      json::serialize(json::object{
          {"sourceThreadId", kSource},
          {"forkSourceThreadId", "thread-start-0001"},
          {"title", ""},
          {"mode", "individual"},
          {"sourceMessages", json::array{json::object{{"id", "i1"}, {"role", "user"}, {"text", "hello"}},
                                         json::object{{"role", "assistant"}, {"text", "hi back"}}}},
          {"voiceEnabled", false},
          {"realtimeEnabled", false},
          {"fullAccess", false},
          {"cwd", "/work/p"},
          {"maxTurns", 0},
          {"expiresHours", "48"}}));
  // A links file that was not an object holds the new link alone.
  EXPECT_EQ(
      testing::read_file(links()),
      R"({"share-new-0001":{"voiceEnabled":false,"realtimeEnabled":false,"fullAccess":false,"url":null,)"
      R"("forkSourceThreadId":"thread-start-0001","cwd":"/work/p"}})");
  // The fork is named from the thread's first line cut to 130 units; the starting point is archived.
  const auto all = methods();
  EXPECT_NE(std::find(all.begin(), all.end(), "thread/archive"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "project/list"), all.end());
  const auto log = testing::read_file(home.path() / "log.jsonl");
  EXPECT_NE(log.find(std::string(130, 'n') + " \\u00b7 \\u5206\\u4eab\\u8d77\\u70b9\""), std::string::npos);

  // Without a title of its own the share takes the thread's, cut to 160 units (its "…" cut off).
  ASSERT_TRUE(create({{"threadId", kSource}}));
  EXPECT_EQ(json::parse(requests_to("/api/owner/shares").back().body).at("title"),
            json::value(std::string(160, 'n')));
}

TEST_F(ShareCreateFlow, FullAccessNotGrantedIsWithdrawn) {
  // The service answers with the string "true", not the boolean, and that does not count as full
  // access granted.
  create_reply = R"({"share":{"id":"share-new-0001","fullAccess":"true"}})";
  auto created = create({{"threadId", kSource}, {"fullAccess", true}, {"confirmFullAccess", true}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Sharing service did not confirm full access. The share was not kept.");
  const auto deletes = requests_to("/api/owner/shares/share-new-0001");
  ASSERT_EQ(deletes.size(), 1U);
  EXPECT_EQ(deletes[0].method, "DELETE");
  // The refused share leaves no link behind, as the file was never created.
  EXPECT_FALSE(fs::exists(links()));

  // A share id that is a number makes the reply invalid, even though it parses as JSON.
  create_reply = R"({"share":{"id":7}})";
  EXPECT_EQ(create({{"threadId", kSource}}).error().message, "Sharing service returned invalid JSON");
}

TEST_F(ShareCreateFlow, UnreadableLinksStopBeforeAnyChild) {
  // A folder in the file's place makes the read fail, which is different from a missing file: the
  // tests above create shares with none there.
  fs::create_directories(links());
  auto created = create({{"threadId", kSource}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Cannot read local sharing state");
  // With no log and no request, the links check must have come before both the child and the
  // service.
  EXPECT_FALSE(fs::exists(home.path() / "log.jsonl"));
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace larkspan::sharing
