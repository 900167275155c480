// The sharing commands before the database could be opened: a clear refusal, no crash.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "commands/command_table.hpp"
#include "sharing/feature.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

TEST(SharingWithoutDatabase, CommandsThatNeedTheConnectionRefuseClearly) {
  testing::TempHome home;
  commands::CommandTable table;
  commands::FeatureContext context;
  context.table = &table;
  ASSERT_TRUE(feature().register_commands(table, context));
  const struct {
    const char* name;
    const char* payload;
  } cases[] = {
      {"sharing_list", "{}"},
      {"sharing_moderation", R"({"input":{"shareId":"share-1234"}})"},
      {"sharing_handoff_status", R"({"input":{"shareId":"share-1234","threadId":"thread-0123456789ab"}})"}};
  for (const auto& [name, payload] : cases) {
    auto outcome = commands::invoke_and_wait(table, name, boost::json::parse(payload));
    ASSERT_FALSE(outcome.ok) << name;
    EXPECT_NE(outcome.error_text().find("database is not open"), std::string::npos)
        << name << ": " << outcome.error_text();
  }
}

}  // namespace
}  // namespace larkspan::sharing
