// The new-content notice: what newly waits is announced once, what waits is remembered.
#include "workspace/notify.hpp"

#include <boost/json/parse.hpp>

#include "base/support/event_bus.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::write_file;

class WorkspaceNotice : public larkspan::testing::WorkspaceFixture {
 protected:
  std::filesystem::path notified() const { return data_dir / notify::kNotifiedFileName; }
  std::vector<std::string> bodies(const EventRecorder& events) {
    std::vector<std::string> out;
    for (const auto& e : events.named("desktop-notification"))
      out.emplace_back(e.payload.as_object().at("body").as_string());
    return out;
  }
};

TEST_F(WorkspaceNotice, AnnouncesEachWaitingItemOnce) {
  write_file(data_dir / receive::kInboxFileName,
             R"({"projects":{"p1":{"id":"p1","name":"Alpha"},"p2":{"id":"p2","name":"Beta"}},)"
             R"("threads":{"t1":{"id":"t1"},"launch-x":{"id":"launch-x","title":"Hidden"}}})");
  launch::LaunchStore store;
  launch::LaunchRecord record;
  record.request.id = "l1";
  record.request.project_id = "p1";
  record.request.project_name = "Alpha launch";
  record.request.expires_at = launch::Time{launch::Clock::now() + std::chrono::hours(1)};
  record.state = launch::LaunchState::Waiting;
  store.launches["l1"] = record;
  ASSERT_TRUE(launch::save_launches(data_dir, store));

  {
    EventRecorder events;
    notify::notify_new_content(data_dir);
    EXPECT_EQ(events.named("workspace-notice").size(), 1u);
    ASSERT_EQ(bodies(events).size(), 1u);
    EXPECT_NE(bodies(events)[0].find("Alpha"), std::string::npos);
    EXPECT_EQ(bodies(events)[0].find("Hidden"), std::string::npos);
  }
  EXPECT_EQ(read_file(notified()), R"(["launch:l1","project:p1","project:p2","thread:t1"])");
  const auto written = std::filesystem::last_write_time(notified());

  {
    EventRecorder events;
    notify::notify_new_content(data_dir);
    EXPECT_TRUE(events.events().empty()) << "the same content again shows nothing";
    EXPECT_EQ(std::filesystem::last_write_time(notified()), written);
  }

  write_file(data_dir / receive::kInboxFileName, R"({"projects":{"p1":{"id":"p1","name":"Alpha"}}})");
  {
    EventRecorder events;
    notify::notify_new_content(data_dir);
    EXPECT_TRUE(events.events().empty());
  }
  EXPECT_EQ(read_file(notified()), R"(["launch:l1","project:p1"])");

  write_file(notified(), R"({"not":"an array"})");
  {
    EventRecorder events;
    notify::notify_new_content(data_dir);
    EXPECT_EQ(events.named("workspace-notice").size(), 1u) << "a broken state file announces again";
  }
}

TEST_F(WorkspaceNotice, Texts) {
  const std::vector<std::string> five = {"A", "B", "C", "D", "E"};
  EXPECT_EQ(notify::notice_text("en", five),
            std::make_pair(std::string("New workspace content"),
                           std::string("A, B, C and 2 more. Please open Larkspan to review it.")));
  EXPECT_EQ(notify::notice_text("zh", five).second, "A、B、C 等 5 项。请打开 Larkspan 查看。");
  EXPECT_EQ(notify::notice_text("ja", five).second, "A、B、C ほか 2 件。Larkspan を開いてご確認ください。");
  EXPECT_EQ(notify::notice_text("zh-TW", {"A"}).second, "A。請開啟 Larkspan 查看。");
}

}  // namespace
}  // namespace larkspan::workspace
