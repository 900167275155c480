// Version parsing and comparison, release documents, and the product checks against a
// loopback release host and fake `codex` scripts.
#include "doctor/versions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "commands/command_table.hpp"
#include "database/dao/settings.hpp"
#include "doctor/doctor_fixture.hpp"
#include "doctor/feature.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::doctor::versions {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::run_on_runtime;

// Tests version handling from the inside out: comparing version strings, reading release documents
// and building their links, then whole checks through check_cli, versions_report and the
// registered command. The later tests run a fake codex script for the installed version and a
// loopback server for the published one. The VersionChecks fixture joins the two by pointing the
// probes at that server, whose replies have to be set before a check runs.
TEST(DoctorVersions, UpdateStatusTable) {
  struct Case {
    std::optional<std::string> installed, latest;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"0.40.0", "0.41.0", "available"},
      {"0.41.0", "0.41.0", "current"},
      {"0.42.0-alpha.1", "0.41.0", "ahead"},
      {"0.41.0-alpha.2", "0.41.0", "available"},
      {"1.2.3.4", "1.2.3", "ahead"},
      {"1.2", "1.2.0", "current"},
      {"v1.2.3", "1.2.3", "unknown"},
      {"1.2.3.4.5", "1.2.3", "unknown"},
      {std::nullopt, std::nullopt, "notFound"},
      {"1.0.0", std::nullopt, "unknown"},
      {"1.0.3", "1.0.3.0", "current"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_status(c.installed, c.latest), c.status)
        << c.installed.value_or("-") << " " << c.latest.value_or("-");
  // A leading plus sign passes, but an empty part or a trailing space does not. The last value,
  // about 1e20, is larger than a 64-bit integer can hold and is refused rather than wrapped.
  EXPECT_TRUE(parse_version_parts("+1.2"));
  EXPECT_FALSE(parse_version_parts("1..2"));
  EXPECT_FALSE(parse_version_parts("1.2 "));
  EXPECT_FALSE(parse_version_parts("99999999999999999999"));
}

TEST(DoctorVersions, ReleaseDocuments) {
  // The API and page origins differ so that a mix-up shows: the link of a parsed release has to
  // use the page host, the tag lookup the API host.
  const VersionSources sources{"https://api.example", "https://pages.example", "", ""};
  auto stable = parse_cli_release(R"({"tag_name":"rust-v0.41.0","prerelease":false,"draft":false})", sources);
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->version, "0.41.0");
  EXPECT_EQ(stable->url, "https://pages.example/openai/codex/releases/tag/rust-v0.41.0");
  EXPECT_EQ(
      parse_cli_release(R"({"tag_name":"rust-v0.41.0","prerelease":true,"draft":false})", sources).error(),
      "The release is not a stable public CLI release");
  // A missing prerelease flag is refused like a true one, so a release counts as stable only when
  // the document says so.
  EXPECT_EQ(parse_cli_release(R"({"tag_name":"rust-v0.41.0","draft":false})", sources).error(),
            "The release is not a stable public CLI release");
  EXPECT_EQ(parse_cli_release(R"({"tag_name":"v0.41.0","prerelease":false,"draft":false})", sources).error(),
            "Invalid CLI release version");
  EXPECT_EQ(parse_cli_release("nope", sources).error(), "Invalid CLI release response");
  // A pre-release version gets no lookup address, so there is nothing to request for it.
  EXPECT_FALSE(release_tag_api_url("0.41.0-alpha.1", sources));
  EXPECT_EQ(release_tag_api_url("0.41.0", sources),
            "https://api.example/repos/openai/codex/releases/tags/rust-v0.41.0");
  EXPECT_EQ(rate_limit_text("ja"),
            "公式の更新元がアクセス回数を一時的に制限しています。\nしばらくしてからもう一度お試しください。");
}

class VersionChecks : public testing::DoctorHome {
 protected:
  // The loopback origin serves both the release API and the desktop update document. The page
  // origin is expected only inside the resulting links. Fixing the language to "en" makes the rate
  // limit text predictable.
  VersionProbes probes(const std::string& origin) {
    VersionProbes p;
    p.sources = {origin, "https://pages.example", origin + "/codex-app-prod/windows-store-update.json",
                 "https://store.example/detail/9PLM9XGG6VKS"};
    p.ui_language = [] { return std::string("en"); };
    return p;
  }
  MockUpstream host;
};

TEST_F(VersionChecks, InstalledAgainstTheLatestRelease) {
  fake_codex("codex-cli 0.40.0");
  // One check asks twice: for the latest release, then for the release of the installed version.
  // Targets other than the latest one get the 0.40.0 document.
  host.set_handler([](const larkspan::testing::SeenRequest& request) {
    if (request.target.ends_with("/latest"))
      return MockReply::json(200, R"({"tag_name":"rust-v0.41.0","prerelease":false,"draft":false})");
    return MockReply::json(200, R"({"tag_name":"rust-v0.40.0","prerelease":false,"draft":false})");
  });
  auto check = run_on_runtime(check_cli(probes(host.base_url())));
  EXPECT_EQ(check.installed_version, "0.40.0");
  EXPECT_EQ(check.latest_version, "0.41.0");
  EXPECT_EQ(check.update_status, "available");
  // gtest evaluates the streamed part only when the expectation fails, which is exactly when error
  // holds a value to dereference.
  EXPECT_FALSE(check.error) << *check.error;
  EXPECT_EQ(check.current_download_url, "https://pages.example/openai/codex/releases/tag/rust-v0.40.0");
  EXPECT_EQ(check.current_compatibility.status, "unverified");
  // Stops the test on a wrong count, because the lines below index into the request list.
  ASSERT_EQ(host.request_count(), 2u);
  EXPECT_EQ(host.requests()[0].header("User-Agent"), "Larkspan-Doctor");
  EXPECT_EQ(host.requests()[1].target, "/repos/openai/codex/releases/tags/rust-v0.40.0");
}

TEST_F(VersionChecks, FailuresOfTheReleaseSource) {
  fake_codex("codex-cli 0.40.0");
  // A 429 becomes the translated rate limit text, whereas the 500 further down is reported with
  // its number. After the 429 the update status is unknown even though the installed version was
  // found.
  host.set_reply(MockReply::json(429, "{}"));
  auto limited = run_on_runtime(check_cli(probes(host.base_url())));
  EXPECT_EQ(limited.error, rate_limit_text("en"));
  EXPECT_EQ(limited.update_status, "unknown");
  host.set_reply(MockReply::json(500, "{}"));
  EXPECT_EQ(run_on_runtime(check_cli(probes(host.base_url()))).error, "Update source returned HTTP 500");

  VersionsCache cache;
  // Nothing is expected to listen on this port, so the connection itself fails. The report still
  // comes back with the installed version, and the desktop part carries an error of its own.
  auto offline = run_on_runtime(versions_report(cache, true, probes("http://127.0.0.1:1")));
  EXPECT_EQ(offline.cli.installed_version, "0.40.0");
  EXPECT_EQ(offline.cli.update_status, "unknown");
  EXPECT_EQ(offline.cli.error, "Cannot reach the official update source");
  EXPECT_EQ(offline.desktop.error, "Cannot read Desktop package version");
  // A report with an error is reused for 30 s, refresh or not.
  EXPECT_EQ(run_on_runtime(versions_report(cache, true, probes("http://127.0.0.1:1"))).checked_at,
            offline.checked_at);
}

// The command reads its release host from the settings: a loopback fake here; an address
// that is neither https nor on this machine is ignored.
TEST_F(VersionChecks, TheCommandUsesTheReleaseHostOfTheSettings) {
  fake_codex("codex-cli 0.40.0");
  host.set_handler([](const larkspan::testing::SeenRequest& request) {
    if (request.target.ends_with("/latest"))
      return MockReply::json(200, R"({"tag_name":"rust-v0.41.0","prerelease":false,"draft":false})");
    return MockReply::json(200, R"({"tag_name":"rust-v0.40.0","prerelease":false,"draft":false})");
  });
  auto db = database::open_database_at(home.path() / "lk-dev.db");
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(database::dao::settings::set_setting(**db, "codex_release_api_origin", host.base_url()));
  // Plain http to another machine, so this value is stored but has to be ignored when the links
  // are built.
  ASSERT_TRUE(
      database::dao::settings::set_setting(**db, "codex_release_page_origin", "http://pages.example"));
  commands::CommandTable table;
  commands::FeatureContext context;
  // The context keeps a pointer to the table, so the table has to outlive it.
  context.table = &table;
  context.database = *db;
  ASSERT_TRUE(feature().register_commands(table, context));
  auto outcome =
      commands::invoke_and_wait(table, "codex_doctor_versions", boost::json::parse(R"({"refresh":true})"));
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  const auto& cli = outcome.value.at("cli");
  EXPECT_EQ(cli.at("installedVersion"), "0.40.0");
  EXPECT_EQ(cli.at("latestVersion"), "0.41.0");
  EXPECT_EQ(cli.at("updateStatus"), "available");
  // The link falls back to the GitHub release page instead of the refused origin, while the API
  // origin set beside it stays in use: both requests arrive at the loopback host.
  EXPECT_EQ(cli.at("currentDownloadUrl"), "https://github.com/openai/codex/releases/tag/rust-v0.40.0");
  EXPECT_EQ(host.request_count(), 2u);
}

}  // namespace
}  // namespace larkspan::doctor::versions
