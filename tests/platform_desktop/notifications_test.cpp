/*
 * Sends notifications to a fake server on a private session bus and checks what arrives there and
 * what the program does on its own side. show_notification also raises an event for the user
 * interface, with or without a server that answers, while send_and_wait calls the layer below to
 * get the outcome itself. A click travels from the server back to the program, which runs the
 * script named by LARKSPAN_OPENER; the test then polls that script's file. Bus, opener and event
 * recorder must exist before the call they observe.
 */
#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "base/support/event_bus.hpp"
#include "platform/desktop_notifier.hpp"
#include "support/desktop_bus/private_session_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::platform {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::PrivateSessionBus;
using testing::wait_for_line;

constexpr const char* kThreadLink = "codex://threads/0195f1c2-7a3b-7c4d-9e5f-a1b2c3d4e5f6";

bool is_notify(const json::object& line) { return line.contains("method") && line.at("method") == "Notify"; }

/// An opener that appends what it opens to a file.
struct RecordingOpener {
  explicit RecordingOpener(const std::filesystem::path& dir)
      : script(dir / "opener.sh"), log(dir / "opened.txt") {
    testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Set last, when the script is already written and executable.
    env.emplace("LARKSPAN_OPENER", script.string());
  }
  // Reads the file every 20 ms and gives up only at the limit, so a check that nothing was opened
  // takes the whole limit.
  bool opened_within(const std::string& target, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The script appends, so opening the link twice would leave two lines and fail this exact
      // comparison.
      if (testing::read_file(log) == target + "\n") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::filesystem::path script, log;
  std::optional<testing::ScopedEnv> env;
};

// Turns the callback into a blocking call. Failures are recorded with EXPECT and a default outcome
// is returned, since ASSERT cannot be used in a function that returns a value.
NotifyOutcome send_and_wait(const std::string& address, DesktopNotification n,
                            std::chrono::milliseconds limit) {
  auto bus = SessionBus::open(address);
  EXPECT_TRUE(bus) << (bus ? "" : bus.error().display());
  if (!bus) return {};
  // Shared with the callback, so an outcome that arrives after the wait below has given up still
  // has somewhere to go.
  auto outcome = std::make_shared<Handoff<NotifyOutcome>>();
  EXPECT_TRUE(send_desktop_notification(**bus, std::move(n), limit,
                                        [outcome](NotifyOutcome o) { outcome->set(std::move(o)); }));
  // Longer than the send's own limit, so that a timeout is still reported as an outcome: 300 ms
  // gives 2.9 s, and 5 s gives 17 s.
  auto got = outcome->wait_for(limit * 3 + 2s);
  EXPECT_TRUE(got.has_value());
  return got.value_or(NotifyOutcome{});
}

TEST(DesktopNotifications, ReachTheServerAndAClickOpensTheLaunchLink) {
  PrivateSessionBus bus;
  RecordingOpener opener(bus.dir());
  const auto log = bus.start_fake("notifications", {"--capabilities", "actions,body", "--click"});
  EventRecorder events;

  ASSERT_TRUE(show_notification("Turn cost $0.12", "Thread total $1.40", kThreadLink));

  const auto sent = wait_for_line(log, is_notify);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("app"), "Larkspan");
  EXPECT_EQ(sent->at("icon"), "larkspan");
  EXPECT_EQ(sent->at("summary"), "Turn cost $0.12");
  EXPECT_EQ(sent->at("body"), "Thread total $1.40");
  // Actions are a flat list of key and label in turn; "default" is the key for a click on the
  // notification itself.
  EXPECT_EQ(json::serialize(sent->at("actions")), R"(["default","Open"])");
  EXPECT_EQ(sent->at("hints").at("desktop-entry"), "larkspan");
  // In the notification protocol -1 leaves the display time to the server.
  EXPECT_EQ(sent->at("timeout"), -1);
  // The server clicks the notification: its link is opened.
  EXPECT_TRUE(opener.opened_within(kThreadLink, 10s));
  // The user interface hears of it as before.
  ASSERT_EQ(events.named("desktop-notification").size(), 1u);
}

TEST(DesktopNotifications, OfferNoActionWithoutTheCapabilityOrALink) {
  // Each row lacks one of the two things an action needs: first the server's capability, then a
  // link.
  const struct {
    const char* capabilities;
    const char* launch;
  } cases[] = {{"body", kThreadLink}, {"actions,body", ""}};
  for (const auto& c : cases) {
    PrivateSessionBus bus;
    RecordingOpener opener(bus.dir());
    const auto log = bus.start_fake("notifications", {"--capabilities", c.capabilities, "--click"});
    const auto outcome = send_and_wait(bus.address(), {"Title", "Body", c.launch}, 5s);
    EXPECT_EQ(outcome.kind, NotifyOutcome::Kind::Shown) << c.capabilities;
    EXPECT_FALSE(outcome.with_action) << c.capabilities;
    const auto sent = wait_for_line(log, is_notify);
    ASSERT_TRUE(sent);
    EXPECT_EQ(json::serialize(sent->at("actions")), "[]") << c.capabilities;
    // The server's click finds nothing to open.
    EXPECT_FALSE(opener.opened_within(kThreadLink, 500ms)) << c.capabilities;
  }
}

TEST(DesktopNotifications, NoServerOrASilentOneLeavesOnlyTheEvent) {
  // Nobody serves the name: told at once, nothing waits.
  {
    PrivateSessionBus bus;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = send_and_wait(bus.address(), {"Title", "Body", ""}, 5s);
    EXPECT_EQ(outcome.kind, NotifyOutcome::Kind::NoServer) << outcome.detail;
    // Well under the 5 s limit passed in, so the outcome cannot have come from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // A server that never answers: the call ends at its time limit, and the program's own
  // notification call returns at once with its event.
  {
    PrivateSessionBus bus;
    const auto log = bus.start_fake("notifications", {"--silent"});
    const auto outcome = send_and_wait(bus.address(), {"Title", "Body", kThreadLink}, 300ms);
    EXPECT_EQ(outcome.kind, NotifyOutcome::Kind::Failed);
    EXPECT_NE(outcome.detail.find("org.freedesktop.DBus.Error"), std::string::npos) << outcome.detail;

    // Created after the direct send, so it counts only the event of the call below.
    EventRecorder events;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(show_notification("Again", "Body", ""));
    // The silent server is waited for on the blocking pool (up to the 5 s call limit), not here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Read without waiting: the event must already be there when show_notification returns.
    EXPECT_EQ(events.named("desktop-notification").size(), 1u);
    // The log can also hold the "Title" notification sent earlier to this server, so the summary
    // is needed to tell the two apart.
    EXPECT_TRUE(
        wait_for_line(log, [](const json::object& l) { return is_notify(l) && l.at("summary") == "Again"; }));
  }
}

TEST(DesktopNotifications, AnAddressNobodyListensOnIsNoBus) {
  testing::TempHome home;
  testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "nobody").string());
  EXPECT_FALSE(SessionBus::open(std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1s));
  EventRecorder events;
  // True even with no bus to reach, so the return value does not tell whether a server showed
  // anything.
  ASSERT_TRUE(show_notification("Title", "Body", ""));
  EXPECT_EQ(events.named("desktop-notification").size(), 1u);
}

}  // namespace
}  // namespace larkspan::platform
