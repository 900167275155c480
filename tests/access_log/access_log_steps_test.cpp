// The access log's blocking steps against a real database file.
#include "proxy/access_log/access_log_steps.hpp"

#include <gtest/gtest.h>

#include "database/dao/access_log.hpp"
#include "database/dao/settings.hpp"
#include "database/database.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::access_log_steps {
namespace {

namespace dao = database::dao;

// The switch is read back through the settings table as the words "true" and "false". Saving true
// twice in a row must succeed both times: an existing key is overwritten, not refused.
TEST(AccessLogSteps, CaptureSwitchIsStoredAsText) {
  testing::TempHome home;
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ASSERT_TRUE(save_capture_switch(**db, false).has_value());
  EXPECT_EQ(dao::settings::get_setting(**db, kCaptureSettingKey).value(), "false");
  ASSERT_TRUE(save_capture_switch(**db, true).has_value());
  ASSERT_TRUE(save_capture_switch(**db, true).has_value());
  EXPECT_EQ(dao::settings::get_setting(**db, kCaptureSettingKey).value(), "true");
}

// A counting stub takes the place of the trim, so the test sees whether it was called without any
// rows being removed. The flag decides: false leaves the count at 0, true raises it to 1 although
// the insert in the same call fails.
TEST(AccessLogSteps, TrimRunsEvenWhenTheEventFails) {
  testing::TempHome home;
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db.has_value());
  dao::access_log::AccessLogEntry entry;
  entry.request_id = "r1";
  entry.method = "POST";
  entry.path = "/v1/responses";
  entry.auth_source = "path";
  int trims = 0;
  auto trim = [&](database::Database&) { ++trims; };
  EXPECT_TRUE(apply_writer_events(**db, {entry}, false, trim).at(0).has_value());
  EXPECT_EQ(trims, 0);
  // The same request id again breaks the table's uniqueness.
  EXPECT_FALSE(apply_writer_events(**db, {entry}, true, trim).at(0).has_value());
  EXPECT_EQ(trims, 1);
  // The refused duplicate leaves the first row in place and adds none.
  EXPECT_EQ(dao::access_log::count_access_logs(**db).value(), 1);
}

}  // namespace
}  // namespace larkspan::proxy::access_log_steps
