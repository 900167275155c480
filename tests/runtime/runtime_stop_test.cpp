// The runtime's stop while tasks are still suspended: what the destruction of its io_context
// ends may ask for a memory check on its way out (a connection leaving its set does), and the
// stop finishes all the same.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "base/runtime/memory_release.hpp"
#include "base/runtime/runtime.hpp"

namespace larkspan {
namespace {

/// Asks for a memory check when it goes, as a connection's entry in its set does.
struct AsksForACheckOnItsWayOut {
  ~AsksForACheckOnItsWayOut() { memory_release::release_soon(); }
};

boost::asio::awaitable<void> wait_an_hour(std::shared_ptr<std::promise<void>> started) {
  AsksForACheckOnItsWayOut asks;
  boost::asio::steady_timer hour(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  started->set_value();
  auto waiting = hour.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
}

TEST(RuntimeStop, ATaskEndedByTheStopThatAsksForAMemoryCheckLetsItFinish) {
  for (int round = 0; round < 3; ++round) {  // a check asked for just before, and none
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    boost::asio::co_spawn(runtime::executor(), wait_an_hour(started), boost::asio::detached);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (round == 1) memory_release::release_soon();
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::thread stopping([&stopped] {
      runtime::shutdown();
      stopped.set_value();
    });
    const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
      // The stop waits on itself: nothing of this process can end it any more.
      ADD_FAILURE() << "the runtime's stop did not finish (round " << round << ")";
      stopping.detach();
      std::fflush(nullptr);
      std::_Exit(1);
    }
    stopping.join();
  }
}

}  // namespace
}  // namespace larkspan
