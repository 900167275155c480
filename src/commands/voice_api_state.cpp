/*
 * Holds the voice API's process-wide flag and a replaceable status callback; neither updates the
 * other.
 */
#include "commands/voice_api_state.hpp"

#include <mutex>

namespace larkspan::commands::voice_api {
namespace {

struct StatusHolder {
  std::mutex mutex;
  std::function<VoiceApiStatus()> source;
};

StatusHolder& voice_status_holder() {
  static StatusHolder instance;
  return instance;
}

}  // namespace

std::atomic<bool>& running_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

VoiceApiStatus status() {
  std::function<VoiceApiStatus()> source;
  {
    std::lock_guard lock(voice_status_holder().mutex);
    // The source is copied out and called after the mutex is released, so it may itself call
    // set_status_source without deadlocking.
    source = voice_status_holder().source;
  }
  return source ? source() : VoiceApiStatus{};
}

void set_status_source(std::function<VoiceApiStatus()> source) {
  std::lock_guard lock(voice_status_holder().mutex);
  voice_status_holder().source = std::move(source);
}

}  // namespace larkspan::commands::voice_api
