// The voice tests' shared pieces: a temporary home with a ChatGPT login in Codex's
// auth.json, a fake ChatGPT back end on loopback, the voice commands on a command table,
// and a plain HTTP/1.1 client for the local voice API.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "support/mock_upstream.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::voice::testing {

/// A reply of the local voice API as the client read it.
struct ApiReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  boost::json::value json() const;
};

/// Sends one request to 127.0.0.1:port with exactly the given headers (plus Host,
/// Content-Length and "Connection: close") and reads the reply.
ApiReply request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 std::string_view body = "");

/// Sends a request head announcing `length` body bytes (with `headers`), sends none of them,
/// and reads the reply.
ApiReply request_announcing(std::uint16_t port, std::string_view target, std::uint64_t length,
                            const std::vector<std::pair<std::string, std::string>>& headers = {});

/// An access token whose payload names the plan (none: no plan claim).
std::string login_token(std::optional<std::string_view> plan);

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Writes Codex's auth.json with a ChatGPT login on the plan.
  void sign_in(std::optional<std::string_view> plan = "plus");
  void sign_out();
  /// Workspace policy with voice off.
  void disable_voice_by_policy();

  boost::json::value call(std::string_view name, std::string_view payload = "{}");
  /// The failure value of a command expected to fail.
  boost::json::value call_failing(std::string_view name, std::string_view payload = "{}");
  /// Starts the voice API on a port the system chooses; its port and token.
  std::pair<std::uint16_t, std::string> start_api();
  static std::pair<std::string, std::string> bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
  }

  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  larkspan::testing::MockUpstream chatgpt;
  commands::CommandTable table;
  commands::FeatureContext context;
};

}  // namespace larkspan::voice::testing
