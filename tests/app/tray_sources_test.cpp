// The takeover as the tray reads it every 5 s: never in the middle of a switch or a save of
// Codex's connection (the file is then the switch's work in progress, and a parse of a large one
// beside the switch's own would double what the switch takes), never once the exit has begun.
#include "app/shell/tray_sources.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "providers/takeover/live_route_facts.hpp"
#include "support/settled_file.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace svc = providers::takeover;

/// The tray's reading of the takeover, and whether it parsed Codex's file for it.
struct Shown {
  bool route_ready = false;
  bool taken_over = false;
  bool parsed = false;
};

Shown shown_by(const tray::TraySources& sources) {
  const auto before = svc::live_route_facts_made();
  const auto takeover = sources.codex_takeover();
  EXPECT_TRUE(takeover.has_value()) << (takeover ? "" : takeover.error().display());
  if (!takeover) return {};
  return {takeover->first, takeover->second, svc::live_route_facts_made() != before};
}

TEST(TraySources, TheTakeoverIsReadBetweenSwitchesAndNotOnceTheExitHasBegun) {
  TakeoverFixture f;
  f.write_config("model = \"o3\"\n\n[projects.\"/work/p\"]\ntrust_level = \"trusted\"\n");
  f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
          .ok);
  const auto sources = shell::tray_sources(f.db(), f.service_ptr(), nullptr);
  const auto taken = shown_by(sources);
  EXPECT_TRUE(taken.route_ready);
  EXPECT_TRUE(taken.taken_over);

  // The user points Codex elsewhere while a switch holds the lock: the tray shows what it read
  // before, and reads the file once the switch is done.
  const std::string elsewhere = "model = \"o3\"\n";
  {
    auto held = f.service().lock_switch("codex");
    f.write_config(elsewhere);
    const auto during = shown_by(sources);
    EXPECT_FALSE(during.parsed) << "the tray parsed Codex's file in the middle of a switch";
    EXPECT_TRUE(during.route_ready);
    EXPECT_TRUE(during.taken_over);
  }
  const auto after = shown_by(sources);
  EXPECT_TRUE(after.parsed);
  EXPECT_FALSE(after.route_ready);

  // Once the exit has begun the file is the exit's to restore: the tray keeps what it showed.
  wait_until_settled({f.config_path()});
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", false}})
          .ok);
  ASSERT_TRUE(
      f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", true}})
          .ok);
  EXPECT_TRUE(shown_by(sources).route_ready);
  f.service().set_exiting();
  f.write_config(elsewhere);
  const auto exiting = shown_by(sources);
  EXPECT_FALSE(exiting.parsed) << "the tray parsed Codex's file after the exit began";
  EXPECT_TRUE(exiting.route_ready);
}

}  // namespace
}  // namespace larkspan::testing
