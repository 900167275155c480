// The skills scan commands end to end with the real Codex CLI (installed into the build
// tree by scripts/install-codex-cli.sh): the inventory through the scan's own capture
// provider, the trigger test against a model served by a mock Responses server on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "commands/command_table.hpp"
#include "net/http_client/http_client.hpp"
#include "skills/capture.hpp"
#include "skills/feature.hpp"
#include "support/codex_cli.hpp"
#include "support/mock_upstream.hpp"
#include "support/responses_message.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

// Plain ASCII of 60 characters, so size() can be compared with the character counts in the report.
constexpr std::string_view kSkillDescription = "Read and summarise PDF files when the user asks about a PDF.";

MockReply answer_with(std::string_view text) { return larkspan::testing::responses_message_stream(text); }

// A status of 0 means that no response came.
struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Blocks until the whole exchange is done. A failed send gives a default Answer, so the caller's
// status check fails instead of the helper.
Answer send(std::string method, std::string url, std::string body = {}) {
  http_client::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.append("content-type", "application/json");
  // The lambda captures nothing and takes the request by value, so the coroutine frame owns what
  // it uses across its suspensions.
  auto task = [](http_client::Request request) -> boost::asio::awaitable<Answer> {
    auto client = *http_client::Client::build({});
    auto send_op = client.send(std::move(request));
    auto response = co_await std::move(send_op);
    if (!response) co_return Answer{};
    // Reads at most 1 MiB (1 << 20 bytes); a failed read keeps the status and leaves the body
    // empty.
    auto read_op = response->read_all(1 << 20);
    auto read = co_await std::move(read_op);
    co_return Answer{response->status(), std::string(response->headers().get("content-type").value_or("")),
                     read ? *read : std::string()};
  };
  return larkspan::testing::run_on_runtime(task(std::move(request)));
}

// Gives each test a home of its own with one skill, a Codex configuration that leads to the mock
// model, and a codex wrapper first on PATH. The commands are then called through the table as the
// application would call them.
class SkillsScanCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so code after this point may
    // rely on codex_ being set.
    codex_ = larkspan::testing::codex_cli_path();
    if (!codex_)
      GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
    fs::create_directories(codex_home() / "skills" / "pdf-reader");
    fs::create_directories(project());
    fs::create_directories(home_.path() / "tmp");
    fs::create_directories(home_.path() / "bin");
    // The description in the front matter must stay equal to kSkillDescription, since the
    // inventory test compares its length with the report.
    larkspan::testing::write_file(codex_home() / "skills" / "pdf-reader" / "SKILL.md",
                                  "---\nname: pdf-reader\ndescription: " + std::string(kSkillDescription) +
                                      "\n---\n\nOpen the PDF and summarise it.\n");
    // Makes the mock the default provider, so a call to the configured model shows up in the
    // mock's request count.
    larkspan::testing::write_file(codex_home() / "config.toml",
                                  "model = \"mock-model\"\nmodel_provider = \"mockprov\"\n"
                                  "[model_providers.mockprov]\nname = \"Mock\"\nbase_url = \"" +
                                      mock_.base_url() + "/v1\"\nwire_api = \"responses\"\n");
    // The real CLI behind a gate: an app-server given the capture provider waits for
    // the test's "go" (at most 20 s) so the scan's provider can be checked mid-run.
    const fs::path wrapper = home_.path() / "bin" / "codex";
    // The script looks through its arguments for the capture provider's base_url, saves that
    // argument to provider.txt and then polls for "go": 400 rounds of 0.05 s make the 20 s. Other
    // starts pass straight through. The final exec replaces the shell with the real CLI and hands
    // on the arguments unchanged.
    larkspan::testing::write_file(
        wrapper,
        fmt::format(
            "#!/bin/sh\nfor arg in \"$@\"; do\n  case \"$arg\" in\n"
            "    *larkspan_skills_scan*base_url*)\n"
            "      printf '%s\\n' \"$arg\" > '{0}/provider.txt'\n"
            "      i=0; while [ ! -e '{0}/go' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done;;\n"
            "  esac\ndone\nexec '{1}' \"$@\"\n",
            home_.path().string(), codex_->string()));
    // Without the execute permission the PATH lookup would not run the wrapper.
    fs::permissions(wrapper, fs::perms::owner_all);
    // The wrapper's folder comes first, so "codex" resolves to the gate; the system folders stay
    // for tools such as sleep that the script needs.
    path_env_.emplace("PATH", (home_.path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
    // The marker in the prompt tells the trigger test's request from other model calls, which get
    // "hello". The canned answer holds two odd entries on purpose: "ghost", a skill that does not
    // exist, and "$pdf-reader" with a leading dollar sign.
    mock_.set_handler([](const SeenRequest& request) {
      if (request.method != "POST" || !request.target.ends_with("/responses"))
        return MockReply::json(404, R"({"error":{"message":"not here"}})");
      if (request.body.find("SKILLS_TRIGGER_TEST") == std::string::npos) return answer_with("hello");
      return answer_with(R"({"results":[{"task":"t1","skills":["pdf-reader","ghost"]},)"
                         R"({"task":"t2","skills":["$pdf-reader"]},{"task":"t3","skills":[]}]})");
    });
    // The context must point at the table before the feature registers its commands with it.
    context_.table = &table_;
    ASSERT_TRUE(feature().register_commands(table_, context_));
  }

  fs::path codex_home() const { return home_.path() / ".codex"; }
  fs::path project() const { return home_.path() / "proj"; }
  // Waits for the command to finish, so a test that wants to act during a command has to call this
  // on another thread.
  commands::CommandOutcome call(std::string_view name, const json::value& payload) {
    return commands::invoke_and_wait(table_, name, commands::Payload(payload));
  }

  std::optional<fs::path> codex_;
  // Must stay ahead of the environment members: their initialisers use its path, and reverse
  // destruction restores the variables before the home is removed.
  larkspan::testing::TempHome home_;
  larkspan::testing::ScopedEnv codex_home_env_{"CODEX_HOME", (home_.path() / ".codex").string()};
  larkspan::testing::ScopedEnv tmpdir_env_{"TMPDIR", (home_.path() / "tmp").string()};
  // Optional because its value is set in SetUp, after the wrapper exists.
  std::optional<larkspan::testing::ScopedEnv> path_env_;
  MockUpstream mock_;
  commands::CommandTable table_;
  commands::FeatureContext context_;
};

TEST_F(SkillsScanCodex, InventoryMeasuresWhatCodexSendsThroughTheCaptureProvider) {
  commands::CommandOutcome inventory;
  // The command cannot finish until this test opens the gate, so it runs on its own thread. That
  // thread writes inventory, and the test reads it after the join.
  std::thread runner([&] {
    inventory = call("skills_scan_inventory", json::object{{"extra", json::array{project().string()}}});
  });
  const fs::path provider_file = home_.path() / "provider.txt";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Running out of time is not reported here; it shows as a missing address in the text read
  // below.
  while (!fs::exists(provider_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The shell's redirection creates the file before printf has filled it, so a short pause lets
  // the text arrive.
  std::this_thread::sleep_for(100ms);
  const std::string provider = larkspan::testing::read_file(provider_file);
  const auto at = provider.find("http://127.0.0.1:");
  // A missing address must not end the test here: leaving while runner is still joinable would
  // call std::terminate. The assertion on it therefore waits until after the join.
  if (at != std::string::npos) {
    const std::string base = provider.substr(at, provider.find('"', at) - at);
    EXPECT_TRUE(base.ends_with("/v1")) << base;
    // While the scan runs every other scan command is refused at once.
    EXPECT_EQ(call("skills_scan_inventory", json::object{}).error_text(), "doctor.skills.errors.busy");
    EXPECT_EQ(call("skills_scan_trigger", json::object{}).error_text(), "doctor.skills.errors.busy");
    // The path is right but the method is GET, so the refusal shows that the provider checks the
    // method too.
    const auto refused = send("GET", base + "/responses");
    EXPECT_EQ(refused.status, 404U);
    EXPECT_EQ(refused.body, "skills scan capture only answers /responses");
    const auto answered = send("POST", base + "/responses", R"({"input":"probe from the test"})");
    EXPECT_EQ(answered.status, 200U);
    EXPECT_EQ(answered.content_type, "text/event-stream");
    EXPECT_EQ(answered.body, capture::fixed_events());
  }
  // Written even when no provider was seen, so that a waiting wrapper goes on at once and the join
  // is not held up for the full 20 s.
  larkspan::testing::write_file(home_.path() / "go", "");
  runner.join();
  ASSERT_NE(at, std::string::npos) << "the scan's app-server never got the capture provider: " << provider;
  ASSERT_TRUE(inventory.ok) << inventory.error_text();

  const auto& report = inventory.value.as_object();
  EXPECT_EQ(report.at("codexHome"), json::value(codex_home().string()));
  EXPECT_TRUE(report.at("codexVersion").is_string()) << json::serialize(report);
  EXPECT_EQ(report.at("captureError"), json::value(nullptr)) << json::serialize(report);
  const auto& workspaces = report.at("workspaces").as_array();
  // The "new" workspace comes first and the folder passed as "extra" second; more may follow, so
  // the size is a lower bound.
  ASSERT_GE(workspaces.size(), 2U) << json::serialize(report);
  EXPECT_EQ(workspaces[0].at("id"), json::value("new"));
  EXPECT_EQ(workspaces[1].at("path"), json::value(project().string()));
  EXPECT_EQ(workspaces[1].at("name"), json::value("proj"));
  const auto& context = workspaces[0].at("context");
  ASSERT_TRUE(context.is_object()) << json::serialize(report);
  // as_uint64 accepts just values stored as unsigned, so the report must keep its counts in that
  // kind.
  EXPECT_GT(context.at("fixedChars").as_uint64(), 0U);
  // Points into the report, which stays unchanged to the end of the test. It stays null when the
  // skill is missing, and the assertion then prints the report.
  const json::object* pdf = nullptr;
  for (const auto& skill : report.at("skills").as_array()) {
    if (skill.at("name") == json::value("pdf-reader")) pdf = &skill.as_object();
  }
  ASSERT_NE(pdf, nullptr) << json::serialize(report);
  EXPECT_EQ(pdf->at("everywhere"), json::value(true));
  EXPECT_EQ(pdf->at("descriptionChars"), json::value(kSkillDescription.size()));
  // Codex's own skills section lists the skill; its line is what the skill costs the context.
  EXPECT_EQ(context.at("found"), json::value(true));
  const json::object* listed = nullptr;
  for (const auto& entry : context.at("listed").as_array()) {
    if (entry.at("name") == json::value("pdf-reader")) listed = &entry.as_object();
  }
  ASSERT_NE(listed, nullptr) << json::serialize(context);
  EXPECT_EQ(pdf->at("inContext"), json::value(true)) << json::serialize(context);
  EXPECT_EQ(pdf->at("contextChars"), listed->at("lineChars"));
  // The literal is the line with an empty description and an empty path, 22 characters, so a real
  // entry has to be longer.
  EXPECT_GT(listed->at("lineChars").as_uint64(), std::string_view("- pdf-reader: (file: )").size());
  // Worked out from the listed length instead of being fixed, since Codex may shorten
  // descriptions: 60 listed characters mean false, 40 would mean true.
  EXPECT_EQ(pdf->at("truncated"),
            json::value(listed->at("descriptionChars").as_uint64() < kSkillDescription.size()));

  // Nothing outlives the command: no temporary folder, the lock is free, the model was never called.
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
  EXPECT_EQ(mock_.request_count(), 0U);
  // A relative path, a folder that does not exist and a path to a regular file are each refused.
  // The workspace error in place of "busy" also shows that the inventory gave up its lock.
  for (const std::string& workspace : {std::string("relative/path"), (project() / "missing").string(),
                                       (codex_home() / "config.toml").string()}) {
    EXPECT_EQ(call("skills_scan_trigger", json::object{{"workspace", workspace}}).error_text(),
              "doctor.skills.errors.workspace");
  }
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
}

// Follows one trigger run from its padded arguments through the mock's canned answer to the
// report, then looks at the request that the model received.
TEST_F(SkillsScanCodex, TriggerTestAsksTheRealModelWithToolsOff) {
  auto outcome = call("skills_scan_trigger", json::object{{"workspace", "  " + project().string() + " "},
                                                          {"model", " mock-model "}});
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  const auto& report = outcome.value.as_object();
  // The workspace is reported exactly as passed, although its padded path was accepted; the model
  // name is reported trimmed.
  EXPECT_EQ(report.at("workspace"), json::value("  " + project().string() + " "));
  EXPECT_EQ(report.at("model"), json::value("mock-model"));
  EXPECT_EQ(report.at("probes").as_array().size(), 12U);
  // Task "t1" becomes probe 1 and so on. "ghost" is dropped from the picks, "$pdf-reader" loses
  // its dollar sign, and a probe with no skills keeps its empty list.
  EXPECT_EQ(
      json::serialize(report.at("picks")),
      R"([{"probe":1,"skills":["pdf-reader"]},{"probe":2,"skills":["pdf-reader"]},{"probe":3,"skills":[]}])");
  // Probes 1 and 2 picked the skill, hence 2. The name that matches no skill is left out here and
  // reported under "unknown".
  EXPECT_EQ(report.at("counts"), (json::value{{"pdf-reader", 2}}));
  EXPECT_EQ(report.at("unknown"), (json::value(json::array{"ghost"})));
  EXPECT_EQ(report.at("threshold"), json::value(3));

  const SeenRequest* asked = nullptr;
  // Kept in a local copy because asked points into it.
  const auto requests = mock_.requests();
  for (const auto& request : requests) {
    if (request.body.find("SKILLS_TRIGGER_TEST") != std::string::npos) asked = &request;
  }
  ASSERT_NE(asked, nullptr);
  const auto body = json::parse(asked->body);
  EXPECT_EQ(body.at("model"), json::value("mock-model"));
  // Searching the whole serialized body finds the prompt wherever Codex places it; the phrases
  // below contain nothing that JSON would escape.
  const std::string text = json::serialize(body);
  EXPECT_NE(text.find("You are auditing which of your available skills"), std::string::npos);
  EXPECT_NE(text.find("Return JSON only."), std::string::npos);
  EXPECT_NE(text.find("pdf-reader"), std::string::npos);  // Codex's own skills section is in the context
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));

  // The tab stands inside the name, so trimming the ends cannot remove it and the name is refused.
  EXPECT_EQ(call("skills_scan_trigger", json::object{{"model", std::string("bad\tname")}}).error_text(),
            "doctor.skills.errors.modelName");
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
}

}  // namespace
}  // namespace larkspan::skills
