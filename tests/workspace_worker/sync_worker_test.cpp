// The background worker: the first round at once, a second start refused, wake-ups kept
// while a round runs and collapsed into one extra round.
#include "workspace/sync_worker.hpp"

#include <chrono>
#include <thread>

#include "workspace/workspace_fixture.hpp"

namespace larkspan::workspace {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;
using namespace std::chrono_literals;

class WorkspaceWorker : public larkspan::testing::WorkspaceFixture {};

// Polls every 20 ms and asks once more after the deadline, so a condition met during the last
// sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST_F(WorkspaceWorker, WakeUpsDuringARoundGiveOneMoreRound) {
  MockUpstream service;
  // The 400 ms on the channels request keeps a round running long enough for wake-ups to arrive
  // inside it.
  service.set_handler([](const SeenRequest& seen) {
    MockReply reply = MockReply::json(404, "");
    if (seen.target == "/desktop/v1/channels") reply.delay_before_head = 400ms;
    return reply;
  });
  connect_to(service);
  // With pauses of 60 s, a further round within this test can only come from request_sync().
  testing::set_pauses({60s, 60s, 60s, 60s});
  request_sync();  // before the worker: nothing is kept for it

  // A local copy lets the provider hold the database by value instead of capturing the fixture.
  auto database = db;
  ASSERT_TRUE(start_sync_worker([database] { return database; }));
  EXPECT_FALSE(start_sync_worker([database] { return database; })) << "one worker per process";
  ASSERT_TRUE(wait_for([] { return testing::passes_finished() >= 1; }, 10s))
      << "the first round starts at once";
  EXPECT_EQ(testing::last_outcome(), SyncOutcome::Synced);
  // Longer than the 400 ms delay, so a round started by a kept wake-up would have time to finish
  // and show.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(testing::passes_finished(), 1u) << "the early wake-up was not kept";

  request_sync();
  // The count covers both rounds, so this threshold depends on how many requests the first one
  // makes.
  ASSERT_TRUE(wait_for([&] { return service.request_count() > 6; }, 5s)) << "the second round began";
  request_sync();
  request_sync();
  request_sync();
  // Three passes are the first, the one under way, and one for all three calls; the sleep gives a
  // fourth time to appear.
  ASSERT_TRUE(wait_for([] { return testing::passes_finished() >= 3; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(testing::passes_finished(), 3u) << "three wake-ups in one round: one more round";
}

}  // namespace
}  // namespace larkspan::workspace
