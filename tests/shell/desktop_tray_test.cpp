// The tray on a desktop: its menu shown as a StatusNotifierItem to a fake tray host on a
// private session bus, following the snapshots, and a click in the host's menu becoming
// the same navigation as a click in the headless tray.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "app/shell/tray.hpp"
#include "support/desktop_bus/private_session_bus.hpp"

namespace larkspan::tray {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string labels_of(const json::object& line) {
  std::string out;
  for (const auto& item : line.at("layout").as_array()) {
    const auto& entry = item.as_object();
    if (!out.empty()) out += "|";
    out += entry.contains("type") ? std::string("-") : std::string(entry.at("label").as_string());
  }
  return out;
}

TEST(DesktopTray, TheHostShowsTheMenuAndItsClicksNavigate) {
  larkspan::testing::PrivateSessionBus bus;
  const auto host = bus.start_fake("watcher", {"--click", "Recent failed requests"});
  auto state = std::make_shared<TrayMenuState>();
  create_tray(*state, "en");
  TrayNavigationState navigation;
  std::atomic<int> clicks{0};
  show_on_desktop(state, [&](const std::string& id) {
    on_tray_menu_event(id, navigation, [] {});
    ++clicks;
  });

  const auto first =
      larkspan::testing::wait_for_line(host, [](const json::object& l) { return l.contains("layout"); });
  ASSERT_TRUE(first);
  EXPECT_EQ(labels_of(*first),
            "Open app|-|Checking local connection…|-|Request logs|Usage statistics|-|Check and "
            "repair|Settings|-|Quit");

  TraySnapshot snapshot;
  snapshot.language = "en";
  snapshot.status = 1;
  snapshot.detail = "Relay";
  snapshot.has_recent_errors = true;
  ASSERT_TRUE(apply_snapshot(*state, snapshot));
  const auto next = larkspan::testing::wait_for_line(
      host, [](const json::object& l) { return l.contains("layout") && l.at("revision").as_int64() > 1; });
  ASSERT_TRUE(next);
  EXPECT_EQ(
      labels_of(*next),
      "Open app|-|Local connection ready · Relay|-|Request logs|Recent failed requests|Usage statistics|-|"
      "Check and repair|Settings|-|Quit");
  // The host clicked the errors shortcut: the user interface is asked to open that page.
  for (int i = 0; i < 500 && clicks.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(navigation.take(), TrayDestination::Errors);
}

}  // namespace
}  // namespace larkspan::tray
