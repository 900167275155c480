// The voice API as sharing sees it: a running share host polls with the voice flag set
// while the API runs, and a guest's voice job is transcribed through the API against a
// fake ChatGPT back end.
#include <functional>
#include <mutex>
#include <thread>

#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "codex/live/live_provider.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/connection.hpp"
#include "sharing/control.hpp"
#include "sharing/dns.hpp"
#include "sharing/feature.hpp"
#include "voice_fixture.hpp"

namespace larkspan::voice::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::SeenRequest;

class SharingVoice : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    sign_in();
    config_env.emplace("LARKSPAN_SHARING_CONFIG", (home.path() / "sharing" / "config.json").string());
    sharing::BuildSettings settings;
    settings.default_origin = service.base_url();
    settings.retired_origin = "https://retired.invalid";
    settings.resolvers = {};
    build.emplace(settings);
    sharing::dns::reset_cache_for_tests();
    sharing::dns::set_lookup_for_tests(
        []() -> boost::asio::awaitable<std::optional<sharing::dns::DohLookup>> { co_return std::nullopt; });
    service.set_handler([this](const SeenRequest& seen) { return answer(seen); });
    database::Collaborators collaborators;
    collaborators.sanitize_codex_settings = [](const json::value& s, const std::optional<std::string>& c) {
      return codex_live::sanitize_provider_settings(s,
                                                    c ? std::optional<std::string_view>(*c) : std::nullopt);
    };
    auto opened = database::open_database_at(home.path() / "lk-dev.db", collaborators);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
    context.database = db;
    auto feature = sharing::feature();
    ASSERT_TRUE(feature.register_commands(table, context));
  }
  void TearDown() override {
    sharing::signal_stop();
    sharing::dns::set_lookup_for_tests({});
    VoiceTest::TearDown();
  }

  MockReply answer(const SeenRequest& seen) {
    std::lock_guard lock(mutex);
    if (seen.target.starts_with("/api/owner/jobs/next")) {
      if (!jobs.empty()) {
        auto job = jobs.front();
        jobs.erase(jobs.begin());
        return MockReply::json(200, json::serialize(json::object{{"job", job}}));
      }
      return MockReply::json(200, R"({"job":null})");
    }
    return MockReply::json(200, "{}");
  }

  /// The current connection: a custom relay whose key names the share connection.
  std::string save_provider() {
    app_config::Provider p;
    p.id = "relay-a";
    p.name = "relay-a";
    p.category = "custom";
    p.settings_config =
        json::object{{"auth", json::object{{"OPENAI_API_KEY", "sk-test-0123456789abcdef"}}},
                     {"config",
                      "model_provider = \"relay\"\n\n[model_providers.relay]\nname = \"relay\"\n"
                      "base_url = \"https://relay.example.com/v1\"\nwire_api = \"responses\"\n"}};
    EXPECT_TRUE(database::dao::providers::save_provider(*db, "codex", p));
    EXPECT_TRUE(database::dao::providers::set_current_provider(*db, "codex", "relay-a"));
    const auto stored = database::dao::providers::get_provider_by_id(*db, "relay-a", "codex").value();
    return crypto::sha256_hex(*sharing::connection_id(*stored));
  }

  std::vector<SeenRequest> requests_to(std::string_view prefix) {
    std::vector<SeenRequest> out;
    for (auto& r : service.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !done()) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::optional<larkspan::testing::ScopedEnv> config_env;
  larkspan::testing::MockUpstream service;
  std::optional<sharing::BuildSettingsOverride> build;
  std::shared_ptr<database::Database> db;
  std::mutex mutex;
  std::vector<json::value> jobs;
};

TEST_F(SharingVoice, GuestVoiceJobIsTranscribedThroughTheApi) {
  const auto owner = save_provider();
  larkspan::testing::write_file(home.path() / "sharing" / "connections" / owner / "links.json",
                                R"({"share-0001":{"voiceEnabled":true}})");
  chatgpt.set_reply(MockReply::json(200, R"({"text":"hello from the guest"})"));
  call("voice_api_start", R"({"port":0})");
  call("sharing_start");
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/next?voiceApiRunning=true").empty(); }));
  EXPECT_TRUE(requests_to("/api/owner/jobs/next?voiceApiRunning=false").empty());

  const std::string audio = "RIFF-guest-recording";
  {
    std::lock_guard lock(mutex);
    jobs.push_back(json::object{{"id", "job-v-1"},
                                {"kind", "transcribe"},
                                {"shareId", "share-0001"},
                                {"audioBase64", base64::encode(audio)},
                                {"mime", "audio/webm"},
                                {"language", "en"}});
  }
  ASSERT_TRUE(wait_for([&] { return !requests_to("/api/owner/jobs/job-v-1/complete").empty(); }));
  auto body = json::parse(requests_to("/api/owner/jobs/job-v-1/complete")[0].body).as_object();
  EXPECT_FALSE(body.contains("errorKind")) << json::serialize(body);
  EXPECT_NE(json::serialize(body).find("hello from the guest"), std::string::npos) << json::serialize(body);
  ASSERT_EQ(chatgpt.request_count(), 1u);
  const auto seen = chatgpt.requests()[0];
  EXPECT_NE(seen.body.find(audio), std::string::npos);
  EXPECT_NE(seen.body.find("Content-Type: audio/webm"), std::string::npos);

  // Stopped: the next polls carry the flag false again.
  call("voice_api_stop");
  const auto before = requests_to("/api/owner/jobs/next?voiceApiRunning=false").size();
  EXPECT_TRUE(
      wait_for([&] { return requests_to("/api/owner/jobs/next?voiceApiRunning=false").size() > before; }));
  call("sharing_stop");
}

}  // namespace
}  // namespace larkspan::voice::testing
