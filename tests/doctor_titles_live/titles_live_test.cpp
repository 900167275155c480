// The title commands end to end: the real Codex CLI (installed into the build tree by
// scripts/install-codex-cli.sh) found on PATH, a model served by a mock Responses server on
// 127.0.0.1, a thread made through Codex in <home>/proj and a desktop-app project rooted there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "codex/app_server/codex_app_server.hpp"
#include "commands/command_table.hpp"
#include "doctor/feature.hpp"
#include "proxy/upstream/egress.hpp"
#include "support/codex_cli.hpp"
#include "support/mock_upstream.hpp"
#include "support/responses_message.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::doctor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

constexpr std::string_view kFirstMessage = "Please fix the login bug";
constexpr std::string_view kAnswer = "Mock says hello";

MockReply answer_with(std::string_view text) { return larkspan::testing::responses_message_stream(text); }

/// Every string inside a JSON value.
void strings_of(const json::value& value, std::vector<std::string>& out) {
  if (value.is_string()) out.emplace_back(value.get_string());
  if (value.is_array())
    for (const auto& v : value.get_array()) strings_of(v, out);
  // Only member values are searched; member names are not collected.
  if (value.is_object())
    for (const auto& m : value.get_object()) strings_of(m.value(), out);
}

class TitlesLive : public ::testing::Test {
 protected:
  // The order matters: PATH needs the CLI's folder, config.toml needs the mock's address, and the
  // commands are registered once the home is ready.
  void SetUp() override {
    codex_ = larkspan::testing::codex_cli_path();
    if (!codex_)
      GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
    path_env_.emplace("PATH", codex_->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
    fs::create_directories(codex_home());
    fs::create_directories(project_dir());
    // Title requests are recognised by the marker in their body. All other model requests get the
    // fixed answer, so the exchange in make_thread does not depend on the title reply or its
    // delay.
    mock_.set_handler([this](const SeenRequest& request) {
      if (request.method != "POST" || !request.target.ends_with("/responses"))
        return MockReply::json(404, R"({"error":{"message":"not here"}})");
      if (request.body.find("TITLE_DISCUSSION_DATA") == std::string::npos) return answer_with(kAnswer);
      // The lock covers the reply text and delay, which set_title_reply changes. The delay is only
      // written into the reply here, so the lock is not held while it runs.
      std::lock_guard lock(mutex_);
      auto reply = answer_with(title_reply_);
      reply.delay_before_head = title_delay_;
      return reply;
    });
    larkspan::testing::write_file(codex_home() / "config.toml",
                                  "model = \"mock-model\"\nmodel_provider = \"mockprov\"\n"
                                  "[model_providers.mockprov]\nname = \"Mock\"\nbase_url = \"" +
                                      mock_.base_url() + "/v1\"\nwire_api = \"responses\"\n");
    ASSERT_TRUE(feature().register_commands(table_, context_));
  }

  fs::path codex_home() const { return home_.path() / ".codex"; }
  fs::path project_dir() const { return home_.path() / "proj"; }

  /// Makes a thread through Codex in the project folder with one exchange; its id.
  std::string make_thread() {
    auto started = codex_app_server::start_runtime(*codex_, codex_app_server::isolation_overrides(),
                                                   {{"CODEX_HOME", codex_home().string()}},
                                                   proxy::upstream::codex_child_env());
    // The function returns a value, so the ASSERT macros cannot be used in it. An empty id tells
    // the caller that the start failed.
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return {};
    auto runtime = std::move(*started);
    // Subscribed before the turn starts, otherwise a quick turn/completed could be sent with
    // nobody listening.
    auto notes = runtime->subscribe();
    auto thread = runtime->request("thread/start", json::object{{"cwd", project_dir().string()}}, 30s);
    EXPECT_TRUE(thread) << thread.error().message;
    const std::string id(thread->at("thread").at("id").as_string());
    json::object turn{
        {"threadId", id},
        {"input", json::array{json::object{
                      {"type", "text"}, {"text", kFirstMessage}, {"text_elements", json::array{}}}}}};
    auto started_turn = runtime->request("turn/start", std::move(turn), 30s);
    EXPECT_TRUE(started_turn) << started_turn.error().message;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool completed = false;
    // Waiting in slices of one second lets the loop look at the 60 s deadline again when no event
    // comes. A closed channel ends it early, and the check below then fails.
    while (!completed && std::chrono::steady_clock::now() < deadline) {
      auto event = notes.recv_for(1s);
      if (!event) continue;
      if (const auto* note = std::get_if<json::object>(&*event)) {
        // The turn id is not compared, because this runtime has started just one turn.
        completed = note->contains("method") && note->at("method") == json::value("turn/completed");
      } else if (std::holds_alternative<codex_app_server::NotificationClosed>(*event)) {
        break;
      }
    }
    EXPECT_TRUE(completed);
    // This runtime is shut down before the id is returned, so the title commands do not run beside
    // it.
    codex_app_server::shutdown_runtime(std::move(runtime));
    return id;
  }

  commands::CommandOutcome call(std::string_view name, const json::value& payload) {
    return commands::invoke_and_wait(table_, name, payload);
  }

  void set_title_reply(std::string reply, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    title_reply_ = std::move(reply);
    title_delay_ = delay;
  }

  std::optional<fs::path> codex_;
  larkspan::testing::TempHome home_;
  larkspan::testing::ScopedEnv codex_home_env_{"CODEX_HOME", std::nullopt};
  // Optional because its value is known only once SetUp has found the CLI; a test can also replace
  // it later.
  std::optional<larkspan::testing::ScopedEnv> path_env_;
  larkspan::testing::ScopedEnv local_env_{"LOCALAPPDATA", std::nullopt};
  MockUpstream mock_;
  std::mutex mutex_;
  std::string title_reply_ = R"({"title":"Fix the login bug"})";
  std::chrono::milliseconds title_delay_{0};
  // Declared before context_, which holds its address, so the table is destroyed after the
  // context.
  commands::CommandTable table_;
  commands::FeatureContext context_{.table = &table_};
};

TEST_F(TitlesLive, ListGenerateAndApplyThroughTheRealAppServer) {
  const std::string thread_id = make_thread();
  ASSERT_FALSE(thread_id.empty());
  // This ties the thread to the project: the root path equals the folder that make_thread passed
  // as cwd.
  larkspan::testing::write_file(
      codex_home() / ".codex-global-state.json",
      json::serialize(json::object{
          {"local-projects",
           {{"proj-local", {{"name", "Proj"}, {"rootPaths", json::array{project_dir().string()}}}}}}}));

  auto projects = call("doctor_title_projects", json::object{});
  ASSERT_TRUE(projects.ok) << projects.error_text();
  EXPECT_NE(json::serialize(projects.value).find(R"({"id":"proj-local","name":"Proj"})"), std::string::npos)
      << json::serialize(projects.value);

  auto page = call("doctor_title_threads", json::object{{"projectId", "proj-local"}});
  ASSERT_TRUE(page.ok) << page.error_text();
  const auto& threads = page.value.at("threads").as_array();
  ASSERT_EQ(threads.size(), 1u) << json::serialize(page.value);
  // A copy of the listed thread. It goes back to the generate and apply commands as the snapshot
  // of what the caller saw.
  const json::value source = threads[0];
  EXPECT_EQ(source.at("id"), json::value(thread_id));
  // The thread has no name yet, so its title comes from the first user message.
  EXPECT_EQ(source.at("title"), json::value(kFirstMessage));
  EXPECT_TRUE(source.at("name").is_null());
  EXPECT_TRUE(page.value.at("nextCursor").is_null());
  // Another project sees nothing of it.
  auto other = call("doctor_title_threads", json::object{{"projectId", "elsewhere"}});
  ASSERT_TRUE(other.ok) << other.error_text();
  EXPECT_TRUE(other.value.at("threads").as_array().empty());

  const json::object generate{
      {"projectId", "proj-local"}, {"source", source}, {"format", "concise"}, {"language", "en"}};
  auto generated = call("doctor_title_generate", generate);
  ASSERT_TRUE(generated.ok) << generated.error_text();
  EXPECT_EQ(json::serialize(generated.value), R"({"title":"Fix the login bug","sampled":false})");
  bool saw_input = false;
  bool saw_instructions = false;
  // The whole input is the marker, a newline and the transcript as a JSON array of role and text,
  // here one user and one assistant message.
  const std::string expected_input =
      "TITLE_DISCUSSION_DATA\n" +
      json::serialize(json::array{json::object{{"role", "user"}, {"text", kFirstMessage}},
                                  json::object{{"role", "assistant"}, {"text", kAnswer}}});
  for (const auto& request : mock_.requests()) {
    // The mock also recorded the ordinary turn from make_thread, which lacks the marker and is
    // passed over.
    if (request.body.find("TITLE_DISCUSSION_DATA") == std::string::npos) continue;
    std::vector<std::string> texts;
    // Parsing the body first undoes its JSON escapes, so the newline and quotes of the expected
    // input can be compared directly.
    strings_of(json::parse(request.body), texts);
    for (const auto& text : texts) {
      // The input must match as a whole, while the instructions may stand inside a longer text.
      saw_input = saw_input || text == expected_input;
      saw_instructions =
          saw_instructions ||
          text.find("Write the title in English. A concise, specific topic title.") != std::string::npos;
    }
  }
  EXPECT_TRUE(saw_input);
  EXPECT_TRUE(saw_instructions);

  // 101 characters is one over the title limit, so a reply in the right JSON shape is still
  // refused.
  set_title_reply(R"({"title":")" + std::string(101, 'a') + R"("})");
  auto too_long = call("doctor_title_generate", generate);
  ASSERT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.error_text(), "doctor.titles.errors.invalidTitle");

  // Two generations at once: one runs, the other is refused at once.
  set_title_reply(R"({"title":"Slow title"})", 3000ms);
  commands::CommandOutcome first;
  std::thread runner([&] { first = call("doctor_title_generate", generate); });
  // Half a second lets the first call get under way, and its reply is held back for three seconds,
  // so the second call falls within that time.
  std::this_thread::sleep_for(500ms);
  auto second = call("doctor_title_generate", generate);
  // Joined before any ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable ends the whole program. It also makes first complete before it is read.
  runner.join();
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error_text(), "doctor.titles.errors.busy");
  ASSERT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(first.value.at("title"), json::value("Slow title"));

  // The spaces are there to show that apply trims the title too: "  X  " is stored and returned as
  // "X".
  const json::object apply{{"projectId", "proj-local"}, {"source", source}, {"title", "  X  "}};
  auto applied = call("doctor_title_apply", apply);
  ASSERT_TRUE(applied.ok) << applied.error_text();
  std::vector<std::string> keys;
  for (const auto& member : applied.value.as_object()) keys.emplace_back(member.key());
  // Checks the member order as well as the names, so the result has the same shape as a listed
  // thread.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "name", "updatedAt"}));
  EXPECT_EQ(applied.value.at("id"), json::value(thread_id));
  EXPECT_EQ(applied.value.at("title"), json::value("X"));
  EXPECT_EQ(applied.value.at("name"), json::value("X"));

  // The same request again still carries the old snapshot, whose name is null. The name is now
  // "X", so the command refuses to write over it.
  auto again = call("doctor_title_apply", apply);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error_text(), "doctor.titles.errors.changed");
}

TEST_F(TitlesLive, NoUsableToolIsTheRuntimeError) {
  // emplace first destroys the setting made in SetUp, then points PATH at a folder in the
  // temporary home that this fixture does not create, so no Codex CLI is found there.
  path_env_.emplace("PATH", (home_.path() / "bin").string());
  auto outcome = call("doctor_title_projects", json::object{});
  ASSERT_FALSE(outcome.ok);
  // Only the start is compared, because the detail after the newline depends on the machine.
  EXPECT_TRUE(outcome.error_text().starts_with("doctor.titles.errors.runtime\n")) << outcome.error_text();
}

}  // namespace
}  // namespace larkspan::doctor
