// The voice feature: dictation and realtime calls through the user's ChatGPT login, the
// token-protected local voice API on loopback (which sharing's guest voice jobs call),
// and the voice samples. Plugged in by app/; reaches sharing only through the voice API
// state below the tier.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::voice {

commands::Feature feature();

}  // namespace larkspan::voice
