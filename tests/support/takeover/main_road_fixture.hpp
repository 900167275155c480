// The takeover fixture with the proxy's main road installed (forwarder and model
// endpoints on every server the service starts), a priced test model, and a
// Responses stream whose usage costs enough for a turn-cost notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/mock_upstream.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {

/// The assistant's text in `main_road_answer_stream`.
inline constexpr std::string_view kMainRoadAnswer = "Main road says hello";

/// A completed Responses stream of model "gpt-test" answering `text`
/// (100000 input and 10000 output tokens).
MockReply main_road_answer_stream(std::string_view text = kMainRoadAnswer);

/// Polls `done` until it holds or the limit passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

class MainRoadFixture {
 public:
  MainRoadFixture();

  /// Turns the Codex takeover on through the command.
  void take_over();
  /// The model provider's base URL in the taken-over config.toml.
  std::string route_url();

  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);

  TakeoverFixture takeover;
};

}  // namespace larkspan::testing
