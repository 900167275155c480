// The service-side proxy start against a real database.
#include "proxy/server/start_sequence.hpp"

#include <gtest/gtest.h>

#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::server {
namespace {

namespace proxy_dao = database::dao::proxy;

// Starts the proxy twice on the same slots and database, and checks that the second call hands
// back the server of the first. The first start must write the port it really got and the enabled
// flag to the database.
TEST(ProxyStartSequence, DynamicPortIsSavedAndASecondStartReusesTheServer) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto global = proxy_dao::get_global_proxy_config(**db);
  ASSERT_TRUE(global.has_value());
  // Port 0 lets the system pick a free port, so the test can't clash with a port in use, and any
  // other number read back later must come from the start.
  global->listen_port = 0;
  ASSERT_TRUE(proxy_dao::update_global_proxy_config(**db, *global).has_value());

  ServerSlots slots;
  StartInputs inputs;
  // Counts loader calls across both starts; a total of 1 shows that the second start did not load
  // the token again.
  int token_loads = 0;
  inputs.load_route_token = [&]() -> AppResult<std::string> {
    ++token_loads;
    return "lkdev_rtk_" + std::string(64, 'c');
  };
  auto first = proxy_server_start(slots, *db, inputs);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_NE(first->port, 0);
  EXPECT_EQ(first->address, "127.0.0.1");
  EXPECT_EQ(proxy_dao::get_proxy_server_config(**db)->listen_port, first->port);
  EXPECT_TRUE(proxy_dao::get_global_proxy_config(**db)->proxy_enabled);

  auto second = proxy_server_start(slots, *db, inputs);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->port, first->port);
  EXPECT_EQ(token_loads, 1);
  // The server lives on in the slots after both starts, so the test stops it itself before the
  // database and temporary home go away.
  ASSERT_TRUE(slots.server->shutdown().has_value());
  settings::testing::reset_settings_store();
}

// A loader that returns an error must make the whole start fail, with neither a server nor a token
// left in the slots.
TEST(ProxyStartSequence, TokenFailureLeavesTheSlotsEmpty) {
  testing::TempHome home;
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db.has_value());
  ServerSlots slots;
  StartInputs inputs;
  inputs.load_route_token = []() -> AppResult<std::string> {
    return fail(AppError::database("token store unreadable"));
  };
  auto failed = proxy_server_start(slots, *db, inputs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(slots.server, nullptr);
  EXPECT_FALSE(slots.route_token.has_value());
}

}  // namespace
}  // namespace larkspan::proxy::server
