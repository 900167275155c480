// The local voice API as other features see it: the process-wide running flag (read
// without a lock) and the status source the voice feature installs. Until a voice API
// is built in, the flag stays false and the status reads "not running". Used by sharing;
// never starts or stops anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace larkspan::commands::voice_api {

struct VoiceApiStatus {
  bool running = false;
  /// Present only while the API runs.
  std::optional<std::string> token;
  std::uint16_t port = 0;
};

/// True while the local voice API server listens.
std::atomic<bool>& running_flag();
/// The current status (not running when no voice API installed a source).
VoiceApiStatus status();
/// Installed once by the voice feature at start-up.
void set_status_source(std::function<VoiceApiStatus()> source);

}  // namespace larkspan::commands::voice_api
