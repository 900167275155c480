// Updates against a local HTTPS feed (the tests' own CA): the answers of the
// check, the signature check of the package, and the hand-over of a verified
// package to the install command after the exit clean-up.
#include "app/shell/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"
#include "base/support/version.hpp"
#include "minisign_keys.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/process_state.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificate.hpp"

namespace larkspan::updater {
namespace {

namespace asio = boost::asio;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(runtime::executor(), std::move(op), asio::use_future).get();
}

/// The trusted comment of the packages the install tests sign (version 0.6.1).
constexpr const char* kSignedInstall = "timestamp:1767225600\tfile:larkspan-0.6.1.pkg";

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    feed.set_handler([this](const SeenRequest& seen) { return answer(seen); });
  }
  void TearDown() override { settings::testing::reset_settings_store(); }

  MockReply answer(const SeenRequest& seen) {
    if (seen.target == "/desktop/v1/updates/latest.json") return feed_reply;
    if (seen.target == "/pkg") return package_reply;
    return MockReply::json(404, "{}");
  }

  std::string release(std::string_view version, std::string_view signature) {
    return fmt::format(
        R"({{"version":"{}","notes":"Fixes","pub_date":"2026-03-01T10:20:30.5+02:00","platforms":{{"linux-x86_64":{{"url":"{}/pkg","signature":"{}"}}}}}})",
        version, feed.base_url(), signature);
  }

  UpdaterSettings settings() {
    UpdaterSettings s;
    s.feed_url = feed.base_url() + "/desktop/v1/updates/latest.json";
    s.public_key = keys.public_key_file();
    s.extra_ca_file = cert.cert_pem.string();
    s.install_command = {"/bin/sh", script.string()};
    s.before_install = [this] { larkspan::testing::write_file(home.path() / "cleaned", "yes"); };
    return s;
  }

  larkspan::testing::TempHome home;
  larkspan::testing::TestCertificate cert = larkspan::testing::make_test_certificate(home.path() / "tls");
  MockUpstream feed{cert};
  larkspan::testing::MinisignKey keys;
  MockReply feed_reply = MockReply::json(204, "");
  MockReply package_reply = MockReply::json(200, "package-bytes");
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  std::filesystem::path script = home.path() / "install.sh";
};

TEST_F(Updater, CheckAnswers) {
  // No update (the feed URL resolved against an overridden console origin).
  ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{feed.base_url(), ""}));
  auto no_feed_setting = settings();
  no_feed_setting.feed_url.clear();
  auto none = run(check_release_feed(pending, no_feed_setting));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_EQ(feed.request_count(), 1u);
  EXPECT_EQ(feed.requests()[0].header("accept"), "application/json");

  feed_reply = MockReply::json(500, "{}");
  auto failed = run(check_release_feed(pending, settings()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "network");
  EXPECT_EQ(json_text::compact(to_json(failed.error())).find(R"({"kind":"network","message":)"), 0u);

  feed_reply = MockReply::json(200, release(larkspan::version::current(), "x"));
  auto same = run(check_release_feed(pending, settings()));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same) << "the running version is no update";

  EventRecorder events;
  // A version no other case installs (the installed version stays known for the process).
  feed_reply = MockReply::json(200, release("0.6.5", "x"));
  auto found = run(check_release_feed(pending, settings()));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  const std::string expected = fmt::format(
      R"({{"currentVersion":"{}","version":"0.6.5","notes":"Fixes","date":"2026-03-01T08:20:30+00:00"}})",
      larkspan::version::current());
  EXPECT_EQ(json_text::compact(to_json(**found)), expected);
  ASSERT_EQ(events.named("updater-available").size(), 1u);
  EXPECT_EQ(json_text::compact(events.named("updater-available")[0].payload), expected);
  EXPECT_EQ(json_text::compact(status(*pending)), expected);

  // A feed without this platform's entry is no error.
  feed_reply = MockReply::json(
      200, R"({"version":"0.7.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  auto other_platform = run(check_release_feed(pending, settings()));
  ASSERT_TRUE(other_platform);
  EXPECT_EQ((*other_platform)->version, "0.6.5");

  // Plain http feeds are refused.
  auto insecure = settings();
  insecure.feed_url = "http://127.0.0.1:1/latest.json";
  auto refused = run(check_release_feed(std::make_shared<PendingUpdate>(), insecure));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST_F(Updater, BadSignatureIsRefusedAndNothingIsInstalled) {
  auto early = run(download(pending, settings()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "No update is pending; check for updates first.");

  const auto good = keys.sign("package-bytes");
  const auto stranger = larkspan::testing::MinisignKey{};
  // The stranger's key under this key's id: the id matches, the signature does not.
  larkspan::testing::MinisignKey impostor;
  impostor.key_id = keys.key_id;
  const auto raw_signature = base64::encode(crypto::ed25519_sign(keys.pair.seed, "package-bytes").value());
  // A good signature whose trusted comment was changed afterwards.
  auto forged_comment = *base64::decode(good);
  forged_comment.replace(forged_comment.find("file:larkspan-0.6.0.pkg"), 23, "file:larkspan-0.6.0.zip");
  const struct {
    const char* label;
    std::string signature;
    std::string key;  // "" is a context without a key and none in the environment
  } cases[] = {
      {"signature of other bytes", keys.sign("other bytes"), keys.public_key_file()},
      {"legacy signature of other bytes", keys.sign("other bytes", false), keys.public_key_file()},
      {"signature not base64", "not base64!", keys.public_key_file()},
      {"no signature", "", keys.public_key_file()},
      {"raw Ed25519 signature", raw_signature, keys.public_key_file()},
      {"trusted comment changed", base64::encode(forged_comment), keys.public_key_file()},
      {"good signature, another key id", good, stranger.public_key_file()},
      {"good signature, another key under the same id", good, impostor.public_key_file()},
      {"good signature, no key", good, ""},
      {"good signature, raw configured key", good, base64::encode(keys.pair.public_key)},
      {"good signature, key not 32 bytes", good, base64::encode(std::string(16, 'k'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pending->state = Idle{};
    auto with_key = settings();
    with_key.public_key = c.key;
    feed_reply = MockReply::json(200, release("0.6.0", c.signature));
    ASSERT_TRUE(run(check_release_feed(pending, with_key)));
    auto downloaded = run(download(pending, with_key));
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind, "signature") << downloaded.error().message;
    EXPECT_TRUE(std::holds_alternative<Available>(pending->state)) << "back to Available";
    auto installed = run(install(pending, with_key));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "Download the update before installing it.");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cleaned"));
  }
}

// The signing key in the environment wins over the generated context's.
TEST(UpdaterSettingsFromEnvironment, SigningKeyFromTheEnvironmentElseTheContext) {
  ::setenv("LARKSPAN_UPDATE_PUBLIC_KEY", " a2V5 ", 1);
  EXPECT_EQ(UpdaterSettings::from_environment("Y29udGV4dA==").public_key, "a2V5");
  ::unsetenv("LARKSPAN_UPDATE_PUBLIC_KEY");
  EXPECT_EQ(UpdaterSettings::from_environment("Y29udGV4dA==").public_key, "Y29udGV4dA==");
}

TEST_F(Updater, VerifiedPackageGoesToTheInstallCommandAfterTheCleanUp) {
  const std::string record = (home.path() / "installed.txt").string();
  const std::string cleaned = (home.path() / "cleaned").string();
  larkspan::testing::write_file(
      script, fmt::format("#!/bin/sh\n[ -f '{}' ] || exit 7\ncat \"$1\" > '{}'\n", cleaned, record));
  // A version of its own: the installed version stays for the rest of the process, and
  // the check's answers for 0.6.0 must not read as "ready to restart".
  feed_reply = MockReply::json(200, release("0.6.1", keys.sign("package-bytes", true, kSignedInstall)));
  ASSERT_TRUE(run(check_release_feed(pending, settings())));

  EventRecorder events;
  auto progress = run(download(pending, settings()));
  ASSERT_TRUE(progress) << progress.error().message;
  EXPECT_EQ(progress->at("phase"), "ready");
  EXPECT_EQ(progress->at("downloaded"), 13);
  auto phases = events.named("updater-progress");
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.front().payload.at("phase"), "downloading");
  EXPECT_EQ(phases.back().payload.at("phase"), "verifying");
  EXPECT_EQ(download_status(*pending).at("phase"), "ready");

  auto installed = run(install(pending, settings()));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(larkspan::testing::read_file(record), "package-bytes");
  EXPECT_EQ(status(*pending).at("readyToRestart"), true);
  EXPECT_TRUE(run(install(pending, settings()))) << "installed already: nothing to do";
}

// The installer holds its streams and nothing else of the program (the proxy's sockets in it
// would outlive the restart it asks for).
TEST_F(Updater, TheInstallCommandHoldsOnlyItsOwnStreams) {
  larkspan::testing::InheritableDescriptors held;
  ASSERT_GE(held.listener(), 0);
  const auto listing = home.path() / "installer-descriptors.txt";
  auto with_lister = settings();
  with_lister.install_command = {"/bin/sh", larkspan::testing::write_descriptor_lister(home.path()).string(),
                                 listing.string()};
  feed_reply = MockReply::json(200, release("0.6.0", keys.sign("package-bytes")));
  ASSERT_TRUE(run(check_release_feed(pending, with_lister)));
  ASSERT_TRUE(run(download(pending, with_lister)));
  auto installed = run(install(pending, with_lister));
  ASSERT_TRUE(installed) << installed.error().message;
  const auto text = larkspan::testing::read_file(listing);
  EXPECT_NE(text.find(" 1 -> "), std::string::npos) << text;
  EXPECT_EQ(larkspan::testing::extra_descriptors(text), "") << text;
}

// A package address on plain http is refused before any byte is asked for (a
// proxy on the way would otherwise see the request), unless its host is loopback.
TEST_F(Updater, PackagesComeOverHttpsOrFromLoopback) {
  MockUpstream plain;
  plain.set_handler([](const SeenRequest&) { return MockReply::json(200, "package-bytes"); });
  const auto signature = keys.sign("package-bytes");
  auto offer = [&](std::string url) {
    pending->state = Idle{};
    feed_reply = MockReply::json(
        200,
        fmt::format(R"({{"version":"0.6.0","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                    url, signature));
    ASSERT_TRUE(run(check_release_feed(pending, settings())));
  };

  // Through a proxy (the mock records what reaches it) to a host across the network.
  offer("http://updates.example/pkg");
  net::outbound_proxy::set_global_proxy_url(plain.base_url());
  auto refused = run(download(pending, settings()));
  net::outbound_proxy::set_global_proxy_url(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "other");
  EXPECT_EQ(refused.error().message, "The update package must be downloaded over `https`.");
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<Available>(pending->state));

  offer(plain.base_url() + "/pkg");
  auto local = run(download(pending, settings()));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(plain.request_count(), 1u);
}

// The trusted comment is signed with the package: when it names the signed file, that file
// must be the package of the version offered, or an old package could be served as new.
TEST_F(Updater, TheSignedFileMustBeThePackageOfTheOfferedVersion) {
  larkspan::testing::write_file(script, "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string comment;
    bool accepted;
  } cases[] = {
      {"timestamp:1767225600\tfile:larkspan-0.5.0.pkg", false},
      {"timestamp:1767225600\tfile:larkspan-10.6.0.pkg", false},
      {"timestamp:1767225600\tfile:larkspan-0.6.01.pkg", false},
      {"timestamp:1767225600\tfile:larkspan-0.6.0.1.pkg\thashed", false},
      {"timestamp:1767225600\tfile:Larkspan_0.6.0_amd64.AppImage.tar.gz\thashed", true},
      {"timestamp:1767225600\tfile:larkspan-0.6.0.pkg", true},
      {"timestamp:1767225600", true},
  };
  for (const auto& c : cases) {
    pending->state = Idle{};
    feed_reply = MockReply::json(200, release("0.6.0", keys.sign("package-bytes", true, c.comment)));
    ASSERT_TRUE(run(check_release_feed(pending, settings())));
    std::size_t before = 0;
    for (const auto& r : feed.requests()) before += r.target == "/pkg";
    auto downloaded = run(download(pending, settings()));
    std::size_t after = 0;
    for (const auto& r : feed.requests()) after += r.target == "/pkg";
    if (c.accepted) {
      EXPECT_TRUE(downloaded) << c.comment << ": " << downloaded.error().message;
      continue;
    }
    ASSERT_FALSE(downloaded) << c.comment;
    EXPECT_EQ(downloaded.error().kind, "signature");
    EXPECT_EQ(downloaded.error().message.rfind("the signature is for larkspan-", 0), 0u)
        << downloaded.error().message;
    EXPECT_EQ(after, before) << c.comment << ": nothing is downloaded for a signature of another file";
    EXPECT_TRUE(std::holds_alternative<Available>(pending->state));
  }
}

// The package goes to a private file as it arrives: one over the size cap is refused
// without the program ever holding it, and a refused package leaves no file behind.
TEST_F(Updater, ThePackageIsStreamedToAPrivateFileAndAnOversizedOneIsNeverHeld) {
  const std::string record = (home.path() / "installed.txt").string();
  larkspan::testing::write_file(
      script, fmt::format("#!/bin/sh\nstat -c %a \"$1\" > '{}'\ncat \"$1\" >> '{}'\n", record, record));
  feed_reply = MockReply::json(200, release("0.6.1", keys.sign("package-bytes", true, kSignedInstall)));
  ASSERT_TRUE(run(check_release_feed(pending, settings())));
  ASSERT_TRUE(run(download(pending, settings())));
  const auto& ready = std::get<Ready>(pending->state);
  EXPECT_EQ(ready.package.filename(), "larkspan-0.6.1.pkg");
  EXPECT_EQ(ready.package.parent_path().filename(), "updates");
  ASSERT_TRUE(run(install(pending, settings())));
  EXPECT_EQ(larkspan::testing::read_file(record), "600\npackage-bytes");

  const auto updates = ready.package.parent_path();
  pending->state = Idle{};
  ASSERT_TRUE(run(check_release_feed(pending, settings())));
  std::filesystem::remove(updates / "larkspan-0.6.1.pkg");
  package_reply = MockReply::json(200, "other bytes");
  auto bad = run(download(pending, settings()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "signature");
  EXPECT_TRUE(std::filesystem::is_empty(updates)) << "a package that did not verify is not kept";

  // 520 MiB without a Content-Length: refused at the cap, with memory growing by far less.
  package_reply = MockReply{};
  package_reply.generated_bytes = std::size_t{520} << 20;
  package_reply.headers = {{"Content-Type", "application/octet-stream"}};
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto oversized = run(download(pending, settings()));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message, "update package is too large");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "peak resident KiB grew too much";
  EXPECT_TRUE(std::filesystem::is_empty(updates));
}

// A refused download names the reply's status with its standard reason phrase, or with
// "<unknown status code>" when the code has none.
TEST_F(Updater, ARefusedDownloadNamesItsStatus) {
  feed_reply = MockReply::json(200, release("0.6.0", "AAAA"));
  ASSERT_TRUE(run(check_release_feed(pending, settings())));
  const std::pair<unsigned, const char*> cases[] = {{404, "404 Not Found"},
                                                    {410, "410 Gone"},
                                                    {429, "429 Too Many Requests"},
                                                    {460, "460 <unknown status code>"}};
  for (const auto& [status, shown] : cases) {
    package_reply = MockReply::json(status, "no");
    auto downloaded = run(download(pending, settings()));
    ASSERT_FALSE(downloaded) << status;
    EXPECT_EQ(downloaded.error().message, std::string("Download request failed with status: ") + shown);
  }
}

TEST_F(Updater, PackageUnavailableIsRetriedOnce) {
  feed_reply = MockReply::json(200, release("0.6.0", "AAAA"));
  ASSERT_TRUE(run(check_release_feed(pending, settings())));
  package_reply = MockReply::json(503, "busy");
  auto downloaded = run(download(pending, settings()));
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().kind, "network");
  EXPECT_EQ(downloaded.error().message, "Download request failed with status: 503 Service Unavailable");
  std::size_t package_requests = 0;
  for (const auto& r : feed.requests()) package_requests += r.target == "/pkg";
  EXPECT_EQ(package_requests, 2u);
  EXPECT_TRUE(std::holds_alternative<Available>(pending->state));
}

}  // namespace
}  // namespace larkspan::updater
