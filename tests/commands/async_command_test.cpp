// Coroutine handlers of asynchronous commands.
#include "commands/async_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/blocking.hpp"

namespace larkspan::commands {
namespace {

// Runs coroutine handlers through a command table and checks the outcome that invoke_and_wait
// brings back. The first handler can end in three ways: with a value, with a returned failure, or
// with a throw after it has been suspended. The second gets its exception from a task on the
// blocking pool, which reaches the coroutine at its co_await. Each test registers its handlers in
// its own table before invoking them by name.
boost::asio::awaitable<CommandResult> echo_later(CommandArgs args) {
  auto text = args.text("endpoint");
  if (!text) co_return std::unexpected(CommandFailure(text.error()));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
  // The wait really suspends the coroutine, so the throw and the reply below happen on a later
  // resumption and not inside the call that started the handler.
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (*text == "throw") throw std::runtime_error("broken");
  co_return boost::json::value(*text);
}

TEST(AsyncCommand, CoroutineHandlersReplyWithTheirResultOrFailure) {
  CommandTable table;
  ASSERT_TRUE(register_async_awaitable(table, "remote_endpoint_set", echo_later));
  const struct {
    const char* payload;
    bool ok;
    const char* expected;
  } cases[] = {
      {R"({"endpoint":"wss://x"})", true, "wss://x"},
      {R"({"endpoint":"throw"})", false, "Command remote_endpoint_set failed: broken"},
      {R"({})", false,
       "invalid args `endpoint` for command `remote_endpoint_set`: command remote_endpoint_set missing "
       "required key "
       "endpoint"},
  };
  for (const auto& c : cases) {
    auto outcome = invoke_and_wait(table, "remote_endpoint_set", boost::json::parse(c.payload));
    // The payload is printed on a mismatch because the three cases share this line.
    EXPECT_EQ(outcome.ok, c.ok) << c.payload;
    EXPECT_EQ(outcome.ok ? std::string(outcome.value.as_string()) : outcome.error_text(), c.expected);
  }
}

// A blocking task that crashes: the command's own code for it, else the generic text.
boost::asio::awaitable<CommandResult> read_on_pool(CommandArgs) {
  auto reading = runtime::on_blocking_pool([]() -> int { throw std::runtime_error("disk gone"); });
  // The pool task's exception is rethrown here, so the conversion to JSON is not reached.
  co_return boost::json::value(co_await std::move(reading));
}

TEST(AsyncCommand, ACrashedBlockingTaskAnswersTheCommandsOwnCode) {
  CommandTable table;
  // The fourth argument is the text answered when the handler throws. The second registration
  // leaves it out and gets the generic text with the exception's message.
  ASSERT_TRUE(
      register_async_awaitable(table, "codex_doctor_hooks_scan", read_on_pool, "doctor.hooks.readFailed"));
  ASSERT_TRUE(register_async_awaitable(table, "remote_status", read_on_pool));
  EXPECT_EQ(invoke_and_wait(table, "codex_doctor_hooks_scan", boost::json::object()).error_text(),
            "doctor.hooks.readFailed");
  EXPECT_EQ(invoke_and_wait(table, "remote_status", boost::json::object()).error_text(),
            "Command remote_status failed: disk gone");
}

}  // namespace
}  // namespace larkspan::commands
