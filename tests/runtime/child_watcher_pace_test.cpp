// How soon a child watcher that ended is replaced: at once, then after pauses that double while
// the watchers keep ending soon after their start, a minute at most, and at once again after one
// that ran a while.
#include "base/runtime/child_watcher_pace.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace larkspan {
namespace {

using runtime::child_watcher::RestartPace;
using std::chrono::seconds;

TEST(ChildWatcherPace, PausesGrowWhileWatchersKeepEndingSoonAndStartOverAfterOneThatLasted) {
  struct Life {
    seconds lived;  // from its start to its end
    seconds pause;  // before the next one starts
  };
  constexpr Life kLives[] = {
      {seconds(5), seconds(0)},     // a first end: replaced at once
      {seconds(0), seconds(1)},     // ended again soon after: a pause
      {seconds(3), seconds(2)},     // and again: twice as long
      {seconds(59), seconds(4)},    // still soon after its start
      {seconds(0), seconds(8)},     //
      {seconds(0), seconds(16)},    //
      {seconds(0), seconds(32)},    //
      {seconds(0), seconds(60)},    // a minute at most
      {seconds(0), seconds(60)},    //
      {seconds(60), seconds(0)},    // one that ran a minute: at once again
      {seconds(1), seconds(1)},     //
      {seconds(3600), seconds(0)},  //
      {seconds(3600), seconds(0)},  //
  };
  RestartPace pace;
  auto now = RestartPace::Clock::now();
  for (std::size_t i = 0; i < std::size(kLives); ++i) {
    SCOPED_TRACE(i);
    pace.started(now);
    now += kLives[i].lived;
    const seconds pause = pace.ended(now);
    EXPECT_EQ(pause.count(), kLives[i].pause.count());
    now += pause;
  }
}

}  // namespace
}  // namespace larkspan
