// The proxy's image jobs: identical requests share one job, only a 2xx result
// is replayed, and a job that ends without a result cleans its entry and
// answers its waiters.
#include "image_gen/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "base/runtime/runtime.hpp"
#include "settings/accessors.hpp"
#include "support/temp_home.hpp"

namespace larkspan::image_gen {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

/// A job body that counts its runs and answers `status` once released.
struct FakeJob {
  std::atomic<int> runs{0};
  std::atomic<bool> released{false};
  std::uint16_t status = 200;
  bool fail = false;

  JobWork work() {
    return [this]() -> asio::awaitable<JobOutcome> {
      ++runs;
      while (!released) co_await pause(5ms);
      if (fail) throw std::runtime_error("job broke");
      ImageReply reply;
      reply.status = status;
      reply.content_type = "application/json";
      reply.body = "image-" + std::to_string(runs.load());
      co_return reply;
    };
  }
};

std::future<JobOutcome> start(std::uint64_t key, FakeJob& job) {
  return asio::co_spawn(runtime::executor(), run_deduplicated(key, "generations/personal", job.work()),
                        asio::use_future);
}

class ImageJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_jobs_for_tests();
    ASSERT_TRUE(settings::set_language("en"));
  }
  void TearDown() override { clear_jobs_for_tests(); }
  testing::TempHome home;
};

TEST_F(ImageJobsTest, RequestKeyIsSipHashOfTextsLengthAndBytes) {
  EXPECT_EQ(request_key({"personal", "images/generations"}, "{}"),
            request_key({"personal", "images/generations"}, "{}"));
  EXPECT_NE(request_key({"personal", "images/generations"}, "{}"),
            request_key({"personal", "images/edits"}, "{}"));
  EXPECT_NE(request_key({"ab", "c"}, ""), request_key({"a", "bc"}, "")) << "each text is closed by 0xFF";
}

TEST_F(ImageJobsTest, IdenticalRequestsShareOneJobAndASuccessIsReplayed) {
  FakeJob job;
  const auto key = request_key({"personal", "images/generations"}, R"({"prompt":"cat"})");
  auto first = start(key, job);
  auto second = start(key, job);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(job_registered(key));
  job.released = true;
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "image-1");
  EXPECT_EQ(b->body, "image-1");
  EXPECT_EQ(job.runs, 1);
  EXPECT_TRUE(job_registered(key)) << "a 2xx result stays for later identical requests";
  const auto later = start(key, job).get();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "image-1");
  EXPECT_EQ(job.runs, 1);
}

TEST_F(ImageJobsTest, FailuresAreNotReplayed) {
  const struct {
    const char* label;
    std::uint16_t status;
  } cases[] = {{"a 502 answer", 502}, {"a 400 answer", 400}};
  for (const auto& c : cases) {
    FakeJob job;
    job.status = c.status;
    job.released = true;
    const auto key = request_key({"personal", c.label}, "{}");
    const auto first = start(key, job).get();
    ASSERT_TRUE(first) << c.label;
    EXPECT_EQ(first->status, c.status);
    EXPECT_FALSE(job_registered(key)) << c.label;
    (void)start(key, job).get();
    EXPECT_EQ(job.runs, 2) << c.label << ": a new job runs";
  }
}

TEST_F(ImageJobsTest, ADroppedJobAnswersItsWaitersAndLeavesNoEntry) {
  FakeJob job;
  job.fail = true;
  const auto key = request_key({"personal", "images/generations"}, "drop");
  auto first = start(key, job);
  auto second = start(key, job);
  std::this_thread::sleep_for(50ms);
  job.released = true;
  for (auto* waiting : {&first, &second}) {
    const auto outcome = waiting->get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ImageGenErrorKind::Internal);
    EXPECT_EQ(outcome.error().status, 0);
    EXPECT_EQ(outcome.error().message, "The image generation job stopped unexpectedly. Please try again.");
  }
  EXPECT_EQ(job.runs, 1);
  EXPECT_FALSE(job_registered(key));
  job.fail = false;
  const auto retried = start(key, job).get();
  ASSERT_TRUE(retried);
  EXPECT_EQ(job.runs, 2) << "the next identical request starts a new job";
}

TEST_F(ImageJobsTest, AnOldGuardLeavesANewerJobsEntryAlone) {
  FakeJob newer;
  const auto key = request_key({"personal", "images/generations"}, "newer");
  auto running = start(key, newer);
  std::this_thread::sleep_for(30ms);
  auto slot = std::make_shared<JobSlot>();
  { ImageJobGuard old(true, 0xFFFF'FFFF'FFFFull, key, slot); }
  EXPECT_TRUE(job_registered(key));
  auto waited = asio::co_spawn(runtime::executor(), slot->wait(), asio::use_future).get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ImageGenErrorKind::Internal);

  { ImageJobGuard unregistered(false, 1, key, nullptr); }  // no waiter, no entry: nothing to do
  {
    ImageJobGuard finished(true, 2, key, std::make_shared<JobSlot>());
    finished.take_sender()->publish(ImageReply{});
    finished.disarm();
  }
  EXPECT_TRUE(job_registered(key)) << "a disarmed guard changes nothing";
  newer.released = true;
  ASSERT_TRUE(running.get());
}

TEST_F(ImageJobsTest, AFullTableStillServesARequest) {
  std::vector<std::unique_ptr<FakeJob>> jobs;
  std::vector<std::future<JobOutcome>> waiting;
  for (int i = 0; i < 9; ++i) {
    jobs.push_back(std::make_unique<FakeJob>());
    waiting.push_back(start(request_key({"personal", "full"}, std::to_string(i)), *jobs.back()));
  }
  std::this_thread::sleep_for(50ms);
  int registered = 0;
  for (int i = 0; i < 9; ++i)
    registered += job_registered(request_key({"personal", "full"}, std::to_string(i))) ? 1 : 0;
  EXPECT_EQ(registered, 8) << "nothing finished to evict: one request runs without an entry";
  for (auto& job : jobs) job->released = true;
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  for (auto& job : jobs) EXPECT_EQ(job->runs, 1);
}

}  // namespace
}  // namespace larkspan::image_gen
