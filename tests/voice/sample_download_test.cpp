// The voice sample download against a fake data host: the language choice, the size
// limit, the checksum, the HTTP failures, the save dialog's answers and the file written.
#include <fmt/format.h>

#include "base/config/paths.hpp"
#include "base/support/crypto.hpp"
#include "settings/accessors.hpp"
#include "support/desktop_bus/private_session_bus.hpp"
#include "support/run_on_runtime.hpp"
#include "voice/voice_sample_catalog.hpp"
#include "voice/voice_sample_download.hpp"
#include "voice_fixture.hpp"

namespace larkspan::voice::testing {
namespace {

namespace json = boost::json;
using larkspan::testing::MockReply;
using larkspan::testing::ScopedEnv;

constexpr std::string_view kEnglish =
    "You do not have to finish everything today. Take one small step, keep learning, and give yourself "
    "credit for "
    "making progress.";

// Serves both samples from a local host and publishes their digests before each test. The dialog's
// answer is left to the test, mostly through LARKSPAN_SAVE_DIALOG_PATH.
class SampleDownload : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    settings::ModelCatalogSourceSettings source;
    // The samples are fetched from the host of the mirror address, so pointing it at the fake host
    // brings the downloads there too.
    source.mirror_url = host.base_url() + "/v1/codex/models.json";
    ASSERT_TRUE(settings::set_model_catalog_source(source));
    publish("en", en_bytes);
    publish("zh", zh_bytes);
    // The handler reads the byte strings when a request arrives. Other paths get a 404, so a
    // wrongly built address fails the download.
    host.set_handler([this](const larkspan::testing::SeenRequest& seen) {
      if (seen.target == "/v1/audio/samples/en-v1.wav") return MockReply::json(200, en_bytes);
      if (seen.target == "/v1/audio/samples/zh-v1.wav") return MockReply::json(200, zh_bytes);
      return MockReply::json(404, "{}");
    });
  }

  /// Records the digest and size of a sample in the settings file.
  void publish(std::string_view language, const std::string& bytes) {
    // The file is rewritten whole from digests, so publishing one language again keeps the entry
    // of the other.
    digests[std::string(language)] =
        json::object{{"sha256", crypto::sha256_hex(bytes)}, {"bytes", bytes.size()}};
    larkspan::testing::write_file(config::get_app_config_dir() / voice_sample::kSamplesFileName,
                                  json::serialize(json::object{{"samples", digests}}));
  }

  std::filesystem::path target() const { return home.path() / "saved" / "sample.wav"; }

  larkspan::testing::MockUpstream host;
  std::string en_bytes = "RIFF-en-sample-bytes";
  std::string zh_bytes = "RIFF-zh-sample-bytes";
  json::object digests;
};

TEST_F(SampleDownload, LanguageChoiceAndTheSavedFile) {
  ScopedEnv dialog("LARKSPAN_SAVE_DIALOG_PATH", target().string());
  // "zh" and "zh-TW" choose the Chinese sample, and other languages fall back to English. The
  // match is case-sensitive, so "ZH" gets English as well.
  const struct {
    const char* argument;
    const char* language;
    const char* file;
  } cases[] = {{"en", "en", "en-v1.wav"}, {"zh-TW", "zh", "zh-v1.wav"}, {"zh", "zh", "zh-v1.wav"},
               {"ja", "en", "en-v1.wav"}, {"fr", "en", "en-v1.wav"},    {"ZH", "en", "en-v1.wav"}};
  for (const auto& c : cases) {
    auto result =
        call("voice_sample_download", json::serialize(json::object{{"language", c.argument}})).as_object();
    EXPECT_EQ(host.requests().back().target, std::string("/v1/audio/samples/") + c.file) << c.argument;
    EXPECT_EQ(result["language"], c.language) << c.argument;
    EXPECT_EQ(result["path"], json::value(target().string()));
    EXPECT_EQ(result["shell"], "powershell");
    // The same target is written in each round, so this also shows that an existing file is
    // replaced.
    EXPECT_EQ(larkspan::testing::read_file(target()), std::string(c.language) == "zh" ? zh_bytes : en_bytes);
  }
  auto result = call("voice_sample_download", R"({"language":"en-US"})");
  // Both sides are compared as text, so the order of the keys counts too.
  EXPECT_EQ(json::serialize(result), json::serialize(json::object{{"path", target().string()},
                                                                  {"language", "en"},
                                                                  {"transcript", kEnglish},
                                                                  {"shell", "powershell"}}));
  EXPECT_EQ(
      voice_sample::catalog_entry("zh-CN", config::get_app_config_dir() / voice_sample::kSamplesFileName)
          ->transcript,
      "不用一次完成所有事情。今天先做好眼前的一小步，你就在前进。");
}

TEST_F(SampleDownload, SizeLimitAndChecksum) {
  ScopedEnv dialog("LARKSPAN_SAVE_DIALOG_PATH", target().string());
  // The limit itself is still allowed; one byte more is refused.
  const std::string at_limit(voice_sample::kDownloadLimit, 'w');
  // The oversized samples match their published digest, so nothing but the limit can refuse them.
  // The second case has the right size and wrong bytes, which the digest alone can tell. A wrong
  // size is reported with the same checksum message.
  const struct {
    const char* name;
    std::string served;
    std::string published;  // what the settings file describes
    bool streamed;
    std::string error;  // empty: saved
  } cases[] = {
      {"exactly the limit, matching", at_limit, at_limit, false, ""},
      {"exactly the limit, another digest", at_limit, std::string(voice_sample::kDownloadLimit, 'x'), false,
       "The downloaded sample didn't match its checksum"},
      {"one byte over, announced", at_limit + "w", at_limit + "w", false,
       "Sample exceeds the download limit"},
      {"one byte over, streamed", at_limit + "w", at_limit + "w", true, "Sample exceeds the download limit"},
      {"another size", "short", "a longer sample", false, "The downloaded sample didn't match its checksum"},
  };
  for (const auto& c : cases) {
    // Clears the file of the round before, so that the check for "nothing written" means
    // something. Removing a file that does not exist is not an error.
    std::filesystem::remove(target());
    publish("en", c.published);
    MockReply reply = MockReply::json(200, "");
    reply.headers = {{"Content-Type", "audio/wav"}};
    if (c.streamed) {
      reply.streamed = true;
      // Two chunks make the size known only as the data arrives. substr throws when the start lies
      // past the end, so the limit may not drop below 599,999 bytes.
      reply.chunks = {c.served.substr(0, 600'000), c.served.substr(600'000)};
    } else {
      reply.chunks = {c.served};
    }
    host.set_reply(reply);
    auto outcome = commands::invoke_and_wait(table, "voice_sample_download",
                                             commands::Payload(json::parse(R"({"language":"en"})")));
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.error_text();
      EXPECT_EQ(larkspan::testing::read_file(target()).size(), c.served.size()) << c.name;
    } else {
      EXPECT_FALSE(outcome.ok) << c.name;
      EXPECT_EQ(outcome.value, json::value(c.error)) << c.name;
      EXPECT_FALSE(std::filesystem::exists(target())) << c.name << ": nothing written";
    }
  }
}

TEST_F(SampleDownload, TheDesktopsFileChooserPicksWhereItIsWritten) {
  // With the variable unset the question goes to the desktop portal, played here by a fake on a
  // private session bus.
  ScopedEnv dialog("LARKSPAN_SAVE_DIALOG_PATH", std::nullopt);
  larkspan::testing::PrivateSessionBus bus;
  // The portal answers with a file URI, while the command must return the plain path.
  const auto portal = bus.start_fake("portal", {"--answer", "uri:file://" + target().string()});
  std::filesystem::create_directories(target().parent_path());

  auto result = call("voice_sample_download", R"({"language":"en"})").as_object();
  EXPECT_EQ(result["path"], json::value(target().string()));
  EXPECT_EQ(larkspan::testing::read_file(target()), en_bytes);
  // The fake reports the calls it receives as JSON lines, and this waits for the SaveFile one.
  const auto asked = larkspan::testing::wait_for_line(portal, [](const json::object& line) {
    return line.contains("method") && line.at("method") == "SaveFile";
  });
  ASSERT_TRUE(asked);
  const auto& options = asked->at("options").as_object();
  EXPECT_EQ(options.at("current_name"), "larkspan-sample-en.wav");
  // In the portal's filter format, 0 marks a glob pattern, as opposed to a MIME type.
  EXPECT_EQ(json::serialize(options.at("filters")), R"([["WAV audio",[[0,"*.wav"]]]])");
}

TEST_F(SampleDownload, FailuresAndCancel) {
  {
    // The inner block ends this setting before the next one is made. No path is chosen here, so
    // the command returns null, which is not an error.
    ScopedEnv dialog("LARKSPAN_SAVE_DIALOG_PATH", std::nullopt);
    EXPECT_EQ(call("voice_sample_download", R"({"language":"en"})"), json::value(nullptr));
    EXPECT_EQ(host.request_count(), 0u) << "a cancelled dialog makes no request";
  }
  ScopedEnv relative("LARKSPAN_SAVE_DIALOG_PATH", "relative/sample.wav");
  EXPECT_EQ(call_failing("voice_sample_download", R"({"language":"en"})"),
            json::value("The save dialog must return an absolute file path"));
  // Replaces the relative path for the rest of the test. The two settings are undone in reverse
  // order, so the earliest value comes back last.
  ScopedEnv dialog("LARKSPAN_SAVE_DIALOG_PATH", target().string());
  host.set_reply(MockReply::json(404, R"({"error":"missing"})"));
  EXPECT_EQ(call_failing("voice_sample_download", R"({"language":"en"})"),
            json::value("Sample download returned HTTP 404 Not Found"));
  // Without a published digest nothing is downloaded.
  std::filesystem::remove(config::get_app_config_dir() / voice_sample::kSamplesFileName);
  // The 404 above already made a request, so the check compares with the count up to here and not
  // with zero.
  const auto before = host.request_count();
  EXPECT_EQ(call_failing("voice_sample_download", R"({"language":"zh"})"), json::value("Sample unavailable"));
  EXPECT_EQ(host.request_count(), before);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(SampleDownload, ADialogThatEndsWithoutAnAnswerIsReported) {
  // Calls the download directly with a dialog of its own, because a chosen path cannot make the
  // dialog throw. The exception must come back as an error value, before a request is made.
  auto crashed = larkspan::testing::run_on_runtime(
      voice_sample::download_sample("en", [](const platform::SaveDialog&) -> std::optional<std::string> {
        throw std::runtime_error("the portal went away");
      }));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "The save dialog ended unexpectedly: the portal went away");
  EXPECT_EQ(host.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(target()));
  // The dialog sees the filter and the proposed name.
  platform::SaveDialog seen;
  // An empty answer means cancelled: the call succeeds but holds no path. The captured reference
  // stays valid because run_on_runtime returns the finished result while seen is still in scope.
  auto cancelled = larkspan::testing::run_on_runtime(
      voice_sample::download_sample("zh-CN", [&seen](const platform::SaveDialog& dialog) {
        seen = dialog;
        return std::optional<std::string>();
      }));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // The name carries the language of the chosen sample, so "zh-CN" becomes "zh".
  EXPECT_EQ(seen.default_name, "larkspan-sample-zh.wav");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_EQ(seen.filters[0].name, "WAV audio");
}

}  // namespace
}  // namespace larkspan::voice::testing
