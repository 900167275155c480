// Sharing end to end with the real Codex CLI (installed into the build tree by
// scripts/install-codex-cli.sh): a thread made through Codex against a mock model on
// 127.0.0.1, a share created from it, the share picker's listing, and one ordinary guest
// text job answered by the model gateway and projected into the guest's branch thread.
// The share service is a loopback fake.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "base/support/crypto.hpp"
#include "codex/app_server/codex_app_server.hpp"
#include "codex/live/live_provider.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "proxy/upstream/egress.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/connection.hpp"
#include "sharing/control.hpp"
#include "sharing/dns.hpp"
#include "sharing/feature.hpp"
#include "sharing/projection.hpp"
#include "support/codex_cli.hpp"
#include "support/mock_upstream.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

// Takes one shared thread through its whole life: made by a real Codex child, published to a fake
// share service, continued by two guest jobs, and read back from the branch thread. The fixture
// prepares a temporary home, a mock model, the fake service and a database with one provider, then
// goes through the command table as the app would. Jobs wait in a list that the service's handler
// empties as the host polls. Both mocks record their requests, and the test reads those records
// and the files in the connection folder to check each stage.
constexpr std::string_view kFirstMessage = "Please fix the login bug";
constexpr std::string_view kFirstAnswer = "The login bug is fixed";
constexpr std::string_view kGuestMessage = "What was the bug?";
constexpr std::string_view kGatewayAnswer = "It was a typo in the password check.";
constexpr std::string_view kShareId = "share-e2e-0001";
// The job carries this id, and the state file later uses it as the key of the branch.
constexpr std::string_view kBranchId = "0123abcd-0123-4567-89ab-0123456789ab";

/// A Responses stream with one assistant message.
MockReply answer_with(std::string_view text) {
  // The same item goes into the item event and into the completed response, so both tell the same
  // answer.
  json::object item{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", text}}}}};
  // Each frame ends with a blank line, which is what closes an event in a server-sent event
  // stream.
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return MockReply::sse({
      frame("response.created", json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      frame("response.completed",
            json::object{{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"output", json::array{item}},
                           {"usage", {{"input_tokens", 7}, {"output_tokens", 3}, {"total_tokens", 10}}}}}}),
  });
}

// Holds one complete setup in a temporary home, so that the Codex child, the commands and the host
// work on the same files, and the two mocks stand in for the model and the share service.
class SharingLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the CLI the test is skipped here, and the rest of SetUp does not run. TearDown still
    // does, so it touches none of the members.
    codex_ = larkspan::testing::codex_cli_path();
    if (!codex_)
      GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
    // The CLI's own folder comes first, so a search by name finds this copy before one installed
    // on the system.
    path_env_.emplace("PATH", codex_->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
    // Codex keeps its config and threads under this folder, away from those of the user who runs
    // the test.
    codex_home_env_.emplace("CODEX_HOME", codex_home().string());
    config_env_.emplace("LARKSPAN_SHARING_CONFIG", (home_.path() / "sharing" / "config.json").string());
    fs::create_directories(codex_home());
    fs::create_directories(project_dir());
    model_.set_handler([this](const SeenRequest& request) {
      if (request.method != "POST" || !request.target.ends_with("/responses")) {
        return MockReply::json(404, R"({"error":{"message":"not here"}})");
      }
      // The gateway's prompt carries this sentence and an ordinary Codex turn does not, so it
      // decides which answer is given. The test uses the same sentence later to pick out the
      // gateway's requests.
      if (request.body.find("Continue the shared conversation below") != std::string::npos) {
        return answer_with(kGatewayAnswer);
      }
      return answer_with(kFirstAnswer);
    });
    // Codex reads this file when it starts, so it must be written before the first child. The base
    // URL ends in /v1, and the requests arrive at /v1/responses.
    larkspan::testing::write_file(codex_home() / "config.toml",
                                  "model = \"mock-model\"\nmodel_provider = \"mockprov\"\n"
                                  "[model_providers.mockprov]\nname = \"Mock\"\nbase_url = \"" +
                                      model_.base_url() + "/v1\"\nwire_api = \"responses\"\n");
    BuildSettings settings;
    settings.default_origin = service_.base_url();
    // The .invalid domain is reserved and never resolves, so nothing can be reached by this
    // origin.
    settings.retired_origin = "https://retired.invalid";
    settings.resolvers = {};
    build_.emplace(settings);
    // The cache may still hold an entry from an earlier test in the same process. The hook below
    // then returns no lookup, so no resolver is asked.
    dns::reset_cache_for_tests();
    dns::set_lookup_for_tests(
        []() -> boost::asio::awaitable<std::optional<dns::DohLookup>> { co_return std::nullopt; });
    service_.set_handler([this](const SeenRequest& seen) { return answer_service(seen); });

    database::Collaborators collaborators;
    // The string view points into c, which lives through the call, so no copy is needed.
    collaborators.sanitize_codex_settings = [](const json::value& s, const std::optional<std::string>& c) {
      return codex_live::sanitize_provider_settings(s,
                                                    c ? std::optional<std::string_view>(*c) : std::nullopt);
    };
    auto opened = database::open_database_at(home_.path() / "lk-dev.db", collaborators);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
    // The context points at the fixture's own table and shares its database. Both are set before
    // the feature registers its commands with it.
    context_.table = &table_;
    context_.database = db_;
    ASSERT_TRUE(sharing::feature().register_commands(table_, context_));

    // The provider is saved before it is made current. Its address is not the mock's; the gateway
    // request checked later still arrives at the mock model named in config.toml.
    app_config::Provider provider;
    provider.id = "relay-a";
    provider.name = "relay-a";
    provider.category = "custom";
    provider.settings_config =
        json::object{{"auth", json::object{{"OPENAI_API_KEY", "sk-test-0123456789abcdef"}}},
                     {"config",
                      "model_provider = \"relay\"\n\n[model_providers.relay]\nname = \"relay\"\n"
                      "base_url = \"https://relay.example.com/v1\"\nwire_api = \"responses\"\n"}};
    ASSERT_TRUE(database::dao::providers::save_provider(*db_, "codex", provider));
    ASSERT_TRUE(database::dao::providers::set_current_provider(*db_, "codex", "relay-a"));
    // The identity names the connection folder, so it must be known before connection_dir is first
    // used below.
    identity_ = *connection_id(provider);
    // This call has to come first, because it leaves the config.json that the next lines read and
    // change.
    call("sharing_status");
    // The connection names the installed Codex CLI.
    auto file = json::parse(larkspan::testing::read_file(connection_dir() / "config.json")).as_object();
    // One member is replaced and the rest of the file is written back as it was, which keeps the
    // values made by the status call.
    file["codexPath"] = codex_->string();
    larkspan::testing::write_file(connection_dir() / "config.json", json::serialize(file));
  }

  void TearDown() override {
    // A failed ASSERT leaves the test before sharing_stop, so the host is told to stop here as
    // well, ahead of clearing the lookup hook.
    signal_stop();
    dns::set_lookup_for_tests({});
  }

  MockReply answer_service(const SeenRequest& seen) {
    // The handler runs on the mock's side while the test adds jobs, so the lock covers the list. A
    // caller that holds this lock while waiting for a request would block the reply it waits for.
    std::lock_guard lock(mutex_);
    // Matched by prefix, so that a query string after the path makes no difference. A job is
    // handed out once and removed; after that the host gets a null job.
    if (seen.target.starts_with("/api/owner/jobs/next")) {
      if (!jobs_.empty()) {
        auto job = jobs_.front();
        jobs_.erase(jobs_.begin());
        return MockReply::json(200, json::serialize(json::object{{"job", job}}));
      }
      return MockReply::json(200, R"({"job":null})");
    }
    if (seen.target == "/api/owner/shares" && seen.method == "POST") {
      return MockReply::json(
          200, json::serialize(json::object{{"share", {{"id", kShareId}, {"fullAccess", false}}},
                                            {"url", "https://share.example/s/1"},
                                            {"key", "secret-key"}}));
    }
    // These paths hold a job id, so they are matched by their ending. Requests without a case of
    // their own, such as /complete, get an empty object.
    if (seen.target.ends_with("/review")) return MockReply::json(200, R"({"publish":true})");
    if (seen.target.ends_with("/status")) return MockReply::json(200, R"({"status":"running"})");
    return MockReply::json(200, "{}");
  }

  fs::path codex_home() const { return home_.path() / ".codex"; }
  fs::path project_dir() const { return home_.path() / "proj"; }
  // The folder's name is the SHA-256 of identity_, so the result is right only after SetUp has set
  // it.
  fs::path connection_dir() const {
    return home_.path() / "sharing" / "connections" / crypto::sha256_hex(identity_);
  }

  // Runs a command to its end and returns its value. A failed command marks the test as failed but
  // does not stop it, so the caller goes on with whatever value came back.
  json::value call(std::string_view name, const json::value& payload = json::object{}) {
    auto outcome = commands::invoke_and_wait(table_, name, commands::Payload(payload));
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error_text();
    return outcome.value;
  }

  // Matches by prefix, so "/api/owner/shares" would also take in paths below it; the method
  // narrows the result. An empty method accepts them all.
  std::vector<SeenRequest> requests_to(std::string_view prefix, std::string_view method = "") {
    std::vector<SeenRequest> out;
    for (auto& r : service_.requests()) {
      if (r.target.starts_with(prefix) && (method.empty() || r.method == method)) out.push_back(r);
    }
    return out;
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !done()) std::this_thread::sleep_for(50ms);
    // Asked once more after the time is up, so a condition that became true during the last sleep
    // still counts.
    return done();
  }

  /// Makes a thread through Codex in the project folder with one exchange; its id.
  std::string make_thread() {
    auto started = codex_app_server::start_runtime(*codex_, codex_app_server::isolation_overrides(), {},
                                                   proxy::upstream::codex_child_env());
    EXPECT_TRUE(started) << started.error().message;
    // ASSERT macros cannot be used in a function that returns a value, so each failed step is
    // reported by EXPECT and then left by hand with an empty id.
    if (!started) return {};
    auto runtime = std::move(*started);
    // The subscription comes before the turn is started; otherwise a quick turn/completed could
    // pass before anyone listens.
    auto notes = runtime->subscribe();
    auto thread = runtime->request("thread/start", json::object{{"cwd", project_dir().string()}}, 30s);
    EXPECT_TRUE(thread) << thread.error().message;
    if (!thread) return {};
    const std::string id(thread->at("thread").at("id").as_string());
    json::object turn{
        {"threadId", id},
        {"input", json::array{json::object{
                      {"type", "text"}, {"text", kFirstMessage}, {"text_elements", json::array{}}}}}};
    auto started_turn = runtime->request("turn/start", std::move(turn), 30s);
    EXPECT_TRUE(started_turn) << started_turn.error().message;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool completed = false;
    while (!completed && std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 1 s lets the loop look at its 60 s deadline even when no event comes.
      auto event = notes.recv_for(1s);
      if (!event) continue;
      if (const auto* note = std::get_if<json::object>(&*event)) {
        // One turn was started on this child, so the first turn/completed must be its own and the
        // turn id is not compared.
        completed = note->contains("method") && note->at("method") == json::value("turn/completed");
      } else if (std::holds_alternative<codex_app_server::NotificationClosed>(*event)) {
        break;
      }
    }
    EXPECT_TRUE(completed);
    // The child is ended before the id is returned, so later steps read the thread as it was
    // stored and not from this process.
    codex_app_server::shutdown_runtime(std::move(runtime));
    return id;
  }

  /// The whole thread as Codex has it now.
  json::value snapshot(const std::string& thread_id) {
    auto started = codex_app_server::start_runtime(*codex_, codex_app_server::isolation_overrides(), {},
                                                   proxy::upstream::codex_child_env());
    EXPECT_TRUE(started);
    if (!started) return nullptr;
    // The read needs the child alive, so its result is taken before the shutdown and checked after
    // it. On failure the caller gets null.
    auto read = thread_snapshot(**started, thread_id);
    codex_app_server::shutdown_runtime(std::move(*started));
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : json::value(nullptr);
  }

  std::optional<fs::path> codex_;
  // Declared before the database and the environment overrides, so it is destroyed after them and
  // the folder lasts as long as they do.
  larkspan::testing::TempHome home_;
  std::optional<larkspan::testing::ScopedEnv> path_env_;
  std::optional<larkspan::testing::ScopedEnv> codex_home_env_;
  std::optional<larkspan::testing::ScopedEnv> config_env_;
  MockUpstream model_;
  MockUpstream service_;
  // Optional because the settings need the service's port, known only in SetUp. The override stays
  // in force until the fixture is destroyed.
  std::optional<BuildSettingsOverride> build_;
  std::shared_ptr<database::Database> db_;
  commands::CommandTable table_;
  commands::FeatureContext context_;
  std::string identity_;
  // Guards jobs_, which both the test body and the service's handler change.
  std::mutex mutex_;
  std::vector<json::value> jobs_;
};

// The steps build on each other: the thread gives the share, the share's starting point gives the
// branch, and the second job needs the branch that the first one made.
TEST_F(SharingLive, ShareATextJobAndItsProjectedAnswer) {
  const std::string source = make_thread();
  ASSERT_FALSE(source.empty());

  // The thread as it would be published, and the share picker.
  auto read = call("sharing_read", json::object{{"input", {{"threadId", source}}}}).as_object();
  EXPECT_EQ(read["id"], json::value(source));
  EXPECT_EQ(json::serialize(read["messages"].as_array()[0].at("text")),
            json::serialize(json::value(kFirstMessage)));
  EXPECT_EQ(read["messages"].as_array()[1].at("role"), "assistant");
  // The desktop app's local project rooted at the thread's folder groups it.
  larkspan::testing::write_file(
      codex_home() / ".codex-global-state.json",
      json::serialize(json::object{{"local-projects",
                                    {{"local-1",
                                      {{"id", "local-1"},
                                       {"name", "Proj"},
                                       {"rootPaths", json::array{project_dir().string() + "/"}}}}}}}));
  // The project's root comes back with its trailing slash as written, and yet it matches the
  // thread, whose folder has none.
  auto picker = call("sharing_threads").as_object();
  EXPECT_EQ(json::serialize(picker["projects"].as_array().at(0)),
            json::serialize(
                json::object{{"id", "local-1"}, {"name", "Proj"}, {"cwd", project_dir().string() + "/"}}));
  // Set only if the thread is found, is not archived and belongs to local-1, so a missing entry
  // fails just as a wrong one does.
  bool listed = false;
  for (const auto& entry : picker["threads"].as_array()) {
    if (entry.at("id") == json::value(source)) {
      listed = entry.at("archived") == false && entry.at("projectId") == "local-1";
    }
  }
  EXPECT_TRUE(listed) << json::serialize(picker);

  // Creating the share: a starting point forked, snapshotted and archived, one create request, a link.
  auto created =
      call("sharing_create", json::object{{"input", {{"threadId", source}, {"title", "Login bug"}}}});
  // The service did send a key, "secret-key", and the command must not pass it on to its caller.
  EXPECT_FALSE(created.as_object().contains("key"));
  EXPECT_EQ(created.at("share").at("id"), json::value(kShareId));
  auto creates = requests_to("/api/owner/shares", "POST");
  ASSERT_EQ(creates.size(), 1U);
  auto body = json::parse(creates[0].body).as_object();
  // Joining the names in order checks three things at once: that none is missing, none is added,
  // and the order is kept.
  std::string keys;
  for (const auto& member : body) keys += std::string(member.key()) + ",";
  EXPECT_EQ(keys,
            "sourceThreadId,forkSourceThreadId,title,mode,sourceMessages,voiceEnabled,realtimeEnabled,"
            "fullAccess,cwd,"
            "maxTurns,expiresHours,");
  EXPECT_EQ(body["title"], "Login bug");
  EXPECT_EQ(body["mode"], "individual");
  EXPECT_EQ(body["cwd"], json::value(project_dir().string()));
  // The share rests on a fork, so guests continue from a copy and the owner's own thread stays as
  // it is.
  const std::string start(body["forkSourceThreadId"].as_string());
  EXPECT_NE(start, source);
  const auto& source_messages = body["sourceMessages"].as_array();
  ASSERT_EQ(source_messages.size(), 2U);
  EXPECT_EQ(source_messages[1].at("text"), json::value(kFirstAnswer));
  auto links = json::parse(larkspan::testing::read_file(connection_dir() / "links.json")).as_object();
  EXPECT_EQ(json::serialize(links[kShareId]),
            json::serialize(json::object{{"voiceEnabled", false},
                                         {"realtimeEnabled", false},
                                         {"fullAccess", false},
                                         {"url", "https://share.example/s/1"},
                                         {"forkSourceThreadId", start},
                                         {"cwd", project_dir().string()}}));
  // An archived thread can still be read by its id. The bytes C2 B7 are the middle dot in UTF-8.
  auto archived_start = snapshot(start);
  EXPECT_TRUE(std::string(archived_start.at("name").as_string()).ends_with(" \xC2\xB7 分享起点"));

  // One ordinary guest text job, run by the host.
  {
    // The job is queued before the host starts, so its polling can find it. The block ends the
    // lock before the wait below, since the handler needs the same lock to answer.
    std::lock_guard lock(mutex_);
    jobs_.push_back(json::object{{"id", "job-text-0001"},
                                 {"leaseToken", "L1"},
                                 {"shareId", kShareId},
                                 {"branchId", kBranchId},
                                 {"title", "Login bug"},
                                 {"branchNumber", 1},
                                 {"nickname", "Mia"},
                                 {"message", kGuestMessage},
                                 {"sourceMessages", source_messages},
                                 {"messages", json::array{}}});
  }
  call("sharing_start");
  // The wait covers the model's answer, the review and the projection through a real Codex child,
  // hence the long limit.
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/job-text-0001/complete").empty(); }, 150s));
  auto completion = json::parse(requests_to("/api/owner/jobs/job-text-0001/complete")[0].body).as_object();
  EXPECT_EQ(completion["leaseToken"], "L1");
  EXPECT_EQ(completion["text"], json::value(kGatewayAnswer));
  // The counts are those of the mock's usage, 7 and 3, under new names. The total of 10 is not
  // passed on.
  EXPECT_EQ(json::serialize(completion["usage"]), R"({"inputTokens":7,"outputTokens":3})");
  EXPECT_FALSE(completion.contains("error")) << completion["error"];
  const std::string branch_thread(completion["threadId"].as_string());

  // Exactly one gateway request with the shared history and the guest's message.
  std::vector<SeenRequest> gateway_posts;
  // The mock model also served the turn that made the thread, so its requests must be filtered
  // before they are counted.
  for (const auto& seen : model_.requests()) {
    if (seen.body.find("Continue the shared conversation below") != std::string::npos)
      gateway_posts.push_back(seen);
  }
  ASSERT_EQ(gateway_posts.size(), 1U);
  EXPECT_EQ(gateway_posts[0].target, "/v1/responses");
  auto gateway_body = json::parse(gateway_posts[0].body).as_object();
  EXPECT_EQ(gateway_body["model"], "mock-model");
  EXPECT_EQ(gateway_body["tool_choice"], "none");
  // The guest's message is the last input item, with the shared history before it. A tool_choice
  // of "none" keeps the model from calling tools.
  EXPECT_EQ(gateway_body["input"].as_array().back().at("content"), json::value(kGuestMessage));
  auto reviews = requests_to("/api/owner/jobs/job-text-0001/review");
  ASSERT_EQ(reviews.size(), 1U);
  // The text sent for review is the same one that the completion later carries.
  EXPECT_EQ(json::parse(reviews[0].body).at("text"), json::value(kGatewayAnswer));

  // The job has left the state file; the branch is recorded.
  ASSERT_TRUE(wait_for(
      [&] {
        // The completion may reach the service before the state file is rewritten, so the file is
        // polled for up to 10 s instead of being read once.
        return larkspan::testing::read_file(connection_dir() / "state.json").find("job-text-0001") ==
               std::string::npos;
      },
      10s));
  auto state = json::parse(larkspan::testing::read_file(connection_dir() / "state.json")).as_object();
  EXPECT_EQ(state["branches"].at(kBranchId).at("threadId"), json::value(branch_thread));
  // A second message on the same branch resumes its thread.
  {
    // The host is still running and picks this job up on a later poll, with no second start. The
    // job's messages now hold the first exchange, which was empty for the first job.
    std::lock_guard lock(mutex_);
    jobs_.push_back(json::object{
        {"id", "job-text-0002"},
        {"leaseToken", "L2"},
        {"shareId", kShareId},
        {"branchId", kBranchId},
        {"title", "Login bug"},
        {"branchNumber", 1},
        {"nickname", "Mia"},
        {"message", "And the fix?"},
        {"sourceMessages", source_messages},
        {"messages", json::array{json::object{{"role", "user"}, {"text", kGuestMessage}},
                                 json::object{{"role", "assistant"}, {"text", kGatewayAnswer}}}}});
  }
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/job-text-0002/complete").empty(); }, 150s));
  auto second = json::parse(requests_to("/api/owner/jobs/job-text-0002/complete")[0].body).as_object();
  // The same thread id shows that the branch was looked up and resumed, not forked anew from the
  // starting point.
  EXPECT_EQ(second["threadId"], json::value(branch_thread));
  EXPECT_FALSE(second.contains("error")) << second["error"];
  // The host is stopped before the snapshot starts a child of its own, so no further projection
  // changes the thread being read.
  call("sharing_stop");

  // The answers were projected into a fork of the starting point named after the branch.
  auto branch = snapshot(branch_thread);
  // The name joins the job's title, branch number and nickname: "Login bug", 1 and "Mia".
  EXPECT_EQ(branch.at("name"), "Login bug \xC2\xB7 分支 1 \xC2\xB7 Mia");
  const auto messages = codex_app_server::turn_items_to_messages(branch);
  // Two messages come from the forked starting point and two from each of the two jobs: 2 + 2 x 2
  // = 6. Indexes 0 and 1 are the source exchange, 2 and 3 the first job, 4 and 5 the second.
  ASSERT_EQ(messages.size(), 6U);
  EXPECT_EQ(messages[2].text, kGuestMessage);
  EXPECT_EQ(messages[3].role, "assistant");
  EXPECT_EQ(messages[3].text, kGatewayAnswer);
  EXPECT_EQ(messages[4].text, "And the fix?");
  // Both jobs have the same answer because the mock gives one fixed text to each gateway request.
  EXPECT_EQ(messages[5].text, kGatewayAnswer);
}

}  // namespace
}  // namespace larkspan::sharing
