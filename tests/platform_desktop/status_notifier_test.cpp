/*
 * Drives the tray over a private session bus against a fake watcher and checks what each side sees
 * of the other. The fake reports in JSON lines, picked out by key: "method" for a registration,
 * "item" for the properties, "layout" for a menu reading. Clicks come the other way, into a
 * handler that stores their ids under a mutex while the test thread polls.
 */
#include "platform/status_notifier.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "support/desktop_bus/private_session_bus.hpp"

namespace larkspan::platform {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::PrivateSessionBus;
using testing::wait_for_line;

const TrayIdentity kIdentity{"lk-dev", "Larkspan", "Larkspan", "larkspan"};

// An empty entry shows up as a separator. These sit at indexes 1, 3 and 6, so logs is at 4 and
// usage at 5, positions the first test counts on.
std::vector<TrayEntry> menu_with_status(const std::string& status) {
  return {{"show_main", "Open app"},
          {},
          {"connection_status", status},
          {},
          {"logs", "Request logs"},
          {"usage", "Usage statistics"},
          {},
          {"quit", "Quit"}};
}

/// The labels of a logged layout, "-" for a separator.
std::string labels_of(const json::object& line) {
  std::string out;
  for (const auto& item : line.at("layout").as_array()) {
    const auto& entry = item.as_object();
    if (!out.empty()) out += "|";
    // contains() is asked first because at() throws on a missing key, and an ordinary entry may
    // carry no type.
    out += entry.contains("type") && entry.at("type") == "separator"
               ? std::string("-")
               : std::string(entry.at("label").as_string());
  }
  return out;
}

// The condition is tried before the clock, so one that already holds returns true without a sleep;
// otherwise it is tried again after each 20 ms pause.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// The clicks the tray hands on, as they arrive.
struct Clicks {
  std::mutex mutex;
  std::vector<std::string> ids;
  // The handler keeps a pointer to this object, which must outlive the tray; both tests declare it
  // first, so it is destroyed after the tray.
  StatusNotifierTray::Click handler() {
    return [this](const std::string& id) {
      std::lock_guard lock(mutex);
      ids.push_back(id);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

TEST(StatusNotifierTray, RegistersWithTheWatcherShowsTheMenuAndHandsOnClicks) {
  PrivateSessionBus session;
  const auto watcher = session.start_fake("watcher", {"--click", "Request logs"});
  auto bus = SessionBus::open(session.address());
  ASSERT_TRUE(bus);
  Clicks clicks;
  auto tray = StatusNotifierTray::start(*bus, kIdentity, menu_with_status("Checking local connection…"),
                                        clicks.handler());
  ASSERT_TRUE(tray);

  const auto registered = wait_for_line(watcher, [](const json::object& l) { return l.contains("method"); });
  ASSERT_TRUE(registered);
  EXPECT_TRUE(std::string(registered->at("service").as_string()).starts_with("org.kde.StatusNotifierItem-"));
  // The fake's line can arrive before the tray has noted its own success, so the flag is polled.
  EXPECT_TRUE(wait_until([&] { return tray->registered(); }));

  const auto item = wait_for_line(watcher, [](const json::object& l) { return l.contains("item"); });
  ASSERT_TRUE(item);
  const auto& props = item->at("item").as_object();
  EXPECT_EQ(props.at("Id"), "lk-dev");
  EXPECT_EQ(props.at("Title"), "Larkspan");
  EXPECT_EQ(props.at("IconName"), "larkspan");
  EXPECT_EQ(props.at("Status"), "Active");
  EXPECT_EQ(props.at("Category"), "ApplicationStatus");
  EXPECT_EQ(props.at("ItemIsMenu"), true);
  EXPECT_EQ(props.at("Menu"), "/MenuBar");
  EXPECT_EQ(json::serialize(props.at("ToolTip")), R"(["larkspan",[],"Larkspan",""])");

  const auto layout = wait_for_line(watcher, [](const json::object& l) { return l.contains("layout"); });
  ASSERT_TRUE(layout);
  EXPECT_EQ(labels_of(*layout),
            "Open app|-|Checking local connection…|-|Request logs|Usage statistics|-|Quit");
  // The watcher clicked "Request logs": its id reaches the owner.
  EXPECT_TRUE(wait_until([&] { return clicks.seen() == std::vector<std::string>{"logs"}; }));

  // A changed menu is announced and read again; an unchanged one is not.
  tray->set_menu(menu_with_status("Checking local connection…"));
  auto changed = menu_with_status("Local connection ready · Relay");
  // Lands just before usage: errors takes index 5 and logs stays at 4, where the ids are compared
  // below.
  changed.insert(changed.begin() + 5, TrayEntry{"errors", "Recent failed requests"});
  tray->set_menu(changed);
  // Of the two set_menu calls only the second may raise the revision; had the repeated menu
  // counted too, the changed one would come as 3.
  const auto again = wait_for_line(
      watcher, [](const json::object& l) { return l.contains("layout") && l.at("revision") == 2; });
  ASSERT_TRUE(again);
  EXPECT_EQ(labels_of(*again),
            "Open app|-|Local connection ready · Relay|-|Request logs|Recent failed requests|Usage "
            "statistics|-|Quit");
  // Items keep their ids across the change.
  EXPECT_EQ(layout->at("layout").as_array()[4].at("id"), again->at("layout").as_array()[4].at("id"));
  // This wait is meant to run out, so its limit is kept short.
  EXPECT_FALSE(wait_for_line(
      watcher, [](const json::object& l) { return l.contains("layout") && l.at("revision") == 3; }, 300ms));
}

TEST(StatusNotifierTray, AWatcherThatComesLaterTakesTheItem) {
  PrivateSessionBus session;
  auto bus = SessionBus::open(session.address());
  ASSERT_TRUE(bus);
  Clicks clicks;
  auto tray =
      StatusNotifierTray::start(*bus, kIdentity, menu_with_status("Local connection off"), clicks.handler());
  ASSERT_TRUE(tray);
  // Leaves time for a mistaken registration to show; a check made at once could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(tray->registered());  // no watcher: the headless tray

  // Nothing is called on the tray from here on: it has to notice the new watcher by itself.
  const auto watcher = session.start_fake("watcher");
  EXPECT_TRUE(wait_for_line(watcher, [](const json::object& l) { return l.contains("method"); }));
  EXPECT_TRUE(wait_until([&] { return tray->registered(); }));
  const auto layout = wait_for_line(watcher, [](const json::object& l) { return l.contains("layout"); });
  ASSERT_TRUE(layout);
  EXPECT_EQ(labels_of(*layout), "Open app|-|Local connection off|-|Request logs|Usage statistics|-|Quit");
}

}  // namespace
}  // namespace larkspan::platform
