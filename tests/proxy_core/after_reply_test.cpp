// What a request keeps until its reply is written: values and work held until the
// release, handed over at once after it, and never lost when nobody releases.
#include "proxy/core/after_reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkspan::proxy::core {
namespace {

TEST(AfterReply, HoldsValuesAndWorkUntilTheReplyIsWritten) {
  Extensions extensions;
  auto after = after_reply_of(extensions);
  EXPECT_EQ(after_reply_of(extensions), after);  // one per request

  std::vector<std::string> ran;
  auto body = std::make_shared<const std::string>("parsed body");
  std::weak_ptr<const std::string> watch = body;
  after->keep(std::move(body));
  after->defer([&] { ran.push_back("usage"); });
  after->defer([&] { ran.push_back("second"); });
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(watch.expired());

  after->release();
  EXPECT_EQ(ran, (std::vector<std::string>{"usage", "second"}));
  EXPECT_TRUE(watch.expired());

  // After the reply: work runs at once, values are not kept.
  after->defer([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
  auto late = std::make_shared<const int>(1);
  std::weak_ptr<const int> late_watch = late;
  after->keep(std::move(late));
  EXPECT_TRUE(late_watch.expired());
  after->release();  // a second release runs nothing again
  EXPECT_EQ(ran.size(), 3u);
}

TEST(AfterReply, WorkOfARequestWhoseReplyWasNeverWrittenRunsWhenItGoes) {
  bool ran = false;
  {
    Extensions extensions;
    after_reply_of(extensions)->defer([&] { ran = true; });
    after_reply_of(extensions)->defer([] { throw std::runtime_error("broken"); });  // logged, not thrown on
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace larkspan::proxy::core
