// The team memory service client against a loopback fake service: signed requests,
// bodies, the answers that mean "not offered", the pull's caps and its reader.
#include "memory/sync.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "service_identity/device_key.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::memory::sync {
namespace {

namespace key = larkspan::service_identity::device_key;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::run_on_runtime;
using larkspan::testing::SeenRequest;
using larkspan::testing::write_file;

// Each test talks to its own loopback service with a finished device claim. Settings and device
// key are held outside the fixture, so they are reset both before and after a test to keep one
// from seeing another's state.
class ServiceSync : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    key::testing::reset();
    // The override makes the fake service's address an accepted origin; without it the client
    // would refuse the connection before sending.
    ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", service.base_url()}));
    ASSERT_TRUE(key::create_claim_key("claim-1"));
    // The claim is finished under the id it was created with, and its token is the one
    // `connection` carries.
    ASSERT_TRUE(key::finish_claim("claim-1", true, {"svc-token"}));
    connection = Connection{service.base_url(), "svc-token"};
  }
  void TearDown() override {
    key::testing::reset();
    settings::testing::reset_settings_store();
  }
  // Signature and nonce are only checked for presence; their values are not verified here.
  void expect_signed(const SeenRequest& seen, std::string_view method, std::string_view path) {
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.target, path);
    EXPECT_EQ(seen.header("Authorization"), "Bearer svc-token");
    EXPECT_TRUE(seen.header(key::kSignatureHeader).has_value());
    EXPECT_TRUE(seen.header(key::kNonceHeader).has_value());
  }

  larkspan::testing::TempHome home;
  MockUpstream service;
  Connection connection;
};

TEST_F(ServiceSync, PushesContributionsAndFlagsSigned) {
  service.set_reply(MockReply::json(200, "{}"));
  std::vector<ContributionRepo> groups{
      {"github.com/team/app", "team-app", {CollectedEntry{"aaaaaaaaaaaa", EntryKind::Failure, "t", "g"}}}};
  auto pushed = run_on_runtime(push_contributions(connection, groups));
  ASSERT_TRUE(pushed) << pushed.error();
  // There are two levels of result: the outer one says that the call worked, the inner one whether
  // the service offers team memory.
  EXPECT_TRUE(*pushed);
  // Only two of these marks may leave: the id in capitals, the short one and those under the slug
  // "Bad" add no flag. The flags come out in slug order, not in the order of the file.
  write_file(
      team::suppressed_path(home.data_dir()),
      R"({"b-slug":["bbbbbbbbbbbb","BBBBBBBBBBBB","short"],"a-slug":["aaaaaaaaaaaa"],"Bad":["cccccccccccc"]})");
  auto flagged = run_on_runtime(push_flags(connection, home.data_dir()));
  ASSERT_TRUE(flagged) << flagged.error();
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  expect_signed(seen[0], "POST", "/desktop/v1/team-memory/contributions");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const auto body = boost::json::parse(seen[0].body);
  EXPECT_EQ(body.at("schemaVersion"), 1);
  // The time of sending varies, so only its UTC offset is checked, and `repos` is compared on its
  // own instead of the whole body.
  EXPECT_TRUE(body.at("generatedAt").as_string().ends_with("+00:00"));
  EXPECT_EQ(
      boost::json::serialize(body.at("repos")),
      R"([{"repo":"github.com/team/app","slug":"team-app","entries":[{"id":"aaaaaaaaaaaa","kind":"failure","text":"t","group":"g"}]}])");
  expect_signed(seen[1], "PUT", "/desktop/v1/team-memory/flags");
  EXPECT_EQ(
      seen[1].body,
      R"({"schemaVersion":1,"flags":[{"slug":"a-slug","entryId":"aaaaaaaaaaaa"},{"slug":"b-slug","entryId":"bbbbbbbbbbbb"}]})");
}

TEST_F(ServiceSync, AnswersOfEachCall) {
  // A 404 means the service does not offer this: the pushes return false and the pull an empty
  // optional, none of them an error.
  service.set_reply(MockReply::json(404, "{}"));
  EXPECT_EQ(run_on_runtime(push_contributions(connection, {})), false);
  EXPECT_EQ(run_on_runtime(push_flags(connection, home.data_dir())), false);
  // With no suppression file an empty list is still sent; the call is not skipped.
  EXPECT_EQ(service.requests().back().body, R"({"schemaVersion":1,"flags":[]})");
  auto none = run_on_runtime(fetch_resources(connection));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  expect_signed(service.requests().back(), "GET", "/desktop/v1/team-memory/resources");

  service.set_reply(MockReply::json(500, "{}"));
  EXPECT_EQ(run_on_runtime(push_contributions(connection, {})).error(), "team memory push failed: HTTP 500");
  EXPECT_EQ(run_on_runtime(push_flags(connection, home.data_dir())).error(),
            "team memory flags failed: HTTP 500");
  service.set_reply(MockReply::json(204, ""));
  // 204 is a success for a push, which needs no answer body, but an error for the pull, which
  // needs a document.
  EXPECT_EQ(run_on_runtime(push_contributions(connection, {})), true);
  EXPECT_EQ(run_on_runtime(fetch_resources(connection)).error(), "team memory pull failed: HTTP 204");
  // The body is checked for UTF-8 before the status is judged, so even a 404, otherwise a quiet
  // "not offered", fails here.
  service.set_reply(MockReply::json(404, "\xff\xfe"));
  EXPECT_EQ(run_on_runtime(fetch_resources(connection)).error(),
            "team memory pull failed: response is not utf-8");
}

TEST_F(ServiceSync, PullIsCappedAtFourMebibytes) {
  const std::string head = R"({"schemaVersion":1,"repos":[]})";
  // Trailing spaces are valid JSON whitespace, so the document can be padded to exactly
  // kMaxPullBytes and still parse.
  std::string exact = head + std::string(kMaxPullBytes - head.size(), ' ');
  MockReply reply = MockReply::json(200, "");
  // Each half is well under the cap, so the limit has to be applied to the running total of the
  // streamed chunks.
  reply.chunks = {exact.substr(0, kMaxPullBytes / 2), exact.substr(kMaxPullBytes / 2)};
  reply.streamed = true;
  service.set_reply(reply);
  auto accepted = run_on_runtime(fetch_resources(connection));
  ASSERT_TRUE(accepted) << accepted.error();
  // The layers are error, "not offered" and list: here the service answered, and its list is
  // empty.
  ASSERT_TRUE(*accepted);
  EXPECT_TRUE((*accepted)->empty());
  // A single byte over the cap turns the accepted answer into an error.
  reply.chunks.back() += " ";
  service.set_reply(reply);
  EXPECT_EQ(run_on_runtime(fetch_resources(connection)).error(),
            "team memory pull failed: response too large");
}

TEST_F(ServiceSync, ChannelNeedsATrustedOrigin) {
  // The token is the right one, so the origin alone causes the refusal.
  Connection elsewhere{"http://example.invalid", "svc-token"};
  auto refused = run_on_runtime(push_contributions(elsewhere, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "后台下发 origin 格式无效");
  EXPECT_EQ(service.request_count(), 0u);
}

TEST(PullResources, ReaderAndCleaning) {
  auto pulled = pull_resources(200, R"({"schemaVersion":1,"extra":1,"repos":[
    {"repo":"  github.com/team/app ","slug":"team-app","entries":[
      {"kind":"knowledge","text":"  Run   the lint\nscript ","contributors":0,"group":" g  1 "},
      {"kind":"failure","text":"   "},
      {"kind":"failure","text":"Migrations first","contributors":3}]},
    {"repo":"x","slug":"Team-App","entries":[{"kind":"knowledge","text":"dropped"}]},
    {"repo":"   ","slug":"blank-repo","entries":[{"kind":"knowledge","text":"dropped"}]},
    {"repo":"y","slug":"all-blank","entries":[{"kind":"knowledge","text":" "}]}]})");
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_TRUE(*pulled);
  // The unknown key "extra" is ignored. The other three repos are dropped for a slug with
  // capitals, a blank name and having no entry with text.
  ASSERT_EQ((*pulled)->size(), 1u);
  const auto& resource = (**pulled)[0];
  EXPECT_EQ(resource.repo, "github.com/team/app");
  ASSERT_EQ(resource.entries.size(), 2u);
  EXPECT_EQ(resource.entries[0].text, "Run the lint script");
  // The answer carries no ids; they are computed from the cleaned text, so they equal the id of
  // the same note collected locally.
  EXPECT_EQ(resource.entries[0].id, collect::entry_id("Run the lint script"));
  // A count of 0 is raised to 1.
  EXPECT_EQ(resource.entries[0].contributors, 1u);
  EXPECT_EQ(resource.entries[0].group, "g 1");
  EXPECT_EQ(resource.entries[1].contributors, 3u);
  EXPECT_EQ(resource.entries[1].kind, EntryKind::Failure);

  // `repos` is absent too, yet the error names the version, so that is checked first.
  EXPECT_EQ(pull_resources(200, R"({"schemaVersion":2})").error(),
            "team memory pull failed: unsupported schema version 2");
  // An entry of an unknown kind fails the whole pull, unlike a blank entry, which is just dropped.
  EXPECT_TRUE(
      pull_resources(
          200,
          R"({"schemaVersion":1,"repos":[{"repo":"r","slug":"s","entries":[{"kind":"other","text":"t"}]}]})")
          .error()
          .starts_with("team memory pull failed: "));
  // A repeated key is an error even when both values agree.
  EXPECT_TRUE(pull_resources(200, R"({"schemaVersion":1,"schemaVersion":1})")
                  .error()
                  .starts_with("team memory pull failed: "));
  EXPECT_TRUE(pull_resources(200, R"({"repos":[]})").error().find("schemaVersion") != std::string::npos);
  // A 501 is treated like a 404: the result is "not offered", and the body, which is no JSON, is
  // not parsed.
  EXPECT_FALSE(pull_resources(501, "not json").value());
}

}  // namespace
}  // namespace larkspan::memory::sync
