// The tray model: labels by language, the menu of a snapshot, shortcut items
// inserted after their anchors and removed again, the quota percentages, the
// snapshot comparison and the navigation of menu clicks.
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>

#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"
#include "support/log_capture.hpp"

namespace larkspan::tray {
namespace {

std::string ids_of(TrayMenuState& state) {
  std::string out;
  std::lock_guard lock(state.mutex);
  for (const auto& item : state.menu->items) {
    if (!out.empty()) out += ",";
    out += item.separator() ? "-" : item.id;
  }
  return out;
}

std::string label_of(TrayMenuState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  for (const auto& item : state.menu->items) {
    if (item.id == id) return item.label;
  }
  return "<absent>";
}

TEST(Tray, LabelsFollowTheLanguage) {
  const std::pair<std::string_view, std::string_view> usage[] = {
      {"en", "Usage statistics"}, {"ja", "使用統計"}, {"zh-TW", "使用統計"},
      {"zh", "使用统计"},         {"fr", "使用统计"}, {"", "使用统计"}};
  for (auto [language, label] : usage) EXPECT_EQ(tray_texts(language).usage, label) << language;
  EXPECT_EQ(tray_texts("ja").settings, "設定");
  EXPECT_EQ(tray_texts("zh-TW").open_app, "開啟應用");
}

TEST(Tray, FreshMenuListsTheFixedItemsInOrder) {
  TrayMenuState state;
  create_tray(state, "en");
  EXPECT_TRUE(tray_exists());
  EXPECT_EQ(ids_of(state), "show_main,-,connection_status,-,logs,usage,-,doctor,settings,-,quit");
  EXPECT_EQ(label_of(state, "connection_status"), "Checking local connection…");
  auto model = menu_model_json(state);
  EXPECT_EQ(json_text::compact(model.at("icon")), R"({"id":"lk-dev","tooltip":"Larkspan","exists":true})");
  EXPECT_EQ(json_text::compact(model.at("items").at(1)), R"({"separator":true})");
}

TEST(Tray, ShortcutsFollowTheSnapshot) {
  TrayMenuState state;
  create_tray(state, "en");
  TraySnapshot s;
  s.language = "en";
  s.status = 1;
  s.detail = "Relay";
  s.update_version = "0.6.0";
  s.quota = TrayQuotaSummary{TrayQuotaWindow{true, 83}, TrayQuotaWindow{true, 60}, TrayQuotaWindow{false, 0}};
  s.has_recent_errors = true;
  {
    larkspan::testing::LogCapture log;
    ASSERT_TRUE(apply_snapshot(state, s));
    EXPECT_TRUE(log.contains("[Tray] official_quota shortcut shown in place")) << log.text();
    EXPECT_TRUE(log.contains("[Tray] errors shortcut shown in place")) << log.text();
  }
  EXPECT_EQ(
      ids_of(state),
      "show_main,-,connection_status,official_quota,update,-,logs,errors,usage,-,doctor,settings,-,quit");
  EXPECT_EQ(label_of(state, "connection_status"), "Local connection ready · Relay");
  EXPECT_EQ(label_of(state, "official_quota"), "ChatGPT quota left: 5h 83% · week 60%");
  EXPECT_EQ(label_of(state, "update"), "Update to 0.6.0");

  // Without the quota line the update line sits right after the status line.
  s.quota.reset();
  s.has_recent_errors = false;
  {
    larkspan::testing::LogCapture log;
    ASSERT_TRUE(apply_snapshot(state, s));
    EXPECT_TRUE(log.contains("[Tray] official_quota shortcut hidden in place")) << log.text();
  }
  EXPECT_EQ(ids_of(state), "show_main,-,connection_status,update,-,logs,usage,-,doctor,settings,-,quit");
  s.update_version.reset();
  s.language = "zh";
  s.status = 2;
  s.detail.reset();
  ASSERT_TRUE(apply_snapshot(state, s));
  EXPECT_EQ(ids_of(state), "show_main,-,connection_status,-,logs,usage,-,doctor,settings,-,quit");
  EXPECT_EQ(label_of(state, "connection_status"), "本机连接未开");

  TrayMenuState empty;
  auto refused = apply_snapshot(empty, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Tray menu unavailable");
}

TEST(Tray, QuotaPercentAndSnapshotComparison) {
  const std::pair<double, int> cases[] = {{100.4, 0}, {-3, 100}, {16.5, 84}, {0, 100}, {50, 50}};
  for (auto [used, left] : cases) EXPECT_EQ(remaining_percent(used), left) << used;

  TraySnapshot a;
  a.quota = TrayQuotaSummary{TrayQuotaWindow{false, 10}, TrayQuotaWindow{true, 5}, TrayQuotaWindow{}};
  TraySnapshot b = a;
  (*b.quota)[0].percent = 90;  // hidden: ignored
  EXPECT_TRUE(a.same_as(b));
  (*b.quota)[1].percent = 6;
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.detail = "x";
  EXPECT_FALSE(a.same_as(b));
}

TEST(Tray, ReadingMapsTheTakeoverToTheStatus) {
  struct Case {
    AppResult<std::pair<bool, bool>> takeover;
    TrayConnectionStatus status;
  };
  const Case cases[] = {{std::pair{true, true}, 1},
                        {std::pair{false, true}, 3},
                        {std::pair{false, false}, 2},
                        {std::unexpected(AppError::msg("down")), 3}};
  for (const auto& c : cases) {
    TraySources sources;
    sources.language = [] { return std::string("en"); };
    sources.codex_takeover = [&] { return c.takeover; };
    sources.quota = [] { return TrayQuotaSummary{}; };  // no window shown: absent
    auto snapshot = read_tray_snapshot(sources);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, c.status);
    EXPECT_FALSE(snapshot->quota);
  }
  TraySources failing;
  failing.recent_errors = []() -> AppResult<bool> { return fail(AppError::msg("db gone")); };
  auto failed = read_tray_snapshot(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "db gone");
}

TEST(Tray, ClicksBecomeNavigation) {
  TrayNavigationState navigation;
  EventRecorder events;
  bool quit = false;
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"update", "settings"},
      {"official_quota", "connect"},
      {"connection_status", "doctor"},
      {"errors", "errors"},
      {"usage", "usage"},
      {"logs", "logs"},
      {"unknown", std::nullopt}};
  for (auto [id, destination] : cases) {
    on_tray_menu_event(id, navigation, [&] { quit = true; });
    auto taken = navigation.take();
    ASSERT_EQ(taken.has_value(), destination.has_value()) << id;
    if (taken) {
      EXPECT_EQ(destination_name(*taken), *destination);
    }
  }
  EXPECT_EQ(events.named("tray-navigate").size(), 6u);
  on_tray_menu_event("logs", navigation, {});
  on_tray_menu_event("show_main", navigation, {});
  EXPECT_FALSE(navigation.take()) << "show_main clears the pending destination";
  on_tray_menu_event("quit", navigation, [&] { quit = true; });
  EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace larkspan::tray
