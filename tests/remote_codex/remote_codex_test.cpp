/*
 * Takes a paired phone client through a fake relay to a real Codex app-server and back. The host's
 * relay connection runs as a coroutine on the runtime while the test thread plays the phone: it
 * waits for the connection, completes the handshake, sends a sealed initialize request and opens
 * the sealed answer. At the end it stops the connection and checks that it finished without an
 * error.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "fake_relay.hpp"
#include "phone_client.hpp"
#include "remote/relay.hpp"
#include "support/codex_cli.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote::relay {
namespace {

using namespace std::chrono_literals;

// Needs an installed Codex CLI and is skipped without one, so a skipped run says nothing about
// this path.
TEST(RemoteCodex, APairedClientInitialisesARealAppServer) {
  auto codex = larkspan::testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  larkspan::testing::TempHome home;
  std::filesystem::create_directories(home.path() / ".codex");
  // Set before the connection starts, because a child process takes its environment at launch. The
  // app-server then works in the temporary home instead of the user's own Codex directory.
  larkspan::testing::ScopedEnv codex_home("CODEX_HOME", (home.path() / ".codex").string());
  larkspan::testing::ScopedEnv rust_log("RUST_LOG", "error");
  testing::FakeRelay relay;
  auto context =
      build_host_context({relay.endpoint(), *codex, home.path() / ".codex", *crypto::new_pairing_secret()});
  // Pins the lookup to the binary found above, so the result does not depend on what else is
  // installed.
  context->codex_locator = [path = *codex]() -> std::expected<std::filesystem::path, std::string> {
    return path;
  };
  auto stop = std::make_shared<StopToken>();
  // The strand keeps the coroutine's handlers from running at the same time, and use_future lets
  // this thread collect the result later.
  auto outcome = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                       run_relay_connection(context, stop), boost::asio::use_future);
  // The flag is set from the runtime's side, so it is polled for up to 30 s; the ASSERT below
  // tells a timeout from a connection.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!context->status->connected.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(context->status->connected.load());

  ClientId id{};
  id[0] = 1;
  testing::PhoneClient phone(context->pre_shared_key);
  auto exchange = [&](const std::string& payload) { relay.send(relay_frame(1, id, payload)); };
  exchange(phone.hello("phone"));
  auto ack = relay.receive();
  // The relay puts 17 bytes in front of each payload. They are cut off before the phone reads the
  // frame.
  ASSERT_TRUE(ack && phone.accept_host_hello(ack->substr(17)));
  exchange(phone.finish());
  for (
      auto& frame : phone.seal(boost::json::parse(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"larkspan_test","version":"1.0.0"}}})"))) {
    exchange(frame);
  }
  std::optional<boost::json::value> reply;
  // An answer may be split over several frames; the phone yields nothing until the last segment is
  // in, hence the loop.
  while (!reply) {
    auto frame = relay.receive(30s);
    ASSERT_TRUE(frame) << "no answer from the app-server";
    // Index 17 is the payload's first byte, its frame type. 0x10 marks sealed data; a fault would
    // fail here and be printed instead of being passed to open.
    ASSERT_EQ((*frame)[17], '\x10') << frame->substr(17);
    reply = phone.open(frame->substr(17));
  }
  EXPECT_EQ(reply->at("id"), 1);
  ASSERT_TRUE(reply->as_object().contains("result")) << boost::json::serialize(*reply);
  EXPECT_TRUE(reply->at("result").as_object().contains("userAgent")) << boost::json::serialize(*reply);

  // The stop has to come before the wait, as the connection otherwise keeps running and the future
  // does not become ready.
  stop->stop();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  auto ended = outcome.get();
  EXPECT_TRUE(ended.has_value()) << ended.error().display();
}

}  // namespace
}  // namespace larkspan::remote::relay
