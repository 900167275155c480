// Links that leave the program: only the known forms reach the opener, which
// gets the link as one argument.
#include "app/shell/links.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/opener.hpp"
#include "recording_opener.hpp"
#include "settings/store.hpp"
#include "support/process_state.hpp"
#include "support/scoped_env.hpp"

namespace larkspan::links {
namespace {

// Passes links, thread ids, page names and folder names to the functions that open them, and
// compares what the recording opener received with what was expected. Refused input must return an
// error and leave no trace in that record. Other tests swap the opener through LARKSPAN_OPENER for
// scripts that stall, list their descriptors or do not exist, to check waiting, killing and
// inheritance. The opener member is built from home.path(), so home has to stay declared before
// it.
class Links : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_store(); }
  void TearDown() override { settings::testing::reset_settings_store(); }
  larkspan::testing::TempHome home;
  larkspan::testing::RecordingOpener opener{home.path()};
};

TEST_F(Links, CodexThreads) {
  // An id must have its hyphens and hexadecimal digits only, so a final g is refused. Letters are
  // lowered before the link is built, and a leading space is refused rather than trimmed.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"0199A1B2-C3D4-4E5F-8A9B-0C1D2E3F4A5B", "codex://threads/0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b"},
      {"0199a1b2c3d44e5f8a9b0c1d2e3f4a5b", std::nullopt},
      {" 0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt},
      {"0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5g", std::nullopt},
      {"../../../../etc/passwd-aaaaaaaaaaaaaa", std::nullopt},
  };
  for (auto [id, link] : cases) {
    auto opened = open_codex_thread(id);
    EXPECT_EQ(opened.has_value(), link.has_value()) << id;
    if (!opened) {
      EXPECT_EQ(opened.error().display(), "无效的对话编号。");
    }
  }
  // Five ids were tried and one was valid, so exactly one link may have been recorded.
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"codex://threads/0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b"}));
}

TEST_F(Links, ExternalLinksAreChecked) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"http://a.b", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:example.com", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://@example.com/", std::nullopt},
      {"https://example.com:80800/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
      {"  https://example.com/a?b=c  ", "https://example.com/a?b=c"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      // Read as a browser reads them, handed over in the form it writes back.
      {"https://example.com/ü", "https://example.com/%C3%BC"},
      {"https://例え.jp/", "https://xn--r8jz45g.jp/"},
      {"https://x.com/search?q=a b", "https://x.com/search?q=a%20b"},
      {"https://example.com/a b#c d", "https://example.com/a%20b#c%20d"},
      {"https://example.com/q?it's", "https://example.com/q?it%27s"},
      {"https://EXAMPLE.com:443/./a/../b", "https://example.com/b"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com/%7e?x=%2f", "https://example.com/%7e?x=%2f"},
      {"mailto:a b@example.com", "mailto:a%20b@example.com"},
      {"mailto:jürgen@example.de?subject=grüße aus",
       "mailto:j%C3%BCrgen@example.de?subject=gr%C3%BC%C3%9Fe%20aus"},
  };
  std::vector<std::string> expected;
  for (auto [url, link] : cases) {
    auto opened = open_checked_link(url);
    EXPECT_EQ(opened.has_value(), link.has_value()) << url;
    if (!opened) {
      EXPECT_EQ(opened.error().display(), "This link cannot be opened.") << url;
    }
    // Only accepted links are collected, in case order, so the comparison after the loop catches a
    // refused link that was opened as well as a wrong order.
    if (link) expected.emplace_back(*link);
  }
  EXPECT_EQ(opener.opened(), expected);
}

// A mail link reaches the mail program with its address and only the fields a
// message needs: never `attach` or any other field a mail program may act on.
TEST_F(Links, MailLinksKeepOnlyTheAddressAndMessageFields) {
  // Field names are decoded and compared without case, so %61ttach and Attach are dropped just
  // like attach, while SUBJECT keeps its spelling. The to field and the fragment go too. When no
  // field remains the question mark is removed as well, and a body without a value is kept. The
  // form with two slashes after mailto: is refused outright.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"mailto:a@example.com?subject=Hi%20there&attach=/home/u/.ssh/id_rsa&body=x&Attach=%2Fetc%2Fpasswd"
       "&cc=c@example.com&bcc=d@example.com&to=e@example.com#frag",
       "mailto:a@example.com?subject=Hi%20there&body=x&cc=c@example.com&bcc=d@example.com"},
      {"mailto:a@example.com?%61ttach=/etc/passwd&SUBJECT=x", "mailto:a@example.com?SUBJECT=x"},
      {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
      {"mailto:a@example.com,b@example.com?body", "mailto:a@example.com,b@example.com?body"},
      {"mailto://evil.example/x", std::nullopt},
  };
  std::vector<std::string> expected;
  for (auto [url, link] : cases) {
    auto opened = open_checked_link(url);
    EXPECT_EQ(opened.has_value(), link.has_value()) << url;
    if (link) expected.emplace_back(*link);
  }
  EXPECT_EQ(opener.opened(), expected);
}

// An opener that does not return at once (a desktop that is slow to hand the link
// over) holds no caller: the links count as handed over and the openers are waited
// for elsewhere; one that outlives its time limit is stopped.
TEST_F(Links, ASlowOpenerHoldsNoCaller) {
  const auto script = home.path() / "slow-opener.sh";
  const auto log = home.path() / "slow-opened.txt";
  // Each opener stays until the gate opens (30 s at most).
  const auto gate = home.path() / "gate";
  // The script logs its link before it waits, so the log can be complete while the openers still
  // run. The 30 seconds are 600 rounds of 0.05 s, which ends the scripts even if the gate never
  // opens.
  larkspan::testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() +
                                            "'\ni=0\nwhile [ ! -e '" + gate.string() +
                                            "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Replaces the fixture's recording opener for this test, so results are read from the script's
  // own log and not from opener.opened().
  larkspan::testing::ScopedEnv named("LARKSPAN_OPENER", script.string());
  // Ten web links and the thread link below make the 11 openers expected at the gate and the 11
  // lines expected in the log.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(open_checked_link(fmt::format("https://example.com/{}", i))) << i;
  }
  EXPECT_TRUE(open_codex_thread("0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b"));
  // Every caller is back while every opener still waits at the gate.
  EXPECT_EQ(platform::openers_running(), 11u);
  larkspan::testing::write_file(gate, "");
  auto wait_for = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks once more after the loop, so a condition that became true just at the deadline still
    // counts.
    return done();
  };
  EXPECT_TRUE(wait_for([&] { return platform::openers_running() == 0; }));
  const std::string opened = larkspan::testing::read_file(log);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 11) << opened;

  // Past its time limit the opener is killed and reaped.
  larkspan::testing::write_file(script, "#!/bin/sh\necho $$ > '" + log.string() + "'\nexec sleep 30\n");
  platform::OpenerLimits limits;
  // Both limits are far below the script's 30 s sleep: the call returns after about 50 ms with the
  // opener still running, and the 300 ms limit then ends it.
  limits.hand_over_wait = std::chrono::milliseconds(50);
  limits.time_limit = std::chrono::milliseconds(300);
  const auto killed_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::open_with_default_handler("https://example.com/late", limits));
  ASSERT_TRUE(wait_for([&] { return larkspan::testing::read_file(log).ends_with("\n"); }));
  const pid_t pid = std::stoi(larkspan::testing::read_file(log));
  EXPECT_TRUE(wait_for([&] { return platform::openers_running() == 0; }));
  // Finishing within 5 s proves the time limit ended the opener, since the sleep alone would take
  // 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_start, std::chrono::seconds(5));
  // Signal 0 only probes whether the process exists. It would still succeed on a killed child that
  // nobody waited for, so failure here needs the reaping too. The script's exec keeps its process
  // number, so the number it wrote is also that of the sleep.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

// The opener (and the handler it hands the link to) holds its streams and nothing else of the
// program: a listening socket it kept would keep the proxy's port after the program ends.
TEST_F(Links, TheOpenerHoldsOnlyItsOwnStreams) {
  // Opened before the opener starts, because a child can only inherit descriptors that exist when
  // it is created.
  larkspan::testing::InheritableDescriptors held;
  ASSERT_GE(held.listener(), 0);
  const auto lister = larkspan::testing::write_descriptor_lister(home.path());
  larkspan::testing::ScopedEnv named("LARKSPAN_OPENER", lister.string());
  // The path of the listing takes the place of the link: the lister receives it as its argument
  // and writes its open descriptors there.
  const auto listing = home.path() / "opener-descriptors.txt";
  ASSERT_TRUE(platform::open_with_default_handler(listing.string(), platform::OpenerLimits{}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The listing is read only after the opener has ended, since it could be incomplete before that.
  while (platform::openers_running() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto text = larkspan::testing::read_file(listing);
  // Checked first so that an empty or missing listing cannot pass as "no extra descriptors".
  EXPECT_NE(text.find(" 1 -> "), std::string::npos) << text;
  EXPECT_EQ(larkspan::testing::extra_descriptors(text), "") << text;
}

TEST_F(Links, AboutAndConsolePages) {
  EXPECT_TRUE(open_about_link_target("terms"));
  // Target names are matched with case, so "Terms" is not "terms".
  EXPECT_EQ(open_about_link_target("Terms").error().display(), "invalid about link");
  EXPECT_TRUE(open_console_page("settings/billing"));
  // An empty page name is valid and leads to the console's root, still with from=app added.
  EXPECT_TRUE(open_console_page(""));
  EXPECT_EQ(open_console_page("../x?y").error().display(), "invalid console page");
  EXPECT_EQ(open_console_page(std::string(65, 'a')).error().display(), "invalid console page");
  // Six calls leave three links: the refused name and the two refused pages never reach the
  // opener.
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://larkspan.dev/terms/",
                                      "https://console.larkspan.dev/settings/billing?from=app",
                                      "https://console.larkspan.dev/?from=app"}));
}

TEST_F(Links, ConfigFolderOnlyForCodexAndOpenerFailures) {
  // The application name is accepted with surrounding blanks and in any case.
  EXPECT_TRUE(open_config_folder(" Codex "));
  auto refused = open_config_folder("claude");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppErrorKind::Localized);
  EXPECT_EQ(refused.error().code, "unsupported_app");
  // The message has to name the refused application, so the user can tell which one was meant.
  EXPECT_NE(refused.error().display().find("claude"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".codex"));

  // The second recorder has its own folder, so its script and record stay apart from the
  // fixture's, and it makes each opening fail with code 3.
  larkspan::testing::RecordingOpener failing{home.path() / "failing", 3};
  auto thread = open_codex_thread("0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_FALSE(thread);
  // The caller gets a message about Codex and not the opener's own exit code.
  EXPECT_EQ(thread.error().display(), "无法打开 Codex，请确认已安装并重试。");
}

TEST_F(Links, AnOpenerNamedWithoutAFolderIsLookedUpInPath) {
  // The temporary home comes first, so the recorder's opener.sh is found there by its bare name.
  // The system folders stay in the list for the commands that scripts need.
  larkspan::testing::ScopedEnv path("PATH", home.path().string() + ":/usr/bin:/bin");
  larkspan::testing::ScopedEnv named("LARKSPAN_OPENER", "opener.sh");
  ASSERT_TRUE(platform::open_with_default_handler("https://example.com/a"));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"https://example.com/a"}));

  // Overrides the name set above for the rest of the test.
  larkspan::testing::ScopedEnv missing("LARKSPAN_OPENER", "no-such-opener");
  auto failed = platform::open_with_default_handler("https://example.com/b");
  ASSERT_FALSE(failed);
  // A program that cannot be found is reported to the caller with its name and the system's
  // reason, not as a link handed over.
  EXPECT_EQ(failed.error().display(), "no-such-opener: No such file or directory");
}

}  // namespace
}  // namespace larkspan::links

namespace larkspan::links {
namespace {

TEST_F(Links, MicrophonePrivacyPageGoesToTheOpenerAndItsFailureIsToldInFull) {
  ASSERT_TRUE(open_microphone_privacy_settings());
  // The settings address goes out unchanged, without the checks that open_checked_link applies to
  // web and mail links.
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"ms-settings:privacy-microphone"}));

  larkspan::testing::RecordingOpener failing{home.path() / "failing", 3};
  auto refused = open_microphone_privacy_settings();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("打开系统设置失败。\n")) << refused.error().display();
  // The fixed first line alone would pass the check above; being longer proves that the cause
  // follows it.
  EXPECT_GT(refused.error().display().size(), std::string_view("打开系统设置失败。\n").size());
}

}  // namespace
}  // namespace larkspan::links
