#include "voice/feature.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"
#include "commands/voice_api_state.hpp"
#include "voice/commands.hpp"
#include "voice/voice_api_server.hpp"

namespace larkspan::voice {
namespace {

/// Sharing reads the voice API's status through the state below the tier.
void publish_status_source(commands::FeatureContext&) {
  commands::voice_api::set_status_source([] {
    const auto status = voice_api::published_status();
    commands::voice_api::VoiceApiStatus out;
    out.running = status.running;
    out.token = status.token;
    out.port = status.port.value_or(0);
    return out;
  });
}

/// Exit and the update install: the voice API stops listening.
void stop_voice_api(commands::FeatureContext&) {
  if (!voice_api::published_status().running) return;
  auto stopping =
      boost::asio::co_spawn(runtime::executor(), voice_api::stop_server(), boost::asio::use_future);
  if (stopping.wait_for(std::chrono::seconds(2)) == std::future_status::ready) stopping.get();
}

}  // namespace

commands::Feature feature() {
  commands::Feature voice;
  voice.name = "voice";
  // The status source goes in with the commands: the voice API can run before (or without)
  // the proxy service.
  voice.register_commands = [](commands::CommandTable& table,
                               commands::FeatureContext& context) -> AppResult<void> {
    publish_status_source(context);
    return register_commands(table);
  };
  voice.exit = &stop_voice_api;
  return voice;
}

}  // namespace larkspan::voice
